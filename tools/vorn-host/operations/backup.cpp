#include "tools/vorn-host/operations/backup.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/vorn-host/operations/commands.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/driver/log_names.h"
#include "tools/vorn-host/driver/log_sink.h"

namespace Vorn::HostTool {

namespace {

constexpr int kCopyAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{250};
// Where the module could not have the source: it does not exist, could not be
// opened, or could not be read to its end.
constexpr LogPoint kSourcePoints[] = {LogPoint::kFeedMissing, LogPoint::kFeedSourceNotOpened,
                                      LogPoint::kFeedNotCopied};

// Where the module could not write the container into the store.
constexpr LogPoint kStoreWritePoints[] =
    {LogPoint::kFeedNotCreated,        LogPoint::kFeedMagicNotWritten,
     LogPoint::kFeedVersionNotWritten, LogPoint::kFeedNoDigestRoom,
     LogPoint::kFeedNameNotWritten,    LogPoint::kFeedPathNotWritten,
     LogPoint::kFeedDigestNotWritten,  LogPoint::kCopyChunkNotWritten,
     LogPoint::kCopyChunkWrittenShort, LogPoint::kCopyTailNotWritten,
     LogPoint::kCopyTailWrittenShort,  LogPoint::kCopyNotFlushed};
// Room beyond the file's own size that a container and its folder take.
constexpr uint64_t kContainerRoom = 64 * 1024;

bool Logged(const std::vector<CapturedEntry>& entries, LogPoint point) {
  return std::any_of(entries.begin(), entries.end(),
                     [point](const CapturedEntry& entry) { return IsPoint(entry.numbers, point); });
}

// The module's log says which step failed, not why: where a write into the
// store failed and its disk has no room left for the file, say so.
std::string WithRoomLeft(std::string reason, const std::vector<CapturedEntry>& entries,
                         const std::string& backupDirectory, uint64_t fileSize) {
  const bool wrote = std::any_of(std::begin(kStoreWritePoints), std::end(kStoreWritePoints),
                                 [&entries](LogPoint point) { return Logged(entries, point); });
  uint64_t free = 0;
  if (wrote && FreeSpace(backupDirectory, free) && free < fileSize + kContainerRoom) {
    reason += " (no room for it on the store's disk: " + std::to_string(free) + " bytes free)";
  }
  return reason;
}

}  // namespace

BackupResult BackUpFile(ModuleSession& session, const std::string& path, uint32_t processId,
                        const std::string& backupDirectory) {
  // Whether the store held the content already is the store's own answer:
  // the container of the file's digest, the same before and after the event.
  FileStamp stateBefore;
  const bool statedBefore = ReadFileStamp(path, stateBefore);
  const std::string before = DigestOfFile(path);
  const ContainerStamp held = StampOf(backupDirectory, before);
  // A file written while the module copied it is not stored torn; it is tried
  // again after a pause that lets its writer finish, a few times.
  bool stored = false;
  std::vector<CapturedEntry> entries;
  for (int attempt = 1;; ++attempt) {
    TakeThreadEntries();
    stored = session.Deliver(MakeFileChangeEvent(path, processId));
    entries = TakeThreadEntries();
    if (stored || attempt == kCopyAttempts || !Logged(entries, LogPoint::kFeedChangedWhileCopied)) {
      break;
    }
    std::this_thread::sleep_for(kRetryPause * attempt);
  }
  BackupResult result;
  if (stored) {
    result.digest = DigestOfFile(path);
    result.outcome = FoundHeld(backupDirectory, before, held, result.digest)
                         ? BackupOutcome::kAlreadyHeld
                         : BackupOutcome::kBackedUp;
    return result;
  }
  // A file written meanwhile comes back with its writer's next close.
  FileStamp stateAfter;
  const bool changedMeanwhile =
      statedBefore && ReadFileStamp(path, stateAfter) &&
      (!stateAfter.SameFile(stateBefore) || stateAfter.size != stateBefore.size ||
       stateAfter.modifiedSeconds != stateBefore.modifiedSeconds ||
       stateAfter.modifiedNanoseconds != stateBefore.modifiedNanoseconds);
  result.stillChanging = Logged(entries, LogPoint::kFeedChangedWhileCopied) || changedMeanwhile;
  result.reason =
      result.stillChanging
          ? "it kept changing while it was copied (" + std::to_string(kCopyAttempts) + " tries)"
          : WithRoomLeft(ExplainFailure(entries), entries, backupDirectory, stateBefore.size);
  const bool vanished = PathMissing(path);
  if (Logged(entries, LogPoint::kBackupRefused)) {
    result.outcome = BackupOutcome::kRefused;
  } else if (Logged(entries, LogPoint::kFeedEmptyFile)) {
    result.outcome = BackupOutcome::kEmpty;
  } else if (Logged(entries, LogPoint::kFeedTooLarge)) {
    result.outcome = BackupOutcome::kTooLarge;
  } else if (vanished &&
             std::any_of(std::begin(kSourcePoints), std::end(kSourcePoints),
                         [&entries](LogPoint point) { return Logged(entries, point); })) {
    result.outcome = BackupOutcome::kGone;
  } else {
    result.outcome = BackupOutcome::kFailed;
  }
  return result;
}

}  // namespace Vorn::HostTool
