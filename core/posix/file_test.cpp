#include "host/tarnel/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/fault_control.h"
#include "host/tarnel/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::OS::File;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace FileSystem = Tarnel::OS::FileSystem;
namespace Testing = Tarnel::Testing;

// The container format depends on these bytes: a big-endian or padded field
// would make every stored container unreadable elsewhere.
TEST(File, WritesLittleEndianFieldsAndPatchesInPlace) {
  TempDir temp;
  const std::string path = temp / "f";
  {
    File file;
    ASSERT_TRUE(file.Create(path.c_str(), false));
    ASSERT_TRUE(file.WriteUInt32(0x00444C57));
    ASSERT_TRUE(file.SetCurrentPos(file.GetCurrentPos() + 4));
    ASSERT_TRUE(file.WriteUInt32(0x01020304));
    ASSERT_TRUE(file.WriteBuffer(4, "ab", 2, nullptr));
    EXPECT_EQ(file.GetCurrentPos(), 12u);  // WriteBuffer returns to where it was
    ASSERT_TRUE(file.Flush());
  }
  EXPECT_EQ(ReadFile(path), std::string("WLD\0ab\0\0\x04\x03\x02\x01", 12));

  File reader;
  ASSERT_TRUE(reader.OpenRead(path.c_str()));
  uint32_t value = 0;
  ASSERT_TRUE(reader.ReadUInt32(&value));
  EXPECT_EQ(value, 0x00444C57u);
  uint64_t size = 0;
  ASSERT_TRUE(reader.GetSize(&size));
  EXPECT_EQ(size, 12u);
  ASSERT_TRUE(reader.SetCurrentPos(10));
  char rest[8];
  uint32_t count = 0;
  ASSERT_TRUE(reader.Read(rest, sizeof rest, &count));
  EXPECT_EQ(count, 2u);  // short only at the end
  EXPECT_FALSE(reader.ReadUInt32(&value));
}

