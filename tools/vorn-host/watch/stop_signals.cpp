#include "tools/vorn-host/watch/stop_signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace Vorn::HostTool {

namespace {

// How often the thread looks whether its watch has gone.
constexpr long kPollNanoseconds = 100 * 1000 * 1000;

}  // namespace

StopSignals::StopSignals(std::function<void(const char* signal)> stop)
    : onStop(std::move(stop)), thread([this] { Wait(); }) {}

StopSignals::~StopSignals() {
  leaving = true;
  thread.join();
}

void StopSignals::Wait() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  const timespec poll{0, kPollNanoseconds};
  bool stopped = false;
  while (!leaving.load()) {
    const int received = sigtimedwait(&signals, nullptr, &poll);
    if (received != SIGINT && received != SIGTERM) {
      continue;  // the poll ran out, or another signal interrupted the wait
    }
    if (!stopped) {
      stopped = true;
      onStop(received == SIGINT ? "SIGINT" : "SIGTERM");
      continue;
    }
    // The store stays sound: containers take their names by atomic renames,
    // and a temporary one left half written is found by the next start.
    std::fprintf(stderr, "vorn-host: stopped at once\n");
    _exit(130);
  }
}

}  // namespace Vorn::HostTool
