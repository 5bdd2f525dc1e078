#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/watch/watch.h"

// The watch where the platform has one (Linux: fanotify or inotify, and the
// store's control socket), chosen by CMake as
// tools/vorn-host/watch/<platform>/watch_command.cpp.
namespace Vorn::HostTool {

// Whether this platform has the watch; false with `why` saying so.
bool WatchAvailable(std::string& why);

// How long a watch runs, in words for the usage text.
const char* WatchUntil();

// Runs the watch (see RunWatch); only where WatchAvailable.
int RunWatchCommand(ModuleSession& session, const WatchOptions& options,
                    const CommandHandler& serve, Catalogue* catalogue, EvictionGuard* guard,
                    WatchSink& sink, WatchSummary& summary, std::string& error);

// Hands `command` to the watch that holds the store `storeDirectory` and
// fills `output` and `status` with its answer; false (with `error`) when no
// watch took it.
bool HandToWatch(const std::string& storeDirectory, const Command& command, Output& output,
                 int& status, std::string& error);

}  // namespace Vorn::HostTool
