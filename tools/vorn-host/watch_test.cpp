// vorn-host watch as people run it: a watching process, files changed by other
// processes, commands from other terminals, and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/background_host.h"
#include "tests/support/container_fixture.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/commands.h"
#include "tools/vorn-host/control_socket.h"

namespace {

using Vorn::Testing::BackgroundHost;
using Vorn::Testing::HostRun;
using Vorn::Testing::Lines;
using Vorn::Testing::RunChild;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    store = temp / "store";
    documents = temp / "documents";
    std::filesystem::create_directories(documents);
    watcher = std::make_unique<BackgroundHost>(
        std::vector<std::string>{"--store", store, "--log", "json", "watch", documents});
    ASSERT_TRUE(watcher->WaitForOutput("watching ")) << watcher->Out() << watcher->Err();
    fanotify = watcher->Out().find("with fanotify") != std::string::npos;
  }

  // Writes `content` to `path` from a process of its own; that process's id.
  pid_t WriteFromChild(const std::string& path, const std::string& content) {
    int status = 0;
    const pid_t child =
        RunChild({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", content, path}, &status);
    EXPECT_EQ(status, 0);
    return child;
  }

  std::string Writer(pid_t pid) const { return "(pid " + std::to_string(fanotify ? pid : 0) + ")"; }

  TempDir temp;
  std::string store;
  std::string documents;
  std::unique_ptr<BackgroundHost> watcher;
  bool fanotify = false;
};

// The whole life of a watch: files written by other processes are backed up
// under their writer's id, folders made later are watched too, commands from
// other processes are carried out by the watch, its own restores are refused
// as the module's own, and a signal leaves a store the next start loads whole.
TEST_F(Watch, ProtectsFoldersAndServesOtherCommands) {
  const pid_t first = WriteFromChild(documents + "/letter.txt", "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/letter.txt " + Writer(first)))
      << watcher->Out();
  EXPECT_NE(watcher->Out().find("backed up"), std::string::npos);

  std::filesystem::create_directories(documents + "/later/deeper");
  const pid_t second = WriteFromChild(documents + "/later/deeper/notes.md", "notes");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/later/deeper/notes.md")) << watcher->Out();
  if (fanotify) {
    EXPECT_NE(watcher->Out().find("notes.md " + Writer(second)), std::string::npos);
  }

  // Another terminal: list and restore go through the watch.
  HostRun list = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const nlohmann::json report = nlohmann::json::parse(list.out);
  ASSERT_EQ(report["body"].size(), 2u) << list.out;
  const std::string digest = report["body"][0]["SHA256"];

  const std::string into = documents + "/restored";
  std::filesystem::create_directories(into);
  HostRun restore = RunHost({"--store", store, "restore", digest, into});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Vorn::Testing::ReadFile(into + "/letter.txt"), "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput(into + "/letter.txt (pid " + std::to_string(watcher->Pid()) +
                                     "): the file was changed by the module's own process"))
      << watcher->Out();

  // A backup asked for from another terminal is carried out by the watch too.
  const std::string outside = temp / "outside.txt";
  Vorn::Testing::WriteFile(outside, "not in a watched folder");
  HostRun backup = RunHost({"--store", store, "backup", "--pid", "1", outside});
  EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_NE(backup.out.find("backed up"), std::string::npos) << backup.out;
  EXPECT_NE(watcher->Err().find("\"line\":259"), std::string::npos) << "the restore's refusal";

  HostRun again = RunHost({"--store", store, "watch", documents});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("watch (pid " + std::to_string(watcher->Pid()) + ")"),
            std::string::npos)
      << again.err;

  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(), 0) << watcher->Err();
  EXPECT_NE(watcher->Out().find("summary: files seen"), std::string::npos) << watcher->Out();
  bool refusedAsOwn = false;
  for (const std::string& line : Lines(watcher->Err())) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    refusedAsOwn = refusedAsOwn || (entry["file_id"] == 0xD8408D8Bu && entry["line"] == 75);
  }
  EXPECT_TRUE(refusedAsOwn) << watcher->Err();

  // Without the watch the next command loads the module itself, from disk.
  list = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)["body"].size(), 3u) << list.out;
}

// A file that is rewritten while the module copies it must not be stored
// torn: the watch tries it again, reports one that keeps changing as such,
// and backs it up once it is left alone.
TEST(WatchOfABusyFile, ReportsAFileThatKeepsChangingAndBacksItUpLater) {
  TempDir temp;
  const std::string store = temp / "store";
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents);
  Vorn::Testing::WriteFile(temp / "settings.json",
                           R"({"max_total_size": 67108864, "max_file_size": 67108864})");
  BackgroundHost watcher({"--store", store, "--settings", temp / "settings.json", "watch",
                          "--threads", "1", documents});
  ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();
  // Rewrites the file in place, closing it after every pass, until told to stop.
  const std::string busy = documents + "/busy.bin";
  const std::string running = temp / "running";
  Vorn::Testing::WriteFile(running, "");
  const pid_t writer = fork();
  if (writer == 0) {
    execl("/bin/sh", "sh", "-c",
          "while [ -e \"$1\" ]; do dd if=/dev/zero of=\"$2\" bs=1M count=4 conv=notrunc "
          "status=none; done",
          "sh", running.c_str(), busy.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool reported = watcher.WaitForOutput("kept changing while it was copied",
                                              std::chrono::seconds(30));
  std::filesystem::remove(running);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(reported) << watcher.Out();
  EXPECT_NE(watcher.Out().find("failed        " + busy), std::string::npos) << watcher.Out();
  // Left alone, the file is backed up as it is.
  Vorn::Testing::WriteFile(busy, "quiet now");
  EXPECT_TRUE(watcher.WaitForOutput("backed up     " + Vorn::Testing::HexDigest("quiet now") +
                                    "  " + busy))
      << watcher.Out();
  watcher.Signal(SIGTERM);
  watcher.Wait();
}

// Only the owner of the store may talk to its watch.
TEST_F(Watch, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  // Open the way to the socket, so that the watch's own check of its peer is
  // what refuses, not the file modes.
  for (const std::string& path : {temp.Path(), store}) {
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  std::filesystem::permissions(Vorn::HostTool::SocketPath(store), std::filesystem::perms::all);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    Vorn::HostTool::Output output;
    int status = 0;
    std::string error;
    const bool answered = Vorn::HostTool::SendCommand(Vorn::HostTool::SocketPath(store),
                                                      {"list"}, output, status, error);
    _exit(answered && status == 2 && output.out.empty() &&
                  output.err.find("serves only its owner") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  HostRun list = RunHost({"--store", store, "list"});
  EXPECT_EQ(list.status, 0) << list.err;
}

// Without the right to use fanotify the watch falls back to inotify, which
// names no writer: files are still backed up, reported as changed by pid 0.
TEST(WatchWithoutPrivileges, FallsBackToInotify) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a user without privileges";
  }
  TempDir temp;
  const std::string store = temp / "store";
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(store);
  std::filesystem::create_directories(documents);
  for (const std::string& path : {temp.Path(), store, documents}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  BackgroundHost watcher({"--store", store, "watch", documents}, 65534);
  ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();
  EXPECT_NE(watcher.Out().find("with inotify"), std::string::npos) << watcher.Out();
  Vorn::Testing::WriteFile(documents + "/plain.txt", "written by root");
  EXPECT_TRUE(watcher.WaitForOutput(documents + "/plain.txt (pid 0)")) << watcher.Out();
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Err();
}

}  // namespace
