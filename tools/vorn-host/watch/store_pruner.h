#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/eviction_guard.h"
#include "tools/vorn-host/watch/watch_events.h"

namespace Vorn::HostTool {

// Prunes the store while the watch runs, when it nears its limits: on a
// thread of its own, which closes the module for the while (it must not be a
// thread that answers held writers, which the module's reads wait for). It
// takes the store down to three quarters of its limits where the keep window
// allows, oldest first, so that the module has no need to evict.
class StorePruner {
 public:
  StorePruner(ModuleSession& session, std::string backupDirectory, EvictionGuard& guard,
              const StoreLimits& limits, WatchSink& sink);
  ~StorePruner();
  StorePruner(const StorePruner&) = delete;
  StorePruner& operator=(const StorePruner&) = delete;

  // A backup was handled: a prune starts when the store nears its limits.
  // Any thread; returns at once.
  void Nudge();

  // Backups removed so far.
  uint64_t Pruned() const;

 private:
  void Run();
  void PruneOnce();

  ModuleSession& session;
  const std::string backupDirectory;
  EvictionGuard& guard;
  StoreLimits target;
  WatchSink& sink;
  mutable std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  bool wanted = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point notBefore{};  // no new look at the store until then
  uint64_t pruned = 0;
  std::thread thread;  // last: started once the rest is made
};

}  // namespace Vorn::HostTool
