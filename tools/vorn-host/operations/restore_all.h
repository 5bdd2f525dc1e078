#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/vorn-host/operations/restore_backup.h"

namespace Vorn::HostTool {

// What became of one backup of a restore of all backups.
enum class RestoredState {
  kRestored,  // its content is at its target
  kReplaced,  // a later backup of the same name was restored over it (flat restore only)
  kFailed,    // not restored; `reason` says why
};

struct RestoredBackup {
  ListedBackup backup;
  std::string target;
  RestoredState state = RestoredState::kFailed;
  std::string reason;  // kFailed
};

// How many of `backups` came to `state`.
size_t CountIn(const std::vector<RestoredBackup>& backups, RestoredState state);

// What came of a restore of all backups, flat or as a tree.
struct RestoreAllResult {
  bool listed = false;                  // the module's list was had: the rest is meaningful
  std::string reason;                   // when not listed
  std::vector<RestoredBackup> backups;  // in the order of the list, oldest first
  bool interrupted = false;             // a tree restore stopped before the rest
};

// Restores every backup into the folder `destination` under its own name
// (event 402); backups of one name share one target, and the newest wins.
// What each target holds afterwards tells which backup it is. Nothing is
// restored when the module's list cannot be had: the host could tell neither
// the watch nor the user what the event wrote.
RestoreAllResult RestoreAll(ModuleSession& session, const std::string& backupDirectory,
                            const std::string& destination, RestoreObserver* observer);

// Restores the newest backup of each original path (event 401, one by one)
// into `root` at its original folder path, each folder made below `root` and
// checked to be no link. Stops between two backups when Interrupted(), which
// `interrupted` then says; the backups not reached are not listed.
RestoreAllResult RestoreTree(ModuleSession& session, const std::string& backupDirectory,
                             const std::string& root, RestoreObserver* observer);

// The module's list for a restore of all backups into `listing`; false with
// `result` saying why when it cannot be had.
bool ListForRestore(ModuleSession& session, const std::string& backupDirectory,
                    RestoreAllResult& result, Listing& listing);

}  // namespace Vorn::HostTool
