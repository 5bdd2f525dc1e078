// Holding writers before a change: every test marks only an ext4 image it
// mounts itself, writers are processes of their own (this process's accesses
// are never held), and every wait is bounded.
#include "tools/vorn-host/watch/pre_content_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loop_image.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Vorn::HostTool;
using Vorn::Testing::LoopImage;
using Vorn::Testing::ReadFile;
using Vorn::Testing::WriteFile;
using namespace std::chrono_literals;

const std::string kOriginal(10000, 'o');

// A child process; only system calls run in it. It exits with 0, or with the
// errno of the call that failed.
pid_t Spawn(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);  // never outlives a broken test
    _exit(body());
  }
  return child;
}

// The child's exit code, or -1 when it did not end within `timeout` (it is
// killed then, which also ends a held access).
int Finish(pid_t child, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child is still running after `wait`.
bool StillRunning(pid_t child, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  return waitpid(child, nullptr, WNOHANG) == 0;
}

int Check(bool ok) { return ok ? 0 : (errno == 0 ? 99 : errno); }

struct Taken {
  std::string path;
  uint32_t processId;
  bool forRead;
  std::string content;
};

class PreContent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!image.Mount(whyNot)) {
      GTEST_SKIP() << "no ext4 image to mark: " << whyNot;
    }
    folder = image.Path() + "/documents";
    std::filesystem::create_directories(folder);
    options.directories = {folder};
    options.holdLimit = 5s;
    options.supervisorTimeout = 5s;
  }

  void TearDown() override { StopGuard(); }

  // Starts the guard on a thread of its own; skips where pre-content events
  // cannot be had.
  void StartGuard() {
    guard = std::make_unique<PreContentGuard>();
    std::string error;
    bool unavailable = false;
    if (!guard->Start(options, error, unavailable)) {
      guard.reset();
      if (unavailable) {
        GTEST_SKIP() << "pre-content events are not available here: " << error;
      }
      FAIL() << error;
    }
    runner = std::thread([this] {
      guard->Run([this](const HeldFile& file) { return TakeBackup(file); },
                 [this](const std::string& line) {
                   std::lock_guard lock(mutex);
                   notices.push_back(line);
                 });
    });
  }

  void StopGuard() {
    if (guard != nullptr) {
      guard->Stop();
      runner.join();
      guard.reset();
    }
  }

  BackupOutcome TakeBackup(const HeldFile& file) {
    const std::string content = ReadFile(file.path);  // by path, as the module does
    {
      std::lock_guard lock(mutex);
      taken.push_back({file.path, file.processId, file.forRead, content});
    }
    std::unique_lock lock(mutex);
    release.wait_for(lock, 10s, [this] { return !blockBackups; });
    return outcome;
  }

  // Starts a new round and waits until it is in force.
  void NewRound() {
    const uint64_t before = guard->Counters().rounds.load();
    guard->NewRound();
    for (int wait = 0; guard->Counters().rounds.load() == before && wait < 1000; ++wait) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(guard->Counters().rounds.load(), before);
  }

  std::vector<Taken> Backups() {
    std::lock_guard lock(mutex);
    return taken;
  }

  std::string File(const std::string& name, const std::string& content = kOriginal) {
    const std::string path = folder + "/" + name;
    WriteFile(path, content);
    return path;
  }

  LoopImage image;
  std::string folder;
  PreContentOptions options;
  std::unique_ptr<PreContentGuard> guard;
  std::thread runner;
  std::mutex mutex;
  std::condition_variable release;
  std::vector<Taken> taken;
  std::vector<std::string> notices;
  BackupOutcome outcome = BackupOutcome::kBackedUp;
  bool blockBackups = false;
};

// The ways a process changes a file in place; each must be held until the
// backup has read the content from before the change.
struct Change {
  const char* name;
  int (*apply)(const char* path);
};

