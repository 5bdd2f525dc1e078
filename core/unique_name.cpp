#include "core/unique_name.h"

#include <cstdint>
#include <cstring>

#include "core/drawn_file.h"
#include "core/file_backend.h"
#include "core/platform.h"

namespace Tarnel::UniqueName {

std::string Draw(const char* prefix) {
  unsigned char bytes[8];
  if (!Platform::RandomBytes(bytes, sizeof bytes)) {
    return std::string();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(prefix == nullptr ? "" : prefix);
  for (const unsigned char byte : bytes) {
    // High half first: byte 0x3f adds "3f", so the 8 bytes give the 16 digits IsDrawn counts.
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0x0F];
  }
  return name;
}

bool IsDrawn(const char* name, const char* prefix) {
  const size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefixLength) != 0 || std::strlen(name) != prefixLength + 16) {
    return false;
  }
  for (const char* c = name + prefixLength; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Tarnel::UniqueName

namespace Tarnel::DrawnFile {

namespace {

// `name` as the caller is told of it: after `directory`, or alone.
std::string Named(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : FileBackend::InDirectory(directory, name);
}

}  // namespace

bool Create(int64_t folder, const std::string& directory, const char* prefix, int64_t& handle,
            Utils::String& named) {
  return UniqueName::ClaimName(prefix, [&](const std::string& name) {
    const std::string told = Named(directory, name);
    // Without a held folder the new file is made by its path.
    const std::string& entry = folder == FileBackend::kNoHandle ? told : name;
    int64_t created = FileBackend::kNoHandle;
    const UniqueName::Claim claim = FileBackend::CreateNew(folder, entry, created);
    if (claim != UniqueName::Claim::kMade) {
      return claim;
    }
    if (!named.Assign(told.c_str())) {
      FileBackend::Discard(created, folder, entry);
      return UniqueName::Claim::kFailed;
    }
    handle = created;
    return UniqueName::Claim::kMade;
  });
}

bool Link(int64_t handle, int64_t folder, const std::string& directory, const char* prefix,
          Utils::String& named) {
  return UniqueName::ClaimName(prefix, [&](const std::string& name) {
    const UniqueName::Claim claim = FileBackend::Link(handle, folder, name);
    if (claim != UniqueName::Claim::kMade) {
      return claim;
    }
    if (!named.Assign(Named(directory, name).c_str())) {
      static_cast<void>(FileBackend::Unlink(folder, name));
      return UniqueName::Claim::kFailed;
    }
    return UniqueName::Claim::kMade;
  });
}

}  // namespace Tarnel::DrawnFile
