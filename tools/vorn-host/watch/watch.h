#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/operations/restore_backup.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/watch/watch_events.h"
#include "tools/vorn-host/watch/watch_options.h"

namespace Vorn::HostTool {

// Runs a command that another vorn-host handed to the watch (see
// RunCommand), telling `observer` of every file a restore writes.
using CommandHandler =
    std::function<int(const Command& command, Output& output, RestoreObserver* observer)>;

// Protects `options.directories` with the open module of `session` until
// SIGINT or SIGTERM: every regular file written or moved below them is
// delivered as event 403 from a pool of host threads and told to `sink`, and
// other vorn-host commands on the same store are served through the store's
// control socket by `serve`; with a `catalogue`, each content held is
// recorded there. With `beforeWrite`, changes are held instead
// until the file's content is backed up. The caller has set up the process
// (PrepareWatchProcess). Returns the exit status with the counts in
// `summary`; on a set-up failure (kExitUsage) `error` says why.
int RunWatch(ModuleSession& session, const WatchOptions& options, const CommandHandler& serve,
             Catalogue* catalogue, EvictionGuard* guard, WatchSink& sink, WatchSummary& summary,
             std::string& error);

// The number of host threads used when none is given: the number of cores, at
// most 8.
unsigned DefaultWatchThreads();

}  // namespace Vorn::HostTool
