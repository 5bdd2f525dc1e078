// The watch never stops a trusted program, so the trust list must trust only
// what the user named: a file at its path with its digest, or a built-in
// program that only its owner, root, can have changed. A program of the same
// name elsewhere, a file rewritten since, or a built-in anyone may write, is
// not trusted.
#include "tools/vorn-host/operations/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/vorn-host/platform/process_control.h"

namespace {

using Vorn::HostTool::AllowedExecutable;
using Vorn::HostTool::StoreSettings;
using Vorn::HostTool::Trusted;
using Vorn::HostTool::TrustList;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

// SHA-256 of "abc" and of "abd".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

struct Programs {
  TempDir dir;
  std::string tool = dir / "tool";
  std::string twin = dir / "bin/tool";  // the same name and content, elsewhere
  std::string builtin = dir / "builtin";
  std::string open = dir / "open";
  std::string method = dir / "methods/http";

  Programs() {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "methods/sub");
    for (const std::string& path : {tool, twin, builtin, open, method, dir / "methods/sub/x"}) {
      WriteFile(path, "abc");
      chmod(path.c_str(), 0755);
    }
    chmod(open.c_str(), 0775);
  }
};

TEST(Trust, TrustsOnlyWhatTheListNamesByPathAndDigest) {
  Programs programs;
  const uint32_t me = static_cast<uint32_t>(geteuid());
  const auto allowed = [](const std::string& path, const std::string& digest) {
    TrustList list;
    list.allowed = {AllowedExecutable{path, digest}};
    return list;
  };
  const auto builtins = [](std::vector<std::string> paths, uint32_t owner) {
    TrustList list;
    list.builtins = std::move(paths);
    list.builtinOwner = owner;
    return list;
  };
  const struct {
    const char* name;
    TrustList list;
    std::string executable;
    bool trusted;
    const char* why;
  } cases[] = {
      {"its digest", allowed(programs.tool, kAbc), programs.tool, true, "by its digest"},
      {"another digest", allowed(programs.tool, kAbd), programs.tool, false, "another digest"},
      {"one of two digests of a path",
       [&] {
         TrustList list = allowed(programs.tool, kAbd);
         list.allowed.push_back(AllowedExecutable{programs.tool, kAbc});
         return list;
       }(),
       programs.tool, true, "by its digest"},
      {"its name at another path", allowed(programs.tool, kAbc), programs.twin, false,
       "not on the allow list"},
      {"a path with no file", allowed(programs.dir / "gone", kAbc), programs.dir / "gone", false,
       "no program file"},
      {"an unknown program", allowed(programs.tool, kAbc), "", false, "not known"},
      {"a built-in", builtins({programs.builtin}, me), programs.builtin, true, "built-in"},
      {"a built-in cleared", builtins({}, me), programs.builtin, false, "not on the allow list"},
      {"a built-in others may write", builtins({programs.open}, me), programs.open, false,
       "others may write"},
      {"a built-in of another owner", builtins({programs.builtin}, me + 1), programs.builtin, false,
       "not owned by root"},
      {"a program in a built-in folder", builtins({programs.dir / "methods/*"}, me),
       programs.method, true, "built-in"},
      {"a program below a built-in folder", builtins({programs.dir / "methods/*"}, me),
       programs.dir / "methods/sub/x", false, "not on the allow list"},
      {"the built-in folder itself", builtins({programs.dir / "methods/*"}, me),
       programs.dir / "methods/", false, "not on the allow list"},
  };
  for (const auto& test : cases) {
    std::string why;
    EXPECT_EQ(Trusted(test.executable, test.list, why), test.trusted) << test.name << ": " << why;
    EXPECT_NE(why.find(test.why), std::string::npos) << test.name << ": " << why;
  }
}

// The digest is kept per version of the file, not per path: a program
// rewritten under its allowed name must be read again, or the list would go
// on trusting what replaced it.
TEST(Trust, ReadsARewrittenProgramAgain) {
  Programs programs;
  TrustList list;
  list.allowed = {AllowedExecutable{programs.tool, kAbc}};
  std::string why;
  ASSERT_TRUE(Trusted(programs.tool, list, why)) << why;
  const auto written = std::filesystem::last_write_time(programs.tool);
  WriteFile(programs.tool, "abd");  // the same size, the same inode
  std::filesystem::last_write_time(programs.tool, written + std::chrono::seconds(1));
  EXPECT_FALSE(Trusted(programs.tool, list, why)) << why;
  list.allowed.front().sha256 = kAbd;
  EXPECT_TRUE(Trusted(programs.tool, list, why)) << why;
}

TEST(Trust, TheSettingClearsTheBuiltInList) {
  StoreSettings settings;
  settings.allowedExecutables = {AllowedExecutable{"/opt/x", kAbc}};
  const TrustList builtin = Vorn::HostTool::TrustListOf(settings);
  EXPECT_EQ(builtin.allowed, settings.allowedExecutables);
  EXPECT_EQ(builtin.builtinOwner, 0u);
  for (const std::string& expected : {std::string("/usr/bin/dpkg"), std::string("/usr/bin/apt-get"),
                                      Vorn::HostTool::OwnExecutable()}) {
    EXPECT_NE(std::find(builtin.builtins.begin(), builtin.builtins.end(), expected),
              builtin.builtins.end())
        << expected;
  }
  settings.builtinAllowed = false;
  EXPECT_TRUE(Vorn::HostTool::TrustListOf(settings).builtins.empty());
}

// An allow-list entry whose path names no program would trust nothing while
// the user thinks it trusts a program: the settings are refused, by entry.
TEST(Trust, RefusesAnEntryThatNamesNoProgramFile) {
  Programs programs;
  std::filesystem::create_symlink(programs.tool, programs.dir / "link");
  const struct {
    std::string path;
    const char* error;  // null: accepted
  } cases[] = {
      {programs.tool, nullptr},
      {programs.dir / "gone", "entry 2 ("},
      {programs.dir / "gone", "names no file"},
      {programs.dir / "link", "name the file it leads to"},
      {programs.dir / "bin", "names no program file"},
  };
  for (const auto& test : cases) {
    StoreSettings settings;
    settings.allowedExecutables = {AllowedExecutable{programs.tool, kAbc},
                                   AllowedExecutable{test.path, kAbc}};
    std::string error;
    EXPECT_EQ(Vorn::HostTool::CheckAllowedExecutables(settings, error), test.error == nullptr)
        << test.path;
    if (test.error != nullptr) {
      EXPECT_NE(error.find(test.error), std::string::npos) << error;
      EXPECT_NE(error.find(test.path), std::string::npos) << error;
    }
  }
}

}  // namespace
