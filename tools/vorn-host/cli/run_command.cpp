#include "tools/vorn-host/cli/run_command.h"

#include "tools/vorn-host/cli/print.h"
#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/store_check.h"

namespace Vorn::HostTool {

namespace {

int RunBackup(const CommandStore& store, const Command& command, Output& output) {
  int status = kExitOk;
  for (size_t i = 0; i < command.files.size(); ++i) {
    if (Interrupted()) {
      const size_t left = command.files.size() - i;
      output.Print("interrupted: %zu file%s not backed up\n", left, left == 1 ? "" : "s");
      return kExitEventFailed;
    }
    const std::string& path = command.files[i];
    const BackupResult result =
        BackUpFile(*store.session, *store.rules, path, command.processId, store.backupDirectory);
    PrintBackup(path, result, output);
    if (StatusOf(result) != kExitOk) {
      status = StatusOf(result);
    }
  }
  return status;
}

}  // namespace

int RunCommand(const CommandStore& store, const Command& command, Output& output,
               RestoreObserver* observer) {
  if (TraitsOf(command.kind).needsModule && (store.session == nullptr || store.rules == nullptr)) {
    output.PrintError("vorn-host: %s needs the module loaded\n", TraitsOf(command.kind).name);
    return kExitUsage;
  }
  switch (command.kind) {
    case CommandKind::kBackup:
      return RunBackup(store, command, output);
    case CommandKind::kList:
      return PrintList(FetchList(*store.session, store.backupDirectory), command.json, output);
    case CommandKind::kRestore: {
      const bool byPath = !command.originalPath.empty();
      const std::string& key = byPath ? command.originalPath : command.digest;
      return PrintRestore(key,
                          RestoreBackup(*store.session, store.backupDirectory, key, byPath,
                                        command.destination, observer),
                          output);
    }
    case CommandKind::kRestoreAll:
      if (command.tree) {
        return PrintRestoreTree(command.destination,
                                RestoreTree(*store.session, store.backupDirectory,
                                            command.destination, observer),
                                output);
      }
      return PrintRestoreAll(command.destination,
                             RestoreAll(*store.session, store.backupDirectory, command.destination,
                                        observer),
                             output);
    case CommandKind::kCheck:
      // Read by the host itself: a load would delete what is to be reported.
      return PrintCheck(CheckStore(store.backupDirectory, store.limits), command.json, output);
    case CommandKind::kWatch:
      break;
  }
  output.PrintError("vorn-host: a watch cannot be run as a command\n");
  return kExitUsage;
}

}  // namespace Vorn::HostTool
