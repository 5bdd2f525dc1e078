/*
 * Restores all listed backups with a single event, then judges each one by comparing the digest of
 * its target file with those of the backups that share the target. The list must be had first,
 * since both the targets announced to the observer and the later verdicts come from it;
 * ListForRestore fetches it and carries a failure into the result. ItemsOf prepares catalogue rows
 * for a tree restore.
 */
#include "tools/vorn-host/operations/restore_all.h"

#include <algorithm>
#include <map>

#include "tools/vorn-host/operations/store_files.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

size_t CountIn(const std::vector<RestoredBackup>& backups, RestoredState state) {
  return static_cast<size_t>(
      std::count_if(backups.begin(), backups.end(),
                    [state](const RestoredBackup& backup) { return backup.state == state; }));
}

std::vector<TreeItem> ItemsOf(const std::vector<CatalogueRow>& rows) {
  std::vector<TreeItem> items;
  for (const CatalogueRow& row : rows) {
    TreeItem item;
    item.backup.sha256 = row.digest;
    item.backup.path = row.path;
    item.backup.name = PathText(FsPath(row.path).filename());
    item.backup.size = row.size;
    // Mode and time both 0 mean that the row has no stamp. The owner is not asked, as 0 is also
    // root's id.
    item.hasStamp = row.mode != 0 || row.modified != 0;
    item.mode = row.mode;
    item.owner = row.owner;
    item.modified = row.modified;
    items.push_back(std::move(item));
  }
  return items;
}

bool ListForRestore(ModuleSession& session, const std::string& backupDirectory,
                    RestoreAllResult& result, Listing& listing) {
  listing = FetchList(session, backupDirectory);
  result.listed = listing.ok;
  if (!listing.ok) {
    result.reason = "the list could not be had: " + listing.reason;
  }
  return listing.ok;
}

RestoreAllResult RestoreAll(ModuleSession& session, const std::string& backupDirectory,
                            const std::string& destination, RestoreObserver* observer) {
  RestoreAllResult result;
  Listing listing;
  if (!ListForRestore(session, backupDirectory, result, listing)) {
    return result;
  }
  for (const ListedBackup& backup : listing.backups) {
    RestoredBackup restored;
    restored.backup = backup;
    restored.target = TargetOf(destination, backup.name);
    // All targets are announced before the event, since the host gets no turn between two files of
    // it.
    if (observer != nullptr) {
      observer->WillRestore(restored.target);
    }
    result.backups.push_back(std::move(restored));
  }
  // The event's answer says whether all went well, not which failed: the
  // targets do.
  session.Deliver(MakeRestoreAllEvent(destination));
  TakeThreadEntries();

  std::map<std::string, std::string> held;  // target -> digest of what it holds
  for (const RestoredBackup& restored : result.backups) {
    // Backups of one name share a target, which is hashed once however many there are.
    if (held.count(restored.target) == 0) {
      const FileDigest digest = DigestOfFile(restored.target);
      held[restored.target] = digest.ok ? digest.digest : std::string();
    }
  }
  for (size_t i = 0; i < result.backups.size(); ++i) {
    RestoredBackup& restored = result.backups[i];
    const std::string& holds = held[restored.target];
    if (holds == restored.backup.sha256) {
      restored.state = RestoredState::kRestored;
      continue;
    }
    // The list runs oldest first, so only a later backup can have replaced this one. With A, B and
    // C of one name and B's content at the target, A is replaced, B is restored, and C, with none
    // after it, stays failed.
    for (size_t j = i + 1; j < result.backups.size(); ++j) {
      if (result.backups[j].target == restored.target && holds == result.backups[j].backup.sha256) {
        restored.state = RestoredState::kReplaced;
        break;
      }
    }
    if (restored.state != RestoredState::kReplaced) {
      // The state is kFailed by default, so only the reason is filled in.
      restored.reason = WhyNotRestored(backupDirectory, restored.backup, destination, nullptr);
    }
  }
  return result;
}

}  // namespace Vorn::HostTool
