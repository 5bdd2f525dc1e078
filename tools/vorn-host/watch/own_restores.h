#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vorn-host/operations/restore_backup.h"

namespace Vorn::HostTool {

// The files the watch's own restores produced, recognised by what they are
// (path, inode, size and change time), not by when they turn up: a restore
// renames its verified file into place, and a rename names no process, so the
// watch must tell its own files from anybody else's by looking at them. An
// edit made right after a restore changes what the file is and is backed up
// as usual. Thread-safe.
class OwnRestores {
 public:
  // The targets of one command, watched from before the restore to after it.
  // Give it to RunCommand; when it goes, what the restore produced is noted.
  class Batch final : public RestoreObserver {
   public:
    explicit Batch(OwnRestores& restores) : owner(restores) {}
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void WillRestore(const std::string& target) override;

   private:
    OwnRestores& owner;
    std::vector<std::pair<std::string, struct stat>>
        targets;  // with the state before; st_ino 0: none
  };

  // Whether the file at `path` is, as it stands, one the watch restored. While
  // a restore of `path` is under way the answer waits for it (at most
  // `kLongestWait`), so a notice that outruns the restore's end is not taken
  // for somebody else's write.
  bool IsOwn(const std::string& path);

  // At most this many produced files are remembered; the oldest are forgotten
  // first (a notice for one of them then counts as anybody's: its content is
  // held, so backing it up costs nothing).
  static constexpr size_t kRemembered = 65536;
  static constexpr int kLongestWaitSeconds = 60;

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec changed;
  };

  void Settle(const std::vector<std::pair<std::string, struct stat>>& targets);

  std::mutex mutex;
  std::condition_variable settled;
  std::map<std::string, unsigned> underWay;  // targets of restores not finished yet
  std::map<std::string, Identity> produced;  // what each restore left at its target
  std::deque<std::string> order;  // `produced`'s keys, oldest first (may hold stale ones)
};

}  // namespace Vorn::HostTool
