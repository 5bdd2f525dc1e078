// The host's private files (the store's settings, the watch's state) are
// replaced as a whole or not at all, and a failed replacement leaves neither a
// changed file nor a stray one beside it.
#include "tools/vorn-host/platform/host_platform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/store/kept_settings.h"

namespace {

using Vorn::HostTool::IsReplacementName;
using Vorn::HostTool::RemoveStaleReplacements;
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

// What ReplacePrivateFile names its new file beside `base` on this platform,
// as a killed replacement leaves it; `other` gives a second such name.
std::string ReplacementName(const std::string& base, bool other = false) {
  if (Vorn::Testing::UsesPosixPathRules()) {
    return base + (other ? ".Zz09aB" : ".a1B2c3");
  }
  return base + (other ? ".4242-7" : ".123-0");
}

// The names a replacement gives its new file are told from every other name
// beside the file, so that a clean-up takes nothing else.
TEST(ReplacePrivateFile, TellsItsOwnTemporaryNamesFromOthers) {
  EXPECT_TRUE(IsReplacementName(ReplacementName("settings.json"), "settings.json"));
  EXPECT_TRUE(IsReplacementName(ReplacementName("settings.json", true), "settings.json"));
  for (const std::string& name :
       {std::string("settings.json"), std::string("settings.json."),
        std::string("settings.json.bak"), "settings.jsonx" + ReplacementName(""),
        std::string("settings.json.a1-B2"), std::string("settings.json.a1B2c3d4"),
        std::string("settings.json.-1"), ReplacementName("watch-state.json"),
        ReplacementName("settings.json") + "x"}) {
    EXPECT_FALSE(IsReplacementName(name, "settings.json")) << name;
  }
}

// A replacement killed between creating its new file and moving it over
// leaves that file beside the old one; the next holder of the store removes
// it and only it: the file itself, other names, another file's temporaries
// and a folder under such a name stay.
TEST(ReplacePrivateFile, StaleTemporariesBesideTheFileAreRemovedAndNothingElse) {
  TempDir folder;
  const std::string path = folder / "settings.json";
  std::string error;
  ASSERT_TRUE(ReplacePrivateFile(path, "{}\n", error)) << error;
  Vorn::Testing::WriteFile(folder / ReplacementName("settings.json"), "{\"half");
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(folder / ReplacementName("settings.json", true)));
  Vorn::Testing::WriteFile(folder / "settings.json.bak", "kept");
  Vorn::Testing::WriteFile(folder / ReplacementName("watch-state.json"), "kept");
  std::vector<std::string> kept = {"settings.json", "settings.json.bak",
                                   ReplacementName("settings.json", true),
                                   ReplacementName("watch-state.json")};
  // A link under such a name goes, and what it points to stays (links are
  // made where the platform's test runs can make them).
  Vorn::Testing::WriteFile(folder / "target", "kept");
  kept.push_back("target");
  if (Vorn::Testing::UsesPosixPathRules()) {
    ASSERT_TRUE(Vorn::Testing::MakeFileLink(folder / "target", folder / "settings.json.LnK123"));
  }

  RemoveStaleReplacements(path);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Vorn::Testing::ListDirectory(folder.Path()), kept);
  EXPECT_EQ(ReadFile(path), "{}\n");
  EXPECT_EQ(ReadFile(folder / "target"), "kept");
}

}  // namespace
