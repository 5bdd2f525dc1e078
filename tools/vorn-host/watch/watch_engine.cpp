#include "tools/vorn-host/watch/watch_engine.h"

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

BackupOutcome WatchBackups::BackUp(const std::string& path, uint32_t processId, bool held,
                                   bool refuseOnFailure) {
  ++seen;
  WatchedFile file;
  file.path = path;
  file.processId = processId;
  file.held = held;
  file.result = BackUpFile(session, rules, path, processId, backupDirectory, catalogue, guard);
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

void WatchBackups::Removed(const std::string& path, bool folder) {
  if (catalogue == nullptr) {
    return;
  }
  const std::string left = Backup::NormalizeStorePath(path);
  std::vector<CatalogueRow> rows;
  const int64_t now = NowNanoseconds();
  const auto deleted = [this, &rows, now](const std::string& at) {
    if (guard != nullptr) {
      guard->Removed(at, now);
    }
    CatalogueRow row;
    row.time = now;
    row.change = FileChange::kDeleted;
    row.path = at;
    rows.push_back(std::move(row));
  };
  if (!folder) {
    deleted(left);
  } else {
    for (const CatalogueRow& row : catalogue->PathsBelow(left)) {
      deleted(row.path);
    }
  }
  std::string error;
  if (!rows.empty() && !catalogue->Add(rows, error)) {
    WatchNotice notice{WatchNotice::Kind::kEngine};
    notice.detail = "the catalogue could not record that " + path + " left: " + error;
    sink.Noticed(notice);
  }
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
