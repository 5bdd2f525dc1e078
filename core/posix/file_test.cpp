#include "host/tarnel/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <new>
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

// A backup opens a file that another user may swap for a link or a pipe just
// before, or whose folder they may swap for a link to another folder:
// following the link would copy whatever it points to, a pipe would hold the
// caller forever.
TEST(File, OpenReadRegularTakesOnlyARegularFileAndNoLink) {
  TempDir temp;
  WriteFile(temp / "plain", "bytes");
  ASSERT_EQ(symlink((temp / "plain").c_str(), (temp / "link").c_str()), 0);
  ASSERT_EQ(symlink(temp.Path().c_str(), (temp / "folder-link").c_str()), 0);
  ASSERT_EQ(mkfifo((temp / "pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool opens;
    bool sizedOpens;  // the load's open of a container, whose store may lie below a link
  } cases[] = {
      {"plain", true, true},  {"link", false, false},    {"folder-link", false, false},
      {"pipe", false, false}, {"missing", false, false}, {"folder-link/plain", false, true},
  };
  for (const auto& test : cases) {
    File file;
    EXPECT_EQ(file.OpenReadRegular((temp / test.name).c_str()), test.opens) << test.name;
    EXPECT_EQ(file.IsOpen(), test.opens) << test.name;
    // The load's open, which learns the size in the same look.
    File sized;
    uint64_t size = 77;
    EXPECT_EQ(sized.OpenReadRegularSized((temp / test.name).c_str(), &size), test.sizedOpens)
        << test.name;
    EXPECT_EQ(sized.IsOpen(), test.sizedOpens) << test.name;
    EXPECT_EQ(size, test.sizedOpens ? 5u : 77u) << test.name;
  }
  File folder;
  EXPECT_FALSE(folder.OpenReadRegular(temp.Path().c_str()));
  uint64_t size = 0;
  EXPECT_FALSE(folder.OpenReadRegularSized(temp.Path().c_str(), &size));
  for (const bool sized : {false, true}) {
    File file;
    ASSERT_TRUE(sized ? file.OpenReadRegularSized((temp / "plain").c_str(), &size)
                      : file.OpenReadRegular((temp / "plain").c_str()));
    char bytes[8];
    uint32_t count = 0;
    ASSERT_TRUE(file.Read(bytes, sizeof bytes, &count));
    EXPECT_EQ(std::string(bytes, count), "bytes");
  }
}

// A copy can only be trusted if a write during it shows: the stamp of the open
// file must change with every write and stay put without one.
TEST(File, StampChangesWithEveryWrite) {
  TempDir temp;
  const std::string path = temp / "f";
  WriteFile(path, "first");
  File reader;
  ASSERT_TRUE(reader.OpenReadRegular(path.c_str()));
  Tarnel::OS::FileStamp before{};
  Tarnel::OS::FileStamp again{};
  ASSERT_TRUE(reader.GetStamp(&before));
  ASSERT_TRUE(reader.GetStamp(&again));
  EXPECT_EQ(before.size, 5u);
  EXPECT_TRUE(before == again);
  for (int i = 0; i < 3; ++i) {
    File writer;
    ASSERT_TRUE(writer.Create(path.c_str(), true));
    uint32_t count = 0;
    ASSERT_TRUE(writer.Write("x", 1, &count));
    writer.Close();
    Tarnel::OS::FileStamp after{};
    ASSERT_TRUE(reader.GetStamp(&after));
    EXPECT_FALSE(after == before) << i;
    before = after;
  }
  // A write that keeps the size still shows in the change time.
  const int descriptor = open(path.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(pwrite(descriptor, "y", 1, 0), 1);
  close(descriptor);
  Tarnel::OS::FileStamp rewritten{};
  ASSERT_TRUE(reader.GetStamp(&rewritten));
  EXPECT_EQ(rewritten.size, before.size);
  EXPECT_FALSE(rewritten == before);
}

// A temporary in a folder that others can write must never be a file that was
// there before: a planted file, link or hard link would take the content.
TEST(File, CreateUniqueNeverOpensWhatExists) {
  TempDir temp;
  File file;
  Tarnel::Utils::String first;
  Tarnel::Utils::String second;
  ASSERT_TRUE(file.CreateUnique(temp.Path().c_str(), ".t-", first));
  uint32_t count = 0;
  ASSERT_TRUE(file.Write("abc", 3, &count));
  ASSERT_TRUE(file.Flush());
  ASSERT_TRUE(file.CreateUnique(temp.Path().c_str(), ".t-", second));
  file.Close();
  const std::string name = std::string(first.text).substr(temp.Path().size() + 1);
  EXPECT_EQ(name.size(), 3u + 16u);
  EXPECT_EQ(name.substr(0, 3), ".t-");
  EXPECT_NE(std::string(first.text), std::string(second.text));
  EXPECT_EQ(ReadFile(first.text), "abc");
  struct stat status {};
  ASSERT_EQ(lstat(second.text, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());

  Tarnel::Utils::String unchanged(temp.Path().c_str(), false);
  EXPECT_FALSE(file.CreateUnique((temp / "missing").c_str(), ".t-", unchanged));
  EXPECT_EQ(std::string(unchanged.text), temp.Path());
}

// A restore that is killed must leave nothing behind: the file without a name
// appears only once it is linked, with its content, and never over a name
// that is taken.
TEST(File, AnAnonymousFileAppearsOnlyWhenLinked) {
  TempDir temp;
  {
    File file;
    ASSERT_TRUE(file.CreateAnonymous(temp.Path().c_str()));
    uint32_t count = 0;
    ASSERT_TRUE(file.Write("unnamed", 7, &count));
  }
  EXPECT_EQ(Vorn::Testing::ListDirectory(temp.Path()), std::vector<std::string>{});

  File file;
  ASSERT_TRUE(file.CreateAnonymous(temp.Path().c_str()));
  uint32_t count = 0;
  ASSERT_TRUE(file.Write("named", 5, &count));
  Tarnel::Utils::String path;
  ASSERT_TRUE(file.LinkUnique(".t-", path));
  file.Close();
  const std::vector<std::string> names = Vorn::Testing::ListDirectory(temp.Path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(temp / names[0], std::string(path.text));
  EXPECT_EQ(ReadFile(path.text), "named");
  struct stat status {};
  ASSERT_EQ(lstat(path.text, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  File plain;
  ASSERT_TRUE(plain.Create((temp / "p").c_str(), false));
  EXPECT_FALSE(plain.LinkUnique(".t-", path));  // it has a name already

  Testing::ArmFault(Testing::kAnonymousFile, 1, Testing::FaultAction::kFail);
  EXPECT_FALSE(file.CreateAnonymous(temp.Path().c_str()));
  Testing::ClearFault();
}

// A later restore clears what an earlier one left, but only what it can prove
// is its own: never a file of another user, a link, a hard link to a file
// elsewhere, a temporary still being written, or a name of another form.
TEST(FileSystem, RemoveOwnTemporariesRemovesOnlyWhatIsProvenOurs) {
  TempDir temp;
  const std::string stale = ".t-0123456789abcdef";
  const auto make = [&](const std::string& name, bool old) {
    WriteFile(temp / name, "x");
    if (old) {
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (temp / name).c_str(), times, 0), 0);
    }
  };
  make(stale, true);
  make(".t-fedcba9876543210", false);  // still being written
  make(".t-0123456789ABCDEF", true);   // not the form drawn
  make(".t-0123456789abcde", true);    // one digit short
  make(".u-0123456789abcdef", true);   // another prefix
  make("kept.txt", true);
  make(".t-1111111111111111", true);  // another user's
  ASSERT_EQ(chown((temp / ".t-1111111111111111").c_str(), 65534, 65534), 0);
  make("outside", true);
  ASSERT_EQ(link((temp / "outside").c_str(), (temp / ".t-2222222222222222").c_str()), 0);
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / ".t-3333333333333333").c_str()), 0);
  ASSERT_EQ(mkdir((temp / ".t-4444444444444444").c_str(), 0700), 0);

  std::vector<std::string> expected = Vorn::Testing::ListDirectory(temp.Path());
  expected.erase(std::find(expected.begin(), expected.end(), stale));
  FileSystem::RemoveOwnTemporaries(temp.Path().c_str(), ".t-", 600);
  EXPECT_EQ(Vorn::Testing::ListDirectory(temp.Path()), expected);
  EXPECT_EQ(ReadFile(temp / "outside"), "x");
}

// The size check before a backup must not take a folder's size, or a missing
// file's, for content.
TEST(File, GetFileSizeIsZeroForAnythingButARegularFile) {
  TempDir temp;
  WriteFile(temp / "f", "12345");
  EXPECT_EQ(File::GetFileSize((temp / "f").c_str()), 5u);
  EXPECT_EQ(File::GetFileSize((temp / "missing").c_str()), 0u);
  EXPECT_EQ(File::GetFileSize(temp.Path().c_str()), 0u);
}

// The store's moves must replace their target, a move of nothing must fail
// and change nothing, and deleting what is gone must count as done.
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

// The load lists the backup directory with these flags: a link reported, or
// a folder taken for a file, would offer the load what is no container.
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

bool Throw(const char*, const char*, uint64_t, bool, const Tarnel::OS::FileTimes&, void*) {
  throw std::bad_alloc();
}

// A caller's callback may throw (the load's runs out of memory): the
// enumeration must fail, and close every directory it opened on the way out,
// or each such load leaks a descriptor until the host runs out of them.
TEST(FileSystem, EnumerateFilesClosesItsDirectoriesWhenACallbackThrows) {
  TempDir temp;
  WriteFile(temp / "a", "1");
  ASSERT_TRUE(FileSystem::CreateDirectory((temp / "sub").c_str()));
  WriteFile(temp / "sub/b", "2");
  Tarnel::Utils::String directory(temp.Path().c_str(), false);
  const auto open = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = open();
  EXPECT_FALSE(FileSystem::EnumerateFiles(directory, true, Throw, nullptr, true, true, false));
  EXPECT_EQ(open(), before);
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
