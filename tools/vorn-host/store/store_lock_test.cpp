// The claim of one vorn-host on a store, taken twice in one process as two
// processes would take it.
#include "tools/vorn-host/store/store_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::StoreLock;

// Two module instances on one store overwrite each other's temporary
// container: a second claim must be refused while the first is held, its
// holder must stay readable to the refused one (a lock that covered the
// holder's line would hide it on Windows), and the claim must come free when
// its holder lets go.
TEST(StoreLock, RefusesASecondClaimAndNamesTheHolder) {
  Vorn::Testing::TempDir temp;
  const std::string store = temp / "store";
  std::string error;
  {
    StoreLock first;
    ASSERT_EQ(first.TryTake(store, "backup", error), StoreLock::Outcome::kTaken) << error;
    StoreLock second;
    EXPECT_EQ(second.TryTake(store, "list", error), StoreLock::Outcome::kHeldElsewhere) << error;
    EXPECT_EQ(StoreLock::Holder(store),
              "backup (pid " + std::to_string(Vorn::Testing::CurrentProcessId()) + ")");
    EXPECT_FALSE(StoreLock::HeldByWatch(store));
  }
  StoreLock again;
  EXPECT_EQ(again.TryTake(store, "watch", error), StoreLock::Outcome::kTaken) << error;
  EXPECT_TRUE(StoreLock::HeldByWatch(store));
}

}  // namespace
