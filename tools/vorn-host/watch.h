#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/module_session.h"

namespace Vorn::HostTool {

struct WatchOptions {
  std::vector<std::string> directories;  // absolute
  unsigned threads = 0;                  // host threads delivering events; 0: the default
  std::string storeDirectory;            // absolute
};

// Protects `options.directories` with the open module of `session` until
// SIGINT or SIGTERM: every regular file written or moved below them is
// delivered as event 403 from a pool of host threads, one line is printed per
// decision, and other vorn-host commands on the same store are served through
// the store's control socket. Returns the exit status; the caller then closes
// the session and RunWatch's summary is printed by it.
int RunWatch(ModuleSession& session, const WatchOptions& options, std::string& summary);

// The number of host threads used when none is given: the number of cores, at
// most 8.
unsigned DefaultWatchThreads();

}  // namespace Vorn::HostTool
