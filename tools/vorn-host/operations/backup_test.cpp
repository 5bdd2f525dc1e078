// What the host tells people about one backup must match what the store did:
// a new content is "backed up" even when an equal one was evicted before, a
// vanished file is "gone" rather than a failure, and an empty file is skipped.
#include "tools/vorn-host/operations/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/session_fixture.h"
#include "tools/vorn-host/operations/store_files.h"

namespace {

using Vorn::HostTool::BackUpFile;
using Vorn::HostTool::BackupOutcome;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

class BackupOutcomeTest : public Vorn::Testing::SessionFixture {
 protected:
  void Configure(Vorn::HostTool::SettingsProvider& settings) override {
    settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 2);
    settings.SetUInt64(Vorn::Backup::Manager::kMaxFileSizeId, 16);
    settings.SetString(Vorn::Backup::Exclusions::kExcludeExtensionsId, "tmp");
  }
};

// The host tells the user what became of each file from what it sees of the
// file, the store's rules and the store itself: each outcome (kept, held already, evicted and kept again, refused, too
// large, gone) must be told apart from the others.
TEST_F(BackupOutcomeTest, TellsWhatTheStoreDid) {
  std::filesystem::create_directories(files / "folder");
  const struct {
    const char* name;
    const char* content;  // null: the file does not exist
    BackupOutcome expected;
  } steps[] = {
      {"a.txt", "first", BackupOutcome::kBackedUp},
      {"copy.txt", "first", BackupOutcome::kAlreadyHeld},
      {"b.txt", "second", BackupOutcome::kBackedUp},
      {"c.txt", "third", BackupOutcome::kBackedUp},  // evicts "first" (two at most)
      {"a.txt", "first", BackupOutcome::kBackedUp},  // held once, not any more
      {"empty.txt", "", BackupOutcome::kEmpty},
      {"vanished.txt", nullptr, BackupOutcome::kGone},
      {"folder", nullptr, BackupOutcome::kFailed},  // there, but no file to read
      {"scratch.tmp", "excluded", BackupOutcome::kRefused},
      {"large.txt", "more than sixteen bytes", BackupOutcome::kTooLarge},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Back(step.name, step.content).outcome, step.expected) << step.name;
  }
}

// The digest a backup reports must be that of the content kept, and a failed
// backup must report no digest but its reason.
TEST_F(BackupOutcomeTest, NamesTheDigestOfWhatWasKept) {
  const Vorn::HostTool::BackupResult result = Back("a.txt", "first");
  EXPECT_EQ(result.digest, Vorn::HostTool::DigestOfFile(files / "a.txt").digest);
  EXPECT_TRUE(result.reason.empty());
  const Vorn::HostTool::BackupResult failed = Back("missing.txt", nullptr);
  EXPECT_TRUE(failed.digest.empty());
  EXPECT_NE(failed.reason.find("does not exist"), std::string::npos) << failed.reason;
}

// A file rewritten while it was backed up was reported under the digest of
// what it held a moment later, which the store did not hold (the host hashed
// the file again after the module's copy). Whatever a writer does meanwhile,
// a digest a backup reports must name a container of the store.
TEST_F(BackupOutcomeTest, ReportsOnlyDigestsTheStoreHolds) {
  const std::string path = files / "busy.txt";
  WriteFile(path, "v0");
  std::atomic<bool> done{false};
  std::atomic<unsigned> writes{0};
  std::thread writer([&] {
    for (unsigned i = 1; !done.load(); ++i) {
      WriteFile(path, "v" + std::to_string(i % 100000));
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  unsigned named = 0;
  // Backups go on until the writer has rewritten the file a hundred times.
  for (int i = 0; i < 5000 && (i < 60 || writes.load() < 100); ++i) {
    const Vorn::HostTool::BackupResult result =
        BackUpFile(session, *rules, path, 1, backupDirectory);
    if (!result.digest.empty()) {
      ++named;
      EXPECT_TRUE(Vorn::HostTool::StampOf(backupDirectory, result.digest).exists)
          << "backup " << i << " named " << result.digest;
    }
  }
  done = true;
  writer.join();
  if (named == 0) {
    GTEST_SKIP() << "no backup got through the writer here: nothing was named to check";
  }
}

}  // namespace
