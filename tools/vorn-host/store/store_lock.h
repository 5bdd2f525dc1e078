#pragma once

#include <cstdint>
#include <string>

namespace Vorn::HostTool {

// The exclusive claim of one vorn-host process on a store. The module keeps one
// fixed temporary path per store and no lock of its own, so two module
// instances on one store would overwrite each other's temporary container:
// every command holds this claim for as long as its module is loaded. The claim
// is a lock on the file "vorn.lock" in the store directory (beside, not in,
// the backup directory), released when the process ends however it ends. The
// file holds the holder's "pid role" line, which others read: on Windows the
// lock covers a byte far past it, so that the line stays readable.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  enum class Outcome { kTaken, kHeldElsewhere, kFailed };

  // Creates the store directory if needed (private to the user where the
  // platform has such a mode) and tries to take the claim for
  // `role` ("watch", "list", ...). On kFailed `error` says why.
  Outcome TryTake(const std::string& storeDirectory, const std::string& role, std::string& error);

  // Who holds the claim on the store, as "watch (pid 123)"; empty if unknown.
  static std::string Holder(const std::string& storeDirectory);
  // Whether the holder is a running watch.
  static bool HeldByWatch(const std::string& storeDirectory);

  // The lock file of a store.
  static std::string LockPath(const std::string& storeDirectory);

 private:
  // The line this process writes into the lock file once it holds it.
  static std::string HolderLine(const std::string& role);

  // The open lock file while the claim is held (a descriptor, or a HANDLE on
  // Windows); -1 otherwise.
  std::intptr_t handle = -1;
};

}  // namespace Vorn::HostTool
