#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/operations/eviction_guard.h"
#include "tools/vorn-host/store/catalogue.h"

// Pruning: the host's own eviction of versions no restore needs any more.
// The module evicts the oldest backups when a new one does not fit, whether a
// restore needs them or not; the host removes, oldest first, those outside
// the keep window that a file gave up, so that the module never has to.
namespace Vorn::HostTool {

struct PruneResult {
  std::vector<EvictionGuard::Evicted> pruned;  // oldest first
  uint64_t bytes = 0;                          // of their contents
  std::string error;  // a container that could not be removed, and why; it and the rest stay
};

// Every backup in `backupDirectory` that no restore to a moment of the last
// `keepWindow` nanoseconds needs, by what `catalogue` tells, oldest first.
std::vector<EvictionGuard::Evicted> PrunableIn(const std::string& backupDirectory,
                                               const Catalogue& catalogue, int64_t keepWindow);

// Removes the containers of `chosen` from `backupDirectory`, durably. Only
// while the module does not hold the store (ModuleSession::Pause), which
// loads what is left when it opens again.
PruneResult RemoveBackups(const std::string& backupDirectory,
                          const std::vector<EvictionGuard::Evicted>& chosen);

}  // namespace Vorn::HostTool
