#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// One file of a backup directory as a check finds it.
struct CheckedFile {
  std::string name;
  // "ok", "renamed", "over_limits", "duplicate", "damaged", "unreadable" or
  // "foreign".
  std::string status;
  // What the next load does with it: "keeps", "renames", "evicts", "deletes",
  // "leaves" or "ignores".
  std::string nextLoad;
  std::string reason;  // empty for a sound container kept as it is
  bool sound = false;  // a sound container: `record` holds what it records
  Backup::Manager::FileMetadata record;
};

struct CheckReport {
  std::string backupDirectory;
  StoreLimits limits;
  std::vector<CheckedFile> files;        // in the order the load reads them, then the others
  std::map<std::string, size_t> counts;  // files by status
  bool damaged = false;                  // a file is damaged or cannot be read
};

// Checks every file of `backupDirectory` as the next load with `limits` would
// read it (format, digest, size, the count and total limits, duplicates,
// names) and tells what that load would do with each: the store's own load
// plan. Reads only: nothing is deleted, moved or changed.
CheckReport CheckStore(const std::string& backupDirectory, const StoreLimits& limits);

}  // namespace Vorn::HostTool
