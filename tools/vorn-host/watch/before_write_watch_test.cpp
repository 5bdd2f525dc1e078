// vorn-host watch --before-write as people run it: documents that were there
// before the watch, changed in place by other processes. Only ext4 images the
// tests mount themselves are marked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/background_host.h"
#include "tests/support/loop_image.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::BackgroundHost;
using Vorn::Testing::HostRun;
using Vorn::Testing::LoopImage;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

// Runs `change` in a process of its own (system calls only) and waits at most
// ten seconds for it; its exit code (0: the change was made).
int ChangeFromChild(const std::function<bool()>& change) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    _exit(change() ? 0 : 1);
  }
  int status = 0;
  for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited == 2000) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Sha256(const std::string& path) {
  FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
  char digest[65] = {};
  const bool read = pipe != nullptr && std::fread(digest, 1, 64, pipe) == 64;
  if (pipe != nullptr) {
    pclose(pipe);
  }
  return read ? std::string(digest, 64) : std::string();
}

// Documents that existed before the watch and were never backed up must come
// back byte for byte after "malware" overwrote them in place, each way of
// overwriting held until the original was copied; a restore starts a new
// round, so a file changed once already is protected again. The store lies on
// the marked file system, where the watch's own writes must never wait.
TEST(BeforeWriteWatch, KeepsOriginalsThatExistedBeforeTheWatch) {
  LoopImage image;
  std::string whyNot;
  if (!image.Mount(whyNot)) {
    GTEST_SKIP() << "no ext4 image to mark: " << whyNot;
  }
  TempDir temp;
  const std::string store = image.Path() + "/store";
  const std::string documents = image.Path() + "/documents";
  const std::string restored = temp / "restored";
  std::filesystem::create_directories(documents);
  std::filesystem::create_directories(restored);
  const std::string report = documents + "/report.txt";
  const std::string ledger = documents + "/ledger.csv";
  const std::string letter = documents + "/letter.odt";
  WriteFile(report, "Quarterly figures\nrevenue: 1,204,330\n");
  WriteFile(ledger, "name,amount\nalice,12\nbob,7\n");
  WriteFile(letter, std::string(50000, 'L'));
  const std::string originals[] = {Sha256(report), Sha256(ledger), Sha256(letter)};

  BackgroundHost watcher(
      {"--store", store, "watch", "--before-write", "--strict", "--round", "0", documents});
  if (!watcher.WaitForOutput("watching ")) {
    const int status = watcher.Wait();
    if (status == 2 && watcher.Err().find("pre-content") != std::string::npos) {
      GTEST_SKIP() << watcher.Err();
    }
    FAIL() << watcher.Out() << watcher.Err();
  }
  ASSERT_NE(watcher.Out().find("before every change"), std::string::npos) << watcher.Out();

  EXPECT_EQ(ChangeFromChild([&] {
              const int fd = open(report.c_str(), O_WRONLY | O_TRUNC);
              return fd >= 0 && write(fd, "encrypted", 9) == 9;
            }),
            0);
  EXPECT_EQ(ChangeFromChild([&] {
              const int fd = open(ledger.c_str(), O_RDWR);
              return fd >= 0 && pwrite(fd, "XXXX", 4, 0) == 4;
            }),
            0);
  EXPECT_EQ(ChangeFromChild([&] {
              const int fd = open(letter.c_str(), O_RDWR);
              return fd >= 0 && ftruncate(fd, 7) == 0;
            }),
            0);
  for (const std::string& digest : originals) {
    EXPECT_TRUE(watcher.WaitForOutput("backed up     " + digest)) << watcher.Out();
  }
  for (const std::string& digest : originals) {
    HostRun restore = RunHost({"--store", store, "restore", digest, restored});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  }
  EXPECT_EQ(ReadFile(restored + "/report.txt"), "Quarterly figures\nrevenue: 1,204,330\n");
  EXPECT_EQ(ReadFile(restored + "/ledger.csv"), "name,amount\nalice,12\nbob,7\n");
  EXPECT_EQ(ReadFile(restored + "/letter.odt"), std::string(50000, 'L'));

  // The restores began a new round: the damaged report is copied again before
  // its next change.
  const std::string damaged = Sha256(report);
  EXPECT_EQ(ChangeFromChild([&] { return truncate(report.c_str(), 1) == 0; }), 0);
  EXPECT_TRUE(watcher.WaitForOutput("backed up     " + damaged)) << watcher.Out();

  watcher.Signal(SIGTERM);
  EXPECT_EQ(watcher.Wait(), 0) << watcher.Err();
  EXPECT_NE(watcher.Out().find("writers held 4"), std::string::npos) << watcher.Out();
}

// Where changes cannot be held (a file system without the events, a user
// without privileges) the watch says so in one line and backs files up after
// they are written, or ends with status 2 when told to be strict.
TEST(BeforeWriteWatch, FallsBackOrRefusesWhereChangesCannotBeHeld) {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994 /* tmpfs */) {
    GTEST_SKIP() << "no tmpfs at /dev/shm to try";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to reach the file system's own refusal";
  }
  char pattern[] = "/dev/shm/vorn-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string documents = pattern;
  TempDir temp;
  const std::string store = temp / "store";

  BackgroundHost fallback({"--store", store, "watch", "--before-write", documents});
  ASSERT_TRUE(fallback.WaitForOutput("watching ")) << fallback.Out() << fallback.Err();
  EXPECT_NE(fallback.Out().find("before-write protection is not available here"), std::string::npos)
      << fallback.Out();
  WriteFile(documents + "/after.txt", "kept after the write");
  EXPECT_TRUE(fallback.WaitForOutput("backed up")) << fallback.Out();
  fallback.Signal(SIGTERM);
  EXPECT_EQ(fallback.Wait(), 0) << fallback.Err();

  HostRun strict = RunHost({"--store", store, "watch", "--before-write", "--strict", documents});
  EXPECT_EQ(strict.status, 2) << strict.out;
  EXPECT_NE(strict.err.find("has no pre-content events"), std::string::npos) << strict.err;
  std::filesystem::remove_all(documents);

  // A user without privileges: on a folder of its own, anywhere.
  const std::string own = temp / "own";
  const std::string ownStore = temp / "own-store";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(ownStore);
  for (const std::string& path : {temp.Path(), own, ownStore}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  BackgroundHost unprivileged({"--store", ownStore, "watch", "--before-write", own}, 65534);
  ASSERT_TRUE(unprivileged.WaitForOutput("watching ")) << unprivileged.Out() << unprivileged.Err();
  EXPECT_NE(unprivileged.Out().find("not available here (holding writers needs root"),
            std::string::npos)
      << unprivileged.Out();
  EXPECT_NE(unprivileged.Out().find("with inotify"), std::string::npos) << unprivileged.Out();
  unprivileged.Signal(SIGTERM);
  EXPECT_EQ(unprivileged.Wait(), 0) << unprivileged.Err();
}

}  // namespace