const Change kChanges[] = {
    {"open with O_TRUNC",
     [](const char* path) {
       const int fd = open(path, O_WRONLY | O_TRUNC);
       return Check(fd >= 0 && write(fd, "x", 1) == 1);
     }},
    {"creat", [](const char* path) { return Check(creat(path, 0600) >= 0); }},
    {"pwrite",
     [](const char* path) {
       const int fd = open(path, O_RDWR);
       return Check(fd >= 0 && pwrite(fd, "xyz", 3, 100) == 3);
     }},
    {"ftruncate",
     [](const char* path) {
       const int fd = open(path, O_RDWR);
       return Check(fd >= 0 && ftruncate(fd, 10) == 0);
     }},
    {"truncate by name", [](const char* path) { return Check(truncate(path, 10) == 0); }},
    {"fallocate punching a hole",
     [](const char* path) {
       const int fd = open(path, O_RDWR);
       return Check(fd >= 0 &&
                    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0);
     }},
    {"append",
     [](const char* path) {
       const int fd = open(path, O_WRONLY | O_APPEND);
       return Check(fd >= 0 && write(fd, "tail", 4) == 4);
     }},
};

// A change that reaches the disk before the backup has read the file loses the
// original for good; every way of changing a file is held until the copy is
// taken, named after the writer, and goes on afterwards.
TEST_F(PreContent, EveryChangeWaitsForTheBackupOfTheOriginal) {
  StartGuard();
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const std::string path = File(std::string("doc-") + std::to_string(&change - kChanges));
    const size_t before = Backups().size();
    const pid_t writer = Spawn([&] { return change.apply(path.c_str()); });
    ASSERT_EQ(Finish(writer), 0);
    const std::vector<Taken> backups = Backups();
    ASSERT_EQ(backups.size(), before + 1);
    EXPECT_EQ(backups.back().path, path);
    EXPECT_EQ(backups.back().processId, static_cast<uint32_t>(writer));
    EXPECT_FALSE(backups.back().forRead);
    EXPECT_EQ(backups.back().content, kOriginal);
    EXPECT_NE(ReadFile(path), kOriginal);
  }
}

// Writers racing on the same files must all wait for one backup per file,
// each taken of the original, however their events interleave.
TEST_F(PreContent, RacingWritersShareOneBackupPerFile) {
  options.workers = 3;
  StartGuard();
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(File("shared-" + std::to_string(i)));
  }
  std::vector<pid_t> writers;
  for (int i = 0; i < 12; ++i) {
    const std::string& path = paths[static_cast<size_t>(i) % paths.size()];
    writers.push_back(Spawn([&path] {
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      return Check(fd >= 0 && write(fd, "gone", 4) == 4);
    }));
  }
  for (const pid_t writer : writers) {
    EXPECT_EQ(Finish(writer), 0);
  }
  std::vector<Taken> backups = Backups();
  ASSERT_EQ(backups.size(), paths.size());
  std::sort(backups.begin(), backups.end(),
            [](const Taken& a, const Taken& b) { return a.path < b.path; });
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(backups[i].path, paths[i]);
    EXPECT_EQ(backups[i].content, kOriginal);
  }
}

// A writer whose descriptor was opened in an earlier round changes the file
// with no open to be seen; its write itself must be held in the new round.
TEST_F(PreContent, WriteThroughADescriptorOfAnEarlierRoundIsHeld) {
  StartGuard();
  const std::string path = File("ledger.csv");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t writer = Spawn([&] {
    const int fd = open(path.c_str(), O_RDWR);
    char byte = 0;
    return Check(fd >= 0 && read(go[0], &byte, 1) == 1 && pwrite(fd, "new", 3, 0) == 3);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Backups().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Backups().size(), 1u) << "the open for writing takes the first backup";
  WriteFile(path, "second version");  // this process's own write is never held
  NewRound();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(Finish(writer), 0);
  close(go[0]);
  close(go[1]);
  const std::vector<Taken> backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[1].content, "second version");
  EXPECT_EQ(ReadFile(path), "newond version");
}

