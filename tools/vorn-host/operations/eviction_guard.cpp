#include "tools/vorn-host/operations/eviction_guard.h"

#include "tools/vorn-host/operations/list.h"

namespace Vorn::HostTool {

EvictionGuard::EvictionGuard(const StoreLimits& storeLimits, Catalogue& history)
    : limits(storeLimits), catalogue(history) {}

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
  newest.clear();
  newestOf.clear();
  for (const CatalogueRow& row : catalogue.Newest()) {
    newest[row.path] = Newest{row.digest, row.owner};
    newestOf.emplace(row.digest, row.path);
  }
  known = true;
  return true;
}

bool EvictionGuard::Admits(ModuleSession& session, const std::string& backupDirectory,
                           uint32_t owner, uint64_t size, std::string& victim,
                           uint32_t& victimOwner) {
  std::lock_guard lock(mutex);
  if (!known && !Learn(session, backupDirectory)) {
    return true;  // no model to judge by: the module decides as ever
  }
  // What the module would evict to make room, oldest first.
  uint64_t count = index.size() + 1;
  uint64_t bytes = total + size;
  for (const Held& oldest : index) {
    if (count <= limits.maxBackupCount && bytes <= limits.maxTotalSize) {
      break;
    }
    const auto [first, last] = newestOf.equal_range(oldest.digest);
    for (auto path = first; path != last; ++path) {
      const Newest& version = newest.at(path->second);
      if (version.owner != owner) {
        victim = path->second;
        victimOwner = version.owner;
        return false;
      }
    }
    count -= 1;
    bytes -= oldest.size;
  }
  return true;
}

std::vector<EvictionGuard::Evicted> EvictionGuard::Admitted(const std::string& digest,
                                                            uint64_t size, const std::string& path,
                                                            uint32_t owner) {
  std::lock_guard lock(mutex);
  if (!known) {
    return {};
  }
  const auto old = newest.find(path);
  if (old != newest.end()) {
    const auto [first, last] = newestOf.equal_range(old->second.digest);
    for (auto entry = first; entry != last; ++entry) {
      if (entry->second == path) {
        newestOf.erase(entry);
        break;
      }
    }
  }
  newest[path] = Newest{digest, owner};
  newestOf.emplace(digest, path);
  if (held.count(digest) != 0) {
    return {};
  }
  index.push_back(Held{digest, size, path});
  held[digest] = size;
  total += size;
  return Evict();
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
    const auto [first, last] = newestOf.equal_range(oldest.digest);
    for (auto entry = first; entry != last; ++entry) {
      newest.erase(entry->second);
    }
    newestOf.erase(oldest.digest);
    evicted.push_back(Evicted{oldest.digest, oldest.path});
  }
  return evicted;
}

void EvictionGuard::Lost() {
  std::lock_guard lock(mutex);
  known = false;
}

}  // namespace Vorn::HostTool
