#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/load_plan.h"
#include "backup/manager.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// One file of a backup directory as the module's load reads it, read without
// changing it (with no content limit, so that a container above the limit is
// still described).
using ScannedFile = Backup::LoadCandidate;

// Reads every file a load of `backupDirectory` reads, in the order the load
// reads them, with the module's own container reader. Nothing is changed,
// moved or deleted; a directory that does not exist gives no files.
std::vector<ScannedFile> ScanBackupDirectory(const std::string& backupDirectory);

// The limits of `limits` as the module's load applies them.
Backup::LoadLimits LoadLimitsOf(const StoreLimits& limits);

// Backups that a load with `wanted` limits drops and one with `current` keeps.
struct Dropped {
  uint64_t backups = 0;
  uint64_t bytes = 0;
};
Dropped DroppedBy(const std::vector<ScannedFile>& files, const StoreLimits& current,
                  const StoreLimits& wanted);

// The backups a load of `backupDirectory` with `limits` drops of those the
// directory holds now: every sound container, as a load without limits keeps
// them. The containers are read only when the files' own sizes leave it open;
// files that fit the limits by their number and sizes lose nothing, since a
// container holds its content and more.
Dropped DroppedFromStore(const std::string& backupDirectory, const StoreLimits& limits);

// Limits under which a load keeps every sound container.
StoreLimits Unlimited();

// Why the container reader refused a file, in words.
std::string DescribeProblem(const Backup::Manager::ReadProblem& problem);

}  // namespace Vorn::HostTool
