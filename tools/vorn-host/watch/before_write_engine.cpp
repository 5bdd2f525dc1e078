/*
 * Adapts a pre-content guard to the watch: the options and the resolved scope become the guard's
 * settings, each held file is passed to the backups, and the guard's messages and counters end up
 * in the sink and the summary. Start hands over the settings, so it comes before Run, which stays
 * inside the guard until Stop.
 */
#include "tools/vorn-host/watch/before_write_engine.h"

namespace Vorn::HostTool {

BeforeWriteEngine::BeforeWriteEngine(WatchBackups& fileBackups, const WatchOptions& watchOptions,
                                     const WatchScope& watchScope, unsigned threads,
                                     WatchSink& reports)
    : backups(fileBackups),
      options(watchOptions),
      scope(watchScope),
      threadCount(threads),
      sink(reports) {}

bool BeforeWriteEngine::Start(std::string& error, bool& unavailable) {
  PreContentOptions held;
  // The kernel names each file by its real path: the folders and the store
  // are compared as the scope resolved them.
  held.directories = scope.roots;
  held.ignoredPrefixes = {scope.storePath};
  held.onRead = options.onRead;
  held.denyOnFailure = options.denyOnFailure;
  held.roundInterval = std::chrono::seconds(options.roundSeconds);
  held.workers = threadCount;
  // A pointer to the set reached through the backups, not a copy, so it must stay valid as long as
  // the guard uses it.
  held.blocked = &backups.Blocked();
  return guard.Start(held, error, unavailable);
}

WatchStarted BeforeWriteEngine::Describe() const {
  WatchStarted started;
  started.folders = scope.roots;
  // The store as the options name it, whereas Start gives the guard the resolved scope.storePath.
  started.store = options.storeDirectory;
  started.threads = threadCount;
  started.beforeWrite = true;
  started.fileSystems = guard.Describe();
  started.roundSeconds = options.roundSeconds;
  started.onRead = options.onRead;
  started.denyOnFailure = options.denyOnFailure;
  return started;
}

bool BeforeWriteEngine::Run() {
  guard.Run(
      [this](const HeldFile& file) {
        return backups.BackUp(file.path, file.processId, true, options.denyOnFailure);
      },
      [this](const std::string& line) {
        WatchNotice notice{WatchNotice::Kind::kEngine};
        notice.detail = line;
        sink.Noticed(notice);
      });
  return true;
}

void BeforeWriteEngine::Finish(WatchSummary& summary) {
  const PreContentCounters& holds = guard.Counters();
  summary.beforeWrite = true;
  // Adds to what the summary already holds and resets no counter: 4 held writers finished twice
  // would count as 8.
  summary.held += holds.held.load();
  summary.passed += holds.passed.load();
  summary.denied += holds.denied.load();
  summary.timedOut += holds.timedOut.load();
  summary.rounds += holds.rounds.load();
}

}  // namespace Vorn::HostTool
