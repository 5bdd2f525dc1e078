#pragma once

#include <string>

namespace Vorn::HostTool {

// The exclusive claim of one vorn-host process on a store. The module keeps one
// fixed temporary path per store and no lock of its own, so two module
// instances on one store would overwrite each other's temporary container:
// every command holds this claim for as long as its module is loaded. The claim
// is a lock on the file "vorn.lock" in the store directory (beside, not in,
// the backup directory), released when the process ends however it ends.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  enum class Outcome { kTaken, kHeldElsewhere, kFailed };

  // Creates the store directory if needed and tries to take the claim for
  // `role` ("watch", "list", ...). On kFailed `error` says why.
  Outcome TryTake(const std::string& storeDirectory, const std::string& role, std::string& error);

  // Who holds the claim on the store, as "watch (pid 123)"; empty if unknown.
  static std::string Holder(const std::string& storeDirectory);
  // Whether the holder is a running watch.
  static bool HeldByWatch(const std::string& storeDirectory);

 private:
  int descriptor = -1;  // the open lock file while the claim is held
};

}  // namespace Vorn::HostTool
