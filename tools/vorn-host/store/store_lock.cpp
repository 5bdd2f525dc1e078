/*
 * Builds and reads the line in the lock file that tells other processes who holds the store.
 * HolderLine writes the pid first, as in "123 watch", while ReadHolder hands it back role first,
 * as "watch 123", and both Holder and HeldByWatch rely on that turned order.
 */
#include "tools/vorn-host/store/store_lock.h"

#include <sstream>

#include "host/tarnel/process.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// "pid role" as the holder wrote it, or empty.
std::string ReadHolder(const std::string& storeDirectory) {
  std::string text;
  bool missing = false;
  std::string error;
  // A missing file and a failed read both count as an unknown holder.
  if (!ReadTextFile(StoreLock::LockPath(storeDirectory), text, missing, error)) {
    return std::string();
  }
  std::istringstream stream(text);
  std::string pid;
  std::string role;
  stream >> pid >> role;
  return pid.empty() ? std::string() : role + " " + pid;
}

}  // namespace

std::string StoreLock::LockPath(const std::string& storeDirectory) {
  return storeDirectory + "/vorn.lock";
}

std::string StoreLock::HolderLine(const std::string& role) {
  Tarnel::OS::Process self;
  // Pid 0 stands for a process that could not be opened, so the line keeps its two fields.
  const uint32_t pid = self.OpenCurrentProcess() ? self.GetProcessId() : 0;
  return std::to_string(pid) + " " + role + "\n";
}

std::string StoreLock::Holder(const std::string& storeDirectory) {
  const std::string holder = ReadHolder(storeDirectory);
  const size_t space = holder.find(' ');
  if (space == std::string::npos) {
    return std::string();
  }
  // "watch 123" has its space at 5 and becomes "watch (pid 123)".
  return holder.substr(0, space) + " (pid " + holder.substr(space + 1) + ")";
}

bool StoreLock::HeldByWatch(const std::string& storeDirectory) {
  // The space in the prefix keeps a longer role that merely begins with "watch" from matching.
  return ReadHolder(storeDirectory).rfind("watch ", 0) == 0;
}

}  // namespace Vorn::HostTool
