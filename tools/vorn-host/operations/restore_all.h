#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/vorn-host/operations/restore_backup.h"
#include "tools/vorn-host/store/catalogue.h"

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

// One file of a tree restore: a content the store holds, at a path, and
// what the file was like when it had that content.
struct TreeItem {
  ListedBackup backup;  // its digest, the file's name and original path, size
  bool hasStamp = false;
  uint32_t mode = 0;
  uint32_t owner = 0;
  int64_t modified = 0;  // nanoseconds since 1970
};

// Restores each of `items` (event 401, one by one) into `root` at its
// original folder path, each folder made below `root` and checked to be no
// link; without `items`, the newest backup of each original path the module
// lists. An item whose content the store no longer holds fails. A file
// restored from an item with its stamp gets its mode, time and (as root)
// owner back. Stops between two items when Interrupted(), which
// `interrupted` then says; the items not reached are not listed.
RestoreAllResult RestoreTree(ModuleSession& session, const std::string& backupDirectory,
                             const std::string& root, RestoreObserver* observer,
                             const std::vector<TreeItem>* items = nullptr);

// Restores one item into the folder `components` below `root` (made as a tree
// restore makes it) under its own name; `heldName` is the name its content's
// container keeps, null when the store no longer holds it.
RestoredBackup RestoreItem(ModuleSession& session, const std::string& backupDirectory,
                           const std::string& root, const std::vector<std::string>& components,
                           const std::string* heldName, const TreeItem& item,
                           RestoreObserver* observer);

// The items of catalogue rows: each path's content as the row records it.
std::vector<TreeItem> ItemsOf(const std::vector<CatalogueRow>& rows);

// The module's list for a restore of all backups into `listing`; false with
// `result` saying why when it cannot be had.
bool ListForRestore(ModuleSession& session, const std::string& backupDirectory,
                    RestoreAllResult& result, Listing& listing);

}  // namespace Vorn::HostTool
