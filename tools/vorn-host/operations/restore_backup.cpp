/*
 * Restores one backup, chosen by the beginning of its digest or by its original path, and explains
 * restores that failed. RestoreBackup fetches the list, settles on exactly one backup, tells the
 * observer the target and only then sends the event. If that fails, WhyNotRestored looks at the
 * container, the folder and the disk in turn and returns the first cause it finds.
 */
#include "tools/vorn-host/operations/restore_backup.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "backup/manager.h"
#include "backup/paths.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/store_scan.h"

namespace Vorn::HostTool {

// `name` has to be relative: joining an absolute path would drop `folder`.
std::string TargetOf(const std::string& folder, const std::string& name) {
  return PathText(FsPath(folder) / FsPath(name));
}

std::string WhyNotRestored(const std::string& backupDirectory, const ListedBackup& backup,
                           const std::string& folder, const std::vector<CapturedEntry>* entries) {
  Backup::Manager::FileMetadata record;
  Backup::Manager::ReadProblem problem;
  if (!Backup::Manager::ReadContainer(Backup::JoinPath(backupDirectory, backup.sha256),
                                      std::numeric_limits<uint64_t>::max(), record, problem)) {
    return "its container cannot be used: " + DescribeProblem(problem);
  }
  // The folder must be known to exist before the checks for links, writing and room, whose
  // messages take it as there. With an error code the test does not throw, and a folder that
  // cannot be examined counts as missing.
  std::error_code error;
  if (!std::filesystem::is_directory(FsPath(folder), error)) {
    return "there is no folder " + folder;
  }
  std::string real;
  if (ResolveSymbolicLink(folder, real)) {
    return "a symbolic link stands on the way to " + folder + ", and a restore follows none";
  }
  std::string unwritable;
  if (!DirectoryWritable(folder, unwritable)) {
    return "the folder " + folder + " cannot be written: " + unwritable;
  }
  uint64_t free = 0;
  // Free space that cannot be read is not blamed. For a backup of 150 bytes, 100 free gives this
  // reason and exactly 150 does not.
  if (FreeSpace(folder, free) && free < backup.size) {
    return "no room for it on the disk of " + folder + ": " + std::to_string(free) + " bytes free";
  }
  return entries == nullptr ? "the module could not restore it; see the log (--log text)"
                            : "the module could not restore it: " + ModuleSaid(*entries);
}

RestoreResult RestoreBackup(ModuleSession& session, const std::string& backupDirectory,
                            const std::string& key, bool byPath, const std::string& destination,
                            RestoreObserver* observer) {
  RestoreResult result;
  const Listing listing = FetchList(session, backupDirectory);
  if (!listing.ok) {
    result.outcome = RestoreOutcome::kNoSuchBackup;
    result.reason = "the list could not be had: " + listing.reason;
    return result;
  }
  const std::vector<ListedBackup>& backups = listing.backups;
  if (byPath) {
    // The search runs from the end of a list that is oldest first, so the first match is the
    // newest. The path must match exactly, character for character.
    const auto newest =
        std::find_if(backups.rbegin(), backups.rend(),
                     [&key](const ListedBackup& backup) { return backup.path == key; });
    if (newest == backups.rend()) {
      result.outcome = RestoreOutcome::kNoSuchBackup;
      result.reason = "the store holds no backup of that path";
      return result;
    }
    result.backup = *newest;
  } else {
    for (const ListedBackup& backup : backups) {
      // Compares only as many digits as the key has: "ab" matches "ab12" but not "a0b1". An empty
      // key matches every backup, and one longer than the digest matches none.
      if (backup.sha256.compare(0, key.size(), key) == 0) {
        result.matches.push_back(backup);
      }
    }
    if (result.matches.empty()) {
      result.outcome = RestoreOutcome::kNoSuchBackup;
      result.reason = key.size() == kDigestDigits ? "no backup with that digest"
                                                  : "no backup's digest begins with it";
      return result;
    }
    // The matches stay in the result here, so that the caller can show what the key could mean.
    if (result.matches.size() > 1) {
      result.outcome = RestoreOutcome::kAmbiguous;
      return result;
    }
    result.backup = result.matches.front();
    // Filled matches stand for an ambiguous key, so a single choice leaves none behind.
    result.matches.clear();
  }
  result.target = TargetOf(destination, result.backup.name);
  if (observer != nullptr) {
    observer->WillRestore(result.target);
  }
  // Discards what earlier work left on this thread, so that the entries taken after a failure are
  // those of this event.
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreOneEvent(result.backup.sha256, destination))) {
    const std::vector<CapturedEntry> entries = TakeThreadEntries();
    result.outcome = RestoreOutcome::kFailed;
    result.reason = WhyNotRestored(backupDirectory, result.backup, destination, &entries);
    return result;
  }
  result.outcome = RestoreOutcome::kRestored;
  return result;
}

}  // namespace Vorn::HostTool
