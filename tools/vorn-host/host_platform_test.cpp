// The host's private files (the store's settings, the watch's state) are
// replaced as a whole or not at all, and a failed replacement leaves neither a
// changed file nor a stray one beside it.
#include "tools/vorn-host/host_platform.h"

#include <gtest/gtest.h>

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::ReplacePrivateFile;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;

// A replaced file must hold the new text alone, stay private to its owner
// even over a file open to all, and leave no temporary beside it.
TEST(ReplacePrivateFile, ReplacesTheFileWithAPrivateOneAndLeavesNothingBeside) {
  TempDir folder;
  const std::string path = folder / "settings.json";
  std::string error;
  ASSERT_TRUE(ReplacePrivateFile(path, "first, and longer than the second\n", error)) << error;
  ASSERT_TRUE(Vorn::Testing::MakeOpenToAll(path));
  ASSERT_TRUE(ReplacePrivateFile(path, "second\n", error)) << error;
  EXPECT_EQ(ReadFile(path), "second\n");
  EXPECT_EQ(ListDirectory(folder.Path()), std::vector<std::string>{"settings.json"});
  Vorn::Testing::FileFacts facts;
  ASSERT_TRUE(Vorn::Testing::ReadFileFacts(path, facts));
  if (Vorn::Testing::UsesPosixPathRules()) {
    EXPECT_EQ(facts.permissions, 0600u);
  }
}

// A replacement that cannot be made must say why and leave what stands at the
// path, and the folder, as they were.
TEST(ReplacePrivateFile, AFailedReplacementLeavesEverythingAsItWas) {
  TempDir folder;
  // A folder that is not empty stands at the path: the new file cannot be
  // moved over it.
  const std::string taken = folder / "watch-state.json";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(taken));
  Vorn::Testing::WriteFile(taken + "/kept", "kept");
  std::string error;
  EXPECT_FALSE(ReplacePrivateFile(taken, "new\n", error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ListDirectory(folder.Path()), std::vector<std::string>{"watch-state.json"});
  EXPECT_EQ(ReadFile(taken + "/kept"), "kept");

  // No folder to write into: nothing is made.
  error.clear();
  EXPECT_FALSE(ReplacePrivateFile(folder / "missing/settings.json", "new\n", error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ListDirectory(folder.Path()), std::vector<std::string>{"watch-state.json"});
}

}  // namespace