// A restore writes into folders that other users may share; following a link
// planted at the target's name would write wherever it points.
TEST(File, CreateTruncatesButNeverFollowsALink) {
  TempDir temp;
  const std::string target = temp / "target";
  const std::string outside = temp / "outside";
  WriteFile(target, "old content");
  WriteFile(outside, "keep me");
  ASSERT_EQ(symlink(outside.c_str(), (temp / "link").c_str()), 0);

  File file;
  ASSERT_TRUE(file.Create(target.c_str(), false));
  file.Close();
  EXPECT_EQ(ReadFile(target), "");
  ASSERT_TRUE(file.Create((temp / "fresh").c_str(), false));
  file.Close();
  struct stat status {};
  ASSERT_EQ(stat((temp / "fresh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);  // copies of users' files are private

  EXPECT_FALSE(file.Create((temp / "link").c_str(), false));
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_FALSE(file.Create(temp.Path().c_str(), false));  // a directory
  EXPECT_FALSE(file.IsOpen());
}

TEST(File, GetFileSizeIsZeroForAnythingButARegularFile) {
  TempDir temp;
  WriteFile(temp / "f", "12345");
  EXPECT_EQ(File::GetFileSize((temp / "f").c_str()), 5u);
  EXPECT_EQ(File::GetFileSize((temp / "missing").c_str()), 0u);
  EXPECT_EQ(File::GetFileSize(temp.Path().c_str()), 0u);
}

TEST(FileSystem, ExistsMoveAndDelete) {
  TempDir temp;
  const std::string a = temp / "a";
  const std::string b = temp / "b";
  WriteFile(a, "A");
  WriteFile(b, "B");
  EXPECT_TRUE(FileSystem::FileExists(a.c_str(), false));
  EXPECT_FALSE(FileSystem::FileExists(temp.Path().c_str(), false));
  EXPECT_TRUE(FileSystem::DirectoryExists(temp.Path().c_str(), false));
  EXPECT_FALSE(FileSystem::DirectoryExists(a.c_str(), false));

  ASSERT_TRUE(FileSystem::MoveFile(a.c_str(), b.c_str()));  // replaces b
  EXPECT_FALSE(FileSystem::FileExists(a.c_str(), false));
  EXPECT_EQ(ReadFile(b), "A");
  EXPECT_FALSE(FileSystem::MoveFile(a.c_str(), b.c_str()));
  EXPECT_EQ(ReadFile(b), "A");

  EXPECT_TRUE(FileSystem::DeleteFile(b.c_str(), false, nullptr));
  EXPECT_TRUE(FileSystem::DeleteFile(b.c_str(), false, nullptr));  // missing is removed
  EXPECT_FALSE(FileSystem::FileExists(b.c_str(), false));

  const std::string directory = temp / "d";
  EXPECT_TRUE(FileSystem::CreateDirectory(directory.c_str()));
  EXPECT_FALSE(FileSystem::CreateDirectory(directory.c_str()));
  EXPECT_FALSE(FileSystem::CreateDirectory((temp / "x/y").c_str()));
}

struct Seen {
  std::vector<std::string> names;
};

bool Collect(const char* path, const char* name, uint64_t size, bool isDirectory,
             const Tarnel::OS::FileTimes& times, void* user) {
  (void)path;
  (void)times;
  static_cast<Seen*>(user)->names.push_back(std::string(name) + (isDirectory ? "/" : "") + ":" +
                                            std::to_string(size));
  return true;
}

TEST(FileSystem, EnumerateFilesHonoursItsFlags) {
  TempDir temp;
  WriteFile(temp / "a", "1");
  WriteFile(temp / "b", "22");
  ASSERT_TRUE(FileSystem::CreateDirectory((temp / "sub").c_str()));
  WriteFile(temp / "sub/c", "333");
  ASSERT_EQ(symlink((temp / "a").c_str(), (temp / "link").c_str()), 0);
  Tarnel::Utils::String directory(temp.Path().c_str(), false);

  const struct {
    bool recursive, regularOnly, skipLinks;
    std::vector<std::string> expected;
  } cases[] = {
      {false, true, true, {"a:1", "b:2"}},
      {false, false, true, {"a:1", "b:2", "sub/:4096"}},
      {false, true, false, {"a:1", "b:2", "link:1"}},
      {true, true, true, {"a:1", "b:2", "c:3"}},
  };
  for (const auto& test : cases) {
    Seen seen;
    ASSERT_TRUE(FileSystem::EnumerateFiles(directory, test.recursive, Collect, &seen,
                                           test.regularOnly, test.skipLinks, false));
    std::sort(seen.names.begin(), seen.names.end());
    if (!test.regularOnly) {
      // A directory's own size depends on the file system; only its presence counts.
      for (std::string& name : seen.names) {
        if (name.find("/:") != std::string::npos) {
          name = name.substr(0, name.find(':')) + ":4096";
        }
      }
    }
    EXPECT_EQ(seen.names, test.expected);
  }
  Tarnel::Utils::String missing((temp / "missing").c_str(), false);
  Seen seen;
  EXPECT_FALSE(FileSystem::EnumerateFiles(missing, false, Collect, &seen, true, true, false));
}

// The store's failure paths can only be tested if the fault control really
// hits the Nth call of the chosen kind, and only that one.
TEST(FaultControl, FailsOrShortensTheNthCall) {
  TempDir temp;
  const std::string path = temp / "f";
  File file;
  ASSERT_TRUE(file.Create(path.c_str(), false));

  Testing::ArmFault(Testing::kWrite, 2, Testing::FaultAction::kFail);
  uint32_t count = 0;
  EXPECT_TRUE(file.Write("abcd", 4, &count));
  EXPECT_FALSE(file.Write("abcd", 4, &count));
  EXPECT_TRUE(Testing::FaultFired());
  EXPECT_TRUE(file.Write("abcd", 4, &count));
  EXPECT_EQ(Testing::OperationCount(), 3u);

  Testing::ArmFault(Testing::kWrite, 1, Testing::FaultAction::kShort);
  ASSERT_TRUE(file.Write("abcd", 4, &count));
  EXPECT_EQ(count, 2u);

  Testing::ArmFault(Testing::kMove | Testing::kDelete, 1, Testing::FaultAction::kFail, true);
  EXPECT_FALSE(FileSystem::DeleteFile(path.c_str(), false, nullptr));
  EXPECT_FALSE(FileSystem::MoveFile(path.c_str(), (temp / "g").c_str()));
  EXPECT_TRUE(file.Flush());  // not in the mask
  Testing::ClearFault();
  EXPECT_TRUE(FileSystem::MoveFile(path.c_str(), (temp / "g").c_str()));
  EXPECT_EQ(ReadFile(temp / "g"), "abcdabcdab");
}

// Small writes are gathered and handed on later; a device error then must not
// vanish: the next Flush, which callers rely on for durability, reports it.
TEST(FaultControl, AFailedGatheredWriteFailsTheFlush) {
  TempDir temp;
  File file;
  ASSERT_TRUE(file.Create((temp / "f").c_str(), false));
  uint32_t count = 0;
  ASSERT_TRUE(file.Write("abcd", 4, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(file.GetCurrentPos(), 4u);
  Testing::ArmFault(Testing::kGatheredWrite, 1, Testing::FaultAction::kFail);
  EXPECT_FALSE(file.Flush());
  Testing::ClearFault();
  ASSERT_TRUE(file.Write("efgh", 4, &count));
  EXPECT_FALSE(file.Flush());  // the lost bytes are not forgotten

  File healthy;
  ASSERT_TRUE(healthy.Create((temp / "g").c_str(), false));
  ASSERT_TRUE(healthy.Write("abcd", 4, &count));
  ASSERT_TRUE(healthy.Flush());
  EXPECT_EQ(ReadFile(temp / "g"), "abcd");
}

}  // namespace
