/*
 * Answers questions about the process's surroundings through POSIX calls (environment, home and
 * working directory, random bytes, process id) and creates directory chains that survive a power
 * failure. Failures come back as false or an empty string, not as exceptions raised here. Home
 * lookup prefers a non-empty HOME and falls back to the user database. Directory creation works
 * from the outermost folder inwards, syncing each new name into its parent before going deeper.
 */
#include "core/platform.h"

#include "core/fault_injection.h"
#include "core/file_internal.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace Tarnel::Platform {

bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  const char* found = std::getenv(name.c_str());
  if (found == nullptr) {
    return false;
  }
  value = found;
  return true;
}

std::string GetHomeDirectory() {
  std::string home;
  if (GetEnvironmentVariable("HOME", home) && !home.empty()) {
    return home;
  }
  long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, hence the fixed fallback size.
  std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return std::string();
}

// Returns the full length even when nothing was copied, so a result above `capacity` tells the
// caller how much room is needed. No terminating zero is written; 0 means no home was found.
size_t CopyHomeDirectory(char* buffer, size_t capacity) {
  const char* variable = std::getenv("HOME");
  // Declared outside the branch because `home` may point into it until the copy is done.
  std::string fromDatabase;
  std::string_view home;
  if (variable != nullptr && *variable != '\0') {
    home = variable;
  } else {
    fromDatabase = GetHomeDirectory();
    home = fromDatabase;
  }
  if (home.size() <= capacity && !home.empty()) {
    std::memcpy(buffer, home.data(), home.size());
  }
  return home.size();
}

std::string GetCurrentDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool RandomBytes(void* bytes, size_t length) {
  auto* out = static_cast<unsigned char*>(bytes);
  size_t got = 0;
  while (got < length) {
    const ssize_t drawn = getrandom(out + got, length - got, 0);
    if (drawn < 0) {
      // A signal can interrupt the call before any bytes are drawn; the loop then retries from the
      // same offset.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    got += static_cast<size_t>(drawn);
  }
  return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {

// Makes the directory `path` unless it exists; one it made is synced into its
// parent, so that a power failure cannot take it with what is made durable in
// it later.
bool MakeDirectoryDurably(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    // EEXIST also covers a non-directory, which the closing stat in CreateDirectories catches for
    // the last component.
    return errno == EEXIST;
  }
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  return FileInternal::SyncDirectoryAt(parent);
}

}  // namespace

bool CreateDirectories(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode);
  }
  // Searching from 1 skips a leading slash: "/a/b/c" makes "/a", then "/a/b", and the full path
  // follows after the loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!MakeDirectoryDurably(path.substr(0, slash))) {
      return false;
    }
  }
  if (!MakeDirectoryDurably(path)) {
    return false;
  }
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace Tarnel::Platform

namespace Tarnel::Fault {

void SetDeviceError() { errno = EIO; }

}  // namespace Tarnel::Fault
