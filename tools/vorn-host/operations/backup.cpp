#include "tools/vorn-host/operations/backup.h"

#include <chrono>
#include <thread>

#include "backup/paths.h"
#include "module/base/log_point.h"
#include "tools/vorn-host/driver/log_names.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/operations/store_files.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

constexpr int kCopyAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{250};
// Room beyond the file's own size that a container and its folder take.
constexpr uint64_t kContainerRoom = 64 * 1024;

std::string Said(LogPoint point) { return DescribePoint(Info(point), nullptr); }

// Whether the file is still the one, with the same content as far as its
// stamps tell, that `before` describes.
bool Unchanged(const FileStamp& before, const FileStamp& now) {
  return now.SameFile(before) && now.size == before.size &&
         now.modifiedSeconds == before.modifiedSeconds &&
         now.modifiedNanoseconds == before.modifiedNanoseconds &&
         now.changedSeconds == before.changedSeconds &&
         now.changedNanoseconds == before.changedNanoseconds;
}

// Why the module, which answered no, did not store the file: decided from the
// store's rules and from the file and the store as they are now, in the order
// the module checks them. `entries` are what the module logged for the event:
// its own words, shown where the host sees no cause of its own.
BackupResult WhyNotStored(const BackupRules& rules, const std::string& path, uint32_t processId,
                          const std::string& backupDirectory, bool changedMeanwhile,
                          const FileDigest& read, const std::vector<CapturedEntry>& entries) {
  BackupResult result;
  if (const std::optional<LogPoint> refusal = rules.Refusal(path, processId)) {
    result.outcome = BackupOutcome::kRefused;
    result.reason = Said(*refusal);
    return result;
  }
  FileStamp now;
  if (!ReadFileStamp(path, now)) {
    result.outcome = BackupOutcome::kGone;
    result.reason = Said(LogPoint::kFeedMissing);
    return result;
  }
  if (now.kind != FileKind::kRegular) {
    result.reason = now.kind == FileKind::kLink     ? Said(LogPoint::kFeedLinkNotFollowed)
                    : now.kind == FileKind::kFolder ? std::string("it is a folder, not a file")
                                                    : std::string("it is no regular file");
    return result;
  }
  if (changedMeanwhile) {
    result.stillChanging = true;
    result.reason =
        "it kept changing while it was copied (" + std::to_string(kCopyAttempts) + " tries)";
    return result;
  }
  if (now.size == 0) {
    result.outcome = BackupOutcome::kEmpty;
    result.reason = Said(LogPoint::kFeedEmptyFile);
    return result;
  }
  const uint64_t limit = rules.Limits().FileSizeLimit();
  if (now.size > limit) {
    result.outcome = BackupOutcome::kTooLarge;
    const uint64_t sizes[2] = {now.size, limit};
    result.reason = DescribePoint(Info(LogPoint::kFeedTooLarge), sizes);
    return result;
  }
  if (!read.ok && !read.missing) {
    result.reason = Said(LogPoint::kFeedSourceNotOpened) + ": " + read.error;
    return result;
  }
  uint64_t free = 0;
  if (FreeSpace(backupDirectory, free) && free < now.size + kContainerRoom) {
    result.reason = "no room for it on the store's disk: " + std::to_string(free) + " bytes free";
    return result;
  }
  std::string unwritable;
  if (!DirectoryWritable(backupDirectory, unwritable)) {
    result.reason = "the store's folder " + backupDirectory + " cannot be written: " + unwritable;
    return result;
  }
  result.reason = "the module could not store it: " + ModuleSaid(entries);
  return result;
}

// The catalogue's row of a backup of `path`, stamped `before` it was read.
CatalogueRow RowOf(const std::string& path, const FileStamp& before, const BackupResult& result,
                   uint32_t processId) {
  CatalogueRow row;
  row.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  row.change = result.outcome == BackupOutcome::kAlreadyHeld ? FileChange::kAlreadyHeld
                                                             : FileChange::kBackedUp;
  row.path = Backup::NormalizeStorePath(path);
  row.digest = result.digest;
  row.size = before.size;
  row.mode = before.mode;
  row.owner = before.owner;
  row.modified = before.modifiedSeconds * 1000000000 + before.modifiedNanoseconds;
  row.processId = processId;
  row.executable = ExecutableOf(processId);
  return row;
}

}  // namespace

BackupRules::BackupRules(SettingsProvider& settings) : limits(LimitsOf(settings)) {
  // The host's own copy of the filter: what it logs while it is built would
  // read as the module's.
  const LogHeldBack quiet;
  exclusions.Initialize(&settings);
}

std::optional<LogPoint> BackupRules::Refusal(const std::string& path, uint32_t processId) const {
  const LogHeldBack quiet;
  return exclusions.Refusal(path, processId);
}

