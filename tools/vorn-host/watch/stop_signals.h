#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace Vorn::HostTool {

// The thread that takes SIGINT and SIGTERM while a watch runs (the command
// line blocks both in every thread before the watch starts, see
// PrepareWatchProcess). The first calls `stop`; a second ends the process at
// once with status 130. Owned by the watch that made it and joined when it
// goes, so a signal after the watch ended finds nothing to stop.
class StopSignals {
 public:
  // `stop` is told which signal came ("SIGINT" or "SIGTERM"); it runs on the
  // signal thread.
  explicit StopSignals(std::function<void(const char* signal)> stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Wait();

  std::function<void(const char*)> onStop;
  std::atomic<bool> leaving{false};
  std::thread thread;
};

}  // namespace Vorn::HostTool
