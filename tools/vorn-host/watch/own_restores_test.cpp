// The watch's own restores are told by what they produced: the file a restore
// left is its own, but an edit made right after it is somebody else's, and a
// restore that replaced nothing claims nothing.
#include "tools/vorn-host/watch/own_restores.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <thread>

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::OwnRestores;
using Vorn::Testing::WriteFile;

// What a restore does: a verified file renamed into place.
void Restore(const std::string& target, const std::string& content) {
  WriteFile(target + ".partial", content);
  ASSERT_EQ(rename((target + ".partial").c_str(), target.c_str()), 0);
}

// The watch must not back up the file a restore just wrote, but must back up
// the user's next change to it.
TEST(OwnRestores, KnowsTheRestoredFileUntilItChanges) {
  Vorn::Testing::TempDir folder;
  const std::string target = folder / "letter.txt";
  WriteFile(target, "edited by the user");
  OwnRestores own;
  EXPECT_FALSE(own.IsOwn(target));
  {
    OwnRestores::Batch batch(own);
    batch.WillRestore(target);
    Restore(target, "the original");
  }
  EXPECT_TRUE(own.IsOwn(target));
  EXPECT_TRUE(own.IsOwn(target)) << "asked again for the same notice";
  WriteFile(target, "the original, edited at once");
  EXPECT_FALSE(own.IsOwn(target));
  EXPECT_FALSE(own.IsOwn(target)) << "forgotten once changed";
}

// An edit in place that keeps the size, right after the restore: only the
// change time tells it from the restored file, and it is the user's.
TEST(OwnRestores, AnEditOfTheSameSizeIsTheUsers) {
  Vorn::Testing::TempDir folder;
  const std::string target = folder / "letter.txt";
  OwnRestores own;
  {
    OwnRestores::Batch batch(own);
    batch.WillRestore(target);
    Restore(target, "the original");
  }
  ASSERT_TRUE(own.IsOwn(target));
  ASSERT_TRUE(Vorn::Testing::OverwriteByte(target, 4, '0'));  // "the 0riginal"
  EXPECT_FALSE(own.IsOwn(target));
}

// A restore that failed wrote nothing: the user's own file at that path must
// still be backed up when it changes.
TEST(OwnRestores, ARestoreThatReplacedNothingClaimsNothing) {
  Vorn::Testing::TempDir folder;
  const std::string target = folder / "letter.txt";
  WriteFile(target, "the user's own file");
  OwnRestores own;
  {
    OwnRestores::Batch batch(own);
    batch.WillRestore(target);  // the restore failed: the file stays as it was
    batch.WillRestore(folder / "never-written.txt");
  }
  EXPECT_FALSE(own.IsOwn(target));
  EXPECT_FALSE(own.IsOwn(folder / "never-written.txt"));
}

// The change notice of a restored file may come before the restore ends: it
// must wait for that end, not be taken for the user's change.
TEST(OwnRestores, ANoticeDuringTheRestoreWaitsForItsEnd) {
  Vorn::Testing::TempDir folder;
  const std::string target = folder / "letter.txt";
  OwnRestores own;
  auto batch = std::make_unique<OwnRestores::Batch>(own);
  batch->WillRestore(target);
  Restore(target, "the original");
  // The rename's notice outruns the end of the command that restored.
  bool answer = false;
  std::thread notice([&] { answer = own.IsOwn(target); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  batch.reset();
  notice.join();
  EXPECT_TRUE(answer);
}

}  // namespace
