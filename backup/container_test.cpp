#include "backup/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/testing/fault_control.h"
#include "host/tarnel/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::OS::File;
using Vorn::Backup::CopyStream;
using Vorn::Backup::ReadFault;
using Vorn::Backup::ReadString;
using Vorn::Backup::ScrambleBytes;
using Vorn::Backup::WriteString;
using Vorn::Testing::LogCapture;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace Testing = Tarnel::Testing;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return bytes;
}

TEST(Container, ScramblingTwiceGivesTheOriginal) {
  std::string bytes = Pattern(300);
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  ScrambleBytes(data, bytes.size());
  EXPECT_NE(bytes, Pattern(300));
  ScrambleBytes(data, bytes.size());
  EXPECT_EQ(bytes, Pattern(300));
}

// String fields carry the name a restore writes to: they must read back as
// written, cut at a NUL, and a damaged length must fail without reading on.
TEST(Container, StringFieldsRoundTripAndRejectLengthsBeyondTheFile) {
  TempDir temp;
  const std::string path = temp / "f";
  {
    File file;
    ASSERT_TRUE(file.Create(path.c_str(), false));
    ASSERT_TRUE(WriteString(file, "report.docx"));
    ASSERT_TRUE(WriteString(file, ""));
    ASSERT_TRUE(WriteString(file, std::string("cut\0here", 8)));
  }
  File file;
  ASSERT_TRUE(file.OpenRead(path.c_str()));
  std::string text;
  ASSERT_TRUE(ReadString(file, text));
  EXPECT_EQ(text, "report.docx");
  ASSERT_TRUE(ReadString(file, text));
  EXPECT_EQ(text, "");
  ASSERT_TRUE(ReadString(file, text));
  EXPECT_EQ(text, "cut");
  ReadFault fault = ReadFault::kNone;
  EXPECT_FALSE(ReadString(file, text, &fault));  // nothing left for a length
  EXPECT_EQ(fault, ReadFault::kDamaged);

  for (const uint32_t length : {0xFFFFFFFFu, 5u}) {
    const std::string bad = std::string(reinterpret_cast<const char*>(&length), 4) + "abcd";
    WriteFile(temp / "bad", bad);
    File damaged;
    ASSERT_TRUE(damaged.OpenRead((temp / "bad").c_str()));
    LogCapture log;
    EXPECT_FALSE(ReadString(damaged, text, &fault)) << length;
    EXPECT_EQ(fault, ReadFault::kDamaged);
    EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{54});
  }
}

// A hostile length field must cost no more than the longest true field: one
// over the bound is damage even when the file is long enough to hold it, so a
// small sparse file cannot make every start read and allocate gigabytes.
TEST(Container, StringFieldsAreBoundedWhateverTheFileHolds) {
  const uint32_t bound = Vorn::Backup::kMaxStringField;
  const struct {
    uint32_t length;
    uint64_t fileSize;  // the file is sparse beyond the length field
    bool accepted;
  } cases[] = {
      {bound, 4ull + bound, true},
      {bound + 1, 4ull + bound + 1, false},
      {0xF0000000u, 0xF0000100ull, false},
  };
  for (const auto& test : cases) {
    TempDir temp;
    const std::string path = temp / "field";
    WriteFile(path, std::string(reinterpret_cast<const char*>(&test.length), 4));
    std::error_code resized;
    std::filesystem::resize_file(path, test.fileSize, resized);
    ASSERT_FALSE(resized) << resized.message();
    File file;
    ASSERT_TRUE(file.OpenRead(path.c_str()));
    std::string text;
    ReadFault fault = ReadFault::kNone;
    LogCapture log;
    EXPECT_EQ(ReadString(file, text, &fault), test.accepted) << test.length;
    EXPECT_EQ(text.size(), test.accepted ? test.length : 0u) << test.length;
    EXPECT_EQ(fault, test.accepted ? ReadFault::kNone : ReadFault::kDamaged) << test.length;
  }
  // The writer refuses what no reader would take.
  TempDir temp;
  File file;
  ASSERT_TRUE(file.Create((temp / "out").c_str(), false));
  LogCapture log;
  EXPECT_TRUE(WriteString(file, std::string(bound, 'x')));
  EXPECT_FALSE(WriteString(file, std::string(bound + 1, 'x')));
  EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{66});
}

