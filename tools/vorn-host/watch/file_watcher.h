#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/handles/posix.h"
#include "tools/vorn-host/watch/file_event.h"
#include "tools/vorn-host/watch/watch_scope.h"

namespace Vorn::HostTool {

// What a FileWatcher tells its user, on the thread that runs Run (Changed also
// on the thread that runs Scan). Implementations must not call back into the
// watcher.
class WatchListener {
 public:
  virtual void Changed(const FileEvent& event) = 0;
  // The file (or with `folder`, the folder and everything below it) at
  // `path` left the tree: it was deleted or moved out of the watched folders.
  virtual void Removed(const std::string& path, bool folder) = 0;
  // A regular file appeared at `path`: made there, moved in from outside the
  // watched folders, or found in a folder that was.
  virtual void Created(const std::string& path) = 0;
  // The file (or with `folder`, the folder and everything below it) at
  // `from` was renamed to `to`, both below the watched folders.
  virtual void Renamed(const std::string& from, const std::string& to, bool folder) = 0;
  // The kernel dropped notices because its queue was full: changes were missed.
  virtual void Overflowed() = 0;
  // Every change completed before `point` (a CLOCK_REALTIME time) has been
  // passed to Changed, unless Overflowed said otherwise.
  virtual void Drained(const timespec& point) = 0;
  // Something to tell people; `lost` when changes below a folder may now go
  // unnoticed (a folder lost or not watched), not for a folder skipped on
  // purpose.
  virtual void Notice(const std::string& text, bool lost) = 0;

 protected:
  ~WatchListener() = default;
};

// Learns of changed files below a set of folders, recursively, folders created
// later included. With the right to do so (root, or CAP_SYS_ADMIN) it uses
// fanotify notification marks for closed-after-writing files, which name the
// writing process; otherwise inotify, which does not. Moves into a tree and new
// folders are always learnt through inotify, and so are files and folders
// that leave it.
//
// Folders are taken by identity, not by their spelling: the watched folders
// are resolved to their real paths once, at start (WatchScope), and the store
// is recognised by its device and inode wherever a tree reaches it, so no
// link makes the watch back the store up into itself. Pseudo file systems (/proc, /sys, /dev
// and their like) are never watched. The module's own partial restore files
// (Manager::kRestorePrefix) are left out.
class FileWatcher {
 public:
  FileWatcher() = default;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching the roots of `scope`; nothing in its store or below it
  // is ever reported. False with `error` when nothing can be watched.
  bool Start(const WatchScope& scope, WatchListener& listener, std::string& error);
  // "fanotify" or "inotify".
  const char* Mechanism() const { return fanotify.IsValid() ? "fanotify" : "inotify"; }
  // The folders watched now, as real paths; a folder lost is no longer among
  // them.
  std::vector<std::string> Roots() const;

  // Reports to the listener until Stop is called (from any thread): true then.
  // False when no watched folder is left.
  bool Run();
  void Stop();

  struct ScanCounts {
    std::atomic<uint64_t> folders{0};
    std::atomic<uint64_t> files{0};
  };
  // Walks the watched trees, starts watching any folder not watched yet, and
  // reports through `report` every regular file whose change time is at or
  // after `since`; `tick` is called after each folder. Safe while Run goes on,
  // from another thread. Stops early when `cancel` turns true.
  void Scan(const timespec& since, const std::function<void(const FileEvent&)>& report,
            ScanCounts& counts, const std::atomic<bool>& cancel, const std::function<void()>& tick);

 private:
  struct Directory {
    std::string path;
    bool root = false;
  };
  // A move away from a folder whose arrival is not read yet: the notice
  // after it tells whether it was renamed within the trees or left them.
  struct Departure {
    uint32_t cookie = 0;
    std::string path;
    bool folder = false;
    bool watched = false;  // it was below the watched folders
  };

  bool Watched(const std::string& path) const;
  bool EnterFolder(const std::string& path, uint64_t parentMount, uint64_t& mount);
  void AddTree(const std::string& directory, std::vector<std::string>* found);
  void DropTree(const std::string& directory);
  void LoseRoot(int watch, const char* why);
  void ReportIfRegular(const std::string& path, uint32_t processId) const;
  void TellCreated(const std::string& path) const;
  // Collects the files written and their writers, in `written`.
  void ReadFanotify(std::vector<std::pair<std::string, uint32_t>>& written);
  void ReadInotify();

  WatchListener* listener = nullptr;
  std::string storePath;  // real path of the store
  dev_t storeDevice = 0;
  ino_t storeInode = 0;
  Tarnel::Posix::Descriptor fanotify;  // none when inotify sees the writes too
  Tarnel::Posix::Descriptor inotify;
  Tarnel::Posix::Pipe wakeup;  // Stop writes to it, Run wakes on it

  mutable std::mutex mutex;          // guards the fields below; Run and Scan share them
  std::vector<std::string> roots;    // real paths of the folders still watched
  std::map<int, Directory> watches;  // inotify watch -> its folder
  std::set<uint64_t> marked;         // mounts that carry a fanotify mark
  std::set<uint64_t> unmarked;       // mounts fanotify could not mark: inotify sees their writes
  std::set<std::string> told;        // folders already reported as skipped or not watched
};

}  // namespace Vorn::HostTool
