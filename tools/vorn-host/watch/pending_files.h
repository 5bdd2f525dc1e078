#pragma once

#include <time.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tools/vorn-host/watch/fair_queue.h"
#include "tools/vorn-host/watch/file_event.h"

namespace Vorn::HostTool {

// Files waiting for a host thread. One entry per path however often the file
// changes before it is taken, so a burst of writes costs one backup of the
// latest content and the queue never outgrows the set of changed files. The
// owners of the files are served in turn (FairQueue), so that one user's
// flood never holds up another user's backups.
//
// It also knows the oldest change not handled yet: every file queued or taken
// and not yet Done counts with the change time it had when it was first
// noticed, so a watch can tell up to which point every change was handled.
class PendingFiles {
 public:
  // Queues `event`; true when it is queued for the first time, or when a
  // rescan (`event.scan`) takes over an entry that no rescan claimed yet.
  bool Add(const FileEvent& event) {
    std::lock_guard lock(mutex);
    if (closed) {
      return false;
    }
    const auto [position, added] = waiting.emplace(event.path, event);
    if (added) {
      Remember(event.changed);
      order.Push(event.owner, event.path);
      ready.notify_one();
      return true;
    }
    FileEvent& queued = position->second;
    // The latest writer; a notice that names none (a move, a new folder
    // found, a rescan) does not wipe out one that did.
    if (event.processId != 0) {
      queued.processId = event.processId;
    }
    if (Key(event.changed) < Key(queued.changed)) {
      Forget(queued.changed);
      Remember(event.changed);
      queued.changed = event.changed;
    }
    if (queued.scan == 0 && event.scan != 0) {
      queued.scan = event.scan;
      return true;
    }
    return false;
  }

  // The next file, or false once closed. Call Done with it once handled.
  bool Take(FileEvent& event) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return closed || !order.Empty(); });
    std::string path;
    if (closed || !order.Pop(path)) {
      return false;
    }
    const auto found = waiting.find(path);
    event = found->second;
    waiting.erase(found);
    return true;
  }

  // The file taken as `event` has been handled.
  void Done(const FileEvent& event) {
    std::lock_guard lock(mutex);
    Forget(event.changed);
  }

  // The change time of the oldest change queued or under way; false when
  // there is none.
  bool Oldest(timespec& oldest) const {
    std::lock_guard lock(mutex);
    if (outstanding.empty()) {
      return false;
    }
    const long long key = outstanding.begin()->first;
    oldest.tv_sec = static_cast<time_t>(key / kNanoseconds);
    oldest.tv_nsec = static_cast<long>(key % kNanoseconds);
    return true;
  }

  // Wakes every thread; files still waiting are dropped and counted (they
  // stay among the outstanding changes). Later Adds are ignored.
  size_t Close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
    return order.Size();
  }

 private:
  static constexpr long long kNanoseconds = 1000000000LL;
  static long long Key(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * kNanoseconds + time.tv_nsec;
  }
  void Remember(const timespec& time) { ++outstanding[Key(time)]; }
  void Forget(const timespec& time) {
    const auto found = outstanding.find(Key(time));
    if (found != outstanding.end() && --found->second == 0) {
      outstanding.erase(found);
    }
  }

  mutable std::mutex mutex;
  std::condition_variable ready;
  FairQueue<std::string> order;
  std::unordered_map<std::string, FileEvent> waiting;  // exactly the paths in `order`
  std::map<long long, size_t> outstanding;  // change time -> files queued or under way with it
  bool closed = false;
};

}  // namespace Vorn::HostTool
