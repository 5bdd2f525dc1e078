#include "tools/vorn-host/watch/store_pruner.h"

#include "tools/vorn-host/operations/prune.h"

namespace Vorn::HostTool {

namespace {

// How long after a prune the store is looked at again: soon when the last
// one found versions to remove, later when the window kept everything.
constexpr std::chrono::milliseconds kAfterPrune{500};
constexpr std::chrono::seconds kAfterNothing{10};

}  // namespace

StorePruner::StorePruner(ModuleSession& moduleSession, std::string directory,
                         EvictionGuard& evictionGuard, const StoreLimits& limits,
                         WatchSink& watchSink)
    : session(moduleSession),
      backupDirectory(std::move(directory)),
      guard(evictionGuard),
      target(limits),
      sink(watchSink),
      thread([this] { Run(); }) {
  target.maxBackupCount = limits.maxBackupCount / 4 * 3;
  target.maxTotalSize = limits.maxTotalSize / 4 * 3;
}

StorePruner::~StorePruner() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

void StorePruner::Nudge() {
  {
    std::lock_guard lock(mutex);
    if (wanted || std::chrono::steady_clock::now() < notBefore || !guard.NearsLimits()) {
      return;
    }
    wanted = true;
  }
  wake.notify_one();
}

uint64_t StorePruner::Pruned() const {
  std::lock_guard lock(mutex);
  return pruned;
}

void StorePruner::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return wanted || stopping; });
    if (stopping) {
      return;
    }
    lock.unlock();
    PruneOnce();
    lock.lock();
    wanted = false;
  }
}

void StorePruner::PruneOnce() {
  // Nothing to remove: the module is not closed for nothing.
  if (guard.Prunable(&target).empty()) {
    std::lock_guard lock(mutex);
    notBefore = std::chrono::steady_clock::now() + kAfterNothing;
    return;
  }
  PruneResult result;
  std::string error;
  const bool reopened = session.Pause(
      [this, &result] {
        // Chosen again with the module closed: no backup changes it now.
        result = RemoveBackups(backupDirectory, guard.Prunable(&target));
        guard.Lost();
      },
      error);
  {
    std::lock_guard lock(mutex);
    pruned += result.pruned.size();
    notBefore = std::chrono::steady_clock::now() + kAfterPrune;
  }
  WatchNotice notice{WatchNotice::Kind::kPruned};
  notice.pruned = result.pruned.size();
  notice.prunedBytes = result.bytes;
  notice.detail = result.error;
  if (!reopened) {
    notice.detail += (notice.detail.empty() ? "" : "; ") + error;
    notice.lost = true;
  }
  sink.Noticed(notice);
}

}  // namespace Vorn::HostTool
