#include "tools/vorn-host/operations/eviction_guard.h"

#include <algorithm>

#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

EvictionGuard::EvictionGuard(const StoreLimits& storeLimits, Catalogue& history, int64_t window)
    : limits(storeLimits), catalogue(history), keepWindow(window) {}

bool EvictionGuard::Learn(ModuleSession& session, const std::string& backupDirectory) {
  const Listing listing = FetchList(session, backupDirectory);
  if (!listing.ok) {
    return false;
  }
  index.clear();
  held.clear();
  total = 0;
  for (const ListedBackup& backup : listing.backups) {
    index.push_back(Held{backup.sha256, backup.size, backup.path});
    held[backup.sha256] = backup.size;
    total += backup.size;
  }
  current.clear();
  holders.clear();
  for (const CatalogueRow& row : catalogue.Newest()) {
    current[row.path] = Current{row.digest, row.owner};
    holders.emplace(row.digest, row.path);
  }
  // A content a path has now ends later than any time it ended before.
  ended.clear();
  for (const auto& [digest, end] : catalogue.ContentEnds()) {
    if (end != Catalogue::kStillCurrent) {
      ended[digest] = end;
    }
  }
  known = true;
  return true;
}

bool EvictionGuard::Needed(const std::string& digest, const std::string& replaced,
                           int64_t now) const {
  int64_t until = INT64_MIN;  // the last time a path had it
  const auto [first, last] = holders.equal_range(digest);
  for (auto holder = first; holder != last; ++holder) {
    if (holder->second != replaced) {
      return true;  // a path has it now, and keeps it
    }
    until = now;
  }
  const auto end = ended.find(digest);
  if (end != ended.end()) {
    until = std::max(until, end->second);
  }
  return until != INT64_MIN && until > now - keepWindow;
}

bool EvictionGuard::Admits(ModuleSession& session, const std::string& backupDirectory,
                           const std::string& path, uint32_t owner, uint64_t size,
                           std::string& victim, uint32_t& victimOwner) {
  std::lock_guard lock(mutex);
  if (!known && !Learn(session, backupDirectory)) {
    return true;  // no model to judge by: the module decides as ever
  }
  const int64_t now = NowNanoseconds();
  // What the module would evict to make room, oldest first.
  uint64_t count = index.size() + 1;
  uint64_t bytes = total + size;
  for (const Held& oldest : index) {
    if (count <= limits.maxBackupCount && bytes <= limits.maxTotalSize) {
      break;
    }
    if (Needed(oldest.digest, path, now)) {
      const auto holder = holders.find(oldest.digest);
      victim = holder != holders.end() ? holder->second : oldest.path;
      const auto file = current.find(victim);
      victimOwner = file != current.end() ? file->second.owner : owner;
      return false;
    }
    count -= 1;
    bytes -= oldest.size;
  }
  return true;
}

void EvictionGuard::Supersede(const std::string& path, int64_t time) {
  const auto old = current.find(path);
  if (old == current.end()) {
    return;
  }
  const auto [first, last] = holders.equal_range(old->second.digest);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == path) {
      holders.erase(entry);
      break;
    }
  }
  int64_t& end = ended.try_emplace(old->second.digest, time).first->second;
  end = std::max(end, time);
  current.erase(old);
}

std::vector<EvictionGuard::Evicted> EvictionGuard::Admitted(const std::string& digest,
                                                            uint64_t size, const std::string& path,
                                                            uint32_t owner) {
  std::lock_guard lock(mutex);
  if (!known) {
    return {};
  }
  const auto old = current.find(path);
  if (old == current.end() || old->second.digest != digest) {
    Supersede(path, NowNanoseconds());
    current[path] = Current{digest, owner};
    holders.emplace(digest, path);
  }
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
    Supersede(path, time);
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
    const auto [first, last] = holders.equal_range(oldest.digest);
    for (auto entry = first; entry != last; ++entry) {
      current.erase(entry->second);
    }
    holders.erase(oldest.digest);
    ended.erase(oldest.digest);
    evicted.push_back(Evicted{oldest.digest, oldest.path});
  }
  return evicted;
}

void EvictionGuard::Lost() {
  std::lock_guard lock(mutex);
  known = false;
}

EvictionGuard::Room EvictionGuard::Fill() const {
  std::lock_guard lock(mutex);
  Room room;
  if (!known) {
    return room;
  }
  const int64_t now = NowNanoseconds();
  room.backups = index.size();
  room.bytes = total;
  for (const Held& backup : index) {
    if (!Needed(backup.digest, std::string(), now)) {
      room.prunableBackups += 1;
      room.prunableBytes += backup.size;
    }
  }
  return room;
}

}  // namespace Vorn::HostTool
