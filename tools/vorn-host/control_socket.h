#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vorn-host/commands.h"

namespace Vorn::HostTool {

// The local socket through which other vorn-host commands reach a running
// watch: "vorn.sock" in the store directory, mode 0600, and every peer's
// credentials are checked, so only the user who owns the store (the user the
// watch runs as) may talk to it.
//
// A request is a prepared command (see PrepareCommand); the answer is its exit
// status and what it printed. Frames are binary-safe: a 32-bit little-endian
// count, then each text as a 32-bit length and its bytes; the answer is the
// status as a 32-bit value, then the output and the error text.
std::string SocketPath(const std::string& storeDirectory);

class ControlServer {
 public:
  // Runs one request; fills `output` and returns the exit status.
  using Handler = std::function<int(const std::vector<std::string>& command, Output& output)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at `path` (replacing a stale socket there) and serves requests one
  // at a time on a thread of its own. False with `error` when it cannot listen.
  bool Start(const std::string& path, Handler handler, std::string& error);
  // Stops serving; a request under way is finished first. Removes the socket.
  void Stop();

 private:
  void Serve();
  void Answer(int connection);

  std::string socketPath;
  Handler handler;
  int listener = -1;
  int wakeup[2] = {-1, -1};  // written by Stop to end the accept loop
  std::thread thread;
};

// Sends `command` to the watch listening at `path`. False with `error` when no
// watch answers there; otherwise `output` and `status` hold its answer.
bool SendCommand(const std::string& path, const std::vector<std::string>& command, Output& output,
                 int& status, std::string& error);

}  // namespace Vorn::HostTool
