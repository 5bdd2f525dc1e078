// vorn-host watch as people run it: a watching process, files changed by other
// processes, commands from other terminals, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "module/base/log_points.h"
#include "tests/support/background_host.h"
#include "tests/support/container_fixture.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/store/watch_state.h"
#include "tools/vorn-host/watch/control_socket.h"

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

// A watch that names the wrong writer, or misses a folder made after it
// started, lets the exclusion lists judge changes by the wrong process or not
// at all.
TEST_F(Watch, BacksUpWhatOtherProcessesWriteUnderTheirIds) {
  const pid_t first = WriteFromChild(documents + "/letter.txt", "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/letter.txt " + Writer(first))) << watcher->Out();
  EXPECT_NE(watcher->Out().find("backed up"), std::string::npos);

  std::filesystem::create_directories(documents + "/later/deeper");
  const pid_t second = WriteFromChild(documents + "/later/deeper/notes.md", "notes");
  // Found twice, perhaps: by the new folder's walk, which names no writer, and
  // by the write's own notice, which does.
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/later/deeper/notes.md " + Writer(second)))
      << watcher->Out();

  HostRun list = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)["body"].size(), 2u) << list.out;
}

// Commands from another terminal must reach the store through the watch that
// owns it, not open it a second time, and the watch's own restore must not be
// backed up again as a change.
TEST_F(Watch, CarriesOutTheCommandsOfOtherTerminals) {
  WriteFromChild(documents + "/letter.txt", "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/letter.txt (pid")) << watcher->Out();

  HostRun list = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const nlohmann::json report = nlohmann::json::parse(list.out);
  ASSERT_EQ(report["body"].size(), 1u) << list.out;
  const std::string digest = report["body"][0]["SHA256"];

  const std::string into = documents + "/restored";
  std::filesystem::create_directories(into);
  HostRun restore = RunHost({"--store", store, "restore", digest, into});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Vorn::Testing::ReadFile(into + "/letter.txt"), "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput(into + "/letter.txt (pid " + std::to_string(watcher->Pid()) +
                                     "): the file was changed by the module's own process"))
      << watcher->Out();
  bool refusedAsOwn = false;
  for (const std::string& line : Lines(watcher->Err())) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    const Vorn::LogPointInfo& own = Vorn::Info(Vorn::LogPoint::kOwnProcess);
    refusedAsOwn = refusedAsOwn || (entry["file_id"] == own.FileId() && entry["line"] == own.line);
  }
  EXPECT_TRUE(refusedAsOwn) << watcher->Err();

  // A backup asked for from another terminal is carried out by the watch too.
  const std::string outside = temp / "outside.txt";
  Vorn::Testing::WriteFile(outside, "not in a watched folder");
  HostRun backup = RunHost({"--store", store, "backup", "--pid", "1", outside});
  EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_NE(backup.out.find("backed up"), std::string::npos) << backup.out;
  EXPECT_NE(watcher->Err().find("\"line\":259"), std::string::npos) << "the restore's refusal";

  HostRun again = RunHost({"--store", store, "watch", documents});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("watch (pid " + std::to_string(watcher->Pid()) + ")"), std::string::npos)
      << again.err;
}

// A watch ended by a signal must leave a store that the next command loads
// whole from disk, and say what it did.
TEST_F(Watch, EndsOnASignalAndLeavesTheStoreWhole) {
  WriteFromChild(documents + "/a.txt", "first");
  WriteFromChild(documents + "/b.txt", "second");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/a.txt (pid")) << watcher->Out();
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/b.txt (pid")) << watcher->Out();

  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(), 0) << watcher->Err();
  EXPECT_NE(watcher->Out().find("summary: files seen"), std::string::npos) << watcher->Out();

  // Without the watch the next command loads the module itself, from disk.
  HostRun list = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)["body"].size(), 2u) << list.out;
}

