// The watch stops a writer by its process id long after it saw it write; by
// then the writer may have ended and its id gone to another process. A signal
// must reach the recorded process only, and a stopped process must be seen
// stopped and continued again.
#include "tools/vorn-host/platform/process_control.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

using Vorn::HostTool::ContinueProcess;
using Vorn::HostTool::KillProcess;
using Vorn::HostTool::ProcessAct;
using Vorn::HostTool::ProcessInfo;
using Vorn::HostTool::ReadProcessInfo;
using Vorn::HostTool::StopProcess;

// A child that waits for signals until it is killed; reaped by the test.
pid_t StartSleeper() {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) {
      pause();
    }
  }
  return child;
}

TEST(ProcessControl, TellsThisProcessAsTheSystemDoes) {
  ProcessInfo self;
  std::string error;
  ASSERT_TRUE(ReadProcessInfo(static_cast<uint32_t>(getpid()), self, error)) << error;
  EXPECT_EQ(self.parentId, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self.sessionId, static_cast<uint32_t>(getsid(0)));
  EXPECT_EQ(self.user, static_cast<uint32_t>(getuid()));
  EXPECT_EQ(self.executable, Vorn::HostTool::OwnExecutable());
  EXPECT_FALSE(self.executable.empty());
  ASSERT_FALSE(self.commandLine.empty());
  EXPECT_NE(self.commandLine.front().find("tests"), std::string::npos) << self.commandLine.front();
  EXPECT_NE(self.startTime, 0u);
  EXPECT_EQ(self.state, 'R');
  ProcessInfo none;
  EXPECT_FALSE(ReadProcessInfo(0, none, error));
}

// Stop, continue and kill each reach the child only while its start time is
// the one recorded; with another start time (its id given to a new process)
// nothing is sent, and once it is reaped it is gone.
TEST(ProcessControl, SignalsOnlyTheProcessThatWasRecorded) {
  const pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  const auto id = static_cast<uint32_t>(child);
  ProcessInfo info;
  std::string error;
  ASSERT_TRUE(ReadProcessInfo(id, info, error)) << error;
  EXPECT_EQ(info.parentId, static_cast<uint32_t>(getpid()));

  EXPECT_EQ(StopProcess(id, info.startTime, error), ProcessAct::kDone) << error;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  ProcessInfo stopped;
  ASSERT_TRUE(ReadProcessInfo(id, stopped, error)) << error;
  EXPECT_EQ(stopped.state, 'T');
  EXPECT_EQ(stopped.startTime, info.startTime);

  EXPECT_EQ(ContinueProcess(id, info.startTime, error), ProcessAct::kDone) << error;
  ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
  EXPECT_TRUE(WIFCONTINUED(status));

  for (const auto act : {StopProcess, ContinueProcess, KillProcess}) {
    error.clear();
    EXPECT_EQ(act(id, info.startTime + 1, error), ProcessAct::kGone);
    EXPECT_NE(error.find("another process"), std::string::npos) << error;
  }
  EXPECT_EQ(waitpid(child, &status, WNOHANG | WUNTRACED), 0) << "a signal reached the child";

  EXPECT_EQ(KillProcess(id, info.startTime, error), ProcessAct::kDone) << error;
  // Ended but not yet reaped, it still has its id and start time.
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, id, &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ContinueProcess(id, info.startTime, error), ProcessAct::kGone);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ContinueProcess(id, info.startTime, error), ProcessAct::kGone);
  EXPECT_FALSE(error.empty());
}

}  // namespace
