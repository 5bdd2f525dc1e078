// Ten one-line files that one user wrote into a watched folder evicted every
// other user's backups under the default limits, since the module evicts the
// oldest, whoever's. With the guard, one owner's new files may push out that
// owner's own older versions, never another owner's newest one: such a
// backup is not fed, and says that the store is full.
#include "tools/vorn-host/operations/eviction_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/container_fixture.h"
#include "tests/support/session_fixture.h"

namespace {

using Vorn::HostTool::BackUpFile;
using Vorn::HostTool::BackupOutcome;
using Vorn::Testing::WriteFile;

class Guard : public Vorn::Testing::SessionFixture {
 protected:
  void Configure(Vorn::HostTool::SettingsProvider& settings) override {
    settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 3);
  }

  // Backs up `content` as `name`, a file that user `owner` owns.
  BackupOutcome Back(const std::string& name, const std::string& content, uid_t owner) {
    const std::string path = files / name;
    WriteFile(path, content);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    last = BackUpFile(session, *rules, path, 1, backupDirectory, &catalogue, guard.get());
    return last.outcome;
  }

  Vorn::HostTool::BackupResult last;

  void SetUp() override {
    SessionFixture::SetUp();
    std::string aside;
    std::string error;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    guard = std::make_unique<Vorn::HostTool::EvictionGuard>(rules->Limits(), catalogue);
  }

  Vorn::HostTool::Catalogue catalogue;
  std::unique_ptr<Vorn::HostTool::EvictionGuard> guard;
};

TEST_F(Guard, NoOwnersFilesPushOutAnothersNewestVersions) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  EXPECT_EQ(Back("ann.txt", "ann's letter", 1001), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk1", "junk 1", 1002), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk2", "junk 2", 1002), BackupOutcome::kBackedUp);  // the store is full
  EXPECT_EQ(Back("junk3", "junk 3", 1002), BackupOutcome::kNoRoom);    // ann's letter is oldest
  EXPECT_EQ(Back("ann.txt", "ann's letter, edited", 1001), BackupOutcome::kBackedUp)
      << "an owner's new version may push out that owner's own older one";
  ASSERT_EQ(last.evicted.size(), 1u) << "every eviction is told";
  EXPECT_EQ(last.evicted[0].digest, Vorn::Testing::HexDigest("ann's letter"));
  // Now junk1 is the oldest and its owner's own: it may go for its owner's
  // next file, and ann's two versions stay.
  EXPECT_EQ(Back("junk4", "junk 4", 1002), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk5", "junk 5", 1002), BackupOutcome::kBackedUp);
  EXPECT_EQ(Back("junk6", "junk 6", 1002), BackupOutcome::kNoRoom);
  EXPECT_EQ(catalogue.History(Vorn::Backup::NormalizeStorePath(files / "ann.txt")).size(), 2u);
}

}  // namespace
