#include <algorithm>
#include <filesystem>
#include <map>

#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The folder components of an original path, below its root; false when the
// path has no file name or a component no folder below the root may be named.
bool FolderComponents(const std::string& originalPath, std::vector<std::string>& components) {
  components.clear();
  size_t start = 0;
  while (start <= originalPath.size()) {
    const size_t separator =
        std::min(originalPath.find_first_of(FolderSeparators(), start), originalPath.size());
    std::string component = originalPath.substr(start, separator - start);
    if (!component.empty()) {
      if (!FolderNameOf(component, start == 0)) {
        return false;
      }
      components.push_back(component);
    }
    start = separator + 1;
  }
  if (components.empty()) {
    return false;
  }
  components.pop_back();  // the file name: the restore writes under the backup's own name
  return true;
}

}  // namespace

RestoreAllResult RestoreTree(ModuleSession& session, const std::string& backupDirectory,
                             const std::string& root, RestoreObserver* observer) {
  RestoreAllResult result;
  std::error_code error;
  if (!std::filesystem::is_directory(FsPath(root), error)) {
    result.reason = root + " is no directory";
    return result;
  }
  Listing listing;
  if (!ListForRestore(session, backupDirectory, result, listing)) {
    return result;
  }
  const std::vector<ListedBackup>& backups = listing.backups;
  std::map<std::string, size_t> newest;  // original path -> its newest backup
  for (size_t i = 0; i < backups.size(); ++i) {
    newest[backups[i].path] = i;
  }
  for (size_t i = 0; i < backups.size(); ++i) {
    if (newest[backups[i].path] != i) {
      continue;
    }
    if (Interrupted()) {
      result.interrupted = true;
      break;
    }
    RestoredBackup restored;
    restored.backup = backups[i];
    restored.target = backups[i].path;  // until its folder is known
    std::vector<std::string> components;
    std::string why;
    if (!FolderComponents(restored.backup.path, components)) {
      restored.reason = "its original path would lead out of " + root;
      result.backups.push_back(std::move(restored));
      continue;
    }
    const std::string folder = MakeTreeFolder(root, components, why);
    if (folder.empty()) {
      restored.reason = why;
      result.backups.push_back(std::move(restored));
      continue;
    }
    restored.target = TargetOf(folder, restored.backup.name);
    if (observer != nullptr) {
      observer->WillRestore(restored.target);
    }
    TakeThreadEntries();
    if (session.Deliver(MakeRestoreOneEvent(restored.backup.sha256, folder))) {
      restored.state = RestoredState::kRestored;
    } else {
      const std::vector<CapturedEntry> entries = TakeThreadEntries();
      restored.reason = WhyNotRestored(backupDirectory, restored.backup, folder, &entries);
    }
    result.backups.push_back(std::move(restored));
  }
  return result;
}

}  // namespace Vorn::HostTool
