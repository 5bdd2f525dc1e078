#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/handles/posix.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/platform/output.h"

namespace Vorn::HostTool {

// The local socket through which other vorn-host commands reach a running
// watch: "vorn.sock" in the store directory, mode 0600, and every peer's
// credentials are checked, so only the user who owns the store (the user the
// watch runs as) may talk to it; a client checks the server's likewise, so
// that it tells its commands to no other user's process.
//
// A request is a command in the texts of EncodeCommand, checked again on
// arrival with DecodeCommand; the answer is its exit status and what it
// printed. Frames are binary-safe: a 32-bit little-endian count, then each
// text as a 32-bit length and its bytes; the answer is the status as a 32-bit
// value, then the output and the error text.
std::string SocketPath(const std::string& storeDirectory);

class ControlServer {
 public:
  // Runs one request; fills `output` and returns the exit status.
  using Handler = std::function<int(const Command& command, Output& output)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // At most this many peers are served at once; the next waits to be accepted.
  static constexpr size_t kMaxClients = 16;

  // Listens at `path` (replacing a stale socket there, and nothing else) and
  // serves every peer on
  // a thread of its own, so that a slow or stalled peer never holds up the
  // others; `handler` may therefore run on several threads at once. The folder
  // of `path` must be one that no other user can write (the store folder,
  // checked with StoreIsOwn); it is held open, and the socket is removed
  // relative to it. False with `error` when it cannot listen.
  bool Start(const std::string& path, Handler handler, std::string& error);
  // Stops serving: peers still sending their request are cut off, requests
  // under way are finished first. Removes the socket.
  void Stop();

 private:
  struct Client {
    Tarnel::Posix::Descriptor connection;
    std::thread thread;
    bool reading = true;    // still receiving its request (guarded by `mutex`)
    bool finished = false;  // its thread is done and may be joined (guarded by `mutex`)
  };

  void Serve();
  void Answer(Client& client);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  std::string socketName;            // the socket's name in `folder`
  Tarnel::Posix::Descriptor folder;  // the socket's folder, valid while serving
  Handler handler;
  Tarnel::Posix::Descriptor listener;  // valid while serving
  Tarnel::Posix::Pipe wakeup;          // written by Stop to end the accept loop
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;  // a client finished
  std::list<Client> clients;        // guarded by `mutex`
  bool stopping = false;            // guarded by `mutex`
};

// Sends `command` to the watch listening at `path`. False with `error` when no
// watch answers there; otherwise `output` and `status` hold its answer. A
// socket served by a process of another user than the effective one is
// refused before anything is sent: true, with status kExitUsage and `output`
// saying so.
bool SendCommand(const std::string& path, const Command& command, Output& output, int& status,
                 std::string& error);

}  // namespace Vorn::HostTool
