// After the watch stopped a writer, the user acts on the incident: lists it,
// continues its processes after a false alarm or ends them, and brings back
// the files it changed as they were before. A signal must reach only the
// processes recorded, a process that is gone is said and the incident marked
// so, an unknown incident is a usage error, and the commands work alike on the
// command line and through a running watch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/background_host.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/platform/process_control.h"
#include "tools/vorn-host/store/catalogue.h"

namespace {

using Vorn::HostTool::Catalogue;
using Vorn::HostTool::Incident;
using Vorn::HostTool::IncidentProcess;
using Vorn::HostTool::ProcessInfo;
using Vorn::Testing::HostRun;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Response : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = temp / "docs";
    std::filesystem::create_directories(docs);
    WriteFile(docs + "/a.txt", "original a");
    WriteFile(docs + "/b.txt", "original b");
    WriteFile(docs + "/c.txt", "not the attacker's");
    const HostRun made =
        Host({"backup", "--pid", "1", docs + "/a.txt", docs + "/b.txt", docs + "/c.txt"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  void TearDown() override {
    for (const pid_t child : children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }

  HostRun Host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--store", temp / "store"});
    return RunHost(arguments);
  }

  // A child that waits to be killed.
  static pid_t StartSleeper() {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) {
        pause();
      }
    }
    return child;
  }

  // A process that waits to be killed, stopped as the watch stops a writer.
  IncidentProcess StoppedProcess() {
    const pid_t child = StartSleeper();
    children.push_back(child);
    kill(child, SIGSTOP);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    return Recorded(child);
  }

