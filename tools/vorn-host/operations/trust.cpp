/*
 * Decides whether a program may be trusted, from a list built out of the settings. Trusted tries
 * the allowed entries first, comparing the digest of the file with the recorded one, then the
 * built-in patterns, which rest on the file's owner and mode instead. Digests are kept in a map
 * shared by all threads and keyed by file version, so a changed file misses its old entry and is
 * hashed again. CheckAllowedExecutables stands apart: it looks at what the allowed paths name and
 * compares no digest.
 */
#include "tools/vorn-host/operations/trust.h"

#include <map>
#include <mutex>
#include <tuple>

#include "host/tarnel/sha256.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/platform/process_control.h"

namespace Vorn::HostTool {

namespace {

// The programs that rewrite a system's files as their work: the package
// managers, each known by the path its package installs it at.
constexpr const char* kBuiltinExecutables[] = {
    "/usr/bin/dpkg",          "/usr/bin/dpkg-deb", "/usr/bin/apt",    "/usr/bin/apt-get",
    "/usr/lib/apt/methods/*", "/usr/bin/aptitude", "/usr/bin/rpm",    "/usr/bin/dnf",
    "/usr/bin/yum",           "/usr/bin/zypper",   "/usr/bin/pacman", "/sbin/apk",
};

// What tells one version of a file from another without reading it.
using FileVersion = std::tuple<uint64_t, uint64_t, uint64_t, int64_t, uint32_t, int64_t, uint32_t>;

FileVersion VersionOf(const FileStamp& stamp) {
  // The change time is part of the key because a program can set a file's modification time back,
  // while the system moves the change time on at each such call.
  return {stamp.device,
          stamp.file,
          stamp.size,
          stamp.modifiedSeconds,
          stamp.modifiedNanoseconds,
          stamp.changedSeconds,
          stamp.changedNanoseconds};
}

// The digests computed so far; cleared when full, since a system runs only
// so many programs that write.
constexpr size_t kMaxDigests = 4096;
// Guards the map below. It is held for the lookup and for the insert but not while a file is
// hashed, so a slow read does not block other threads; two of them may hash the same version at
// once.
std::mutex digestsMutex;
std::map<FileVersion, std::string> digests;

// The SHA-256 text of the file at `path`; empty with `why` when it cannot be
// read, or changed while it was.
std::string DigestOf(const std::string& path, std::string& why) {
  FileStamp before;
  if (!ReadFileStamp(path, before) || before.kind != FileKind::kRegular) {
    why = "there is no program file at " + path;
    return std::string();
  }
  const FileVersion version = VersionOf(before);
  {
    const std::lock_guard lock(digestsMutex);
    const auto known = digests.find(version);
    if (known != digests.end()) {
      return known->second;
    }
  }
  Tarnel::Hashes::SHA256 hash;
  bool hashed = hash.Init();
  bool missing = false;
  std::string error;
  const bool read = ReadFileChunks(
      path,
      [&hash, &hashed](const char* data, size_t size) {
        hashed = hashed && hash.Update(data, size);
        return hashed;
      },
      missing, error);
  // Stamped again after the read: if the version moved meanwhile, the hash may mix old and new
  // content, and must not be stored under either version.
  FileStamp after;
  if (!read || !hashed || !hash.Final() || !ReadFileStamp(path, after) ||
      VersionOf(after) != version) {
    why = "the program " + path + " could not be read whole" + (error.empty() ? "" : ": " + error);
    return std::string();
  }
  const std::string digest = hash.GetHexDigest(false);
  const std::lock_guard lock(digestsMutex);
  // With 4096 entries held, the next insert empties the map and starts over with one; the dropped
  // versions are merely hashed again when asked for.
  if (digests.size() >= kMaxDigests) {
    digests.clear();
  }
  digests.emplace(version, digest);
  return digest;
}

// Whether `pattern` of the built-in list names `executable`.
bool NamesBuiltin(const std::string& pattern, const std::string& executable) {
  const size_t size = pattern.size();
  if (size >= 2 && pattern.compare(size - 2, 2, "/*") == 0) {
    const std::string folder = pattern.substr(0, size - 1);
    return executable.size() > folder.size() && executable.compare(0, folder.size(), folder) == 0 &&
           executable.find('/', folder.size()) == std::string::npos;
  }
  return pattern == executable;
}

}  // namespace

TrustList TrustListOf(const StoreSettings& settings) {
  TrustList list;
  list.allowed = settings.allowedExecutables;
  if (settings.builtinAllowed) {
    list.builtins.assign(std::begin(kBuiltinExecutables), std::end(kBuiltinExecutables));
    const std::string own = OwnExecutable();
    if (!own.empty()) {
      list.builtins.push_back(own);
    }
  }
  return list;
}

bool Trusted(const std::string& executable, const TrustList& list, std::string& why) {
  if (executable.empty()) {
    why = "its program is not known";
    return false;
  }
  why = executable + " is not on the allow list";
  for (const AllowedExecutable& allowed : list.allowed) {
    if (allowed.path != executable) {
      continue;
    }
    std::string unread;
    const std::string digest = DigestOf(executable, unread);
    // An empty digest means the file could not be read, so it must not match an entry whose
    // recorded digest is empty too. A mismatch does not end the search: later entries and the
    // built-ins may still trust the program.
    if (!digest.empty() && digest == allowed.sha256) {
      why = executable + " is allowed by its digest";
      return true;
    }
    // Another entry may name the same path with another digest.
    why = digest.empty() ? unread
                         : executable + " is allowed with another digest than its file has now";
  }
  for (const std::string& pattern : list.builtins) {
    if (!NamesBuiltin(pattern, executable)) {
      continue;
    }
    FileStamp stamp;
    if (!ReadFileStamp(executable, stamp) || stamp.kind != FileKind::kRegular) {
      why = "there is no program file at " + executable;
    } else if (stamp.owner != list.builtinOwner) {
      // Write permission for group or others is enough to refuse: mode 0775 leaves 020 and fails,
      // 0755 leaves 0 and passes.
      why = executable + " is built in, but not owned by root";
    } else if ((stamp.mode & 022) != 0) {
      why = executable + " is built in, but others may write it";
    } else {
      why = executable + " is a built-in trusted program";
      return true;
    }
  }
  return false;
}

bool CheckAllowedExecutables(const StoreSettings& settings, std::string& error) {
  for (size_t i = 0; i < settings.allowedExecutables.size(); ++i) {
    const std::string& path = settings.allowedExecutables[i].path;
    const std::string entry =
        "\"allowed_executables\" entry " + std::to_string(i + 1) + " (" + path + ")";
    FileStamp stamp;
    std::string target;
    if (!ReadFileStamp(path, stamp)) {
      error = entry + " names no file";
      return false;
    }
    if (stamp.kind == FileKind::kLink) {
      // The condition runs before either branch, so target is already filled in when it is
      // appended.
      error = entry + " is a symbolic link" +
              (ResolveSymbolicLink(path, target) ? "; name the file it leads to, " + target
                                                 : std::string(", and it leads nowhere"));
      return false;
    }
    if (stamp.kind != FileKind::kRegular) {
      error = entry + " names no program file";
      return false;
    }
  }
  return true;
}

}  // namespace Vorn::HostTool