// Reads must cost no backup, nor hide a later change: a truncation by name
// raises the same event as a read and nothing else. Two changes in one round
// cost one backup, and a new round protects the file again.
TEST_F(PreContent, ReadsPassAndEachRoundCopiesOnce) {
  StartGuard();
  const std::string path = File("report.txt");
  const auto reader = [&] {
    return Spawn([&] {
      char buffer[64];
      const int fd = open(path.c_str(), O_RDONLY);
      return Check(fd >= 0 && read(fd, buffer, sizeof buffer) > 0 && pread(fd, buffer, 4, 2) > 0);
    });
  };
  ASSERT_EQ(Finish(reader()), 0);
  ASSERT_EQ(Finish(reader()), 0);
  EXPECT_TRUE(Backups().empty());

  ASSERT_EQ(Finish(Spawn([&] { return Check(truncate(path.c_str(), 5000) == 0); })), 0);
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Backups()[0].content, kOriginal);
  const auto writer = [&](const char* text) {
    return Spawn([&path, text] {
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      return Check(fd >= 0 && write(fd, text, std::strlen(text)) > 0);
    });
  };
  ASSERT_EQ(Finish(writer("second")), 0);
  ASSERT_EQ(Finish(reader()), 0);
  ASSERT_EQ(Backups().size(), 1u);

  NewRound();
  ASSERT_EQ(Finish(writer("third")), 0);
  ASSERT_EQ(Backups().size(), 2u);
  EXPECT_EQ(Backups()[1].content, "second");
  EXPECT_EQ(ReadFile(path), "third");
  EXPECT_GE(guard->Counters().rounds.load(), 1u);
}

// A file that is renamed over or unlinked raises no event before it goes; with
// the read cover its first read in a round takes the backup instead.
TEST_F(PreContent, ReadCoverTakesABackupOnTheFirstRead) {
  options.onRead = true;
  StartGuard();
  const std::string path = File("photo.jpg");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Finish(Spawn([&] {
                char buffer[16];
                const int fd = open(path.c_str(), O_RDONLY);
                return Check(fd >= 0 && read(fd, buffer, sizeof buffer) > 0);
              })),
              0);
  }
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_TRUE(Backups()[0].forRead);
  EXPECT_EQ(Backups()[0].content, kOriginal);
}

// Files outside the folders and this process's own changes must never wait.
TEST_F(PreContent, OutsideFilesAndOwnAccessesPass) {
  StartGuard();
  const std::string outside = image.Path() + "/outside.txt";
  WriteFile(outside, kOriginal);
  ASSERT_EQ(Finish(Spawn([&] { return Check(truncate(outside.c_str(), 1) == 0); })), 0);
  WriteFile(folder + "/own.txt", "mine");
  WriteFile(folder + "/own.txt", "mine again");
  EXPECT_TRUE(Backups().empty());
}

// The smallest file with something to keep: a single byte is an original like
// any other, held until it is copied; only an empty file has nothing to lose.
TEST_F(PreContent, AOneByteFileIsCopiedBeforeItsChange) {
  StartGuard();
  const std::string path = File("one.txt", "1");
  const pid_t writer = Spawn([&] {
    const int fd = open(path.c_str(), O_RDWR);
    return Check(fd >= 0 && pwrite(fd, "2", 1, 0) == 1);
  });
  ASSERT_EQ(Finish(writer), 0);
  const std::vector<Taken> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].content, "1");
  EXPECT_EQ(ReadFile(path), "2");
}

// A file inside the folders with a second name outside them: reached first
// through the outside name it passes, but it must not be marked to pass for
// the rest of the round, or a later write through its inside name goes
// unheld and the original is lost.
TEST_F(PreContent, AWriteThroughAnOutsideLinkLeavesTheInsideNameHeld) {
  StartGuard();
  const std::string inside = File("shared.txt");
  const std::string outside = image.Path() + "/shared-link.txt";
  ASSERT_EQ(link(inside.c_str(), outside.c_str()), 0);
  ASSERT_EQ(Finish(Spawn([&] {
              const int fd = open(outside.c_str(), O_RDWR);
              return Check(fd >= 0 && pwrite(fd, "via the outside name", 20, 0) == 20);
            })),
            0);
  EXPECT_TRUE(Backups().empty()) << "a write outside the folders is no change to hold";
  const std::string before = ReadFile(inside);
  ASSERT_EQ(Finish(Spawn([&] { return Check(truncate(inside.c_str(), 1) == 0); })), 0);
  const std::vector<Taken> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].path, inside);
  EXPECT_EQ(backups[0].content, before);
}

