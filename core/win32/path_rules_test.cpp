#include <gtest/gtest.h>

#include <string>

#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "tests/support/platform.h"
#include "tests/support/string_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::Utils::String;
namespace Path = Tarnel::OS::Path;
using Vorn::Testing::NativePath;

using Vorn::Testing::Text;

// Windows paths written with either separator must meet in one form, and a
// drive or a share is a root that ".." never climbs above.
TEST(Win32PathNormalize, BothSeparatorsDrivesAndShares) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"C:/a//b/./c/../d", "C:\\a\\b\\d"},
      {"c:\\a\\", "c:\\a"},
      {"C:\\", "C:\\"},
      {"C:/..", "C:\\"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"\\\\server\\share\\x\\..\\..\\y", "\\\\server\\share\\y"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"a\\..\\..\\b", "b"},
      {"/srv/data", "\\srv\\data"},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    ASSERT_TRUE(Path::Normalize(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.input;
  }
}

// A restore joins a name read from a container onto the destination: on
// Windows "..\x" or "C:x" would land outside it, and a device name would
// write to the device.
TEST(Win32PathJoin, RefusesWhatWouldLeaveTheFolderOrNameADevice) {
  for (const char* component :
       {"..\\x", "a\\b",    "a/b",  "C:x",  "a:stream", "CON",      "con.txt",
        "NUL",   "Aux.log", "prn",  "COM1", "lpt9.doc", "x.",       "x ",
        "a?b",   "a*b",     "a\"b", "a<b",  "a|b",      "tab\there"}) {
    String base("C:\\d", false);
    EXPECT_FALSE(Path::Join(base, component, false)) << component;
    EXPECT_EQ(Text(base), "C:\\d") << component;
  }
  const struct {
    const char* base;
    const char* component;
    const char* expected;
  } cases[] = {
      {"C:\\d", "a.txt", "C:\\d\\a.txt"},
      {"C:/d", "CONSOLE", "C:/d/CONSOLE"},  // keeps the separator the path uses
      {"C:\\", "COM10", "C:\\COM10"},
      {"\\\\srv\\share", ".profile", "\\\\srv\\share\\.profile"},
  };
  for (const auto& test : cases) {
    String base(test.base, false);
    ASSERT_TRUE(Path::Join(base, test.component, false)) << test.component;
    EXPECT_EQ(Text(base), test.expected);
  }
}

// Splitting on "/" alone would give a whole Windows path as the file name, and
// its folder's dots as the extension.
TEST(Win32PathSplit, FileNameExtensionAndParentOnBothSeparators) {
  EXPECT_STREQ(Path::GetFileName("C:\\a\\b.txt"), "b.txt");
  EXPECT_STREQ(Path::GetFileName("C:/a\\b"), "b");
  EXPECT_EQ(Path::GetFileName("C:\\a\\"), nullptr);
  EXPECT_STREQ(Path::GetExtension("C:\\d\\A.EXE", "", false), "EXE");
  EXPECT_STREQ(Path::GetExtension("C:\\d.x\\a", "-", false), "-");

  const struct {
    const char* input;
    const char* expected;  // null: nothing to remove
  } cases[] = {
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a\\", "C:\\"},
      {"C:/a", "C:/"},
      {"C:\\", nullptr},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\"},
      {"name", nullptr},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    EXPECT_EQ(Path::RemoveLast(path, false), test.expected != nullptr) << test.input;
    EXPECT_EQ(Text(path), test.expected != nullptr ? test.expected : test.input) << test.input;
  }
}

// Every home folder has one form, so that an item naming the profiles folder
// covers every user's documents: another user's profile, one on another
// drive, one spelt in other letters, and %USERPROFILE% wherever it lies.
TEST(Win32PathAnonymize, ProfilesOfAnyUserOnAnyDrive) {
  Vorn::Testing::SetEnvironment("USERPROFILE", "D:\\Profiles\\svc");
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"c:\\USERS\\Alice\\Documents", "C:\\Users\\~\\Documents"},
      {"C:/Users/alice", "C:\\Users\\~"},
      {"E:\\Users\\bob\\a.txt", "C:\\Users\\~\\a.txt"},
      {"d:/profiles/SVC/x", "C:\\Users\\~/x"},
      {"${HOME}\\x", "C:\\Users\\~\\x"},
      {"C:\\Users\\", "C:\\Users\\"},
      {"C:\\Usersx\\bob", "C:\\Usersx\\bob"},
      {"C:\\Data\\Users\\bob", "C:\\Data\\Users\\bob"},
      {"D:\\Profiles\\svc2", "D:\\Profiles\\svc2"},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    ASSERT_TRUE(Path::Anonymize(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.input;
  }
}

// Windows users write variables as %NAME%; left unexpanded they would never
// meet the paths of real files.
TEST(Win32PathApplyEnvironmentVariables, PercentAndBraceNames) {
  Vorn::Testing::SetEnvironment("VORN_TEST_A", "va");
  Vorn::Testing::UnsetEnvironment("VORN_TEST_UNSET");
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"%VORN_TEST_A%\\x", "va\\x"},
      {"%vorn_test_a%", "va"},  // names are not case-sensitive here
      {"${VORN_TEST_A}\\%VORN_TEST_A%", "va\\va"},
      {"50% of %VORN_TEST_A%", "50% of va"},
      {"%VORN_TEST_UNSET%\\x", "%VORN_TEST_UNSET%\\x"},
      {"100%", "100%"},
      {"%%", "%%"},
  };
  for (const auto& test : cases) {
    String path(test.input, false);
    ASSERT_TRUE(Path::ApplyEnvironmentVariables(path)) << test.input;
    EXPECT_EQ(Text(path), test.expected) << test.input;
  }
}

// "C:\..." is absolute: taking it for a relative path put the store under the
// working directory ("Z:\cwd\C:\...").
TEST(Win32PathProductDirectory, DriveAndShareRootsAreAbsolute) {
  Vorn::Testing::TempDir temp;
  Vorn::Testing::UnsetEnvironment("VORN_STORE");
  Vorn::Testing::SetEnvironment("LOCALAPPDATA", temp / "local");
  ASSERT_TRUE(Path::SetProductDirectory(nullptr));
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), NativePath(temp / "local/vorn"));
  EXPECT_TRUE(Tarnel::OS::FileSystem::DirectoryExists((temp / "local/vorn").c_str(), false));

  ASSERT_TRUE(Path::SetProductDirectory((temp / "host//chosen/").c_str()));
  ASSERT_TRUE(Path::Init(false));
  EXPECT_EQ(std::string(Path::GetProductDirectory()), NativePath(temp / "host/chosen"));
  String joined("${P}", false);
  ASSERT_TRUE(Path::Join(joined, "backup", false));
  EXPECT_EQ(Text(joined), NativePath(temp / "host/chosen/backup"));
  ASSERT_TRUE(Path::SetProductDirectory(nullptr));
}

}  // namespace
