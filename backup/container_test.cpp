#include "backup/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/buffered_reader.h"
#include "core/testing/fault_control.h"
#include "host/tarnel/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/operation_threads.h"
#include "tests/support/temp_dir.h"

namespace {

using Tarnel::OS::File;
using Vorn::Backup::CopyFinish;
using Vorn::Backup::CopyStream;
using Vorn::Backup::CopyThreads;
using Vorn::Backup::ReadFault;
using Vorn::Backup::ReadString;
using Vorn::Backup::ScrambleBytes;
using Vorn::Backup::WriteString;
using Vorn::Testing::LogCapture;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace Testing = Tarnel::Testing;

// A source file holding `content`, opened for reading, and a new file for
// its copy, opened for writing, in a folder of their own.
struct CopyFiles {
  explicit CopyFiles(const std::string& content) {
    WriteFile(temp / "source", content);
    opened = source.OpenRead((temp / "source").c_str()) &&
             destination.Create((temp / "copy").c_str(), false);
  }
  std::string Copied() { return ReadFile(temp / "copy"); }

  TempDir temp;
  File source;
  File destination;
  bool opened = false;
};

// Each copy runs on the calling thread alone, and overlapped.
constexpr CopyThreads kBothWays[] = {CopyThreads::kCaller, CopyThreads::kOverlapped};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return bytes;
}

// A scramble that were not its own inverse would restore every backup as
// garbage, and one that left bytes alone would store the originals in clear.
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
  constexpr uint32_t kChunk = Vorn::Backup::kChunkSize;
  const struct {
    size_t size;
    size_t skip;  // start position in the source
    std::vector<uint32_t> chunks;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {1}},
      {kChunk - 1, 0, {kChunk - 1}},
      {kChunk, 0, {kChunk}},
      {kChunk + 1, 0, {kChunk, 1}},
      {size_t{kChunk} * 2 + 5, 0, {kChunk, kChunk, 5}},
      {kChunk + 10, 10, {kChunk}},
      // Copies that, overlapped, read and write on threads of their own
      // beside the callback, the buffers going round more than once.
      {Vorn::Backup::kOverlapMinimum, 0, std::vector<uint32_t>(4, kChunk)},
      {Vorn::Backup::kOverlapMinimum + 7, 0, {kChunk, kChunk, kChunk, kChunk, 7}},
      {Vorn::Backup::kOverlapMinimum + 10, 10, std::vector<uint32_t>(4, kChunk)},
      {size_t{kChunk} * 9 + 1,
       0,
       {kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, kChunk, 1}},
  };
  for (const CopyThreads threads : kBothWays) {
    for (const auto& test : cases) {
      const std::string content = Pattern(test.size);
      CopyFiles files(content);
      ASSERT_TRUE(files.opened);
      File& source = files.source;
      File& destination = files.destination;
      ASSERT_TRUE(source.SetCurrentPos(test.skip));
      std::vector<uint32_t> chunks;
      uint64_t copied = 99;
      ASSERT_TRUE(CopyStream(
          &source, &destination,
          [&chunks](unsigned char* chunk, uint32_t length) {
            chunks.push_back(length);
            ScrambleBytes(chunk, length);
            return true;
          },
          &copied, CopyFinish::kDurable, threads));
      destination.Close();
      EXPECT_EQ(chunks, test.chunks) << test.size;
      EXPECT_EQ(copied, test.size - test.skip);
      std::string expected = content.substr(test.skip);
      ScrambleBytes(reinterpret_cast<unsigned char*>(expected.data()), expected.size());
      EXPECT_EQ(files.Copied(), expected) << test.size;
    }
  }
}

