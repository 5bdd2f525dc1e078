/*
 * Picks the backups that no restore within the keep window needs, and deletes the containers of a
 * chosen list. PrunableIn removes nothing: it fills a VersionNeeds from the catalogue and asks it
 * about the containers the scan finds. RemoveBackups deletes in the order given and stops at the
 * first failure, so what it reports as pruned is the front part of that list.
 */
#include "tools/vorn-host/operations/prune.h"

#include <cerrno>
#include <cstring>

#include "backup/paths.h"
#include "host/tarnel/file_system.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/operations/version_needs.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/store_scan.h"

namespace Vorn::HostTool {

std::vector<EvictionGuard::Evicted> PrunableIn(const std::string& backupDirectory,
                                               const Catalogue& catalogue, int64_t keepWindow) {
  VersionNeeds needs(keepWindow);
  needs.Learn(catalogue);
  // Read once, so that every file is judged against the same moment.
  const int64_t now = NowNanoseconds();
  std::vector<EvictionGuard::Evicted> prunable;
  for (const ScannedFile& file : ScanBackupDirectory(backupDirectory)) {
    // Files the scan does not mark as both sound and store-named are passed over: RemoveBackups
    // finds a container by its digest alone.
    if (file.sound && file.storeName && !needs.Needed(file.record.sha256, std::string(), now)) {
      prunable.push_back(
          EvictionGuard::Evicted{file.record.sha256, file.record.originalPath, file.record.size});
    }
  }
  return prunable;
}

namespace {

// The callback is handed only a path and an error number, so the number reaches RemoveBackups
// through this variable, one for each thread.
thread_local int deleteError = 0;

void NoteDeleteError(const char* /*path*/, int error) { deleteError = error; }

}  // namespace

PruneResult RemoveBackups(const std::string& backupDirectory,
                          const std::vector<EvictionGuard::Evicted>& chosen) {
  PruneResult result;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const std::string container = Backup::JoinPath(backupDirectory, chosen[i].digest);
    // One sync of the folder, with the last, makes every removal durable.
    deleteError = 0;
    if (!Tarnel::OS::FileSystem::DeleteFile(container.c_str(), i + 1 == chosen.size(),
                                            NoteDeleteError)) {
      // A number still 0 means that no error was noted for the deletion itself, which leaves the
      // sync.
      result.error = "cannot remove " + container + ": " +
                     (deleteError != 0 ? std::strerror(deleteError) : "the folder was not synced");
      if (i != 0) {  // what was removed is made durable all the same
        const std::string removed = Backup::JoinPath(backupDirectory, chosen[i - 1].digest);
        // This container is already removed; the call is repeated for its sync argument. Its
        // result is dropped because `result.error` already tells of the failure.
        static_cast<void>(Tarnel::OS::FileSystem::DeleteFile(removed.c_str(), true, nullptr));
      }
      break;
    }
    LogHostPoint(HostLogPoint::kPruned, chosen[i].digest + " " + chosen[i].path);
    result.pruned.push_back(chosen[i]);
    result.bytes += chosen[i].size;
  }
  return result;
}

}  // namespace Vorn::HostTool
