#include "tools/vorn-host/watch/watch_engine.h"

#include <optional>
#include <set>

#include "backup/paths.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

WatchBackups::WatchBackups(ModuleSession& moduleSession, std::string backups, WatchSink& reports,
                           Catalogue* history, EvictionGuard* evictionGuard,
                           StorePruner* storePruner)
    : session(moduleSession),
      rules(moduleSession.Settings()),
      backupDirectory(std::move(backups)),
      sink(reports),
      catalogue(history),
      guard(evictionGuard),
      pruner(storePruner) {}

bool WatchBackups::Judge(const std::string& path, uint32_t processId) {
  return attack != nullptr && processId != 0 &&
         attack->Judge(Backup::NormalizeStorePath(path), path, processId);
}

BackupOutcome WatchBackups::BackUp(const std::string& path, uint32_t processId, bool held,
                                   bool refuseOnFailure, bool judged) {
  ++seen;
  WatchedFile file;
  file.path = path;
  file.processId = processId;
  file.held = held;
  // An attack's first change is dated before its backup's row, so that the
  // tree as it was at that time has none of it.
  const int64_t began = NowNanoseconds();
  if (attack != nullptr && held && processId != 0) {
    attack->Seen(processId);
  }
  file.result = BackUpFile(session, rules, path, processId, backupDirectory, catalogue, guard);
  if (attack != nullptr && file.result.profile.known) {
    // A held backup copies the original, before its writer changes it: what
    // the file looked like, not what the writer made of it.
    attack->Wrote(Backup::NormalizeStorePath(path), held || judged ? 0 : processId,
                  file.result.profile, began);
  }
  switch (file.result.outcome) {
    case BackupOutcome::kBackedUp:
      ++backedUp;
      break;
    case BackupOutcome::kAlreadyHeld:
      ++alreadyHeld;
      break;
    case BackupOutcome::kRefused:
      ++refused;
      break;
    case BackupOutcome::kEmpty:
    case BackupOutcome::kTooLarge:
      ++skipped;
      break;
    case BackupOutcome::kGone:
      ++gone;
      break;
    case BackupOutcome::kNoRoom:
      // Unprotected as a failure is, and said apart: the store is full.
      ++failed;
      ++noRoom;
      file.changeRefused = held && refuseOnFailure;
      break;
    case BackupOutcome::kFailed:
      // A file that kept changing under the copy comes back with its writer's
      // next close; only a failure that leaves it unprotected counts for the
      // exit.
      ++(file.result.stillChanging ? busy : failed);
      file.changeRefused = held && refuseOnFailure;
      break;
  }
  evicted += file.result.evicted.size();
  sink.FileHandled(file);
  if (pruner != nullptr) {
    pruner->Nudge();
  }
  if (!file.result.unrecorded.empty()) {
    // The content is held, but a restore at a time would not find it.
    WatchNotice notice{WatchNotice::Kind::kEngine};
    notice.detail = path + ": " + file.result.unrecorded;
    notice.lost = true;
    sink.Noticed(notice);
  }
  return file.result.outcome;
}

namespace {

CatalogueRow ChangeRow(FileChange change, const std::string& path, int64_t time) {
  CatalogueRow row;
  row.time = time;
  row.change = change;
  row.path = path;
  return row;
}

}  // namespace

void WatchBackups::Record(std::vector<CatalogueRow>& rows, const std::string& what) {
  if (guard != nullptr) {
    guard->Recorded(rows);  // which versions the files gave up, and took
  }
  std::string error;
  if (!rows.empty() && !catalogue->Add(rows, error)) {
    WatchNotice notice{WatchNotice::Kind::kEngine};
    notice.detail = "the catalogue could not record " + what + ": " + error;
    sink.Noticed(notice);
  }
}