// The module starts threads of its own only where the host let it: a copy on
// the calling thread must make every read and write there, and an overlapped
// one of a large file must make them elsewhere.
TEST(Container, CopyStreamUsesThreadsOfItsOwnOnlyWhenAllowed) {
  constexpr size_t kMinimum = Vorn::Backup::kOverlapMinimum;
  const struct {
    CopyThreads threads;
    size_t size;
    bool toFile;  // else only passed to the callback, as a hash pass is
    bool elsewhere;
  } cases[] = {
      {CopyThreads::kCaller, kMinimum * 2, true, false},
      {CopyThreads::kCaller, kMinimum * 2, false, false},
      {CopyThreads::kOverlapped, kMinimum - 1, true, false},
      {CopyThreads::kOverlapped, kMinimum - 1, false, false},
      {CopyThreads::kOverlapped, kMinimum, true, true},
      // The buffers go round several times without a writer to free them.
      {CopyThreads::kOverlapped, kMinimum * 3 + 5, false, true},
  };
  for (const auto& test : cases) {
    const std::string content = Pattern(test.size);
    CopyFiles files(content);
    ASSERT_TRUE(files.opened);
    File& source = files.source;
    File& destination = files.destination;
    std::string seen;
    Vorn::Testing::OperationThreads threads(Testing::kRead | Testing::kWrite);
    ASSERT_TRUE(CopyStream(
        &source, test.toFile ? &destination : nullptr,
        [&seen](unsigned char* chunk, uint32_t length) {
          seen.append(reinterpret_cast<const char*>(chunk), length);
          return true;
        },
        nullptr, CopyFinish::kDurable, test.threads));
    EXPECT_EQ(threads.AnyElsewhere(), test.elsewhere) << test.size;
    EXPECT_TRUE(seen == content) << test.size;
    destination.Close();
    EXPECT_EQ(files.Copied().size(), test.toFile ? test.size : 0) << test.size;
  }
}

// Each failure of the copy must stop it and say where; a loop that went on
// after a short read would write a container with a hole in it, and one that
// passed a short piece to the callback would hash bytes it never copied.
TEST(Container, CopyStreamFailsAtTheFirstFaultWithItsLine) {
  constexpr size_t kLarge = Vorn::Backup::kOverlapMinimum + 3;  // four chunks and a tail
  const struct {
    size_t size;
    uint32_t operation;
    Testing::FaultAction action;
    uint32_t line;
    int calls;  // pieces the callback saw: only those read in full (-1: any)
    uint64_t nth = 1;
    bool toFile = true;  // else a hash pass, with no destination
  } cases[] = {
      {Vorn::Backup::kChunkSize + 3, Testing::kRead, Testing::FaultAction::kFail, 15, 0},
      {Vorn::Backup::kChunkSize + 3, Testing::kRead, Testing::FaultAction::kShort, 16, 0},
      {Vorn::Backup::kChunkSize + 3, Testing::kWrite, Testing::FaultAction::kFail, 20, 1},
      {Vorn::Backup::kChunkSize + 3, Testing::kWrite, Testing::FaultAction::kShort, 21, 1},
      {3, Testing::kRead, Testing::FaultAction::kFail, 26, 0},
      {3, Testing::kRead, Testing::FaultAction::kShort, 27, 0},
      {3, Testing::kWrite, Testing::FaultAction::kFail, 31, 1},
      {3, Testing::kWrite, Testing::FaultAction::kShort, 32, 1},
      {0, Testing::kFlush, Testing::FaultAction::kFail, 37, 0},  // flushed even when empty
      // Overlapped, with the reads and writes beside the callback, the
      // callback still sees no chunk that was not read whole; while a write
      // fails it may have taken a later one.
      {kLarge, Testing::kRead, Testing::FaultAction::kFail, 15, 0},
      {kLarge, Testing::kRead, Testing::FaultAction::kShort, 16, 2, 3},
      {kLarge, Testing::kRead, Testing::FaultAction::kFail, 26, 4, 5},
      {kLarge, Testing::kWrite, Testing::FaultAction::kFail, 20, -1},
      {kLarge, Testing::kWrite, Testing::FaultAction::kShort, 21, -1, 4},
      {kLarge, Testing::kWrite, Testing::FaultAction::kShort, 32, -1, 5},
      {kLarge, Testing::kFlush, Testing::FaultAction::kFail, 37, 5},
      {kLarge, Testing::kRead, Testing::FaultAction::kFail, 15, 0, 1, false},
      {kLarge, Testing::kRead, Testing::FaultAction::kShort, 16, 2, 3, false},
      {kLarge, Testing::kRead, Testing::FaultAction::kFail, 26, 4, 5, false},
  };
  for (const CopyThreads threads : kBothWays) {
    for (const auto& test : cases) {
      CopyFiles files(Pattern(test.size));
      ASSERT_TRUE(files.opened);
      File& source = files.source;
      File& destination = files.destination;
      LogCapture log;
      Testing::ArmFault(test.operation, test.nth, test.action);
      int calls = 0;
      EXPECT_FALSE(CopyStream(
          &source, test.toFile ? &destination : nullptr,
          [&calls](unsigned char*, uint32_t) {
            ++calls;
            return true;
          },
          nullptr, CopyFinish::kDurable, threads))
          << test.line;
      Testing::ClearFault();
      EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{test.line});
      if (test.calls >= 0) {
        EXPECT_EQ(calls, test.calls) << test.line;
      }
    }
  }
  File closed;
  LogCapture log;
  EXPECT_FALSE(CopyStream(&closed, nullptr, [](unsigned char*, uint32_t) { return true; }));
  EXPECT_FALSE(CopyStream(nullptr, nullptr, [](unsigned char*, uint32_t) { return true; }));
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{6, 6}));
}