// The copy loop sizes its pieces from the source; an off-by-one at a chunk
// boundary loses or repeats a chunk in every container of that size.
TEST(Container, CopyStreamCutsFullChunksAndATail) {
  const struct {
    size_t size;
    size_t skip;  // start position in the source
    std::vector<uint32_t> chunks;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {1}},
      {16383, 0, {16383}},
      {16384, 0, {16384}},
      {16385, 0, {16384, 1}},
      {16384 * 2 + 5, 0, {16384, 16384, 5}},
      {16384 + 10, 10, {16384}},
  };
  for (const auto& test : cases) {
    TempDir temp;
    const std::string content = Pattern(test.size);
    WriteFile(temp / "source", content);
    File source;
    File destination;
    ASSERT_TRUE(source.OpenRead((temp / "source").c_str()));
    ASSERT_TRUE(source.SetCurrentPos(test.skip));
    ASSERT_TRUE(destination.Create((temp / "copy").c_str(), false));
    std::vector<uint32_t> chunks;
    uint64_t copied = 99;
    ASSERT_TRUE(CopyStream(&source, &destination,
                           [&chunks](unsigned char* chunk, uint32_t length) {
                             chunks.push_back(length);
                             ScrambleBytes(chunk, length);
                           },
                           &copied));
    destination.Close();
    EXPECT_EQ(chunks, test.chunks) << test.size;
    EXPECT_EQ(copied, test.size - test.skip);
    std::string expected = content.substr(test.skip);
    ScrambleBytes(reinterpret_cast<unsigned char*>(expected.data()), expected.size());
    EXPECT_EQ(ReadFile(temp / "copy"), expected) << test.size;
  }
}

// Each failure of the copy must stop it and say where; a loop that went on
// after a short read would write a container with a hole in it.
TEST(Container, CopyStreamFailsAtTheFirstFaultWithItsLine) {
  const struct {
    size_t size;
    uint32_t operation;
    Testing::FaultAction action;
    uint32_t line;
  } cases[] = {
      {16384 + 3, Testing::kRead, Testing::FaultAction::kFail, 15},
      {16384 + 3, Testing::kRead, Testing::FaultAction::kShort, 16},
      {16384 + 3, Testing::kWrite, Testing::FaultAction::kFail, 20},
      {16384 + 3, Testing::kWrite, Testing::FaultAction::kShort, 21},
      {3, Testing::kRead, Testing::FaultAction::kFail, 26},
      {3, Testing::kRead, Testing::FaultAction::kShort, 27},
      {3, Testing::kWrite, Testing::FaultAction::kFail, 31},
      {3, Testing::kWrite, Testing::FaultAction::kShort, 32},
      {0, Testing::kFlush, Testing::FaultAction::kFail, 37},  // flushed even when empty
  };
  for (const auto& test : cases) {
    TempDir temp;
    WriteFile(temp / "source", Pattern(test.size));
    File source;
    File destination;
    ASSERT_TRUE(source.OpenRead((temp / "source").c_str()));
    ASSERT_TRUE(destination.Create((temp / "copy").c_str(), false));
    LogCapture log;
    Testing::ArmFault(test.operation, 1, test.action);
    int calls = 0;
    EXPECT_FALSE(CopyStream(&source, &destination, [&calls](unsigned char*, uint32_t) { ++calls; }))
        << test.line;
    Testing::ClearFault();
    EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{test.line});
  }
  File closed;
  LogCapture log;
  EXPECT_FALSE(CopyStream(&closed, nullptr, [](unsigned char*, uint32_t) {}));
  EXPECT_FALSE(CopyStream(nullptr, nullptr, [](unsigned char*, uint32_t) {}));
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{6, 6}));
}

}  // namespace
