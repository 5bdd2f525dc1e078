#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/operations/restore.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/watch/watch_events.h"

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

// Runs a command that another vorn-host handed to the watch (see
// RunCommand), telling `observer` of every file a restore writes.
using CommandHandler =
    std::function<int(const Command& command, Output& output, RestoreObserver* observer)>;

// Protects `options.directories` with the open module of `session` until
// SIGINT or SIGTERM: every regular file written or moved below them is
// delivered as event 403 from a pool of host threads and told to `sink`, and
// other vorn-host commands on the same store are served through the store's
// control socket by `serve`. With `beforeWrite`, changes are held instead
// until the file's content is backed up. The caller has set up the process
// (PrepareWatchProcess). Returns the exit status with the counts in
// `summary`; on a set-up failure (kExitUsage) `error` says why.
int RunWatch(ModuleSession& session, const WatchOptions& options, const CommandHandler& serve,
             WatchSink& sink, WatchSummary& summary, std::string& error);

// The number of host threads used when none is given: the number of cores, at
// most 8.
unsigned DefaultWatchThreads();

}  // namespace Vorn::HostTool