// A callback that cannot take a chunk (the hash failed) must stop the copy
// before that chunk is written: a copy that went on would finish a container
// whose digest covers only part of its content.
TEST(Container, CopyStreamStopsWhereTheCallbackRefuses) {
  // In turn, and with the reads and writes beside the callback.
  for (const size_t chunks : {size_t{3}, size_t{6}}) {
    for (const CopyThreads threads : kBothWays) {
      CopyFiles files(Pattern(chunks * Vorn::Backup::kChunkSize));
      ASSERT_TRUE(files.opened);
      File& source = files.source;
      File& destination = files.destination;
      LogCapture log;
      int calls = 0;
      uint64_t copied = 99;
      EXPECT_FALSE(CopyStream(
          &source, &destination, [&calls](unsigned char*, uint32_t) { return ++calls < 2; },
          &copied, CopyFinish::kDurable, threads));
      EXPECT_EQ(calls, 2) << chunks;
      EXPECT_EQ(copied, 0u);
      destination.Close();
      EXPECT_EQ(files.Copied().size(), Vorn::Backup::kChunkSize) << chunks;
      // The callback says why; the copy adds no entry of its own.
      EXPECT_TRUE(log.TakeLines().empty());
    }
  }
}

}  // namespace

namespace ReaderTests {

using Vorn::Backup::BufferedReader;

// The load reads every container through a buffer that keeps the size and its
// own position: any slip there (a byte served twice, a count or position off
// at the edge of the buffer, a read past the size) corrupts or rejects sound
// containers. It must hand out exactly what the file itself does.
TEST(BufferedReader, ReadsWhatTheFileReadsAcrossAndPastItsBuffer) {
  TempDir temp;
  const uint32_t capacity = BufferedReader::kCapacity;
  const std::vector<uint32_t> reads = {4,      4, 32,           4,       11,       1,
                                       16384,  7, capacity - 3, 2,       capacity, capacity + 9,
                                       300000, 5, capacity / 2, 1u << 20};
  for (const size_t size : {size_t{0}, size_t{3}, size_t{4096}, size_t{capacity},
                            size_t{capacity} + 1, size_t{3} * capacity + 17, size_t{2} << 20}) {
    const std::string path = temp / ("f" + std::to_string(size));
    const std::string bytes = Pattern(size);
    WriteFile(path, bytes);
    File plain;
    ASSERT_TRUE(plain.OpenRead(path.c_str()));
    File file;
    uint64_t known = 0;
    ASSERT_TRUE(file.OpenReadRegularSized(path.c_str(), &known));
    ASSERT_EQ(known, size);
    BufferedReader reader(file, known);
    uint64_t reported = 1;
    ASSERT_TRUE(reader.GetSize(&reported));
    EXPECT_EQ(reported, size);
    for (const uint32_t length : reads) {
      std::vector<unsigned char> expected(length);
      std::vector<unsigned char> got(length);
      uint32_t expectedCount = 0;
      uint32_t gotCount = 0;
      ASSERT_TRUE(plain.Read(expected.data(), length, &expectedCount));
      ASSERT_TRUE(reader.Read(got.data(), length, &gotCount)) << size << " " << length;
      ASSERT_EQ(gotCount, expectedCount) << size << " " << length;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + gotCount, expected.begin()))
          << size << " " << length;
      EXPECT_EQ(reader.GetCurrentPos(), plain.GetCurrentPos()) << size << " " << length;
    }
    // Back to an earlier place, inside or outside what is buffered.
    for (const uint64_t place : {uint64_t{0}, uint64_t{size / 2}, uint64_t{size}}) {
      ASSERT_TRUE(reader.SetCurrentPos(place));
      unsigned char byte = 0;
      uint32_t count = 0;
      ASSERT_TRUE(reader.Read(&byte, 1, &count));
      ASSERT_EQ(count, place < size ? 1u : 0u) << size << " " << place;
      if (count == 1) {
        EXPECT_EQ(static_cast<char>(byte), bytes[place]) << size << " " << place;
      }
    }
    uint32_t count = 0;
    EXPECT_FALSE(reader.Write("x", 1, &count));
    EXPECT_FALSE(reader.Flush());
  }
}

