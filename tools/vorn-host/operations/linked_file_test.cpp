// Who may read a file, as a privileged watch must judge it for its writer
// (POSIX owners and modes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/session_fixture.h"
#include "tools/vorn-host/operations/backup.h"

namespace {

using Vorn::HostTool::BackUpFile;
using Vorn::HostTool::BackupOutcome;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

using LinkedFiles = Vorn::Testing::SessionFixture;

// A hard link made into a watched folder by its user, to a file only root may
// read, was stored by a watch run as root, which would give it back to
// whoever may restore. A file of several names is kept only for a writer who
// may read it; one name, or a writer who may read it, goes through as ever.
TEST_F(LinkedFiles, KeepsNoneItsWriterMayNotRead) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own a file another user may not read";
  }
  TempDir theirs;
  ASSERT_EQ(chown(theirs.Path().c_str(), 65534, 65534), 0);
  const std::string secret = files / "secret";
  WriteFile(secret, "root's");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(link(secret.c_str(), (theirs / "linked").c_str()), 0);
  const std::string open = files / "open";
  WriteFile(open, "anyone's");
  ASSERT_EQ(link(open.c_str(), (theirs / "linked-open").c_str()), 0);

  const struct {
    std::string path;
    uint32_t writer;  // 0: unknown, as for a rescan: the folder's owner counts; 1: root's init
    BackupOutcome expected;
  } cases[] = {
      {theirs / "linked", 0, BackupOutcome::kRefused},
      {theirs / "linked", 1, BackupOutcome::kBackedUp},
      {theirs / "linked-open", 0, BackupOutcome::kBackedUp},
  };
  for (const auto& test : cases) {
    const Vorn::HostTool::BackupResult result =
        BackUpFile(session, *rules, test.path, test.writer, backupDirectory);
    EXPECT_EQ(result.outcome, test.expected)
        << test.path << " by " << test.writer << ": " << result.reason;
  }
}

}  // namespace
