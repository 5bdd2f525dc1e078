#include "tools/vorn-host/store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Vorn::HostTool {

StoreLock::~StoreLock() {
  if (handle >= 0) {
    close(static_cast<int>(handle));
  }
}

StoreLock::Outcome StoreLock::TryTake(const std::string& storeDirectory, const std::string& role,
                                      std::string& error) {
  // A store made here is private to its user from the start, as the core
  // library makes one.
  std::error_code created;
  std::filesystem::create_directories(std::filesystem::path(storeDirectory).parent_path(), created);
  if (mkdir(storeDirectory.c_str(), 0700) != 0) {
    // There already, most often; if not, opening the lock file says why.
  }
  const std::string path = LockPath(storeDirectory);
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Outcome::kFailed;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    const int reason = errno;
    close(file);
    if (reason == EWOULDBLOCK) {
      return Outcome::kHeldElsewhere;
    }
    error = "cannot lock " + path + ": " + std::strerror(reason);
    return Outcome::kFailed;
  }
  const std::string holder = HolderLine(role);
  if (ftruncate(file, 0) != 0 || pwrite(file, holder.data(), holder.size(), 0) < 0) {
    // The claim holds all the same; only the name of its holder is missing.
  }
  handle = file;
  return Outcome::kTaken;
}

}  // namespace Vorn::HostTool