// A read of the file that comes back short ends the file there for the
// reader, as it does for a reader of the file itself: the caller must see the
// shortfall, never a gap filled with later bytes.
TEST(BufferedReader, AShortReadOfTheFileEndsItThere) {
  TempDir temp;
  const std::string path = temp / "f";
  const std::string bytes = Pattern(1000);
  WriteFile(path, bytes);
  File file;
  uint64_t size = 0;
  ASSERT_TRUE(file.OpenReadRegularSized(path.c_str(), &size));
  BufferedReader reader(file, size);
  Testing::ArmFault(Testing::kRead, 1, Testing::FaultAction::kShort);
  std::string got(1000, '\0');
  uint32_t count = 0;
  ASSERT_TRUE(reader.Read(got.data(), 10, &count));
  Testing::ClearFault();
  EXPECT_EQ(count, 10u);
  ASSERT_TRUE(reader.Read(got.data() + 10, 990, &count));
  EXPECT_EQ(count, 490u);  // the file gave half of the 1000 bytes asked
  EXPECT_EQ(got.substr(0, 500), bytes.substr(0, 500));
}

}  // namespace ReaderTests

// The writer hashes and scrambles a chunk piece by piece, the readers
// unscramble and hash it: a piece lost, repeated or cut at its edge gives a
// digest no reader agrees with. Both must match the plain two passes.
TEST(Container, OnePassOverAChunkMatchesHashingThenScrambling) {
  const uint32_t piece = Vorn::Backup::kPieceSize;
  for (const uint32_t length : {0u, 1u, piece - 1, piece, piece + 1, 3 * piece + 7}) {
    const std::string original = Pattern(length);
    Tarnel::Hashes::SHA256 expected;
    ASSERT_TRUE(expected.Init());
    ASSERT_TRUE(expected.Update(original.data(), original.size()));
    ASSERT_TRUE(expected.Final());
    std::string scrambled = original;
    ScrambleBytes(reinterpret_cast<unsigned char*>(scrambled.data()), scrambled.size());

    std::string chunk = original;
    Tarnel::Hashes::SHA256 writer;
    ASSERT_TRUE(writer.Init());
    ASSERT_TRUE(Vorn::Backup::HashAndScramble(writer,
                                              reinterpret_cast<unsigned char*>(chunk.data()),
                                              length));
    ASSERT_TRUE(writer.Final());
    EXPECT_EQ(chunk, scrambled) << length;
    EXPECT_EQ(std::string(writer.GetHexDigest(false)), expected.GetHexDigest(false)) << length;

    Tarnel::Hashes::SHA256 reader;
    ASSERT_TRUE(reader.Init());
    ASSERT_TRUE(Vorn::Backup::UnscrambleAndHash(reader,
                                                reinterpret_cast<unsigned char*>(chunk.data()),
                                                length));
    ASSERT_TRUE(reader.Final());
    EXPECT_EQ(chunk, original) << length;
    EXPECT_EQ(std::string(reader.GetHexDigest(false)), expected.GetHexDigest(false)) << length;
  }
}