// A name chosen by whoever writes below the watched folders must not break
// the watch's report in two or send the terminal a command.
TEST_F(Watch, ReportsAHostileNameEscapedOnOneLine) {
  WriteFromChild(documents + "/evil\nbacked up     0000  x\x1b[2J", "hostile");
  ASSERT_TRUE(watcher->WaitForOutput("/evil\\nbacked up     0000  x\\x1b[2J (pid"))
      << watcher->Out();
  EXPECT_EQ(watcher->Out().find('\x1b'), std::string::npos);
  EXPECT_EQ(watcher->Out().find("\nbacked up     0000"), std::string::npos);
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
  const bool reported =
      watcher.WaitForOutput("kept changing while it was copied", std::chrono::seconds(30));
  std::filesystem::remove(running);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(reported) << watcher.Out();
  EXPECT_NE(watcher.Out().find("failed        " + busy), std::string::npos) << watcher.Out();
  // Left alone, the file is backed up as it is: "backed up", or "already
  // held" when a copy the watch took as the writer stopped, and could not
  // tell from a torn one then, was that very content.
  Vorn::Testing::WriteFile(busy, "quiet now");
  EXPECT_TRUE(watcher.WaitForOutput(Vorn::Testing::HexDigest("quiet now") + "  " + busy))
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
    // A client of its own: SendCommand would refuse a watch of another user
    // before the watch could refuse it. The watch answers such a peer without
    // reading a request.
    const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval timeout{10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Vorn::HostTool::SocketPath(store);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::string refusal = "serves only its owner";
    std::string answer;
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      char buffer[512];
      for (ssize_t got; answer.find(refusal) == std::string::npos &&
                        (got = recv(connection, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(got));
      }
    }
    _exit(answer.find(refusal) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root takes no store that others may write.
  std::filesystem::permissions(store, std::filesystem::perms::owner_all);
  HostRun list = RunHost({"--store", store, "list"});
  EXPECT_EQ(list.status, 0) << list.err;
}

// A watch that let a file go unprotected must not end as if all went well;
// an empty file, with nothing in it to lose, is no failure.
TEST(WatchOutcome, ExitsOneAfterAFailedBackup) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to write a file the watch may not read";
  }
  const struct {
    const char* content;
    mode_t mode;
    int status;
    const char* line;
  } cases[] = {
      {"", 0644, 0, "skipped: empty "},
      {"only root may read this", 0600, 1, "failed        "},
  };
  for (const auto& test : cases) {
    // A store and a folder of its own for each case: a later watch on the
    // same store would first catch up, and might find the file half written
    // and take it for one that kept changing.
    TempDir temp;
    const std::string documents = temp / "documents";
    std::filesystem::create_directories(documents);
    for (const std::string& path : {temp.Path(), documents}) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    BackgroundHost watcher({"--store", temp / "store", "watch", documents}, 65534);
    ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();
    ASSERT_TRUE(watcher.WaitForOutput("first watch")) << watcher.Out();
    const std::string path = documents + "/file.txt";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, test.mode);
    ASSERT_GE(file, 0);
    const std::string content = test.content;
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);
    EXPECT_TRUE(watcher.WaitForOutput(std::string(test.line) + path)) << watcher.Out();
    watcher.Signal(SIGTERM);
    EXPECT_EQ(watcher.Wait(), test.status) << watcher.Out() << watcher.Err();
  }
}

