#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"

namespace Vorn::HostTool {

// A backup as the module's list describes it, its name and path as the
// container keeps them.
struct ListedBackup {
  std::string sha256;
  std::string name;
  std::string path;
  uint64_t size = 0;
  int64_t time = 0;  // when it was taken: its container's time, nanoseconds since 1970
};

struct Listing {
  bool ok = false;
  std::string reason;                 // when not ok
  std::string json;                   // the module's report as it sent it
  std::vector<ListedBackup> backups;  // oldest first
};

// Asks the module for its list (event 400) on the calling thread. A name or
// path that is no UTF-8 reaches the report as U+FFFD; such a backup's are read
// again, as they are, from its container in `backupDirectory`, where each
// backup's time is read too.
Listing FetchList(ModuleSession& session, const std::string& backupDirectory);

}  // namespace Vorn::HostTool
