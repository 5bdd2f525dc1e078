// Each watch engine on its own, driven as the watch drives it and heard
// through a sink instead of a console: the file written must be backed up
// with the content it had before the change (before writes) or after it
// (after writes), and the sink must be told, in values, what came of it.
#include "tools/vorn-host/watch/watch_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/container_fixture.h"
#include "tests/support/loop_image.h"
#include "tests/support/session_fixture.h"
#include "tools/vorn-host/watch/after_write_engine.h"
#include "tools/vorn-host/watch/before_write_engine.h"
#include "tools/vorn-host/watch/recovery.h"

namespace {

using Vorn::HostTool::BackupOutcome;
using Vorn::HostTool::CatalogueRow;
using Vorn::HostTool::FileChange;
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

  // Whether `count` notices of `kind` were told, waited for up to ten seconds.
  bool WaitForNotices(WatchNotice::Kind kind, size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(
                 std::count_if(notices.begin(), notices.end(), [kind](const WatchNotice& notice) {
                   return notice.kind == kind;
                 })) >= count;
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

// What each thing done to a file below the folders leaves in the catalogue,
// and the tree the catalogue then gives: a rename that left the old name in
// the tree, lost the content under the new one or recorded only one end; a
// move across the folders' edge not told as a deletion or a creation; a
// deletion whose notice the kernel dropped with a full queue, which the tree
// at a later time then still held.
TEST_F(WatchEngines, RecordsWhatHappensToEachFile) {
  Vorn::HostTool::Catalogue catalogue;
  std::string aside;
  std::string error;
  ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
  using Rows = std::map<std::string, std::vector<std::string>>;
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // What is done in `docs` (holding a.txt "alpha" and sub/b.txt "beta")
    // and `outside` (c.txt "gamma"), each content followed by the case's name.
    std::function<void(const std::string& docs, const std::string& outside, const std::string&)>
        act;
    bool lost;  // the notices of it are never read: a rescan is told that they were lost
    Rows rows;  // of the paths that matter to the case, relative to `docs`
    Tree tree;  // relative path -> content, less the case's name
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"create",
       [](const std::string& docs, const std::string&, const std::string& tag) {
         WriteFromChild(docs + "/new.txt", "fresh" + tag);
       },
       false,
       {{"new.txt", {"created", "backed up"}}},
       {{"a.txt", "alpha"}, {"new.txt", "fresh"}, {"sub/b.txt", "beta"}}},
      {"write",
       [](const std::string& docs, const std::string&, const std::string& tag) {
         WriteFromChild(docs + "/a.txt", "alpha two" + tag);
       },
       false,
       {{"a.txt", {"backed up", "backed up"}}},
       {{"a.txt", "alpha two"}, {"sub/b.txt", "beta"}}},
      {"rename within",
       [](const std::string& docs, const std::string&, const std::string&) {
         fs::rename(docs + "/a.txt", docs + "/sub/a.txt");
       },
       false,
       {{"a.txt", {"backed up", "renamed to sub/a.txt"}},
        {"sub/a.txt", {"renamed from a.txt", "already held"}}},
       {{"sub/a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
      {"rename folder",
       [](const std::string& docs, const std::string&, const std::string&) {
         fs::rename(docs + "/sub", docs + "/moved");
       },
       false,
       {{"sub/b.txt", {"backed up", "renamed to moved/b.txt"}},
        {"moved/b.txt", {"renamed from sub/b.txt", "already held"}}},
       {{"a.txt", "alpha"}, {"moved/b.txt", "beta"}}},
      {"move out",
       [](const std::string& docs, const std::string& outside, const std::string&) {
         fs::rename(docs + "/a.txt", outside + "/a.txt");
       },
       false,
       {{"a.txt", {"backed up", "deleted"}}},
       {{"sub/b.txt", "beta"}}},
      {"move in",
       [](const std::string& docs, const std::string& outside, const std::string&) {
         fs::rename(outside + "/c.txt", docs + "/c.txt");
       },
       false,
       {{"c.txt", {"created", "backed up"}}},
       {{"a.txt", "alpha"}, {"c.txt", "gamma"}, {"sub/b.txt", "beta"}}},
      {"delete",
       [](const std::string& docs, const std::string&, const std::string&) {
         fs::remove(docs + "/sub/b.txt");
       },
       false,
       {{"sub/b.txt", {"backed up", "deleted"}}},
       {{"a.txt", "alpha"}}},
      {"overflow",
       [](const std::string& docs, const std::string&, const std::string&) {
         fs::remove(docs + "/a.txt");
         fs::rename(docs + "/sub/b.txt", docs + "/sub/b2.txt");
       },
       true,
       {{"a.txt", {"backed up", "deleted"}},
        {"sub/b.txt", {"backed up", "deleted"}},
        {"sub/b2.txt", {"already held"}}},
       {{"sub/b2.txt", "beta"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string tag = std::string(" ") + test.name;
    TempDir temp;
    fs::create_directories(temp / "docs/sub");
    fs::create_directories(temp / "outside");
    WriteFile(temp / "docs/a.txt", "alpha" + tag);
    WriteFile(temp / "docs/sub/b.txt", "beta" + tag);
    WriteFile(temp / "outside/c.txt", "gamma" + tag);
    Vorn::HostTool::WatchScope scope;
    ASSERT_TRUE(Vorn::HostTool::ResolveWatchScope({temp / "docs"}, store.Path(), scope, error))
        << error;
    const std::string docs = scope.roots.front();

    // The after-write engine's parts, with its reader of the kernel's
    // notices started only when they are to be read.
    RecordingSink heard;
    Vorn::HostTool::WatchBackups backups(session, backupDirectory, heard, &catalogue);
    Vorn::HostTool::FileWatcher watcher;
    Vorn::HostTool::PendingFiles pending;
    Vorn::HostTool::Recovery recovery(watcher, pending, store.Path(), heard, backups);
    ASSERT_TRUE(watcher.Start(scope, recovery, error)) << error;
    std::thread worker([&] {
      Vorn::HostTool::FileEvent event;
      while (pending.Take(event)) {
        const BackupOutcome outcome = backups.BackUp(event.path, event.processId);
        recovery.Handled(event, outcome == BackupOutcome::kBackedUp ||
                                    outcome == BackupOutcome::kAlreadyHeld);
      }
    });
    recovery.Begin();
    EXPECT_TRUE(heard.WaitForNotices(WatchNotice::Kind::kScanDone, 1));  // the baseline
    std::thread reader;
    if (!test.lost) {
      reader = std::thread([&watcher] { watcher.Run(); });
    }
    test.act(docs, temp / "outside", tag);
    if (test.lost) {
      recovery.Overflowed();
    }

    const auto rowsSeen = [&] {
      Rows seen;
      for (const auto& [path, expected] : test.rows) {
        std::vector<std::string>& kinds = seen[path];
        for (const CatalogueRow& row : catalogue.History(docs + "/" + path)) {
          const std::string other =
              row.otherPath.empty() ? "" : " " + row.otherPath.substr(docs.size() + 1);
          kinds.push_back(row.change == FileChange::kBackedUp      ? "backed up"
                          : row.change == FileChange::kAlreadyHeld ? "already held"
                          : row.change == FileChange::kDeleted     ? "deleted"
                          : row.change == FileChange::kCreated     ? "created"
                          : row.change == FileChange::kRenamedTo   ? "renamed to" + other
                          : row.change == FileChange::kRenamedFrom ? "renamed from" + other
                                                                   : "?");
        }
      }
      return seen;
    };
    const auto treeSeen = [&] {
      Tree seen;
      for (const CatalogueRow& row : catalogue.PathsBelow(docs)) {
        seen[row.path.substr(docs.size() + 1)] = row.digest;
      }
      return seen;
    };
    Tree expectedTree;
    for (const auto& [path, content] : test.tree) {
      expectedTree[path] = HexDigest(content + tag);
    }
    // The rows come from two threads, the reader's and the backup's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((rowsSeen() != test.rows || treeSeen() != expectedTree) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rowsSeen(), test.rows);
    EXPECT_EQ(treeSeen(), expectedTree);

    watcher.Stop();
    if (reader.joinable()) {
      reader.join();
    }
    pending.Close();
    worker.join();
    recovery.Finish();
  }
}

}  // namespace
