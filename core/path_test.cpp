#include "host/tarnel/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "host/tarnel/file_system.h"
#include "tests/support/platform.h"
#include "tests/support/string_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::Utils::String;
namespace Path = Tarnel::OS::Path;

using Vorn::Testing::Text;

// A rewrite that leaves a path outside its own tree, or keeps a ".." that the
// store later joins onto, would let a listed path escape its folder.
TEST(PathNormalize, RewritesLexically) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/a//b", "/a/b"},      {"/a/./b/", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},
      {"/a/../..", "/"},      {"/", "/"},          {"//", "/"},           {"a/../../b", "b"},
      {"./a/", "a"},          {"a/..", "."},       {"/a/b/.", "/a/b"},    {"/a/b/..c", "/a/b/..c"},
      {"/a b/ c", "/a b/ c"},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    ASSERT_TRUE(Path::Normalize(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.input;
  }
  String empty;
  EXPECT_FALSE(Path::Normalize(empty));
  String emptyText("", false);
  EXPECT_FALSE(Path::Normalize(emptyText));
}

// Extensions are compared whole against list items, so the edge cases decide
// what a user must write in a list.
TEST(PathGetExtension, ReportsTextAfterTheLastDotOfTheName) {
  const struct {
    const char* path;
    const char* expected;  // null: the fallback
  } cases[] = {
      {"/d/a.txt", "txt"}, {"/d/a.tar.gz", "gz"}, {"/d/A.EXE", "EXE"}, {"/d/.profile", nullptr},
      {"/d/a.", nullptr},  {"/d/a", nullptr},     {"/d.x/a", nullptr}, {"/d/", nullptr},
      {"", nullptr},       {"a.b", "b"},          {"/d/..x", "x"},
  };
  const char* fallback = "";
  for (const auto& test : cases) {
    const char* extension = Path::GetExtension(test.path, fallback, false);
    if (test.expected == nullptr) {
      EXPECT_EQ(extension, fallback) << test.path;
    } else {
      EXPECT_STREQ(extension, test.expected) << test.path;
    }
  }
}

// The store names a backup by the last component of its path: a folder path
// or an empty text must give none, not an empty name.
TEST(PathGetFileName, ReportsTheLastComponent) {
  EXPECT_STREQ(Path::GetFileName("/a/b.txt"), "b.txt");
  EXPECT_STREQ(Path::GetFileName("b"), "b");
  EXPECT_EQ(Path::GetFileName("/a/"), nullptr);
  EXPECT_EQ(Path::GetFileName(""), nullptr);
  EXPECT_EQ(Path::GetFileName(nullptr), nullptr);
}

// Join is how a restore builds its target from a name read off disk: anything
// but one plain component must be refused so the target stays in its folder.
TEST(PathJoin, AppendsExactlyOneComponent) {
  String path("/a", false);
  ASSERT_TRUE(Path::Join(path, "b", false));
  EXPECT_EQ(Text(path), "/a/b");
  String root("/", false);
  ASSERT_TRUE(Path::Join(root, "b", false));
  EXPECT_EQ(Text(root), "/b");

  for (const char* component : {"", ".", "..", "a/b", "/b", "b/"}) {
    String base("/a", false);
    EXPECT_FALSE(Path::Join(base, component, false)) << component;
    EXPECT_EQ(Text(base), "/a") << component;
  }
  String empty;
  EXPECT_FALSE(Path::Join(empty, "b", false));
}

// The store falls back to the parent of its backup directory: dropping a
// component must stop at the root and never leave an empty path.
TEST(PathRemoveLast, DropsTheLastComponent) {
  String path("/a/b", false);
  ASSERT_TRUE(Path::RemoveLast(path, false));
  EXPECT_EQ(Text(path), "/a");
  ASSERT_TRUE(Path::RemoveLast(path, false));
  EXPECT_EQ(Text(path), "/");
  EXPECT_FALSE(Path::RemoveLast(path, false));
  EXPECT_EQ(Text(path), "/");
}

