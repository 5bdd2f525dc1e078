#pragma once

#include <cstdint>
#include <string>

#include "tools/vorn-host/driver/module_session.h"

namespace Vorn::HostTool {

// What came of one event 403.
enum class BackupOutcome {
  kBackedUp,     // the module stored a new container
  kAlreadyHeld,  // the module took the file; the store held its content before
  kRefused,      // the exclusion filter refused it (the module's own process included)
  kEmpty,        // an empty file: there is nothing to keep
  kTooLarge,     // larger than the store's limit for one file
  kGone,         // the file vanished before the module could read it
  kFailed,       // anything else: the file is not protected
};

struct BackupResult {
  BackupOutcome outcome = BackupOutcome::kFailed;
  std::string digest;  // for kBackedUp and kAlreadyHeld; empty when the file changed since
  std::string reason;  // for the others: why, from the module's log
  // kFailed because the file kept changing while it was copied: its writer's
  // next close brings it back, so it is no loss yet.
  bool stillChanging = false;
};

// Delivers event 403 for `path`, changed by `processId`, on the calling thread
// and tells what came of it. Whether the content was held already is read off
// the store itself, not off a copy of its index: the container of the file's
// digest in `backupDirectory`, the same before and after the event (see
// FoundHeld). So one call costs the same on a store of ten backups and of ten
// thousand, and a content evicted and written again counts as backed up.
// Needs the log sink installed (the reasons come from the thread's entries).
BackupResult BackUpFile(ModuleSession& session, const std::string& path, uint32_t processId,
                        const std::string& backupDirectory);

}  // namespace Vorn::HostTool