  // A process as the watch recorded it, which has ended since.
  IncidentProcess EndedProcess() {
    const pid_t child = StartSleeper();
    const IncidentProcess process = Recorded(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return process;
  }

  IncidentProcess Recorded(pid_t child) {
    ProcessInfo info;
    std::string error;
    EXPECT_TRUE(Vorn::HostTool::ReadProcessInfo(static_cast<uint32_t>(child), info, error))
        << error;
    IncidentProcess process;
    process.processId = info.processId;
    process.startTime = info.startTime;
    process.executable = info.executable;
    process.commandLine = info.commandLine;
    return process;
  }

  // Records an incident of `processes` that changed `files` from `firstChange`.
  void Record(std::vector<IncidentProcess> processes, std::vector<std::string> files,
              int64_t firstChange) {
    Catalogue catalogue;
    std::string aside;
    std::string error;
    ASSERT_TRUE(catalogue.Open(temp / "store", aside, error)) << error;
    Incident incident;
    incident.detected = Now();
    incident.firstChange = firstChange;
    incident.user = static_cast<uint32_t>(getuid());
    incident.executables = {processes.empty() ? "/bin/false" : processes[0].executable};
    incident.processes = std::move(processes);
    incident.files = std::move(files);
    incident.signals = R"({"rewrites":{"value":12},"threshold":5})";
    incident.response = "stopped";
    ASSERT_TRUE(catalogue.AddIncident(incident, error)) << error;
  }

  std::vector<std::string> States() {
    const HostRun run = Host({"incidents", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> states;
    const nlohmann::json document = nlohmann::json::parse(run.out);
    for (const auto& incident : document["incidents"]) {
      states.push_back(incident["state"].get<std::string>());
    }
    return states;
  }

  TempDir temp;
  std::string docs;
  std::vector<pid_t> children;
};

TEST_F(Response, ReleaseAndKillReachOnlyTheProcessesRecorded) {
  const IncidentProcess stopped = StoppedProcess();
  const IncidentProcess ended = EndedProcess();
  const pid_t child = static_cast<pid_t>(stopped.processId);
  Record({stopped, ended}, {docs + "/a.txt"}, Now());
  Record({ended}, {}, Now());

  HostRun run = Host({"incidents"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::to_string(stopped.processId) + "," + std::to_string(ended.processId)),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("2 incidents"), std::string::npos) << run.out;

  run = Host({"release", "1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("continued  " + std::to_string(stopped.processId)), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("gone       " + std::to_string(ended.processId)), std::string::npos)
      << run.out;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
  EXPECT_TRUE(WIFCONTINUED(status));
  EXPECT_EQ(States(), (std::vector<std::string>{"released", "stopped"}));

  run = Host({"kill", "1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  children.clear();

  // Nothing left to continue: said, exit 1, and a killed incident stays so;
  // one whose processes all ended on their own is gone.
  for (const char* incident : {"1", "2"}) {
    run = Host({"release", incident});
    EXPECT_EQ(run.status, 1) << incident << ": " << run.out << run.err;
    EXPECT_NE(run.out.find("0 of"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("has ended"), std::string::npos) << run.out;
  }
  EXPECT_EQ(States(), (std::vector<std::string>{"killed", "gone"}));

  const std::string into = temp / "into";
  std::filesystem::create_directories(into);
  for (const std::vector<std::string>& unknown : {std::vector<std::string>{"release", "3"},
                                                  {"kill", "3"},
                                                  {"restore", "--incident", "3", into}}) {
    run = Host(unknown);
    EXPECT_EQ(run.status, 2) << unknown[0] << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("there is no incident 3"), std::string::npos) << run.err;
  }
  for (const std::vector<std::string>& malformed : {std::vector<std::string>{"release"},
                                                    {"kill", "0"},
                                                    {"release", "one"},
                                                    {"release", "1", "2"}}) {
    run = Host(malformed);
    EXPECT_EQ(run.status, 2) << malformed.size() << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("needs the number of an incident"), std::string::npos) << run.err;
  }

  // Every field, the detector's signals as the document it gave.
  run = Host({"incidents", "--json"});
  const nlohmann::json first = nlohmann::json::parse(run.out)["incidents"][0];
  EXPECT_EQ(first["signals"]["threshold"], 5);
  EXPECT_EQ(first["processes"][0]["pid"], stopped.processId);
  EXPECT_EQ(first["processes"][0]["start_time"], stopped.startTime);
  EXPECT_EQ(first["files"], nlohmann::json::array({docs + "/a.txt"}));
  EXPECT_EQ(first["response"], "stopped");
}

// The incident's files only, each as it was just before the writer's first
// suspicious change: not the encrypted version, not a file it made, not a
// file another process changed.
TEST_F(Response, RestoreBringsBackTheIncidentsFilesAsTheyWereBefore) {
  const int64_t firstChange = Now();
  WriteFile(docs + "/a.txt", "ENCRYPTED a");
  WriteFile(docs + "/b.txt", "ENCRYPTED b");
  WriteFile(docs + "/a.txt.locked", "ENCRYPTED a, renamed");
  WriteFile(docs + "/c.txt", "changed by its owner");
  const HostRun after = Host({"backup", "--pid", "1", docs + "/a.txt", docs + "/b.txt",
                              docs + "/a.txt.locked", docs + "/c.txt"});
  ASSERT_EQ(after.status, 0) << after.out << after.err;
  Record({EndedProcess()}, {docs + "/a.txt", docs + "/b.txt", docs + "/a.txt.locked"}, firstChange);

  const std::string into = temp / "into";
  std::filesystem::create_directories(into);
  const HostRun run = Host({"restore", "--incident", "1", into});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(into + docs + "/a.txt"), "original a");
  EXPECT_EQ(ReadFile(into + docs + "/b.txt"), "original b");
  EXPECT_FALSE(std::filesystem::exists(into + docs + "/a.txt.locked"));
  EXPECT_FALSE(std::filesystem::exists(into + docs + "/c.txt"));
  EXPECT_NE(run.out.find("not held  " + docs + "/a.txt.locked"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 of 2 backups restored"), std::string::npos) << run.out;
}

// A watch holds the store: the commands are handed to it and act the same.
TEST_F(Response, ARunningWatchServesTheCommands) {
  const IncidentProcess stopped = StoppedProcess();
  Record({stopped}, {docs + "/a.txt"}, Now());
  Vorn::Testing::BackgroundHost watcher({"--store", temp / "store", "watch", docs});
  ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();

  HostRun run = Host({"incidents", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["incidents"][0]["state"], "stopped");
  run = Host({"release", "1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  int status = 0;
  const pid_t child = static_cast<pid_t>(stopped.processId);
  ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
  EXPECT_TRUE(WIFCONTINUED(status));
  run = Host({"kill", "2"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("there is no incident 2"), std::string::npos) << run.err;
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Err();
  EXPECT_EQ(States(), std::vector<std::string>{"released"});
}

// An allow-list entry that names no program trusts nothing while the user
// believes it does: the settings are refused, naming the entry.
TEST_F(Response, RefusesAnAllowListEntryThatNamesNoFile) {
  const std::string settings = temp / "settings.json";
  WriteFile(settings, R"({"allowed_executables": [{"path": ")" + docs + R"(/gone", "sha256": ")" +
                          std::string(64, '0') + R"("}]})");
  const HostRun run = Host({"--settings", settings, "backup", "--pid", "1", docs + "/a.txt"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("\"allowed_executables\" entry 1 (" + docs + "/gone) names no file"),
            std::string::npos)
      << run.err;
}

}  // namespace
