// The module evicts the oldest backups, whatever they are, when a new one does
// not fit: ten one-line files that one user wrote into a watched folder
// evicted every other user's backups under the default limits, and a flood of
// junk after an attack pushed out the originals. With the guard, no backup is
// fed whose admission would evict a version that a restore to some moment of
// the keep window needs: such a backup says that the store is full.
#include "tools/vorn-host/operations/eviction_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "tests/support/container_fixture.h"
#include "tests/support/session_fixture.h"
#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/operations/prune.h"

namespace {

using Vorn::HostTool::BackUpFile;
using Vorn::HostTool::BackupOutcome;
using Vorn::Testing::WriteFile;

constexpr int64_t kHour = int64_t{3600} * 1000000000;

class Guard : public Vorn::Testing::SessionFixture {
 protected:
  void Configure(Vorn::HostTool::SettingsProvider& settings) override {
    settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 3);
  }

  void Watch(int64_t keepWindow) {
    std::string aside;
    std::string error;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    guard = std::make_unique<Vorn::HostTool::EvictionGuard>(rules->Limits(), catalogue, keepWindow);
  }

  // Backs up `content` as `name`, a file that user `owner` owns.
  BackupOutcome Back(const std::string& name, const std::string& content, uid_t owner = 0) {
    const std::string path = files / name;
    WriteFile(path, content);
    if (owner != 0) {
      EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    last = BackUpFile(session, *rules, path, 1, backupDirectory, &catalogue, guard.get());
    return last.outcome;
  }

  // `name` is deleted, as the watch tells the guard.
  void Delete(const std::string& name) {
    std::remove((files / name).c_str());
    guard->Removed(Vorn::Backup::NormalizeStorePath(files / name),
                   Vorn::HostTool::NowNanoseconds());
  }

  Vorn::HostTool::BackupResult last;
  Vorn::HostTool::Catalogue catalogue;
  std::unique_ptr<Vorn::HostTool::EvictionGuard> guard;
};

TEST_F(Guard, NoOwnersFilesPushOutAnothersFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  Watch(72 * kHour);
  EXPECT_EQ(Back("ann.txt", "ann's letter", 1001), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk1", "junk 1", 1002), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk2", "junk 2", 1002), BackupOutcome::kBackedUp);  // the store is full
  EXPECT_EQ(Back("junk3", "junk 3", 1002), BackupOutcome::kNoRoom);    // ann's letter is oldest
  EXPECT_NE(last.reason.find("ann.txt (a file of user 1001)"), std::string::npos) << last.reason;
  EXPECT_EQ(Vorn::Testing::ListDirectory(backupDirectory).size(), 3u);
}

// A version a file gave up, by an edit or its deletion, stays while a restore
// to a moment of the keep window may need it; with no window, only the
// versions the files have now are kept.
struct WindowCase {
  const char* name;
  int64_t window;
  BackupOutcome edit;     // of a.txt, the oldest, in a full store
  BackupOutcome another;  // a new file once b.txt, the next oldest, is deleted
};

void PrintTo(const WindowCase& test, std::ostream* out) { *out << test.name; }

class GuardWindow : public Guard, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(GuardWindow, KeepsWhatTheWindowNeeds) {
  const WindowCase& test = GetParam();
  Watch(test.window);
  EXPECT_EQ(Back("a.txt", "a, first"), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("b.txt", "b"), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("c.txt", "c"), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("a.txt", "a, edited"), test.edit);
  if (test.edit == BackupOutcome::kBackedUp) {
    ASSERT_EQ(last.evicted.size(), 1u) << "every eviction is told";
    EXPECT_EQ(last.evicted[0].digest, Vorn::Testing::HexDigest("a, first"));
  }
  Delete("b.txt");
  EXPECT_EQ(Back("d.txt", "d"), test.another);
  EXPECT_EQ(Back("e.txt", "e"), BackupOutcome::kNoRoom) << "what the files have now stays";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GuardWindow,
    ::testing::Values(WindowCase{"none", 0, BackupOutcome::kBackedUp, BackupOutcome::kBackedUp},
                      WindowCase{"three_days", 72 * kHour, BackupOutcome::kNoRoom,
                                 BackupOutcome::kNoRoom}),
    [](const ::testing::TestParamInfo<WindowCase>& param) {
      return std::string(param.param.name);
    });

// A prune removes, with the module closed, exactly the versions that files
// gave up before the window: never what a file has now (at any of its paths),
// and the module, opened again, holds the rest and takes new backups.
TEST_P(GuardWindow, PrunesOnlyWhatNoRestoreNeeds) {
  const WindowCase& test = GetParam();
  Watch(test.window);
  ASSERT_EQ(Back("a.txt", "a, first"), BackupOutcome::kBackedUp);
  ASSERT_EQ(Back("a.txt", "a, edited"), BackupOutcome::kBackedUp);
  ASSERT_EQ(Back("twin.txt", "shared"), BackupOutcome::kBackedUp);
  ASSERT_EQ(Back("other-twin.txt", "shared"), BackupOutcome::kAlreadyHeld);
  Delete("twin.txt");  // its content stays another path's

  Vorn::HostTool::PruneResult pruned;
  std::string error;
  ASSERT_TRUE(session.Pause(
      [&] {
        pruned = Vorn::HostTool::RemoveBackups(backupDirectory,
                                               Vorn::HostTool::PrunableIn(backupDirectory,
                                                                          catalogue, test.window));
        guard->Lost();
      },
      error))
      << error;
  EXPECT_TRUE(pruned.error.empty()) << pruned.error;
  std::vector<std::string> left;
  for (const auto& backup : Vorn::HostTool::FetchList(session, backupDirectory).backups) {
    left.push_back(backup.sha256);
  }
  std::vector<std::string> kept = {Vorn::Testing::HexDigest("a, edited"),
                                   Vorn::Testing::HexDigest("shared")};
  if (test.window != 0) {
    kept.insert(kept.begin(), Vorn::Testing::HexDigest("a, first"));
  }
  EXPECT_EQ(left, kept) << "what the module holds after it loaded the store again";
  EXPECT_EQ(pruned.pruned.size(), 3 - kept.size());
  EXPECT_EQ(Back("b.txt", "b"), test.another) << "the store is as full as the window keeps it";
}

}  // namespace