// A store that lies inside a watched folder but is named through a link from
// outside must still be recognised, or the watch backs the store up into
// itself without end; in fanotify and in inotify mode alike.
TEST(WatchIdentity, NeverBacksTheStoreUpIntoItself) {
  for (const int runAs : {-1, 65534}) {
    if (runAs >= 0 && geteuid() != 0) {
      continue;
    }
    TempDir temp;
    const std::string documents = temp / "documents";
    std::filesystem::create_directories(documents + "/store");
    std::filesystem::create_symlink(documents + "/store", temp / "store-link");
    if (runAs >= 0) {
      for (const std::string& path : {temp.Path(), documents, documents + "/store"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
    }
    // The folder, too, is named through a link: it is watched all the same.
    std::filesystem::create_directory_symlink(documents, temp / "documents-link");
    BackgroundHost watcher({"--store", temp / "store-link", "watch", "--threads", "1",
                            temp / "documents-link"},
                           runAs);
    ASSERT_TRUE(watcher.WaitForOutput("watching " + documents + " with"))
        << watcher.Out() << watcher.Err();
    Vorn::Testing::WriteFile(documents + "/first.txt", "first");
    ASSERT_TRUE(watcher.WaitForOutput("backed up")) << watcher.Out();
    Vorn::Testing::WriteFile(documents + "/second.txt", "second");
    ASSERT_TRUE(watcher.WaitForOutput(documents + "/second.txt")) << watcher.Out();
    EXPECT_EQ(watcher.Out().find(documents + "/store/"), std::string::npos) << watcher.Out();
    EXPECT_EQ(Vorn::Testing::ListDirectory(documents + "/store/backup").size(), 2u)
        << watcher.Out();
    watcher.Signal(SIGTERM);
    EXPECT_EQ(watcher.Wait(), 0) << watcher.Out() << watcher.Err();
  }
}

// A watched folder renamed away or deleted silently stopped being protected;
// it must be reported at once, the others watched on, and the watch must end
// with status 1 once none is left.
TEST(WatchLostFolder, ReportsItAndKeepsWatchingTheOthers) {
  TempDir temp;
  const std::string first = temp / "first";
  const std::string second = temp / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  BackgroundHost watcher({"--store", temp / "store", "watch", first, second});
  ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();
  std::filesystem::rename(first, temp / "elsewhere");
  ASSERT_TRUE(watcher.WaitForOutput("lost the watched folder " + first +
                                    ": it was renamed away; still watching " + second))
      << watcher.Out();
  Vorn::Testing::WriteFile(second + "/still.txt", "still protected");
  EXPECT_TRUE(watcher.WaitForOutput(second + "/still.txt")) << watcher.Out();
  std::filesystem::remove_all(second);
  EXPECT_TRUE(watcher.WaitForOutput("lost the watched folder " + second +
                                        ": it was deleted; no folder is left to watch",
                                    std::chrono::seconds(30)))
      << watcher.Out();
  EXPECT_EQ(watcher.Wait(), 1) << watcher.Out() << watcher.Err();
}

// Pseudo file systems hold no files to keep and cost watches; a folder the
// watch may not read must be reported, not skipped in silence.
TEST(WatchLostFolder, RefusesPseudoFileSystemsAndReportsFoldersItCannotWatch) {
  TempDir temp;
  for (const char* pseudo : {"/proc", "/sys", "/dev"}) {
    const HostRun run = RunHost({"--store", temp / "store", "watch", pseudo});
    EXPECT_EQ(run.status, 2) << pseudo;
    EXPECT_NE(run.err.find("pseudo file system"), std::string::npos) << run.err;
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a folder the watch may not read";
  }
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents + "/private");
  for (const std::string& path : {temp.Path(), documents}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((documents + "/private").c_str(), 0700), 0);
  BackgroundHost watcher({"--store", documents + "/store", "watch", documents}, 65534);
  ASSERT_TRUE(watcher.WaitForOutput("cannot watch " + documents + "/private"))
      << watcher.Out() << watcher.Err();
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(), 1) << watcher.Out() << watcher.Err();
}

// The first watch on the store, which backs up a file written while it runs
// and is ended by SIGTERM, keeping the point it handled.
void WatchFirstAndStop(const std::string& store, const std::string& documents) {
  BackgroundHost watcher({"--store", store, "watch", documents});
  ASSERT_TRUE(watcher.WaitForOutput("first watch on this store")) << watcher.Out();
  Vorn::Testing::WriteFile(documents + "/during.txt", "written while watched");
  ASSERT_TRUE(watcher.WaitForOutput(documents + "/during.txt")) << watcher.Out();
  watcher.Signal(SIGTERM);
  ASSERT_EQ(watcher.Wait(), 0) << watcher.Out() << watcher.Err();
}

// Starts a watch on the store that catches up and checks that it backed up
// `content`, then ends it with status 0.
void ExpectCaughtUp(const std::string& store, const std::string& documents,
                    const std::string& content) {
  BackgroundHost watcher({"--store", store, "watch", documents});
  ASSERT_TRUE(watcher.WaitForOutput("caught up: ")) << watcher.Out();
  EXPECT_NE(watcher.Out().find(Vorn::Testing::HexDigest(content)), std::string::npos)
      << watcher.Out();
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Out() << watcher.Err();
}

