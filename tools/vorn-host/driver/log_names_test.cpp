#include "tools/vorn-host/driver/log_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/paths.h"
#include "exclusions/canonical.h"
#include "tests/support/log_capture.h"
#include "tools/vorn-host/driver/log_sink.h"

namespace {

using Vorn::Info;
using Vorn::LogPoint;
using Vorn::HostTool::CapturedEntry;
using Vorn::HostTool::FormatEntryText;

// An entry with the numbers of `point`, as the module writes it.
CapturedEntry EntryOf(LogPoint point) {
  CapturedEntry entry{};
  entry.numbers.level = Info(point).level;
  entry.numbers.component = Vorn::kLogComponent;
  entry.numbers.fileId = Info(point).FileId();
  entry.numbers.functionId = Info(point).FunctionId();
  entry.numbers.messageId = Info(point).messageId;
  entry.numbers.line = Info(point).line;
  entry.numbers.extraId = Info(point).extraId;
  return entry;
}

// The store's path form and the exclusions' canonical forms write one file
// id: a decoder that names the source by the id alone names the wrong file for
// one of them.
TEST(LogNames, NamesTheSourceThatWroteTheEntryWhereTwoShareOneFileId) {
  Vorn::Testing::LogCapture log;
  Vorn::Backup::NormalizeStorePath("");
  Vorn::Backup::CanonicalizePath(std::string("\0x", 2));
  const std::vector<CapturedEntry> entries = log.TakeEntries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[0].numbers.fileId, entries[1].numbers.fileId);
  EXPECT_EQ(FormatEntryText(entries[0]),
            "[error] backup/paths NormalizeStorePath: path could not be normalised (line 12)");
  EXPECT_EQ(FormatEntryText(entries[1]),
            "[error] exclusions/canonical CanonicalizePath: path could not be normalised (an "
            "empty list item or path) (line 19)");
}

// What people read must match what happened: the function of a shared
// function id, the direction of the two sizes, and an entry the table does
// not know, which keeps its numbers rather than borrowing another's words.
TEST(LogNames, DescribesEachEntryByItsOwnPoint) {
  CapturedEntry unknownLine = EntryOf(LogPoint::kFeedEmptyFile);
  unknownLine.numbers.line = 9999;
  unknownLine.numbers.messageId = 0x12345678;
  const struct {
    CapturedEntry entry;
    std::vector<uint64_t> sizes;
    const char* text;
  } cases[] = {
      {EntryOf(LogPoint::kRestoreNoSuchBackup),
       {},
       "[error] backup/manager RestoreByDigest: no backup with that digest (line 288)"},
      {EntryOf(LogPoint::kRestoreNoDirectory),
       {},
       "[error] backup/manager Manager::RestoreFile: destination is no directory (line 237)"},
      {EntryOf(LogPoint::kFeedTooLarge),
       {2000000, 1048576},
       "[error] backup/manager Manager::FeedFile: file larger than the size limit: "
       "2000000 > 1048576 (line 195)"},
      {EntryOf(LogPoint::kRestoreContainerShort),
       {40, 100},
       "[error] backup/manager Manager::RestoreFile: container shorter than its content size: "
       "40 < 100 (line 242)"},
      {EntryOf(LogPoint::kFeedChangedWhileCopied),
       {100, 40},
       "[error] backup/manager Manager::FeedFile: file changed while it was copied; not stored: "
       "100 -> 40 (line 220)"},
      {EntryOf(LogPoint::kRestoreAllOneFailed),
       {},
       "[warning] backup/manager RestoreAll: one restore failed; the others go on (line 297)"},
      {unknownLine, {}, "[error] backup/manager Manager::FeedFile: message 0x12345678 (line 9999)"},
  };
  for (auto test : cases) {
    if (test.sizes.size() == 2) {
      test.entry.numbers.sizeCount = 2;
      test.entry.numbers.sizes[0] = test.sizes[0];
      test.entry.numbers.sizes[1] = test.sizes[1];
    }
    EXPECT_EQ(FormatEntryText(test.entry), test.text);
  }
}

}  // namespace
