// The control socket of a watch: one stalled peer must not keep every other
// command waiting.
#include "tools/vorn-host/watch/control_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
  for (const auto kind : {Vorn::HostTool::CommandKind::kList, Vorn::HostTool::CommandKind::kCheck}) {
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

}  // namespace
