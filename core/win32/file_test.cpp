#include "host/tarnel/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/fault_control.h"
#include "core/win32/windows_api.h"
#include "host/tarnel/file_system.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win32/windows_api.h"

namespace {

using Tarnel::OS::File;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::Wide;
using Vorn::Testing::WriteFile;
namespace FileSystem = Tarnel::OS::FileSystem;

// Holds a file open the way scanners do: without sharing its deletion, so the
// system refuses to replace it while the handle lives.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : handle(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldOpen() { Release(); }
  bool IsHeld() const { return handle != INVALID_HANDLE_VALUE; }
  void Release() {
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE handle;
};

bool Collect(const char* path, const char* name, uint64_t size, bool isDirectory,
             const Tarnel::OS::FileTimes&, void* user) {
  (void)path;
  static_cast<std::vector<std::string>*>(user)->push_back(
      std::string(name) + (isDirectory ? "/" : ":" + std::to_string(size)));
  return true;
}

// The core takes UTF-8; a name outside the ANSI code page (or beyond the BMP)
// handed to the narrow API would name another file or none.
TEST(Win32File, NamesAreUtf8AtTheBoundary) {
  TempDir temp;
  const std::string name = "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt";  // résumé 📄.txt
  const std::string path = temp / name;
  File file;
  ASSERT_TRUE(file.Create(path.c_str(), false));
  uint32_t count = 0;
  ASSERT_TRUE(file.Write("data", 4, &count));
  ASSERT_TRUE(file.Flush());
  file.Close();
  EXPECT_TRUE(FileSystem::FileExists(path.c_str(), false));
  EXPECT_EQ(File::GetFileSize(path.c_str()), 4u);
  std::vector<std::string> seen;
  Tarnel::Utils::String directory(temp.Path().c_str(), false);
  ASSERT_TRUE(FileSystem::EnumerateFiles(directory, false, Collect, &seen, true, true, false));
  EXPECT_EQ(seen, std::vector<std::string>{name + ":4"});
  EXPECT_FALSE(file.Create((temp / "bad\xC3").c_str(), false));  // not UTF-8
}

// Create opens what stands at the name without following it: a link planted
// there would send a restore's bytes wherever it points.
TEST(Win32File, CreateTruncatesAFileButRefusesALinkOrADirectory) {
  TempDir temp;
  WriteFile(temp / "target", "old content");
  File file;
  ASSERT_TRUE(file.Create((temp / "target").c_str(), false));
  file.Close();
  EXPECT_EQ(ReadFile(temp / "target"), "");
  ASSERT_TRUE(file.Create((temp / "target").c_str(), true));
  uint32_t count = 0;
  ASSERT_TRUE(file.Write("ab", 2, &count));
  file.Close();
  ASSERT_TRUE(file.Create((temp / "target").c_str(), true));
  ASSERT_TRUE(file.Write("cd", 2, &count));
  file.Close();
  EXPECT_EQ(ReadFile(temp / "target"), "abcd");  // append keeps what was there

  EXPECT_FALSE(file.Create(temp.Path().c_str(), false));
  uint64_t size = 0;
  EXPECT_FALSE(file.OpenReadRegularSized(temp.Path().c_str(), &size));  // a directory
  WriteFile(temp / "outside", "keep me");
  // Wine shows its links as plain files; there the case cannot be made.
  if (Vorn::Testing::MakeFileLink(temp / "outside", temp / "link") &&
      Vorn::Testing::IsLink(temp / "link")) {
    EXPECT_FALSE(file.Create((temp / "link").c_str(), false));
    EXPECT_EQ(ReadFile(temp / "outside"), "keep me");
  }
  EXPECT_FALSE(file.IsOpen());
}

// Containers grow past 4 GiB; a 32-bit position anywhere would wrap.
TEST(Win32File, PositionsAndSizesPastFourGibibytes) {
  TempDir temp;
  const std::string path = temp / "big";
  const uint64_t beyond = (uint64_t{5} << 30) + 3;
  File file;
  ASSERT_TRUE(file.Create(path.c_str(), false));
  ASSERT_TRUE(file.SetCurrentPos(beyond));
  ASSERT_TRUE(file.WriteUInt32(0x01020304));
  EXPECT_EQ(file.GetCurrentPos(), beyond + 4);
  uint64_t size = 0;
  ASSERT_TRUE(file.GetSize(&size));
  EXPECT_EQ(size, beyond + 4);
  file.Close();
  EXPECT_EQ(File::GetFileSize(path.c_str()), beyond + 4);
  size = 0;
  ASSERT_TRUE(file.OpenReadRegularSized(path.c_str(), &size));  // both halves of the size
  EXPECT_EQ(size, beyond + 4);
  ASSERT_TRUE(file.OpenRead(path.c_str()));
  ASSERT_TRUE(file.SetCurrentPos(beyond));
  uint32_t value = 0;
  ASSERT_TRUE(file.ReadUInt32(&value));
  EXPECT_EQ(value, 0x01020304u);
}

// Small writes wait in the object for one larger one: a large write, a patch
// at an earlier offset or a reader after HandToSystem that overtook them would
// find the bytes out of order, or missing, in the file.
TEST(Win32File, GatheredWritesReachTheFileInTheOrderWritten) {
  TempDir temp;
  const std::string path = temp / "f";
  File file;
  ASSERT_TRUE(file.Create(path.c_str(), false));
  std::string expected;  // what the file must hold, written naively
  const auto write = [&](const std::string& bytes) {
    uint32_t count = 0;
    ASSERT_TRUE(file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &count));
    ASSERT_EQ(count, bytes.size());
    expected += bytes;
  };
  // More small fields than the gathering holds, a write too large to gather
  // between them, and a header patched over the first bytes.
  for (uint32_t i = 0; i < 70000; ++i) {
    write(std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
  }
  write(std::string(300000, 'L'));
  for (uint32_t i = 0; i < 1000; ++i) {
    write(std::to_string(i));
  }
  uint32_t count = 0;
  ASSERT_TRUE(file.WriteBuffer(0, "HEAD", 4, &count));
  expected.replace(0, 4, "HEAD");
  EXPECT_EQ(file.GetCurrentPos(), expected.size());
  write("tail");

  ASSERT_TRUE(file.HandToSystem());
  File reader;
  ASSERT_TRUE(reader.OpenRead(path.c_str()));
  std::string seen(expected.size() + 1, '\0');
  ASSERT_TRUE(reader.Read(seen.data(), static_cast<uint32_t>(seen.size()), &count));
  seen.resize(count);
  EXPECT_TRUE(seen == expected) << seen.size() << " bytes of " << expected.size();
  reader.Close();

  write("after");
  file.Close();
  EXPECT_TRUE(ReadFile(path) == expected);
}

// A container is moved over its digest name and a restore over the user's
// file: a target that someone holds open for a moment (error 5) or that is
// read-only must not make the backup fail, and a target held for good must
// fail it without moving anything.
TEST(Win32FileSystem, MoveReplacesATargetThatIsBusyOrReadOnly) {
  TempDir temp;
  const std::string source = temp / "source";
  const std::string target = temp / "target";

  WriteFile(source, "new");
  WriteFile(target, "old");
  ASSERT_TRUE(SetFileAttributesW(Wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(FileSystem::MoveFile(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadFile(target), "new");

  WriteFile(source, "newer");
  HeldOpen briefly(target);
  ASSERT_TRUE(briefly.IsHeld());
  std::thread release([&briefly] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    briefly.Release();
  });
  EXPECT_TRUE(FileSystem::MoveFile(source.c_str(), target.c_str()));
  release.join();
  EXPECT_EQ(ReadFile(target), "newer");

  WriteFile(source, "newest");
  HeldOpen forGood(target);
  ASSERT_TRUE(forGood.IsHeld());
  EXPECT_FALSE(FileSystem::MoveFile(source.c_str(), target.c_str()));
  forGood.Release();
  EXPECT_EQ(ReadFile(source), "newest");
  EXPECT_EQ(ReadFile(target), "newer");
}

// The same contract as on every platform: exists, move, delete, directories.
TEST(Win32FileSystem, ExistsMoveDeleteAndEnumerate) {
  TempDir temp;
  const std::string a = temp / "a";
  const std::string b = temp / "b";
  WriteFile(a, "A");
  EXPECT_TRUE(FileSystem::FileExists(a.c_str(), false));
  EXPECT_FALSE(FileSystem::FileExists(temp.Path().c_str(), false));
  EXPECT_TRUE(FileSystem::DirectoryExists(temp.Path().c_str(), false));
  EXPECT_FALSE(FileSystem::DirectoryExists(a.c_str(), false));
  ASSERT_TRUE(FileSystem::MoveFile(a.c_str(), b.c_str()));
  EXPECT_FALSE(FileSystem::MoveFile(a.c_str(), b.c_str()));
  EXPECT_TRUE(FileSystem::DeleteFile(b.c_str(), false, nullptr));
  EXPECT_TRUE(FileSystem::DeleteFile(b.c_str(), false, nullptr));  // missing is removed

  const std::string directory = temp / "d";
  EXPECT_TRUE(FileSystem::CreateDirectory(directory.c_str()));
  EXPECT_FALSE(FileSystem::CreateDirectory(directory.c_str()));
  EXPECT_FALSE(FileSystem::CreateDirectory((temp / "x/y").c_str()));
  WriteFile(temp / "f", "1");
  WriteFile(directory + "/g", "22");
  Tarnel::Utils::String root(temp.Path().c_str(), false);
  const struct {
    bool recursive, regularOnly;
    std::vector<std::string> expected;
  } cases[] = {
      {false, true, {"f:1"}},
      {false, false, {"d/", "f:1"}},
      {true, true, {"f:1", "g:2"}},
  };
  for (const auto& test : cases) {
    std::vector<std::string> seen;
    ASSERT_TRUE(FileSystem::EnumerateFiles(root, test.recursive, Collect, &seen, test.regularOnly,
                                           true, false));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, test.expected);
  }
  Tarnel::Utils::String missing((temp / "missing").c_str(), false);
  std::vector<std::string> seen;
  EXPECT_FALSE(FileSystem::EnumerateFiles(missing, false, Collect, &seen, true, true, false));
}

}  // namespace
