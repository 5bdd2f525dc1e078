#include "host/tarnel/directory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/tarnel/file.h"
#include "host/tarnel/string.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::OS::Directory;
using Tarnel::OS::File;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

// A folder is held only when no link stood anywhere on its way: one that was
// followed would let whoever may write a folder on the way decide where the
// files made through it go.
TEST(Directory, OpensOnlyAFolderWithNoLinkOnItsWay) {
  TempDir temp;
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "real"));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "real/inner"));
  WriteFile(temp / "file", "");
  const bool links = Vorn::Testing::MakeDirectoryLink(temp / "real", temp / "link");
  const struct {
    const char* path;
    bool opens;
    bool needsLinks;
  } cases[] = {
      {"real/inner", true, false},    {"real/inner/", true, false},
      {"link", false, true},        // a link as the last component
      {"link/inner", false, true},  // a link in the middle
      {"file", false, false},       // a file where a folder should be
      {"file/inner", false, false},   {"missing", false, false},
      {"real/missing", false, false},
  };
  for (const auto& test : cases) {
    if (test.needsLinks && !links) {
      continue;
    }
    Directory folder;
    EXPECT_EQ(folder.Open((temp / test.path).c_str()), test.opens) << test.path;
    EXPECT_EQ(folder.IsOpen(), test.opens) << test.path;
  }
  if (!links) {
    GTEST_SKIP() << "symbolic links cannot be created here";
  }
}

// What is made and named through a held folder lands in that folder, also
// after its path came to lead elsewhere: the folder renamed away and a link
// to another put in its place.
TEST(Directory, WritesIntoTheFolderItHoldsWhateverItsPathLeadsTo) {
  TempDir temp;
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "real"));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "elsewhere"));
  for (const bool anonymous : {true, false}) {
    const std::string path = temp / (anonymous ? "a" : "b");
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(path));
    Directory folder;
    ASSERT_TRUE(folder.Open(path.c_str()));
    ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
    if (!Vorn::Testing::MakeDirectoryLink(temp / "elsewhere", path)) {
      GTEST_SKIP() << "symbolic links cannot be created here";
    }
    File file;
    Tarnel::Utils::String name;
    const bool made =
        anonymous ? folder.CreateAnonymous(file) : folder.CreateUnique("partial-", file, name);
    if (!made && anonymous) {
      continue;  // the file system has no files without a name
    }
    ASSERT_TRUE(made) << anonymous;
    uint32_t written = 0;
    ASSERT_TRUE(file.Write("bytes", 5, &written));
    ASSERT_TRUE(!anonymous || folder.LinkUnique(file, "partial-", name));
    file.Close();
    ASSERT_NE(name.text, nullptr);
    EXPECT_TRUE(folder.FileExists(name.text));
    ASSERT_TRUE(folder.MoveFile(name.text, "target"));
    EXPECT_FALSE(folder.FileExists(name.text));
    EXPECT_EQ(ReadFile(path + ".away/target"), "bytes");
    EXPECT_TRUE(folder.DeleteFile("target"));
    EXPECT_TRUE(folder.DeleteFile("target"));  // nothing there counts as removed
    EXPECT_TRUE(ListDirectory(path + ".away").empty());
    EXPECT_TRUE(ListDirectory(temp / "elsewhere").empty());
  }
}

// A name given to a held folder is one entry of it: a path that climbs out or
// goes down is refused before anything is touched.
TEST(Directory, TakesOnlyNamesOfItsOwnEntries) {
  TempDir temp;
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "held"));
  WriteFile(temp / "outside", "stays");
  WriteFile(temp / "held/inside", "inside");
  Directory folder;
  ASSERT_TRUE(folder.Open((temp / "held").c_str()));
  for (const char* name : {"../outside", "", ".", "..", "sub/inside"}) {
    EXPECT_FALSE(folder.MoveFile("inside", name)) << name;
    EXPECT_FALSE(folder.DeleteFile(name)) << name;
    EXPECT_FALSE(folder.FileExists(name)) << name;
  }
  EXPECT_FALSE(folder.DeleteFile(nullptr));
  EXPECT_EQ(ReadFile(temp / "outside"), "stays");
  EXPECT_EQ(ReadFile(temp / "held/inside"), "inside");
  folder.Close();
  EXPECT_FALSE(folder.FileExists("inside"));
}

}  // namespace