// As root, HOME is /root: every home under /home became root's, so "/home"
// covered no home at all. Every home folder must have one form, inside /home,
// whether HOME lies under /home or elsewhere.
TEST(PathAnonymize, WritesEveryHomeFolderInOneFormInsideHome) {
  const struct {
    const char* home;
    const char* input;
    const char* expected;
  } cases[] = {
      {"/home/alice", "/home/alice/Documents/a", "/home/~/Documents/a"},
      {"/home/alice", "/home/bob/a.txt", "/home/~/a.txt"},
      {"/home/alice", "/home/bob", "/home/~"},
      {"/home/alice", "${HOME}/Documents", "/home/~/Documents"},
      {"/home/alice", "/home", "/home"},
      {"/home/alice", "/home/", "/home/"},
      {"/home/alice", "/home//x", "/home//x"},
      {"/home/alice", "/homestead/a", "/homestead/a"},
      {"/home/alice", "/data/home/bob", "/data/home/bob"},
      {"/home/alice", "/srv/x", "/srv/x"},
      {"/root", "/root/Documents/a", "/home/~/Documents/a"},
      {"/root", "/root", "/home/~"},
      {"/root", "/rootfs/a", "/rootfs/a"},
      {"/root", "/home/bob/Documents", "/home/~/Documents"},
      {"/root", "${HOME}/Documents", "/home/~/Documents"},
      {"/root", "${HOME}2/x", "${HOME}2/x"},
      {"/root/", "/root/a", "/home/~/a"},
      {"/home/staff/alice", "/home/staff/alice/Documents", "/home/~/Documents"},
      {"/home", "/home/bob/a", "/home/~/a"},
      {"/", "/etc/passwd", "/etc/passwd"},
  };
  for (const auto& test : cases) {
    Vorn::Testing::SetEnvironment("HOME", test.home);
    String path(test.input, false);
    ASSERT_TRUE(Path::Anonymize(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.home << " " << test.input;
  }
}

// A list setting may name folders through variables: a name that is not set,
// or a placeholder left open, must stay as written, not become empty.
TEST(PathApplyEnvironmentVariables, ExpandsKnownNamesOnly) {
  Vorn::Testing::SetEnvironment("VORN_TEST_VALUE", "/v");
  Vorn::Testing::UnsetEnvironment("VORN_TEST_UNSET");
  ASSERT_TRUE(Path::SetProductDirectory("/product"));
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"${VORN_TEST_VALUE}/x", "/v/x"},
      {"a${VORN_TEST_VALUE}b${VORN_TEST_VALUE}", "a/vb/v"},
      {"${VORN_TEST_UNSET}/x", "${VORN_TEST_UNSET}/x"},
      {"${P}/backup", "/product/backup"},
      {"${}", "${}"},
      {"${VORN_TEST_VALUE", "${VORN_TEST_VALUE"},
      {"plain", "plain"},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    ASSERT_TRUE(Path::ApplyEnvironmentVariables(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.input;
  }
}

// A module that is loaded by a host that never names a store must still find
// a working one, in the same place vorn-host would use.
TEST(PathProductDirectory, FollowsTheHostThenTheEnvironment) {
  Vorn::Testing::TempDir temp;
  Vorn::Testing::UnsetEnvironment("VORN_STORE");
  Vorn::Testing::UnsetEnvironment("XDG_DATA_HOME");
  Vorn::Testing::SetEnvironment("HOME", temp.Path().c_str());
  ASSERT_TRUE(Path::SetProductDirectory(nullptr));
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), temp / ".local/share/vorn");
  EXPECT_TRUE(Tarnel::OS::FileSystem::DirectoryExists((temp / ".local/share/vorn").c_str(), false));

  Vorn::Testing::SetEnvironment("XDG_DATA_HOME", (temp / "xdg").c_str());
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), temp / "xdg/vorn");

  Vorn::Testing::SetEnvironment("VORN_STORE", (temp / "store").c_str());
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), temp / "store");

  ASSERT_TRUE(Path::SetProductDirectory((temp / "host//chosen/").c_str()));
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), temp / "host/chosen");

  String joined("${P}", false);
  ASSERT_TRUE(Path::Join(joined, "backup", false));
  EXPECT_EQ(Text(joined), temp / "host/chosen/backup");
  String removed("${P}/backup", false);
  ASSERT_TRUE(Path::RemoveLast(removed, false));
  EXPECT_EQ(Text(removed), temp / "host/chosen");
}

}  // namespace