// Changes made while no watch ran, or left queued when it stopped or was
// killed, must be backed up by the next start; a first start says what it
// cannot cover.
TEST(WatchRestart, CatchesUpWhatChangedWhileStopped) {
  TempDir temp;
  const std::string store = temp / "store";
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents);
  Vorn::Testing::WriteFile(documents + "/before.txt", "written before any watch");
  WatchFirstAndStop(store, documents);
  Vorn::Testing::WriteFile(documents + "/stopped.txt", "written while no watch ran");
  {
    BackgroundHost watcher({"--store", store, "watch", documents});
    ASSERT_TRUE(watcher.WaitForOutput("caught up: ")) << watcher.Out();
    EXPECT_NE(watcher.Out().find("backed up     " +
                                 Vorn::Testing::HexDigest("written while no watch ran")),
              std::string::npos)
        << watcher.Out();
    EXPECT_EQ(watcher.Out().find("first watch on this store"), std::string::npos);
    // Killed while paused: what it had not handled is caught up next time.
    watcher.Signal(SIGSTOP);
    Vorn::Testing::WriteFile(documents + "/paused.txt", "written while the watch was paused");
    watcher.Signal(SIGKILL);
    watcher.Wait();
  }
  // Killed in the middle of replacing its state, a watch leaves the new file
  // beside the old; the next watch clears it away.
  const std::string halfWritten = store + "/watch-state.json.K1ll3d";
  Vorn::Testing::WriteFile(halfWritten, "{\"since");
  ExpectCaughtUp(store, documents, "written while the watch was paused");
  EXPECT_FALSE(std::filesystem::exists(halfWritten));
}

// The catch-up looks back a margin before the point the last watch kept: a
// file changed just after that point may bear a change time before it, from a
// clock coarser than the watch's. Stamped a second before the point, it is
// still backed up by the next start.
TEST(WatchRestart, CatchesUpAFileStampedJustBeforeTheSavedPoint) {
  TempDir temp;
  const std::string store = temp / "store";
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents);
  WatchFirstAndStop(store, documents);
  const std::string late = documents + "/late.txt";
  Vorn::Testing::WriteFile(late, "changed right after the point");
  struct stat status {};
  ASSERT_EQ(stat(late.c_str(), &status), 0);
  Vorn::HostTool::WatchState state;
  std::string error;
  ASSERT_EQ(Vorn::HostTool::ReadWatchState(store, state, error), Vorn::HostTool::StateRead::kRead)
      << error;
  state.handledUntil = status.st_ctim;
  state.handledUntil.tv_sec += 1;
  ASSERT_TRUE(Vorn::HostTool::WriteWatchState(store, state, error)) << error;

  ExpectCaughtUp(store, documents, "changed right after the point");
}

// A burst that overflows the kernel's queue while the watch is held up lost
// thousands of files; the watch must rescan and back up what it missed.
TEST(WatchOverflow, RescansWhatTheKernelDidNotTell) {
  TempDir temp;
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents);
  // The burst's files are left out by the settings, so that only the rescan
  // itself is under test, not the cost of seventeen thousand backups.
  Vorn::Testing::WriteFile(temp / "settings.json", R"({"exclude_extensions": "burst"})");
  BackgroundHost watcher(
      {"--store", temp / "store", "--settings", temp / "settings.json", "watch", documents});
  ASSERT_TRUE(watcher.WaitForOutput("watching ")) << watcher.Out() << watcher.Err();
  ASSERT_TRUE(watcher.WaitForOutput("first watch")) << watcher.Out();
  watcher.Signal(SIGSTOP);
  for (int i = 0; i < 17000; ++i) {
    Vorn::Testing::WriteFile(documents + "/" + std::to_string(i) + ".burst", "x");
  }
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    Vorn::Testing::WriteFile(documents + "/" + name, std::string("kept ") + name);
  }
  watcher.Signal(SIGCONT);
  ASSERT_TRUE(watcher.WaitForOutput("rescanned after the overflow: ", std::chrono::seconds(120)))
      << watcher.Out().substr(0, 2000);
  // A file whose event came before the overflow is backed up on that event,
  // which may end after the rescan's line.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_TRUE(watcher.WaitForOutput(Vorn::Testing::HexDigest(std::string("kept ") + name),
                                      std::chrono::seconds(30)))
        << name << "\n"
        << watcher.Out().substr(0, 4000);
  }
  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(std::chrono::seconds(120)), 0)
      << watcher.Err()
      << watcher.Out().substr(watcher.Out().size() > 3000 ? watcher.Out().size() - 3000 : 0);
}

