/*
 * Takes the exclusive claim on a store with a non-blocking flock on its lock file, and reads back
 * who wrote that file last. TryTake writes "pid role" into the file once it has the lock; Holder
 * and HeldByWatch read that line without touching the lock. The line outlives the claim, so it
 * names a current holder only while the lock is known to be held, as after kHeldElsewhere.
 */
#include "tools/vorn-host/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Vorn::HostTool {

namespace {

std::string LockPath(const std::string& storeDirectory) { return storeDirectory + "/vorn.lock"; }

std::string ReadHolder(const std::string& storeDirectory) {
  std::ifstream stream(LockPath(storeDirectory));
  std::string pid;
  std::string role;
  stream >> pid >> role;
  return pid.empty() ? std::string() : role + " " + pid;
}

}  // namespace

StoreLock::~StoreLock() {
  if (descriptor >= 0) {
    close(descriptor);
  }
}

StoreLock::Outcome StoreLock::TryTake(const std::string& storeDirectory, const std::string& role,
                                      std::string& error) {
  std::error_code created;
  std::filesystem::create_directories(storeDirectory, created);
  const std::string path = LockPath(storeDirectory);
  // O_CLOEXEC matters because a flock belongs to the open file, not the process: a program started
  // from here would otherwise inherit the descriptor and keep the claim alive.
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Outcome::kFailed;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int reason = errno;
    close(file);
    if (reason == EWOULDBLOCK) {
      return Outcome::kHeldElsewhere;
    }
    error = "cannot lock " + path + ": " + std::strerror(reason);
    return Outcome::kFailed;
  }
  const std::string holder = std::to_string(getpid()) + " " + role + "\n";
  // Emptied before writing, or a shorter line would leave the tail of a longer one behind it.
  if (ftruncate(file, 0) != 0 || pwrite(file, holder.data(), holder.size(), 0) < 0) {
    // The claim holds all the same; only the name of its holder is missing.
  }
  descriptor = file;
  return Outcome::kTaken;
}

std::string StoreLock::Holder(const std::string& storeDirectory) {
  const std::string holder = ReadHolder(storeDirectory);
  const size_t space = holder.find(' ');
  if (space == std::string::npos) {
    return std::string();
  }
  return holder.substr(0, space) + " (pid " + holder.substr(space + 1) + ")";
}

bool StoreLock::HeldByWatch(const std::string& storeDirectory) {
  // The space is part of the match: "watch 123" passes, "watchdog 123" does not.
  return ReadHolder(storeDirectory).rfind("watch ", 0) == 0;
}

}  // namespace Vorn::HostTool
