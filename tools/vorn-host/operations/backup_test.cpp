// What the host tells people about one backup must match what the store did:
// a new content is "backed up" even when an equal one was evicted before, a
// vanished file is "gone" rather than a failure, and an empty file is skipped.
#include "tools/vorn-host/operations/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <memory>

#include "backup/paths.h"
#include "host/tarnel/path.h"
#include "tests/support/module_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/store_files.h"

namespace {

using Vorn::HostTool::BackUpFile;
using Vorn::HostTool::BackupOutcome;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

class BackupOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    ASSERT_TRUE(Tarnel::OS::Path::Init(false));
    Vorn::HostTool::InstallLogSink(Vorn::HostTool::LogFormat::kNone);
    session.Settings().SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 2);
    session.Settings().SetUInt64(Vorn::Backup::Manager::kMaxFileSizeId, 16);
    session.Settings().SetString(Vorn::Backup::Exclusions::kExcludeExtensionsId, "tmp");
    std::string error;
    ASSERT_TRUE(session.Open(Vorn::Testing::ModulePath(), error)) << error;
    rules = std::make_unique<Vorn::HostTool::BackupRules>(session.Settings());
    backupDirectory = Vorn::Backup::JoinPath(store.Path(), "backup");
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(session.Close(error)) << error;
    Vorn::HostTool::RemoveLogSink();
  }

  BackupOutcome Back(const std::string& name, const char* content) {
    const std::string path = files / name;
    if (content != nullptr) {
      WriteFile(path, content);
    }
    return BackUpFile(session, *rules, path, 1, backupDirectory).outcome;
  }

  TempDir store;
  TempDir files;
  Vorn::HostTool::ModuleSession session;
  std::unique_ptr<Vorn::HostTool::BackupRules> rules;
  std::string backupDirectory;
};

// The host tells the user what became of each file from the module's log:
// each outcome (kept, held already, evicted and kept again, refused, too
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
    EXPECT_EQ(Back(step.name, step.content), step.expected) << step.name;
  }
}

// The digest a backup reports must be that of the content kept, and a failed
// backup must report no digest but its reason.
TEST_F(BackupOutcomeTest, NamesTheDigestOfWhatWasKept) {
  const std::string path = files / "a.txt";
  WriteFile(path, "first");
  const Vorn::HostTool::BackupResult result = BackUpFile(session, *rules, path, 1, backupDirectory);
  EXPECT_EQ(result.digest, Vorn::HostTool::DigestOfFile(path).digest);
  EXPECT_TRUE(result.reason.empty());
  const Vorn::HostTool::BackupResult failed =
      BackUpFile(session, *rules, files / "missing.txt", 1, backupDirectory);
  EXPECT_TRUE(failed.digest.empty());
  EXPECT_NE(failed.reason.find("does not exist"), std::string::npos) << failed.reason;
}

}  // namespace
