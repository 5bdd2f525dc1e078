/*
 * Passes the watch command straight to RunWatch and sends commands meant for a watch over the
 * control socket, keeping no state between calls.
 */
#include "tools/vorn-host/watch/watch_command.h"

#include "tools/vorn-host/watch/control_socket.h"

namespace Vorn::HostTool {

const char* WatchUntil() { return "until SIGINT or SIGTERM"; }

// Never refuses, so `why` is left as the caller set it.
bool WatchAvailable(std::string& /*why*/) { return true; }

int RunWatchCommand(ModuleSession& session, const WatchOptions& options,
                    const CommandHandler& serve, Catalogue* catalogue, EvictionGuard* guard,
                    WatchSink& sink, WatchSummary& summary, std::string& error) {
  return RunWatch(session, options, serve, catalogue, guard, sink, summary, error);
}

// The socket is found from `storeDirectory` alone, so that argument decides which watch is asked.
bool HandToWatch(const std::string& storeDirectory, const Command& command, Output& output,
                 int& status, std::string& error) {
  return SendCommand(SocketPath(storeDirectory), command, output, status, error);
}

}  // namespace Vorn::HostTool
