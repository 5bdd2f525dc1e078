// What the limits cannot hold: a flood of junk written after an attack
// pushed out every original, since the module evicts the oldest backups,
// and the watch said nothing. Now a backup that would evict a version the
// keep window needs is refused and said loudly, so the flood costs its own
// backups and never the originals; and a store that nears its limits is
// pruned of the versions no restore needs any more, so that the module never
// has to evict at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/support/background_host.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::BackgroundHost;
using Vorn::Testing::FilesBelow;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace fs = std::filesystem;

int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Flood, AfterAnAttackCostsItsOwnBackupsNotTheOriginals) {
  TempDir temp;
  const std::string docs = temp / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 10; ++i) {
    WriteFile(docs + "/doc" + std::to_string(i) + ".txt",
              "document " + std::to_string(i) + std::string(static_cast<size_t>(50 * i), 'x'));
  }
  const std::map<std::string, std::string> before = FilesBelow(docs);

  // The limits the watch chooses: room for four times the files.
  BackgroundHost watch({"--store", temp / "store", "--log", "json", "watch", docs});
  ASSERT_TRUE(watch.WaitForOutput("baseline complete")) << watch.Out() << watch.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int64_t attackedAt = SecondsNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const auto& [name, content] : before) {
    WriteFile(docs + "/" + name, std::string(content.size(), '\x7f') + "LOCKED");
  }
  for (int i = 0; i < 80; ++i) {
    WriteFile(docs + "/junk" + std::to_string(i), "junk " + std::to_string(i));
  }
  ASSERT_TRUE(watch.WaitForOutput("no room")) << watch.Out();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string tree = temp / "tree";
  fs::create_directories(tree);
  const Vorn::Testing::HostRun run = RunHost({"--store", temp / "store", "restore-all", "--tree",
                                              "--at", "@" + std::to_string(attackedAt), tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FilesBelow(tree + docs), before) << run.out << watch.Out();
  EXPECT_EQ(watch.Out().find("evicted"), std::string::npos) << watch.Out();

  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 1) << "a file left unprotected is news: " << watch.Out();
  EXPECT_NE(watch.Out().find("the store is full"), std::string::npos) << watch.Out();
  EXPECT_NE(watch.Err().find(R"("component":"host","event":"store_full")"), std::string::npos)
      << "for the log's readers too: " << watch.Err();
}

// With no keep window, a version a file gave up is needed by no restore: as
// the store nears its limits the watch prunes such versions, and the newest
// stays.
TEST(Flood, AStoreNearItsLimitsIsPrunedOfWhatNoRestoreNeeds) {
  TempDir temp;
  const std::string docs = temp / "docs";
  fs::create_directories(docs);
  const std::string settings = temp / "settings.json";
  WriteFile(settings, R"({"max_backup_count": 20, "keep_window_hours": 0})");
  BackgroundHost watch(
      {"--store", temp / "store", "--settings", settings, "--log", "text", "watch", docs});
  ASSERT_TRUE(watch.WaitForOutput("watching")) << watch.Out() << watch.Err();
  for (int i = 0; i < 40; ++i) {
    WriteFile(docs + "/draft.txt", "draft " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(watch.WaitForOutput("pruned")) << watch.Out();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.Out();
  EXPECT_NE(watch.Out().find(", pruned "), std::string::npos) << "in the summary: " << watch.Out();
  EXPECT_NE(watch.Err().find("host pruned: "), std::string::npos) << watch.Err();
  fs::create_directories(temp / "back");
  const Vorn::Testing::HostRun restore =
      RunHost({"--store", temp / "store", "restore", "--path", docs + "/draft.txt", temp / "back"});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(ReadFile(temp / "back/draft.txt"), "draft 39");
}

}  // namespace
