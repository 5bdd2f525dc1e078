#include "tools/vorn-host/watch/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace Vorn::HostTool {

namespace {

constexpr uint32_t kMaxTexts = 1u << 16;
constexpr uint32_t kMaxTextLength = 64u << 20;

bool WriteAll(int descriptor, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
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
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return WriteAll(descriptor, bytes, sizeof bytes);
}

bool ReadNumber(int descriptor, uint32_t& value) {
  unsigned char bytes[4];
  if (!ReadAll(descriptor, bytes, sizeof bytes)) {
    return false;
  }
  value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool WriteText(int descriptor, const std::string& text) {
  return text.size() <= kMaxTextLength &&
         WriteNumber(descriptor, static_cast<uint32_t>(text.size())) &&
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
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Removes the socket at `name` in the folder `folder`; anything else there
// (a file, a link) is left, and a bind then fails on it. Relative to the folder
// opened at the start, so that no link swapped into the path can send the
// removal elsewhere.
void RemoveSocket(int folder, const std::string& name) {
  struct stat status {};
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(status.st_mode)) {
    unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

std::string SocketPath(const std::string& storeDirectory) { return storeDirectory + "/vorn.sock"; }

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, Handler requestHandler, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  // Both are closed on every way out until the server takes them.
  Tarnel::Posix::Descriptor socketDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Tarnel::Posix::Pipe stop;
  if (!socketDescriptor.IsValid() || !stop.Open(O_CLOEXEC)) {
    error = std::string("cannot make the control socket: ") + std::strerror(errno);
    return false;
  }
  // The caller has checked the folder (StoreIsOwn): no other user can change
  // what stands in it, nor where a link to it leads. Held open, so that
  // removals of the socket go to that folder, whatever its path comes to name.
  const std::filesystem::path where(path);
  const std::string name = where.filename().string();
  Tarnel::Posix::Descriptor folderDescriptor(
      open(where.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderDescriptor.IsValid()) {
    error = "cannot open the folder of " + path + ": " + std::strerror(errno);
    return false;
  }
  // The store is ours (its lock is held), so a socket left there is stale.
  RemoveSocket(folderDescriptor.Get(), name);
  // The socket is private from its creation: the mode of the unbound socket
  // is the mode bind gives the file (less the umask).
  if (fchmod(socketDescriptor.Get(), 0600) != 0 ||
      bind(socketDescriptor.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(socketDescriptor.Get(), 16) != 0) {
    error = "cannot listen at " + path + ": " + std::strerror(errno);
    return false;
  }
  socketName = name;
  folder = std::move(folderDescriptor);
  listener = std::move(socketDescriptor);
  wakeup = std::move(stop);
  handler = std::move(requestHandler);
  thread = std::thread([this] { Serve(); });
  return true;
}

void ControlServer::Stop() {
  if (!listener.IsValid()) {
    return;
  }
  const char stop = 1;
  if (write(wakeup.write.Get(), &stop, 1) < 0) {
    // The loop also ends when the pipe is closed below.
  }
  if (thread.joinable()) {
    thread.join();
  }
  {
    std::unique_lock lock(mutex);
    stopping = true;
    // A peer still sending its request gets no answer; one whose request runs
    // is answered first.
    for (Client& client : clients) {
      if (client.reading) {
        shutdown(client.connection.Get(), SHUT_RDWR);
      }
    }
    changed.wait(lock, [this] {
      return std::all_of(clients.begin(), clients.end(),
                         [](const Client& client) { return client.finished; });
    });
    JoinFinished(lock);
  }
  listener.Reset();
  wakeup = Tarnel::Posix::Pipe();
  RemoveSocket(folder.Get(), socketName);
  folder.Reset();
}

void ControlServer::JoinFinished(std::unique_lock<std::mutex>& lock) {
  std::list<Client> done;
  for (auto client = clients.begin(); client != clients.end();) {
    const auto next = std::next(client);
    if (client->finished) {
      done.splice(done.end(), clients, client);
    }
    client = next;
  }
  lock.unlock();
  for (Client& client : done) {
    client.thread.join();
    client.connection.Reset();
  }
  lock.lock();
}

void ControlServer::Serve() {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      JoinFinished(lock);
      // At the limit, wait for a client to finish before taking the next.
      while (clients.size() >= kMaxClients) {
        changed.wait_for(lock, std::chrono::milliseconds(100));
        JoinFinished(lock);
        pollfd stopWait{wakeup.read.Get(), POLLIN, 0};
        if (poll(&stopWait, 1, 0) > 0) {
          return;
        }
      }
    }
    pollfd waits[2] = {{listener.Get(), POLLIN, 0}, {wakeup.read.Get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[1].revents != 0) {
      return;
    }
    if ((waits[0].revents & POLLIN) == 0) {
      continue;
    }
    Tarnel::Posix::Descriptor connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.IsValid()) {
      continue;
    }
    std::lock_guard lock(mutex);
    Client& client = clients.emplace_back();
    client.connection = std::move(connection);
    client.thread = std::thread([this, &client] {
      Answer(client);
      std::lock_guard done(mutex);
      client.finished = true;
      changed.notify_all();
    });
  }
}

void ControlServer::Answer(Client& client) {
  const int connection = client.connection.Get();
  // A peer that stalls must not hold a thread of the watch forever.
  const timeval timeout{10, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  Output output;
  int status = kExitUsage;
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
      peer.uid != geteuid()) {
    output.PrintError("vorn-host: refused: the watch on this store serves only its owner\n");
  } else {
    uint32_t count = 0;
    std::vector<std::string> texts;
    bool ok = ReadNumber(connection, count) && count > 0 && count <= kMaxTexts;
    for (uint32_t i = 0; ok && i < count; ++i) {
      std::string text;
      ok = ReadText(connection, text);
      texts.push_back(std::move(text));
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        ok = false;
      }
      client.reading = false;
    }
    if (!ok) {
      return;  // not a request, or the watch is stopping: nothing to answer
    }
    Command command;
    std::string refusal;
    try {
      if (!DecodeCommand(texts, command, refusal)) {
        output.PrintError("vorn-host: the watch refused the request: %s\n", refusal.c_str());
        status = kExitUsage;
      } else {
        status = handler(command, output);
      }
    } catch (const std::exception& fault) {
      output.PrintError("vorn-host: the watch could not run the command: %s\n", fault.what());
      status = kExitUsage;
    }
  }
  WriteNumber(connection, static_cast<uint32_t>(status)) && WriteText(connection, output.out) &&
      WriteText(connection, output.err);
}

bool SendCommand(const std::string& path, const Command& command, Output& output, int& status,
                 std::string& error) {
  const std::vector<std::string> texts = EncodeCommand(command);
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  const Tarnel::Posix::Descriptor socketDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketDescriptor.IsValid()) {
    error = std::strerror(errno);
    return false;
  }
  const int connection = socketDescriptor.Get();
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("no watch answers at ") + path + ": " + std::strerror(errno);
    return false;
  }
  // Whoever serves the socket learns the command (a backup's every path) and
  // answers for the store, so it must be this user's own watch: a process of
  // another user that made the store first serves its socket as well.
  ucred server{};
  socklen_t serverSize = sizeof server;
  const bool known = getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &server, &serverSize) == 0;
  if (!known || server.uid != geteuid()) {
    output.PrintError(
        "vorn-host: refused: the socket %s is served by user %s, not by this user (%u), so "
        "nothing was sent to it; the store is not this user's own\n",
        Shown(path).c_str(), known ? std::to_string(server.uid).c_str() : "unknown",
        static_cast<unsigned>(geteuid()));
    status = kExitUsage;
    return true;
  }
  if (WriteNumber(connection, static_cast<uint32_t>(texts.size()))) {
    for (const std::string& text : texts) {
      if (!WriteText(connection, text)) {
        break;
      }
    }
  }
  // A watch that refuses a peer answers without reading the request and
  // closes, so sending may fail with the answer already waiting: read it all
  // the same.
  uint32_t answer = 0;
  const bool ok = ReadNumber(connection, answer) && ReadText(connection, output.out) &&
                  ReadText(connection, output.err);
  if (!ok) {
    error = "the watch at " + path + " did not answer";
    return false;
  }
  status = static_cast<int>(answer);
  return true;
}

}  // namespace Vorn::HostTool
