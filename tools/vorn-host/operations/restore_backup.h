#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/list.h"

namespace Vorn::HostTool {

// Told of every file a restore is about to write, so that a watcher can tell
// the module's own writes from others'.
class RestoreObserver {
 public:
  virtual void WillRestore(const std::string& target) = 0;

 protected:
  ~RestoreObserver() = default;
};

enum class RestoreOutcome {
  kRestored,      // the backup's content is at `target`
  kNoSuchBackup,  // nothing in the store answers to the key, or its list could not be had
  kAmbiguous,     // the beginning of a digest that several backups' digests begin with
  kFailed,        // the module could not restore the backup chosen
};

// What came of restoring one backup.
struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::kFailed;
  ListedBackup backup;                // the backup chosen (kRestored, kFailed)
  std::string target;                 // the file it was restored to (kRestored, kFailed)
  std::string reason;                 // kNoSuchBackup, kFailed
  std::vector<ListedBackup> matches;  // kAmbiguous: every backup the key begins
};

// Restores into the folder `destination` (event 401) the backup whose digest
// begins with `key`, or with `byPath` the newest backup of the original path
// `key`, under the backup's own name.
RestoreResult RestoreBackup(ModuleSession& session, const std::string& backupDirectory,
                            const std::string& key, bool byPath, const std::string& destination,
                            RestoreObserver* observer);

// The file a restore of a backup named `name` writes in `folder`.
std::string TargetOf(const std::string& folder, const std::string& name);

// Why the module did not restore `backup` into `folder`, from what the host
// sees itself: the backup's container, the folder and the room on its disk;
// where it sees no cause, the module's own words in `entries` (none for a
// restore of all backups, whose failures the module does not tell apart).
std::string WhyNotRestored(const std::string& backupDirectory, const ListedBackup& backup,
                           const std::string& folder, const std::vector<CapturedEntry>* entries);

}  // namespace Vorn::HostTool