// A failed backup must not stop the change unless asked to, and when asked the
// change fails with EIO, the file stays whole, and the next change tries again.
TEST_F(PreContent, FailedBackupLetsTheChangeGoOnUnlessRefused) {
  outcome = BackupOutcome::kFailed;
  for (const bool deny : {false, true}) {
    SCOPED_TRACE(deny ? "refused" : "let through");
    options.denyOnFailure = deny;
    taken.clear();
    StartGuard();
    const std::string path = File(deny ? "refused.txt" : "through.txt");
    const auto attempt = [&] {
      return Finish(Spawn([&] { return Check(open(path.c_str(), O_WRONLY | O_TRUNC) >= 0); }));
    };
    EXPECT_EQ(attempt(), deny ? EIO : 0);
    EXPECT_EQ(attempt(), deny ? EIO : 0);
    EXPECT_EQ(ReadFile(path), deny ? kOriginal : std::string());
    EXPECT_EQ(Backups().size(), deny ? 2u : 1u);
    EXPECT_EQ(guard->Counters().denied.load(), deny ? 2u : 0u);
    StopGuard();
  }
}

// A backup that never ends must not block the writer for ever, and a stop
// must let every held writer go before the watch ends.
TEST_F(PreContent, HoldLimitAndStopReleaseHeldWriters) {
  options.holdLimit = 500ms;
  blockBackups = true;
  StartGuard();
  const std::string late = File("late.txt");
  const pid_t writer = Spawn([&] { return Check(truncate(late.c_str(), 0) == 0); });
  EXPECT_EQ(Finish(writer, 5s), 0);
  {
    // The notice comes from a thread of its own, soon after.
    std::unique_lock lock(mutex);
    for (int wait = 0; notices.empty() && wait < 500; ++wait) {
      lock.unlock();
      std::this_thread::sleep_for(10ms);
      lock.lock();
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(late), std::string::npos) << notices[0];
  }

  options.holdLimit = 5s;
  {
    std::lock_guard lock(mutex);
    blockBackups = false;
  }
  release.notify_all();
  StopGuard();
  blockBackups = true;
  StartGuard();
  const std::string held = File("held.txt");
  const pid_t second = Spawn([&] { return Check(truncate(held.c_str(), 0) == 0); });
  ASSERT_TRUE(StillRunning(second, 300ms));
  guard->Stop();
  {
    std::lock_guard lock(mutex);
    blockBackups = false;
  }
  release.notify_all();
  EXPECT_EQ(Finish(second, 5s), 0);
  StopGuard();
}

// A watch that hangs (here: never reads its events) or dies while a writer is
// held must not block that writer for ever: its supervisor ends it or closes
// the group.
TEST_F(PreContent, SupervisorFreesWritersOfAHungOrDeadWatch) {
  {
    // Pre-content events must exist here for this to mean anything.
    PreContentGuard probe;
    std::string error;
    bool unavailable = false;
    options.supervisorTimeout = 0ms;
    if (!probe.Start(options, error, unavailable)) {
      GTEST_SKIP() << error;
    }
  }
  for (const bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "hung" : "killed");
    const std::string path = File(hangs ? "hung.txt" : "killed.txt");
    int ready[2];
    int hang[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe2(hang, O_NONBLOCK), 0);
    const pid_t watch = Spawn([&] {
      const int group =
          fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC);
      if (group < 0 ||
          fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, 0x00100000 | FAN_OPEN_PERM,
                        AT_FDCWD, image.Path().c_str()) != 0) {
        return 98;
      }
      Supervisor supervisor;
      std::string error;
      if (!supervisor.Start(group, 1s, error)) {
        return 97;
      }
      if (write(ready[1], "r", 1) != 1) {
        return 96;
      }
      // Never answers; beats until told to hang.
      for (bool beating = true;; usleep(100000)) {
        char byte = 0;
        beating = beating && read(hang[0], &byte, 1) != 1;
        if (beating) {
          supervisor.Beat();
        }
      }
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const pid_t writer = Spawn([&] { return Check(open(path.c_str(), O_WRONLY | O_TRUNC) >= 0); });
    ASSERT_TRUE(StillRunning(writer, 300ms)) << "the writer is held";
    if (hangs) {
      ASSERT_EQ(write(hang[1], "h", 1), 1);
    } else {
      kill(watch, SIGKILL);
    }
    close(hang[0]);
    close(hang[1]);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Finish(writer, 15s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangs ? 10s : 3s);
    int status = 0;
    ASSERT_EQ(waitpid(watch, &status, 0), watch);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

}  // namespace
