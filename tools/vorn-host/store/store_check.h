#pragma once

#include <string>

#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// Checks every file of `backupDirectory` as the next load with `limits` would
// read it (format, digest, size, the count and total limits, duplicates,
// names) and reports each file that load would delete, evict, rename or leave
// alone, as text or, with `json`, as one JSON document. Reads only: nothing
// is deleted, moved or changed. Exit status 1 when a file is damaged or cannot
// be read, else 0.
int RunCheck(const std::string& backupDirectory, const StoreLimits& limits, bool json,
             Output& output);

}  // namespace Vorn::HostTool
