// The control socket of a watch: one stalled peer must not keep every other
// command waiting.
#include "tools/vorn-host/watch/control_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::ControlServer;
using Vorn::HostTool::Output;

// A peer that connected and sent half a request, then went quiet.
int ConnectAndStall(const std::string& path) {
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const char half[2] = {1, 0};
  EXPECT_EQ(send(connection, half, sizeof half, MSG_NOSIGNAL), 2);
  return connection;
}

// A peer that connects and stops sending must not hold up the commands of
// others, and the stop must cut it off without running anything for it.
TEST(ControlServer, AnswersOthersWhileAPeerStalls) {
  Vorn::Testing::TempDir temp;
  const std::string path = temp / "vorn.sock";
  std::atomic<int> served{0};
  ControlServer server;
  std::string error;
  ASSERT_TRUE(server.Start(
      path,
      [&served](const Vorn::HostTool::Command& command, Output& output) {
        ++served;
        output.Print("ran %s\n", Vorn::HostTool::TraitsOf(command.kind).name);
        return 0;
      },
      error))
      << error;

  const int stalled = ConnectAndStall(path);
  for (const auto kind :
       {Vorn::HostTool::CommandKind::kList, Vorn::HostTool::CommandKind::kCheck}) {
    const char* name = Vorn::HostTool::TraitsOf(kind).name;
    Vorn::HostTool::Command command;
    command.kind = kind;
    Output output;
    int status = -1;
    ASSERT_TRUE(Vorn::HostTool::SendCommand(path, command, output, status, error)) << error;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.out, std::string("ran ") + name + "\n");
  }
  // The stalled peer is still connected and unanswered: the answers above did
  // not wait for it to time out.
  pollfd wait{stalled, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 0), 0);
  EXPECT_EQ(served.load(), 2);

  // Stopping cuts the stalled peer off without running anything for it.
  server.Stop();
  char byte = 0;
  EXPECT_EQ(recv(stalled, &byte, 1, 0), 0);
  close(stalled);
  EXPECT_EQ(served.load(), 2);
}

// A server that cannot listen (its folder is missing) must give back every
// descriptor it took for the attempt: a watch that retries would otherwise
// leak its wake-up pipe each time.
TEST(ControlServer, AFailedStartKeepsNoDescriptor) {
  Vorn::Testing::TempDir temp;
  const auto open = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = open();
  ControlServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      temp / "missing/vorn.sock", [](const Vorn::HostTool::Command&, Output&) { return 0; },
      error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(open(), before);
}

// A store another user made first had its socket served by that user's
// program, which answered root's commands as it liked and learnt every path
// they named. A client must send nothing to a server of another user than its
// own, and a server of its own user must get the request.
TEST(ControlServer, AClientSendsNothingToAnotherUsersServer) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  // What a forged server answers: status 0 and invented output.
  std::string answer;
  for (const uint32_t number : {0u, 9u}) {
    answer.append(reinterpret_cast<const char*>(&number), 4);  // little-endian
  }
  answer += "invented\n";
  answer.append(4, '\0');
  const struct {
    uid_t server;
    bool sent;
  } cases[] = {{65534, false}, {0, true}};
  for (const auto& test : cases) {
    SCOPED_TRACE("a server of user " + std::to_string(test.server));
    Vorn::Testing::TempDir temp;
    // A folder of the server's user, on a way that user may take.
    std::filesystem::permissions(temp.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const std::string folder = temp / "open";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), test.server, test.server), 0);
    const std::string path = folder + "/vorn.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      // The server: listens as its user, then tells how many bytes of a
      // request reached it.
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      if ((test.server != 0 && (setgid(test.server) != 0 || setuid(test.server) != 0)) ||
          bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          listen(listener, 1) != 0 || write(report[1], "r", 1) != 1) {
        _exit(3);
      }
      const int connection = accept(listener, nullptr, nullptr);
      const timeval timeout{10, 0};
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char request[4];
      const ssize_t got = recv(connection, request, sizeof request, MSG_WAITALL);
      send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      const char received = got > 0 ? static_cast<char>(got) : 0;
      _exit(write(report[1], &received, 1) == 1 ? 0 : 3);
    }
    close(report[1]);
    char ready = 0;
    ASSERT_EQ(read(report[0], &ready, 1), 1);

    Vorn::HostTool::Command list;
    list.kind = Vorn::HostTool::CommandKind::kList;
    Output output;
    int status = -1;
    std::string error;
    EXPECT_TRUE(Vorn::HostTool::SendCommand(path, list, output, status, error)) << error;
    char received = -1;
    EXPECT_EQ(read(report[0], &received, 1), 1);
    close(report[0]);
    int ended = 0;
    waitpid(child, &ended, 0);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
    if (test.sent) {
      EXPECT_EQ(received, 4);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(output.out, "invented\n");
    } else {
      EXPECT_EQ(received, 0) << "the request reached another user's server";
      EXPECT_EQ(status, 2);
      EXPECT_EQ(output.out, "");
      EXPECT_NE(output.err.find("refused: the socket " + path + " is served by user 65534"),
                std::string::npos)
          << output.err;
    }
  }
}

}  // namespace
