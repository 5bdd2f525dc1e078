/*
 * Stores 32-bit integers in a fixed byte order, writes a buffer at a given offset, and creates
 * files under names nobody else holds. The integer and offset helpers rest on the class's own
 * Read, Write and position calls and count a short transfer as failure. Unique creation resolves
 * the folder, then lets ClaimName supply names to a callback that tries to create each one.
 */
#include "host/tarnel/file.h"

#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/path_internal.h"
#include "core/unique_name.h"

namespace Tarnel::OS {

// The low byte goes first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
bool IFile::WriteUInt32(uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                  static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24)};
  uint32_t written = 0;
  return Write(bytes, sizeof bytes, &written) && written == sizeof bytes;
}

bool IFile::ReadUInt32(uint32_t* value) {
  unsigned char bytes[4] = {};
  uint32_t count = 0;
  if (value == nullptr || !Read(bytes, sizeof bytes, &count) || count != sizeof bytes) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool IFile::WriteBuffer(uint64_t offset, const void* data, uint32_t length, uint32_t* written) {
  uint32_t done = 0;
  if (written != nullptr) {
    *written = 0;
  }
  // UINT64_MAX is the position query's failure value; without a known position to return to,
  // nothing is written.
  const uint64_t before = GetCurrentPos();
  if (before == UINT64_MAX || !SetCurrentPos(offset)) {
    return false;
  }
  const bool wrote = Write(data, length, &done);
  // Restored even after a failed write, so the caller's sequential position survives.
  const bool returned = SetCurrentPos(before);
  if (written != nullptr) {
    *written = done;
  }
  return wrote && done == length && returned;
}

bool File::CreateUnique(const char* directory, const char* prefix, Utils::String& path) {
  Close();
  try {
    if (!Fault::Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(directory);
    if (resolved.empty()) {
      return false;
    }
    return UniqueName::ClaimName(prefix, [&](const std::string& name) {
      const std::string candidate = FileInternal::InDirectory(resolved, name);
      int64_t created = -1;
      const UniqueName::Claim claim = FileInternal::CreateNew(candidate, created);
      if (claim != UniqueName::Claim::kMade) {
        return claim;
      }
      // The handle is published only once the caller has the path; otherwise the new file is
      // closed and removed.
      if (!path.Assign(candidate.c_str())) {
        FileInternal::Discard(created, candidate);
        return UniqueName::Claim::kFailed;
      }
      handle = created;
      return UniqueName::Claim::kMade;
    });
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::OS
