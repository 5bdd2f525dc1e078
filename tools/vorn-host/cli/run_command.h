#pragma once

#include <cstdint>
#include <string>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/operations/restore_backup.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// The store a command runs against, with its module when one is loaded.
struct CommandStore {
  std::string backupDirectory;
  StoreLimits limits;
  ModuleSession* session = nullptr;    // for the commands that need the module
  const BackupRules* rules = nullptr;  // with `session`
  Catalogue* catalogue = nullptr;      // the store's history, when it keeps one
  EvictionGuard* guard = nullptr;      // with the catalogue
  int64_t keepWindow = 0;              // nanoseconds; see StoreSettings
};

// Runs `command` (any but watch) against `store`, on this process's
// command line or for another through a running watch, and prints what came
// of it into `output`; returns the exit status. Events are delivered from the
// calling thread. `observer`, when not null, is told of every file a restore
// is about to write.
int RunCommand(const CommandStore& store, const Command& command, Output& output,
               RestoreObserver* observer);

}  // namespace Vorn::HostTool
