#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Vorn::HostTool {

// A regular file that a process closed after writing it, or that was moved
// into a watched tree; `processId` is the writer, or 0 when unknown.
struct FileEvent {
  std::string path;
  uint32_t processId;
};

// Learns of changed files below a set of directories, recursively, folders
// created later included. With the right to do so (root, or CAP_SYS_ADMIN) it
// uses fanotify for closed-after-writing files, which names the writing
// process; otherwise inotify, which does not. Moves into a tree are always
// learnt through inotify. The module's own partial restore files
// (".vorn-restore-...") and everything below an ignored prefix are left out.
class FileWatcher {
 public:
  FileWatcher() = default;
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching `directories` (absolute). False with `error` on failure.
  bool Start(const std::vector<std::string>& directories,
             const std::vector<std::string>& ignoredPrefixes, std::string& error);
  // "fanotify" or "inotify".
  const char* Mechanism() const { return fanotify >= 0 ? "fanotify" : "inotify"; }

  // Reports events to `sink` until Stop is called (from any thread).
  void Run(const std::function<void(FileEvent)>& sink);
  void Stop();

 private:
  bool Watched(const std::string& path) const;
  void AddTree(const std::string& directory, const std::function<void(FileEvent)>* report);
  void ReportIfRegular(const std::string& path, uint32_t processId,
                       const std::function<void(FileEvent)>& sink) const;
  void ReadFanotify(const std::function<void(FileEvent)>& sink);
  void ReadInotify(const std::function<void(FileEvent)>& sink);

  std::vector<std::string> roots;
  std::vector<std::string> ignored;
  int fanotify = -1;
  int inotify = -1;
  int wakeup[2] = {-1, -1};
  std::map<int, std::string> watches;  // inotify watch -> its directory
};

}  // namespace Vorn::HostTool