BackupResult BackUpFile(ModuleSession& session, const BackupRules& rules, const std::string& path,
                        uint32_t processId, const std::string& backupDirectory,
                        Catalogue* catalogue, EvictionGuard* guard) {
  for (int attempt = 1;; ++attempt) {
    // The file's digest, read between two looks at its stamp: when neither
    // that nor the event changed the file, the content the module copied is
    // the one hashed.
    FileStamp before;
    const bool stamped = ReadFileStamp(path, before);
    const FileDigest read = DigestOfFile(path);
    FileStamp hashed;
    const bool steady = stamped && ReadFileStamp(path, hashed) && Unchanged(before, hashed);
    const ContainerStamp held =
        StampOf(backupDirectory, steady && read.ok ? read.digest : std::string());

    // A file of several names can be named into a watched folder by anyone
    // who may write there: the store keeps it only for a writer who may read
    // it, or a privileged watch would copy, for restores, what its writer
    // could not read.
    std::string who;
    if (stamped && before.links > 1 && before.kind == FileKind::kRegular &&
        !UserMayRead(path, processId, who)) {
      BackupResult refused;
      refused.outcome = BackupOutcome::kRefused;
      refused.reason = "a file of " + std::to_string(before.links) + " names that its writer (" +
                       who + ") may not read";
      return refused;
    }
    // A content the store holds makes no room; a new one must find room
    // without pushing out a version that a restore may need.
    std::string victim;
    uint32_t victimOwner = 0;
    // Only a file the module takes needs room: one its rules refuse does not.
    const bool guarded = guard != nullptr && stamped && !held.exists && before.size > 0 &&
                         before.size <= rules.Limits().FileSizeLimit() &&
                         !rules.Refusal(path, processId).has_value();
    if (guarded && !guard->Admits(session, backupDirectory, Backup::NormalizeStorePath(path),
                                  before.size, victim, victimOwner)) {
      BackupResult full;
      full.outcome = BackupOutcome::kNoRoom;
      full.reason = "the store is full: backing it up would evict a version of " + victim +
                    (victimOwner == EvictionGuard::kUnknownOwner
                         ? std::string()
                         : " (a file of user " + std::to_string(victimOwner) + ")") +
                    " that a restore within the keep window needs; run vorn-host prune, or "
                    "raise the store's limits";
      LogHostPoint(HostLogPoint::kStoreFull, path + ": " + full.reason);
      return full;
    }
    TakeThreadEntries();
    const bool stored = session.Deliver(MakeFileChangeEvent(path, processId));
    const std::vector<CapturedEntry> entries = TakeThreadEntries();
    FileStamp after;
    const bool still = steady && ReadFileStamp(path, after) && Unchanged(before, after);

    if (stored) {
      BackupResult result;
      // A content the store holds under its digest, unless the file moved on
      // before the host could tell which content the module took.
      if (still && read.ok && StampOf(backupDirectory, read.digest).exists) {
        result.digest = read.digest;
        result.profile = read.profile;
      }
      result.outcome = !result.digest.empty() && FoundHeld(backupDirectory, held, read.digest)
                           ? BackupOutcome::kAlreadyHeld
                           : BackupOutcome::kBackedUp;
      if (guard != nullptr) {
        if (result.digest.empty()) {
          if (guarded) {
            guard->Released(before.size);
          }
          guard->Lost();
        } else {
          result.evicted = guard->Admitted(result.digest, before.size,
                                           Backup::NormalizeStorePath(path), before.owner, guarded);
          for (const EvictionGuard::Evicted& evicted : result.evicted) {
            LogHostPoint(HostLogPoint::kEvicted,
                         evicted.digest + " " + evicted.path + ": the oldest backup, for " + path);
          }
        }
      }
      if (catalogue != nullptr && !result.digest.empty()) {
        std::vector<CatalogueRow> rows = {RowOf(path, before, result, processId)};
        if (!catalogue->Add(rows, result.unrecorded)) {
          result.unrecorded = "not recorded in the catalogue: " + result.unrecorded;
        }
      }
      return result;
    }
    if (guarded) {
      guard->Released(before.size);
    }
    // Written while the module copied it: tried again after a pause that lets
    // its writer finish, a few times. A file that was not there to stamp, or
    // is gone now, is no file that changes.
    const bool changedMeanwhile = stamped && !still && !PathMissing(path);
    if (changedMeanwhile && attempt < kCopyAttempts) {
      std::this_thread::sleep_for(kRetryPause * attempt);
      continue;
    }
    return WhyNotStored(rules, path, processId, backupDirectory, changedMeanwhile, read, entries);
  }
}

}  // namespace Vorn::HostTool
