// Each watch engine on its own, driven as the watch drives it and heard
// through a sink instead of a console: the file written must be backed up
// with the content it had before the change (before writes) or after it
// (after writes), and the sink must be told, in values, what came of it.
#include "tools/vorn-host/watch/watch_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/container_fixture.h"
#include "tests/support/loop_image.h"
#include "tests/support/session_fixture.h"
#include "tools/vorn-host/watch/after_write_engine.h"
#include "tools/vorn-host/watch/before_write_engine.h"

namespace {

using Vorn::HostTool::BackupOutcome;
using Vorn::HostTool::WatchedFile;
using Vorn::HostTool::WatchNotice;
using Vorn::Testing::HexDigest;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

// Writes `content` over the file at `path` from another process: the module
// refuses a file its own process wrote, and the guard never holds this one.
void WriteFromChild(const std::string& path, const std::string& content) {
  const pid_t child = fork();
  if (child == 0) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    _exit(descriptor >= 0 && write(descriptor, content.data(), content.size()) ==
                                 static_cast<ssize_t>(content.size())
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

class RecordingSink final : public Vorn::HostTool::WatchSink {
 public:
  void Started(const Vorn::HostTool::WatchStarted& told) override {
    std::lock_guard lock(mutex);
    started.push_back(told);
    changed.notify_all();
  }
  void FileHandled(const WatchedFile& file) override {
    std::lock_guard lock(mutex);
    files.push_back(file);
    changed.notify_all();
  }
  void Noticed(const WatchNotice& notice) override {
    std::lock_guard lock(mutex);
    notices.push_back(notice);
    changed.notify_all();
  }

  // The first file handled at `path`, waited for up to ten seconds.
  bool WaitForFile(const std::string& path, WatchedFile& found) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const WatchedFile& file : files) {
        if (file.path == path) {
          found = file;
          return true;
        }
      }
      return false;
    });
  }

  bool Told(WatchNotice::Kind kind) {
    std::lock_guard lock(mutex);
    for (const WatchNotice& notice : notices) {
      if (notice.kind == kind) {
        return true;
      }
    }
    return false;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Vorn::HostTool::WatchStarted> started;
  std::vector<WatchedFile> files;
  std::vector<WatchNotice> notices;
};

class WatchEngines : public Vorn::Testing::SessionFixture {
 protected:
  // Begins `engine`, runs it on a thread of its own while `act` runs, then
  // stops and finishes it as the watch does.
  Vorn::HostTool::WatchSummary RunWhile(Vorn::HostTool::WatchEngine& engine,
                                        Vorn::HostTool::WatchBackups& backups,
                                        const std::function<void()>& act) {
    sink.Started(engine.Describe());
    engine.Begin();
    std::thread runner([&engine] { engine.Run(); });
    act();
    engine.Stop();
    runner.join();
    Vorn::HostTool::WatchSummary summary;
    engine.Finish(summary);
    backups.Count(summary);
    return summary;
  }

  RecordingSink sink;
};

// After writes, and a file that was there before the watch: a first watch
// never backed it up, so an attack on it before its next change lost it. The
// baseline backs every file up that is there when a store first watches.
TEST_F(WatchEngines, AfterWritesBackUpWhatWasWritten) {
  TempDir folder;
  WriteFile(folder / "old.txt", "there before the watch");
  Vorn::HostTool::WatchBackups backups(session, backupDirectory, sink);
  Vorn::HostTool::OwnRestores own;
  Vorn::HostTool::AfterWriteEngine engine(backups, own, store.Path(), 2, sink);
  Vorn::HostTool::WatchScope scope;
  std::string error;
  ASSERT_TRUE(Vorn::HostTool::ResolveWatchScope({folder.Path()}, store.Path(), scope, error))
      << error;
  ASSERT_TRUE(engine.Start(scope, error)) << error;
  WatchedFile file;
  WatchedFile old;
  const Vorn::HostTool::WatchSummary summary = RunWhile(engine, backups, [&] {
    WriteFromChild(folder / "letter.txt", "dear ann");
    ASSERT_TRUE(sink.WaitForFile(folder / "letter.txt", file));
    ASSERT_TRUE(sink.WaitForFile(folder / "old.txt", old));
  });
  EXPECT_EQ(file.result.outcome, BackupOutcome::kBackedUp) << file.result.reason;
  EXPECT_EQ(file.result.digest, HexDigest("dear ann"));
  EXPECT_FALSE(file.held);
  EXPECT_TRUE(sink.Told(WatchNotice::Kind::kFirstWatch));
  EXPECT_EQ(old.result.digest, HexDigest("there before the watch"));
  ASSERT_EQ(sink.started.size(), 1u);
  EXPECT_FALSE(sink.started[0].beforeWrite);
  EXPECT_GE(summary.backedUp, 2u);  // the baseline may meet the letter too
  EXPECT_EQ(summary.failed, 0u);
}

// The folder is named through a link, as a user may type it: the engine
// compared the kernel's real path of each change with the folder as typed,
// saw no file at all, and let the original go.
TEST_F(WatchEngines, BeforeWritesBackUpTheContentFromBeforeTheChange) {
  Vorn::Testing::LoopImage image;
  std::string whyNot;
  if (!image.Mount(whyNot)) {
    GTEST_SKIP() << "no ext4 image to mark: " << whyNot;
  }
  std::filesystem::create_directories(image.Path() + "/docs");
  const std::string path = image.Path() + "/docs/report.txt";
  WriteFile(path, "the original");
  TempDir links;
  std::filesystem::create_directory_symlink(image.Path(), links / "image");
  Vorn::HostTool::WatchOptions options;
  options.directories = {links / "image/docs"};
  options.storeDirectory = store.Path();
  options.roundSeconds = 0;
  Vorn::HostTool::WatchScope scope;
  std::string error;
  ASSERT_TRUE(ResolveWatchScope(options.directories, store.Path(), scope, error)) << error;
  Vorn::HostTool::WatchBackups backups(session, backupDirectory, sink);
  Vorn::HostTool::BeforeWriteEngine engine(backups, options, scope, 2, sink);
  bool unavailable = false;
  if (!engine.Start(error, unavailable)) {
    if (unavailable) {
      GTEST_SKIP() << "pre-content events are not available here: " << error;
    }
    FAIL() << error;
  }
  WatchedFile file;
  const Vorn::HostTool::WatchSummary summary = RunWhile(engine, backups, [&] {
    WriteFromChild(path, "encrypted");
    ASSERT_TRUE(sink.WaitForFile(path, file));
  });
  EXPECT_EQ(file.result.outcome, BackupOutcome::kBackedUp) << file.result.reason;
  EXPECT_EQ(file.result.digest, HexDigest("the original"));
  EXPECT_TRUE(file.held);
  EXPECT_TRUE(summary.beforeWrite);
  EXPECT_GE(summary.held, 1u);
}

}  // namespace