// The watch's own restore is refused as the module's own write, but an edit
// made right after it is the user's and must be backed up (a time window took
// every write within 10 s for the restore's own).
TEST_F(Watch, BacksUpAnEditMadeRightAfterARestore) {
  WriteFromChild(documents + "/letter.txt", "Dear reader");
  ASSERT_TRUE(watcher->WaitForOutput("backed up")) << watcher->Out();
  const std::string into = documents + "/restored";
  std::filesystem::create_directories(into);
  HostRun restore =
      RunHost({"--store", store, "restore", Vorn::Testing::HexDigest("Dear reader"), into});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  ASSERT_TRUE(watcher->WaitForOutput(into + "/letter.txt (pid " + std::to_string(watcher->Pid()) +
                                     "): the file was changed by the module's own process"))
      << watcher->Out();
  WriteFromChild(into + "/letter.txt", "Dear reader, and a postscript");
  EXPECT_TRUE(watcher->WaitForOutput(Vorn::Testing::HexDigest("Dear reader, and a postscript")))
      << watcher->Out();
}

// A file and a folder renamed while watched: a tree restored at a later time
// put back the old names beside the new ones, or left the renamed files out,
// and the history of either path did not say where the file went.
TEST_F(Watch, RecordsRenamesThatTheTreeAtATimeFollows) {
  const std::string folder = documents + "/drafts";
  std::filesystem::create_directories(folder);
  WriteFromChild(documents + "/report.txt", "the report");
  WriteFromChild(folder + "/note.txt", "a note");
  ASSERT_TRUE(watcher->WaitForOutput(Vorn::Testing::HexDigest("the report"))) << watcher->Out();
  ASSERT_TRUE(watcher->WaitForOutput(Vorn::Testing::HexDigest("a note"))) << watcher->Out();
  const std::string before = Vorn::Testing::AtNow();
  std::filesystem::rename(documents + "/report.txt", documents + "/final.txt");
  std::filesystem::rename(folder, documents + "/sent");
  ASSERT_TRUE(watcher->WaitForOutput(documents + "/sent/note.txt")) << watcher->Out();

  HostRun history = RunHost({"--store", store, "history", "--json", documents + "/final.txt"});
  ASSERT_EQ(history.status, 0) << history.err;
  const nlohmann::json versions = nlohmann::json::parse(history.out)["versions"];
  ASSERT_GE(versions.size(), 1u) << history.out;
  EXPECT_EQ(versions[0]["change"], "renamed") << history.out;
  EXPECT_EQ(versions[0]["from"], documents + "/report.txt") << history.out;
  EXPECT_EQ(versions[0]["sha256"], Vorn::Testing::HexDigest("the report")) << history.out;
  history = RunHost({"--store", store, "history", folder + "/note.txt"});
  EXPECT_NE(history.out.find("renamed to " + documents + "/sent/note.txt"), std::string::npos)
      << history.out;

  const std::string after = Vorn::Testing::AtNow();
  for (const auto& [at, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {before, {"drafts", "report.txt"}}, {after, {"final.txt", "sent"}}}) {
    const std::string tree = temp / ("tree" + at);
    std::filesystem::create_directories(tree);
    const HostRun run = RunHost({"--store", store, "restore-all", "--tree", "--at", at, tree});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Vorn::Testing::ListDirectory(tree + documents), expected) << at << "\n" << run.out;
  }
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / ("tree" + after) + documents + "/final.txt"),
            "the report");
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / ("tree" + after) + documents + "/sent/note.txt"),
            "a note");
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
