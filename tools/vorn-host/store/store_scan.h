#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// One file of a backup directory as the module's load reads it, read without
// changing it.
struct ScannedFile {
  std::string path;
  std::string name;        // the file name
  bool storeName = false;  // a digest or temporary name: a load deletes it when damaged
  bool valid = false;      // a sound container, whatever its size
  Backup::Manager::FileMetadata record;  // when valid
  Backup::Manager::ReadProblem problem;  // when not
};

// Reads every file a load of `backupDirectory` reads, in the order the load
// reads them, with the module's own container reader. Nothing is changed,
// moved or deleted; a directory that does not exist gives no files.
std::vector<ScannedFile> ScanBackupDirectory(const std::string& backupDirectory);

// What a load does with one file.
enum class LoadOutcome {
  kKept,              // indexed under its name
  kRenamed,           // indexed, after a move to its digest name
  kEvicted,           // indexed, then evicted by the limits: deleted
  kDeletedDamaged,    // found wrong and the store's own: deleted
  kDeletedTooLarge,   // content above the file size limit and the store's own: deleted
  kDeletedDuplicate,  // content indexed already: deleted
  kLeft,              // not read, or not the store's own: left where it is
};

// The outcome, file by file, of a load of `files` (in their order) with
// `limits`: the module's admission, eviction and duplicate rules.
std::vector<LoadOutcome> PlanLoad(const std::vector<ScannedFile>& files, const StoreLimits& limits);

// Backups that a load with `wanted` limits drops and one with `current` keeps.
struct Dropped {
  uint64_t backups = 0;
  uint64_t bytes = 0;
};
Dropped DroppedBy(const std::vector<ScannedFile>& files, const StoreLimits& current,
                  const StoreLimits& wanted);

// Limits under which a load keeps every sound container.
StoreLimits Unlimited();

// Why the container reader refused a file, in words.
std::string DescribeProblem(const Backup::Manager::ReadProblem& problem);

}  // namespace Vorn::HostTool
