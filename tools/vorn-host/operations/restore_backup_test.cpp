// What the host's restores tell must be what they wrote: the backup a key
// names, each backup of a restore of all as restored, replaced or failed with
// its own reason, and nothing at all when the module's list cannot be had
// (restore-all said "0 of 0 restored" while the module restored everything).
#include "tools/vorn-host/operations/restore_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/container_fixture.h"
#include "tests/support/session_fixture.h"
#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace {

using Vorn::HostTool::RestoreAll;
using Vorn::HostTool::RestoreBackup;
using Vorn::HostTool::RestoredState;
using Vorn::HostTool::RestoreOutcome;
using Vorn::HostTool::RestoreTree;
using Vorn::Testing::HexDigest;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;

class Restores : public Vorn::Testing::SessionFixture {
 protected:
  // Backs up `content` as `name` below the files' folder.
  std::string Keep(const std::string& name, const char* content) {
    std::filesystem::create_directories(std::filesystem::path(files / name).parent_path());
    EXPECT_EQ(Back(name, content).outcome, Vorn::HostTool::BackupOutcome::kBackedUp) << name;
    return HexDigest(content);
  }

  TempDir into;
};

TEST_F(Restores, OneBackupByItsDigestOrItsPath) {
  const std::string first = Keep("a.txt", "first");
  const std::string second = Keep("a.txt", "second");
  const std::string other = Keep("b.txt", "other");

  const auto restore = [this](const std::string& key, bool byPath) {
    return RestoreBackup(session, backupDirectory, key, byPath, into.Path(), nullptr);
  };
  Vorn::HostTool::RestoreResult result = restore(first.substr(0, 8), false);
  EXPECT_EQ(result.outcome, RestoreOutcome::kRestored);
  EXPECT_EQ(std::filesystem::path(result.target), std::filesystem::path(into / "a.txt"));
  EXPECT_EQ(ReadFile(into / "a.txt"), "first");

  // By the path as the store keeps it: the command line's form of the name.
  result = restore(Vorn::HostTool::Absolute(files / "a.txt"), true);  // the newest of the path
  EXPECT_EQ(result.outcome, RestoreOutcome::kRestored);
  EXPECT_EQ(result.backup.sha256, second);
  EXPECT_EQ(ReadFile(into / "a.txt"), "second");

  EXPECT_EQ(restore(Vorn::HostTool::Absolute(files / "c.txt"), true).outcome,
            RestoreOutcome::kNoSuchBackup);
  EXPECT_EQ(restore(std::string(64, '0'), false).outcome, RestoreOutcome::kNoSuchBackup);
  // The empty beginning is one of every digest.
  result = restore("", false);
  EXPECT_EQ(result.outcome, RestoreOutcome::kAmbiguous);
  EXPECT_EQ(result.matches.size(), 3u);
  EXPECT_FALSE(other.empty());
}

TEST_F(Restores, AllTellEachBackupApart) {
  const std::string old = Keep("work/notes.md", "work, old");
  const std::string work = Keep("work/notes.md", "work, new");
  const std::string home = Keep("home/plan.md", "home");
  const std::string lost = Keep("home/lost.md", "lost");
  // A content byte of one container flipped: the module will not restore it.
  {
    std::fstream container(backupDirectory + "/" + lost,
                           std::ios::in | std::ios::out | std::ios::binary);
    container.seekp(-1, std::ios::end);
    container.put('\x55');
  }

  const Vorn::HostTool::RestoreAllResult all =
      RestoreAll(session, backupDirectory, into.Path(), nullptr);
  ASSERT_TRUE(all.listed) << all.reason;
  ASSERT_EQ(all.backups.size(), 4u);
  EXPECT_EQ(all.backups[0].backup.sha256, old);
  EXPECT_EQ(all.backups[0].state, RestoredState::kReplaced);
  EXPECT_EQ(all.backups[1].state, RestoredState::kRestored);
  EXPECT_EQ(all.backups[2].state, RestoredState::kRestored);
  EXPECT_EQ(all.backups[3].state, RestoredState::kFailed);
  EXPECT_NE(all.backups[3].reason.find("its container cannot be used"), std::string::npos)
      << all.backups[3].reason;
  EXPECT_EQ(ReadFile(into / "notes.md"), "work, new");

  TempDir tree;
  const Vorn::HostTool::RestoreAllResult trees =
      RestoreTree(session, backupDirectory, tree.Path(), nullptr);
  ASSERT_TRUE(trees.listed) << trees.reason;
  ASSERT_EQ(trees.backups.size(), 3u);  // the newest of each of three paths
  EXPECT_EQ(trees.backups[0].state, RestoredState::kRestored);
  EXPECT_EQ(trees.backups[0].backup.sha256, work);
  // At its original folders below the tree's root.
  EXPECT_EQ(ReadFile(trees.backups[0].target), "work, new");
  EXPECT_EQ(ReadFile(trees.backups[1].target), "home");
  EXPECT_EQ(trees.backups[0].target.rfind(Vorn::HostTool::PathText(
                                              Vorn::HostTool::FsPath(tree.Path())),
                                          0),
            0u)
      << trees.backups[0].target;
  EXPECT_EQ(trees.backups[2].state, RestoredState::kFailed);
  EXPECT_FALSE(home.empty());
}

TEST_F(Restores, NothingWhenTheListCannotBeHad) {
  Keep("a.txt", "first");
  session.Host().SetAccepting(false);  // the module's list finds no channel to go to
  const Vorn::HostTool::RestoreAllResult all =
      RestoreAll(session, backupDirectory, into.Path(), nullptr);
  const Vorn::HostTool::RestoreAllResult tree =
      RestoreTree(session, backupDirectory, into.Path(), nullptr);
  session.Host().SetAccepting(true);
  EXPECT_FALSE(all.listed);
  EXPECT_FALSE(tree.listed);
  EXPECT_NE(all.reason.find("the list could not be had"), std::string::npos) << all.reason;
  EXPECT_TRUE(std::filesystem::is_empty(into.Path()));
}

// A twin is restored into a staging folder of its own, then moved to its
// name: a restore that fails there must not leave the staging folder behind
// in the tree.
TEST_F(Restores, ATwinThatFailsLeavesNoStagingFolder) {
  const std::string digest = Keep("a.txt", "twin content");
  {
    std::fstream container(backupDirectory + "/" + digest,
                           std::ios::in | std::ios::out | std::ios::binary);
    container.seekp(-1, std::ios::end);
    container.put('\x55');
  }
  Vorn::HostTool::TreeItem item;
  item.backup.sha256 = digest;
  item.backup.name = "b.txt";  // the twin's own name, not the container's
  item.backup.path = files / "b.txt";
  const std::string held = "a.txt";
  const Vorn::HostTool::RestoredBackup restored =
      Vorn::HostTool::RestoreItem(session, backupDirectory, into.Path(), {}, &held, item, nullptr);
  EXPECT_EQ(restored.state, RestoredState::kFailed);
  EXPECT_TRUE(std::filesystem::is_empty(into.Path())) << restored.reason;
}

}  // namespace
