/*
 * Connects the watcher, the queue, the worker pool and the recovery into one engine. Events reach
 * `pending`, workers back them up, and each result goes back to `recovery`. The order is Start,
 * Begin, Run, then Finish after Stop has ended Run.
 */
#include "tools/vorn-host/watch/after_write_engine.h"

#include <unistd.h>

namespace Vorn::HostTool {

// `recovery` is given the watcher, queue and store path, so it must stay declared after them in
// the class.
AfterWriteEngine::AfterWriteEngine(WatchBackups& fileBackups, OwnRestores& ownRestores,
                                   std::string store, unsigned threads, WatchSink& sink)
    : backups(fileBackups),
      own(ownRestores),
      storeDirectory(std::move(store)),
      threadCount(threads),
      recovery(watcher, pending, storeDirectory, sink, fileBackups) {}

// Destroying a joinable std::thread ends the process, so the workers are joined here if Finish was
// never called.
AfterWriteEngine::~AfterWriteEngine() {
  WatchSummary ignored;
  Finish(ignored);
}

bool AfterWriteEngine::Start(const WatchScope& scope, std::string& error) {
  return watcher.Start(scope, recovery, error);
}

WatchStarted AfterWriteEngine::Describe() const {
  WatchStarted started;
  started.folders = watcher.Roots();
  started.store = storeDirectory;
  started.threads = threadCount;
  started.mechanism = watcher.Mechanism();
  started.namesWriter = started.mechanism == "fanotify";
  return started;
}

void AfterWriteEngine::Begin() {
  const auto ownProcess = static_cast<uint32_t>(getpid());
  for (unsigned i = 0; i < threadCount; ++i) {
    workers.emplace_back([this, ownProcess] {
      FileEvent event;
      while (pending.Take(event)) {
        if (own.IsOwn(event.path)) {
          event.processId = ownProcess;  // the module refuses its own writes
        }
        const BackupOutcome outcome =
            backups.BackUp(event.path, event.processId, false, false, event.judged);
        // Only stored content counts as success; a refused, empty or vanished file is reported as
        // false.
        recovery.Handled(event, outcome == BackupOutcome::kBackedUp ||
                                    outcome == BackupOutcome::kAlreadyHeld);
      }
    });
  }
  // Last, so workers are already taking from the queue it shares.
  recovery.Begin();
}

bool AfterWriteEngine::Run() { return watcher.Run(); }

void AfterWriteEngine::Stop() { watcher.Stop(); }

void AfterWriteEngine::Finish(WatchSummary& summary) {
  if (finished) {
    return;
  }
  finished = true;
  summary.leftForNextStart += pending.Close();
  // Joined before recovery.Finish, since workers still call Handled.
  for (std::thread& worker : workers) {
    worker.join();
  }
  // The files not handled stay before the point kept: the next start backs
  // them up.
  recovery.Finish();
  summary.rescanned += recovery.Rescanned();
  summary.troubles += recovery.Troubles();
}

}  // namespace Vorn::HostTool
