// Crash kills: the store's steps run in a child process that is killed with
// SIGKILL before each file operation of the core library in turn, and at
// seeded random instants; after each kill a fresh manager loads the store and
// it is checked against the model of admission and eviction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/testing/fault_control.h"
#include "tests/reliability/store_scenario.h"

namespace {

using Vorn::Reliability::StoreScenario;
using Vorn::Reliability::Verdict;
namespace Testing = Tarnel::Testing;

// How a child's run ends: killed at the `nth` file operation, killed by the
// parent after `delay`, or (with neither) left to finish.
struct Kill {
  uint64_t nth = 0;
  std::chrono::microseconds delay{-1};
};

struct Outcome {
  bool killed = false;
  size_t completed = 0;  // steps the child saw return before it died
};

// Runs the scenario's steps in a child process, killed as `kill` says. The
// child reports each returned step through a pipe, so the parent knows what
// was acknowledged before the kill.
Outcome RunChild(const StoreScenario& scenario, const Kill& kill) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    if (kill.nth != 0) {
      Testing::ArmFault(Testing::kAnyOperation, kill.nth, Testing::FaultAction::kKill);
    }
    scenario.Run([&](size_t completed) {
      const auto byte = static_cast<unsigned char>(completed);
      (void)!write(pipeEnds[1], &byte, 1);
    });
    std::_Exit(0);
  }
  close(pipeEnds[1]);
  if (kill.delay.count() >= 0) {
    std::this_thread::sleep_for(kill.delay);
    ::kill(child, SIGKILL);
  }
  Outcome outcome;
  unsigned char byte = 0;
  while (read(pipeEnds[0], &byte, 1) == 1) {
    outcome.completed = byte;
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!outcome.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    ADD_FAILURE() << "the child ended with status " << status;
  }
  return outcome;
}

// The figures of a harness run, printed for the log of the test.
void Report(const char* what, uint64_t points, uint64_t killed, const Verdict& total) {
  total.Report(std::string(what) + ": " + std::to_string(points) + " points tried, " +
               std::to_string(killed) + " killed");
}

// The number of random instants; VORN_CRASH_KILLS sets another for long runs.
uint64_t RandomKills() {
  const char* value = std::getenv("VORN_CRASH_KILLS");
  return value != nullptr ? std::strtoull(value, nullptr, 10) : 40;
}

// A kill before any file operation, of a backup, a restore or a load, must
// never lose an acknowledged backup, index a damaged one or leave temporaries.
TEST(CrashKills, AtEveryFileOperation) {
  uint64_t operations = 0;
  {
    const StoreScenario scenario;
    // Counting only: the fault is armed at a call that never comes.
    Testing::ArmFault(Testing::kAnyOperation, UINT64_MAX, Testing::FaultAction::kFail);
    scenario.Run([](size_t) {});
    operations = Testing::OperationCount();
    Testing::ClearFault();
  }
  ASSERT_GT(operations, 50u);
  Verdict total;
  uint64_t killed = 0;
  for (uint64_t n = 1; n <= operations + 1; ++n) {
    const StoreScenario scenario;
    const Outcome outcome = RunChild(scenario, Kill{n, std::chrono::microseconds(-1)});
    EXPECT_EQ(outcome.killed, n <= operations) << n;
    killed += outcome.killed ? 1u : 0u;
    total += scenario.Check(outcome.completed);
  }
  Report("crash kills at file operations", operations + 1, killed, total);
}

// Kills at instants inside system calls too: within a write, between a rename
// and its directory sync.
TEST(CrashKills, AtSeededRandomInstants) {
  std::chrono::microseconds length{0};
  {
    const StoreScenario scenario;
    const auto start = std::chrono::steady_clock::now();
    RunChild(scenario, Kill{});
    length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
  }
  std::mt19937_64 random(13);
  Verdict total;
  uint64_t killed = 0;
  const uint64_t kills = RandomKills();
  for (uint64_t i = 0; i < kills; ++i) {
    const StoreScenario scenario;
    const std::chrono::microseconds delay(
        std::uniform_int_distribution<int64_t>(0, length.count())(random));
    const Outcome outcome = RunChild(scenario, Kill{0, delay});
    killed += outcome.killed ? 1u : 0u;
    total += scenario.Check(outcome.completed);
  }
  Report("crash kills at random instants", kills, killed, total);
}

}  // namespace