void WatchBackups::Removed(const std::string& path, bool folder) {
  const std::string left = Backup::NormalizeStorePath(path);
  if (attack != nullptr && !folder) {
    attack->Removed(left);
  }
  if (catalogue == nullptr) {
    return;
  }
  const int64_t now = NowNanoseconds();
  std::vector<CatalogueRow> rows;
  if (!folder) {
    rows.push_back(ChangeRow(FileChange::kDeleted, left, now));
  } else {
    for (const CatalogueRow& row : catalogue->PathsBelow(left)) {
      rows.push_back(ChangeRow(FileChange::kDeleted, row.path, now));
    }
  }
  Record(rows, "that " + path + " left");
}

void WatchBackups::Created(const std::string& path) {
  if (catalogue == nullptr) {
    return;
  }
  const std::string made = Backup::NormalizeStorePath(path);
  // A file in a new folder may be told both by the folder's walk and by its
  // own notice: it was made once.
  const std::vector<CatalogueRow> history = catalogue->History(made);
  if (!history.empty() && history.back().change == FileChange::kCreated) {
    return;
  }
  std::vector<CatalogueRow> rows = {ChangeRow(FileChange::kCreated, made, NowNanoseconds())};
  FileStamp stamp;
  if (ReadFileStamp(path, stamp)) {
    rows[0].mode = stamp.mode;
    rows[0].owner = stamp.owner;
  }
  Record(rows, "that " + path + " was made");
}

void WatchBackups::Renamed(const std::string& from, const std::string& to, bool folder) {
  const std::string source = Backup::NormalizeStorePath(from);
  const std::string target = Backup::NormalizeStorePath(to);
  if (attack != nullptr && !folder) {
    attack->Renamed(source, target);
  }
  if (catalogue == nullptr) {
    return;
  }
  const int64_t now = NowNanoseconds();
  std::vector<CatalogueRow> rows;
  // Both ends of one file's rename; the new path takes the old one's content,
  // so that the tree at a later time needs no walk back through renames.
  const auto renamed = [&rows, now](const std::string& old, const std::string& next,
                                    const std::optional<CatalogueRow>& content) {
    rows.push_back(ChangeRow(FileChange::kRenamedTo, old, now));
    rows.back().otherPath = next;
    CatalogueRow arrived = ChangeRow(FileChange::kRenamedFrom, next, now);
    if (content.has_value()) {
      arrived.digest = content->digest;
      arrived.size = content->size;
      arrived.mode = content->mode;
      arrived.owner = content->owner;
      arrived.modified = content->modified;
    }
    arrived.otherPath = old;
    rows.push_back(std::move(arrived));
  };
  if (!folder) {
    renamed(source, target, catalogue->NewestOf(source));
  } else {
    for (const CatalogueRow& row : catalogue->PathsBelow(source)) {
      renamed(row.path, target + row.path.substr(source.size()), row);
    }
  }
  Record(rows, "the rename of " + from + " to " + to);
}

void WatchBackups::Vanished(const std::vector<std::string>& roots) {
  if (catalogue == nullptr) {
    return;
  }
  // A set: one folder may lie below another.
  std::set<std::string> missing;
  for (const std::string& root : roots) {
    for (const CatalogueRow& row : catalogue->PathsBelow(Backup::NormalizeStorePath(root))) {
      FileStamp stamp;
      if (ReadFileStamp(row.path, stamp) ? stamp.kind != FileKind::kRegular
                                         : PathMissing(row.path)) {
        missing.insert(row.path);
      }
    }
  }
  const int64_t now = NowNanoseconds();
  std::vector<CatalogueRow> rows;
  for (const std::string& path : missing) {
    rows.push_back(ChangeRow(FileChange::kDeleted, path, now));
  }
  Record(rows, "the files gone while notices were lost");
}

void WatchBackups::Count(WatchSummary& summary) const {
  summary.seen += seen.load();
  summary.backedUp += backedUp.load();
  summary.alreadyHeld += alreadyHeld.load();
  summary.refused += refused.load();
  summary.skipped += skipped.load();
  summary.gone += gone.load();
  summary.failed += failed.load();
  summary.noRoom += noRoom.load();
  summary.evicted += evicted.load();
  summary.busy += busy.load();
}

}  // namespace Vorn::HostTool
