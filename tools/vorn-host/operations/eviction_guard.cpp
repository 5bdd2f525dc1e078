#include "tools/vorn-host/operations/eviction_guard.h"

#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

EvictionGuard::EvictionGuard(const StoreLimits& storeLimits, Catalogue& history, int64_t keepWindow)
    : limits(storeLimits), catalogue(history), needs(keepWindow) {}

bool EvictionGuard::Learn(ModuleSession& session, const std::string& backupDirectory,
                          std::unique_lock<std::mutex>& lock) {
  const uint64_t asked = generation;
  lock.unlock();
  const Listing listing = FetchList(session, backupDirectory);
  lock.lock();
  if (known) {
    return true;  // another thread learnt it meanwhile
  }
  if (!listing.ok || generation != asked) {
    return false;  // the store changed under the list
  }
  index.clear();
  held.clear();
  total = 0;
  for (const ListedBackup& backup : listing.backups) {
    index.push_back(Held{backup.sha256, backup.size, backup.path});
    held[backup.sha256] = backup.size;
    total += backup.size;
  }
  needs.Learn(catalogue);
  known = true;
  return true;
}

bool EvictionGuard::Fits(const std::string& path, uint64_t size, bool counted, std::string& victim,
                         uint32_t& victimOwner) const {
  const int64_t now = NowNanoseconds();
  // What the module would evict to make room, oldest first.
  uint64_t count = index.size() + 1 + (counted ? reservedCount : 0);
  uint64_t bytes = total + size + (counted ? reservedBytes : 0);
  for (const Held& oldest : index) {
    if (count <= limits.maxBackupCount && bytes <= limits.maxTotalSize) {
      break;
    }
    if (needs.Needed(oldest.digest, path, now)) {
      if (!needs.HolderOf(oldest.digest, victim, victimOwner)) {
        victim = oldest.path;  // a version it gave up within the window
        victimOwner = kUnknownOwner;
      }
      return false;
    }
    count -= 1;
    bytes -= oldest.size;
  }
  return true;
}

bool EvictionGuard::Admits(ModuleSession& session, const std::string& backupDirectory,
                           const std::string& path, uint64_t size, std::string& victim,
                           uint32_t& victimOwner) {
  std::unique_lock lock(mutex);
  // With no model to judge by (the list could not be had, or the store was
  // pruned meanwhile), the module decides as ever.
  bool fits = !known && !Learn(session, backupDirectory, lock);
  // Room that backups under way hold may come free: they may find their
  // content held, or fail. Only what would not fit without them is refused.
  while (!fits && !(fits = Fits(path, size, true, victim, victimOwner))) {
    if (reservedCount == 0 || !Fits(path, size, false, victim, victimOwner)) {
      return false;
    }
    settled.wait(lock);
    fits = !known;
  }
  // Every admission reserves, so that Admitted and Released always have a
  // reservation to end.
  reservedCount += 1;
  reservedBytes += size;
  return true;
}

void EvictionGuard::Released(uint64_t size) {
  {
    std::lock_guard lock(mutex);
    reservedCount -= 1;
    reservedBytes -= size;
  }
  settled.notify_all();
}

std::vector<EvictionGuard::Evicted> EvictionGuard::Admitted(const std::string& digest,
                                                            uint64_t size, const std::string& path,
                                                            uint32_t owner, bool reserved) {
  std::unique_lock lock(mutex);
  if (reserved) {
    reservedCount -= 1;
    reservedBytes -= size;
    settled.notify_all();
  }
  if (!known) {
    return {};
  }
  needs.Took(path, digest, owner, NowNanoseconds());
  if (held.count(digest) != 0) {
    return {};
  }
  index.push_back(Held{digest, size, path});
  held[digest] = size;
  total += size;
  return Evict();
}

void EvictionGuard::Removed(const std::string& path, int64_t time) {
  std::lock_guard lock(mutex);
  if (known) {
    needs.Left(path, time);
  }
}

void EvictionGuard::Recorded(const std::vector<CatalogueRow>& rows) {
  std::lock_guard lock(mutex);
  if (!known) {
    return;
  }
  for (const CatalogueRow& row : rows) {
    if (row.change == FileChange::kDeleted || row.change == FileChange::kRenamedTo) {
      needs.Left(row.path, row.time);
    } else if (row.change == FileChange::kRenamedFrom && !row.digest.empty()) {
      needs.Took(row.path, row.digest, row.owner, row.time);
    }
  }
}

std::vector<EvictionGuard::Evicted> EvictionGuard::Evict() {
  std::vector<Evicted> evicted;
  // As the module does: the oldest go while the newest does not fit.
  while (index.size() > 1 &&
         (index.size() > limits.maxBackupCount || total > limits.maxTotalSize)) {
    const Held oldest = index.front();
    index.pop_front();
    held.erase(oldest.digest);
    total -= oldest.size;
    needs.Forget(oldest.digest);
    evicted.push_back(Evicted{oldest.digest, oldest.path, oldest.size});
  }
  return evicted;
}

void EvictionGuard::Lost() {
  {
    std::lock_guard lock(mutex);
    known = false;
    generation += 1;
  }
  settled.notify_all();
}

bool EvictionGuard::NearsLimits() const {
  std::lock_guard lock(mutex);
  return known &&
         (index.size() >= limits.maxBackupCount / 10 * 9 || total >= limits.maxTotalSize / 10 * 9);
}

std::vector<EvictionGuard::Evicted> EvictionGuard::Prunable(const StoreLimits* downTo) const {
  std::lock_guard lock(mutex);
  std::vector<Evicted> prunable;
  if (!known) {
    return prunable;
  }
  const int64_t now = NowNanoseconds();
  uint64_t count = index.size();
  uint64_t bytes = total;
  for (const Held& backup : index) {
    if (downTo != nullptr && count <= downTo->maxBackupCount && bytes <= downTo->maxTotalSize) {
      break;
    }
    if (!needs.Needed(backup.digest, std::string(), now)) {
      prunable.push_back(Evicted{backup.digest, backup.path, backup.size});
      count -= 1;
      bytes -= backup.size;
    }
  }
  return prunable;
}

}  // namespace Vorn::HostTool
