// A local user who may write the folder a restore goes to must not steer the
// restore anywhere else: swapping the folder for a symbolic link while root
// restored into it once made root rename a file of that user's choosing, under
// that user's chosen name, into the link's target, a folder only root may
// write, and the host then told "restored" of the path it had not written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/platform.h"
#include "tests/support/session_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/operations/restore_backup.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace {

using Vorn::HostTool::RestoredState;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;

constexpr uid_t kRacingUser = 65534;
constexpr char kRacedName[] = "sudoers";
constexpr char kRacedContent[] = "ALL ALL=(ALL) NOPASSWD: ALL\n";

// A process of another user that watches `watched` for opens (inotify
// IN_OPEN: of the folder itself and of what lies in it) and, at the `nth` one
// it is told of, renames `folder` away and puts a symbolic link to `target`
// in its place; at the 0th, before it says it is ready. It gives up after ten
// seconds, and at once when stopped.
class Racer {
 public:
  Racer(const std::string& watched, const std::string& folder, const std::string& target, int nth)
      : away(folder + ".away") {
    int ready[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) {
      return;
    }
    child = fork();
    if (child == 0) {
      close(ready[0]);
      close(stop[1]);
      _exit(Race(watched.c_str(), folder.c_str(), target.c_str(), away.c_str(), nth, ready[1],
                 stop[0]));
    }
    close(ready[1]);
    close(stop[0]);
    char byte = 0;
    watching = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }

  ~Racer() { Stop(); }

  // Ends the racer; true when it made its swap.
  bool Stop() {
    if (child > 0) {
      close(stop[1]);
      int status = 0;
      waitpid(child, &status, 0);
      swapped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      child = -1;
    }
    return swapped;
  }

  bool watching = false;   // the watch was set before the racer said so
  const std::string away;  // where the real folder went

 private:
  // The child's part: no allocation, only system calls. 0 when it swapped.
  static int Race(const char* watched, const char* folder, const char* target, const char* away,
                  int nth, int ready, int stop) {
    if (setgid(kRacingUser) != 0 || setuid(kRacingUser) != 0) {
      return 3;
    }
    const auto swap = [&] { return rename(folder, away) == 0 && symlink(target, folder) == 0; };
    if (nth == 0) {
      const bool swapped = swap();
      return write(ready, "r", 1) == 1 && swapped ? 0 : 2;
    }
    const int events = inotify_init1(IN_CLOEXEC);
    if (events < 0 || inotify_add_watch(events, watched, IN_OPEN) < 0 ||
        write(ready, "r", 1) != 1) {
      return 4;
    }
    alignas(inotify_event) char buffer[4096];
    int seen = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= 10) {
        return 1;
      }
      pollfd waits[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(waits, 2, 1000) < 0 || (waits[1].revents != 0 && waits[0].revents == 0)) {
        return 1;
      }
      if (waits[0].revents == 0) {
        continue;
      }
      const ssize_t got = read(events, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (++seen == nth) {
          return swap() ? 0 : 2;
        }
      }
    }
  }

  pid_t child = -1;
  int stop[2] = {-1, -1};
  bool swapped = false;
};

class RestoreRace : public Vorn::Testing::SessionFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to restore as root and to act as another user";
    }
    SessionFixture::SetUp();
    ASSERT_EQ(Back(kRacedName, kRacedContent).outcome, Vorn::HostTool::BackupOutcome::kBackedUp);
  }

  // A folder of the other user's, open to all, below a way every user may go.
  static std::string TheirFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), kRacingUser, kRacingUser), 0);
    EXPECT_EQ(chmod(path.c_str(), 0777), 0);
    return path;
  }
};

TEST_F(RestoreRace, ASwappedDestinationIsNeverWrittenThrough) {
  enum class Form { kOne, kAll, kTree };
  const struct {
    Form form;
    const char* what;
  } forms[] = {{Form::kOne, "401 into a folder"},
               {Form::kAll, "402 into a folder"},
               {Form::kTree, "401 per file into a tree"}};
  for (const auto& form : forms) {
    int swaps = 0;
    int refused = 0;
    int elsewhere = 0;
    // 0: swapped before the restore begins, as the race is not won every
    // time at the other points.
    for (int nth = 0; nth <= 6; ++nth) {
      const std::string context = std::string(form.what) + ", swap at open " + std::to_string(nth);
      TempDir temp;
      ASSERT_EQ(chmod(temp.Path().c_str(), 0755), 0);
      const std::string rootOnly = temp / "root-only";
      ASSERT_TRUE(Vorn::Testing::MakeDirectory(rootOnly));
      ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
      const std::string area = TheirFolder(temp / "area");
      // The folder the restore writes to, and the one watched for its opens:
      // in a tree, the folder of the file's original path, which the other
      // user made beforehand, and its parent.
      std::string destination = TheirFolder(area + "/destination");
      std::string folder = destination;
      std::string watched = destination;
      if (form.form == Form::kTree) {
        folder = destination + files.Path();
        watched = std::filesystem::path(folder).parent_path().string();
        for (std::filesystem::path way = folder; way.string() != destination;
             way = way.parent_path()) {
          TheirFolder(way.string());
        }
      }
      Racer racer(watched, folder, rootOnly, nth);
      ASSERT_TRUE(racer.watching) << context;
      bool restored = false;
      switch (form.form) {
        case Form::kOne:
          restored = Vorn::HostTool::RestoreBackup(session, backupDirectory, files / kRacedName,
                                                   true, destination, nullptr)
                         .outcome == Vorn::HostTool::RestoreOutcome::kRestored;
          break;
        case Form::kAll:
        case Form::kTree: {
          const Vorn::HostTool::RestoreAllResult all =
              form.form == Form::kAll
                  ? Vorn::HostTool::RestoreAll(session, backupDirectory, destination, nullptr)
                  : Vorn::HostTool::RestoreTree(session, backupDirectory, destination, nullptr);
          restored = all.backups.size() == 1 && all.backups[0].state == RestoredState::kRestored;
          break;
        }
      }
      const bool swapped = racer.Stop();
      swaps += swapped ? 1 : 0;
      refused += swapped && !restored ? 1 : 0;
      const std::vector<std::string> planted = ListDirectory(rootOnly);
      elsewhere += planted.empty() ? 0 : 1;
      EXPECT_TRUE(planted.empty()) << context << ": written into the root-only folder";
      const std::string real = swapped ? racer.away : folder;
      EXPECT_TRUE(!restored || ReadFile(real + "/" + kRacedName) == kRacedContent)
          << context << ": told restored, but not in the folder it was given";
    }
    std::printf("%s: %d swaps, %d told not restored, %d written through the link\n", form.what,
                swaps, refused, elsewhere);
  }
}

}  // namespace
