// What a watch protects is resolved once, for both engines: a folder named
// through a link is the folder it leads to, the store and pseudo file systems
// are never watched, and a watch run as root follows no link that another
// user owns (it once followed such a link and stored a root-only folder).
#include "tools/vorn-host/watch/watch_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::ResolveWatchScope;
using Vorn::HostTool::WatchScope;
using Vorn::Testing::TempDir;

TEST(WatchScope, ResolvesFoldersOnceAndRefusesWhatIsNoFolderToWatch) {
  TempDir temp;
  const std::string store = temp / "store";
  std::filesystem::create_directories(temp / "docs/deeper");
  std::filesystem::create_directories(store + "/backup");
  std::filesystem::create_directory_symlink(temp / "docs", temp / "link");
  std::filesystem::create_directory_symlink(store, temp / "store-link");
  const struct {
    const char* folder;
    bool accepted;
  } cases[] = {
      {"docs", true},          {"link", true},  // the folder it leads to
      {"link/deeper", true},   {"missing", false},    {"store", false},
      {"store/backup", false}, {"store-link", false},  // the store by another name
  };
  for (const auto& test : cases) {
    WatchScope scope;
    std::string error;
    EXPECT_EQ(ResolveWatchScope({temp / test.folder}, store, scope, error), test.accepted)
        << test.folder << ": " << error;
  }
  WatchScope scope;
  std::string error;
  ASSERT_TRUE(ResolveWatchScope({temp / "link", temp / "docs"}, store, scope, error)) << error;
  ASSERT_EQ(scope.roots.size(), 1u);  // one folder, however it is named
  EXPECT_EQ(scope.roots[0], std::filesystem::canonical(temp / "docs").string());
  EXPECT_TRUE(scope.Covers(scope.roots[0] + "/a.txt"));
  EXPECT_FALSE(scope.Covers(scope.roots[0] + "x/a.txt"));
  EXPECT_FALSE(ResolveWatchScope({"/proc"}, store, scope, error));
}

TEST(WatchScope, AsRootFollowsNoLinkOfAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own a link as another user";
  }
  TempDir temp;
  const std::string store = temp / "store";
  std::filesystem::create_directories(store);
  std::filesystem::create_directories(temp / "root-only");
  std::filesystem::create_directory_symlink(temp / "root-only", temp / "theirs");
  std::filesystem::create_directory_symlink(temp / "root-only", temp / "ours");
  ASSERT_EQ(lchown((temp / "theirs").c_str(), 65534, 65534), 0);
  WatchScope scope;
  std::string error;
  EXPECT_FALSE(ResolveWatchScope({temp / "theirs"}, store, scope, error));
  EXPECT_NE(error.find("user 65534"), std::string::npos) << error;
  EXPECT_TRUE(ResolveWatchScope({temp / "ours"}, store, scope, error)) << error;
}

}  // namespace
