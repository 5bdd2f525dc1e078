#include "tools/vorn-host/watch/watch_command.h"

namespace Vorn::HostTool {

const char* WatchUntil() { return "(on Linux only)"; }

bool WatchAvailable(std::string& why) {
  why =
      "watch is available on Linux only (it needs fanotify or inotify and a unix socket); on "
      "Windows back files up with backup";
  return false;
}

int RunWatchCommand(ModuleSession& /*session*/, const WatchOptions& /*options*/,
                    const CommandHandler& /*serve*/, Catalogue* /*catalogue*/,
                    EvictionGuard* /*guard*/, WatchSink& /*sink*/, WatchSummary& /*summary*/,
                    std::string& error) {
  error = "no watch runs on Windows";
  return kExitUsage;
}

// No watch runs on Windows, so none can take a command.
bool HandToWatch(const std::string& /*storeDirectory*/, const Command& /*command*/,
                 Output& /*output*/, int& /*status*/, std::string& error) {
  error = "no watch runs on Windows";
  return false;
}

}  // namespace Vorn::HostTool
