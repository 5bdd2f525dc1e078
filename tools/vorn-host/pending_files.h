#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tools/vorn-host/file_watcher.h"

namespace Vorn::HostTool {

// Files waiting for a host thread. One entry per path however often the file
// changes before it is taken, so a burst of writes costs one backup of the
// latest content and the queue never outgrows the set of changed files.
class PendingFiles {
 public:
  void Add(const FileEvent& event) {
    std::lock_guard lock(mutex);
    if (closed) {
      return;
    }
    const auto [position, added] = writers.emplace(event.path, event.processId);
    if (!added) {
      // The latest writer; a notice that names none (a move, a new folder
      // found) does not wipe out one that did.
      if (event.processId != 0) {
        position->second = event.processId;
      }
      return;
    }
    order.push_back(event.path);
    ready.notify_one();
  }

  // The next file, or false once closed.
  bool Take(FileEvent& event) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return closed || !order.empty(); });
    if (closed) {
      return false;
    }
    event.path = order.front();
    order.pop_front();
    event.processId = writers[event.path];
    writers.erase(event.path);
    return true;
  }

  // Wakes every thread; files still waiting are dropped and counted. Later
  // Adds are ignored.
  size_t Close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
    return order.size();
  }

 private:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> order;
  std::unordered_map<std::string, uint32_t> writers;  // exactly the paths in `order`
  bool closed = false;
};

}  // namespace Vorn::HostTool
