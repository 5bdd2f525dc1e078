#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"

namespace Vorn::HostTool {

struct WatchOptions {
  std::vector<std::string> directories;  // absolute
  unsigned threads = 0;                  // host threads delivering events; 0: the default
  std::string storeDirectory;            // absolute
  // Hold every change to a file until its content is backed up, once per file
  // per round (Linux: fanotify pre-content events); without them, say so and
  // back files up after they are written, unless `strict`.
  bool beforeWrite = false;
  bool strict = false;          // with beforeWrite: no fallback, exit status 2
  bool denyOnFailure = false;   // with beforeWrite: a change whose backup failed fails (EIO)
  bool onRead = false;          // with beforeWrite: the first read in a round backs up too
  unsigned roundSeconds = 300;  // with beforeWrite: a new round this often (0: never)
};

// Protects `options.directories` with the open module of `session` until
// SIGINT or SIGTERM: every regular file written or moved below them is
// delivered as event 403 from a pool of host threads, one line is printed per
// decision, and other vorn-host commands on the same store are served through
// the store's control socket. With `beforeWrite`, changes are held instead
// until the file's content is backed up. Returns the exit status; the caller then closes
// the session and RunWatch's summary is printed by it.
int RunWatch(ModuleSession& session, const WatchOptions& options, std::string& summary);

// The number of host threads used when none is given: the number of cores, at
// most 8.
unsigned DefaultWatchThreads();

}  // namespace Vorn::HostTool
