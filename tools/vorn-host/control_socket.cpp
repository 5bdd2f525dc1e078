/*
 * Passes a command to the process watching a store, over a Unix socket in the store's directory,
 * and brings back its exit status and output. SendCommand writes the number of texts and then the
 * texts; Answer reads them, runs the handler and replies with the status and two texts. Both ends
 * use the same helpers, so a change of format concerns both. One thread serves the connections in
 * turn, from Start until Stop wakes it through a pipe.
 */
#include "tools/vorn-host/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vorn::HostTool {

namespace {

// Counts and lengths come from the other side, so they are held against these limits, 65536 texts
// of up to 64 MiB, before they are acted on.
constexpr uint32_t kMaxTexts = 1u << 16;
constexpr uint32_t kMaxTextLength = 64u << 20;

bool WriteAll(int descriptor, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return; the SIGPIPE raised otherwise would end the whole process by default.
    const ssize_t written = send(descriptor, bytes, length, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int descriptor, void* data, size_t length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t got = recv(descriptor, bytes, length, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means that the peer closed before all bytes came, which is as much a failure as an
    // error or a timeout. A length of zero succeeds without touching the socket.
    if (got <= 0) {
      return false;
    }
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteNumber(int descriptor, uint32_t value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) {
    // The lowest byte goes first whatever the machine's own order: 258 is sent as 2, 1, 0, 0.
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return WriteAll(descriptor, bytes, sizeof bytes);
}

bool ReadNumber(int descriptor, uint32_t& value) {
  unsigned char bytes[4];
  if (!ReadAll(descriptor, bytes, sizeof bytes)) {
    return false;
  }
  // Each byte is widened before the shift; as a plain int, a top byte of 128 or more would be
  // shifted into the sign bit.
  value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool WriteText(int descriptor, const std::string& text) {
  // The size is tested first, so the cast to 32 bits loses nothing and a text that is too long
  // sends no bytes at all.
  return text.size() <= kMaxTextLength && WriteNumber(descriptor, static_cast<uint32_t>(text.size())) &&
         WriteAll(descriptor, text.data(), text.size());
}

bool ReadText(int descriptor, std::string& text) {
  uint32_t length = 0;
  if (!ReadNumber(descriptor, length) || length > kMaxTextLength) {
    return false;
  }
  text.resize(length);
  return ReadAll(descriptor, text.data(), length);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL as well, so one that fills sun_path exactly is already
  // too long.
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// Server and client have to derive the path from the same store directory, or they will not meet.
std::string SocketPath(const std::string& storeDirectory) { return storeDirectory + "/vorn.sock"; }

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, Handler requestHandler, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The pipe is made just when the socket was, so a failed socket call leaves its own errno for
  // the message.
  if (socketDescriptor < 0 || pipe2(wakeup, O_CLOEXEC) != 0) {
    error = std::string("cannot make the control socket: ") + std::strerror(errno);
    if (socketDescriptor >= 0) {
      close(socketDescriptor);
    }
    return false;
  }
  // The store is ours (its lock is held), so a socket left there is stale.
  unlink(path.c_str());
  // The mask makes the socket file the owner's alone from the moment bind creates it; a chmod by
  // itself would come a little later. The mask belongs to the whole process, so it is put back
  // straight after.
  const mode_t previous = umask(0077);
  const bool bound = bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  umask(previous);
  if (!bound || chmod(path.c_str(), 0600) != 0 || listen(socketDescriptor, 16) != 0) {
    error = "cannot listen at " + path + ": " + std::strerror(errno);
    close(socketDescriptor);
    return false;
  }
  // Serve reads the listener and the handler from its own thread, so they are set before that
  // thread starts.
  socketPath = path;
  listener = socketDescriptor;
  handler = std::move(requestHandler);
  thread = std::thread([this] { Serve(); });
  return true;
}

void ControlServer::Stop() {
  // A negative listener means that nothing is running, which makes a second call, such as the
  // destructor's after an explicit Stop, do nothing.
  if (listener < 0) {
    return;
  }
  const char stop = 1;
  if (write(wakeup[1], &stop, 1) < 0) {
    // The loop also ends when the pipe is closed below.
  }
  // Waits for a request that is being answered. The descriptors are closed after this, since the
  // loop still polls them until it ends.
  if (thread.joinable()) {
    thread.join();
  }
  close(listener);
  close(wakeup[0]);
  close(wakeup[1]);
  listener = -1;
  unlink(socketPath.c_str());
}

void ControlServer::Serve() {
  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {wakeup[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is waiting. The byte is
    // not read, as the loop ends here.
    if (waits[1].revents != 0) {
      return;
    }
    if ((waits[0].revents & POLLIN) == 0) {
      continue;
    }
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      Answer(connection);
      close(connection);
    }
  }
}

void ControlServer::Answer(int connection) {
  // A peer that stalls must not hold the watch's control forever.
  const timeval timeout{10, 0};
  // The limit of 10 seconds holds for a single recv or send. When it runs out the call fails,
  // ReadAll or WriteAll returns false, and the connection is given up.
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  Output output;
  int status = kExitUsage;
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  // The kernel supplies the peer's user id, so it does not rest on anything the peer sends. A
  // refused peer still gets a full reply, with the reason as error text.
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
      peer.uid != geteuid()) {
    output.PrintError("vorn-host: refused: the watch on this store serves only its owner\n");
  } else {
    uint32_t count = 0;
    std::vector<std::string> command;
    bool ok = ReadNumber(connection, count) && count > 0 && count <= kMaxTexts;
    for (uint32_t i = 0; ok && i < count; ++i) {
      std::string text;
      ok = ReadText(connection, text);
      command.push_back(std::move(text));
    }
    if (!ok) {
      return;  // not a request; nothing to answer
    }
    // An exception leaving the thread's function would end the whole watch, so it is turned into
    // an answer for this one client.
    try {
      status = handler(command, output);
    } catch (const std::exception& fault) {
      output.PrintError("vorn-host: the watch could not run the command: %s\n", fault.what());
      status = kExitUsage;
    }
  }
  // The chain stops at the first failed write, and the result is dropped because nobody is left to
  // tell.
  WriteNumber(connection, static_cast<uint32_t>(status)) && WriteText(connection, output.out) &&
      WriteText(connection, output.err);
}

// False means that no full answer came, with the reason in error. A command that ran and failed
// gives true, with its exit code in status. After false, output may already hold part of the
// answer.
bool SendCommand(const std::string& path, const std::vector<std::string>& command, Output& output,
                 int& status, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) {
    error = std::strerror(errno);
    return false;
  }
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("no watch answers at ") + path + ": " + std::strerror(errno);
    close(connection);
    return false;
  }
  bool ok = WriteNumber(connection, static_cast<uint32_t>(command.size()));
  for (const std::string& text : command) {
    ok = ok && WriteText(connection, text);
  }
  uint32_t answer = 0;
  ok = ok && ReadNumber(connection, answer) && ReadText(connection, output.out) &&
       ReadText(connection, output.err);
  close(connection);
  if (!ok) {
    error = "the watch at " + path + " did not answer";
    return false;
  }
  status = static_cast<int>(answer);
  return true;
}

}  // namespace Vorn::HostTool
