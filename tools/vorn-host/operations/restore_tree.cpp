#include <algorithm>
#include <filesystem>
#include <map>

#include "backup/scope_guard.h"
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

// Restores `backup` (a content the store holds, listed under `heldName`)
// into `folder` under the name `backup.name`. The module writes a restore
// under the name its container keeps; a twin of another path's content is
// restored into a folder of its own below `folder` first, then moved to its
// name, so that it never lands on another file of the tree.
bool RestoreUnderName(ModuleSession& session, const std::string& backupDirectory,
                      const std::string& folder, const std::vector<std::string>& components,
                      const std::string& root, const std::string& heldName,
                      RestoredBackup& restored) {
  const ListedBackup& backup = restored.backup;
  std::string into = folder;
  if (heldName != backup.name) {
    std::vector<std::string> staging = components;
    staging.push_back(".vorn-restore-" + backup.sha256.substr(0, 16));
    std::string why;
    into = MakeTreeFolder(root, staging, why);
    if (into.empty()) {
      restored.reason = why;
      return false;
    }
  }
  // The staging folder goes on every way out, with whatever the restore left
  // in it; the file is moved out of it first when all went well.
  const Backup::ScopeGuard clearStaging([&into, &folder, &heldName] {
    if (into != folder) {
      std::error_code ignored;
      std::filesystem::remove(FsPath(TargetOf(into, heldName)), ignored);
      std::filesystem::remove(FsPath(into), ignored);
    }
  });
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreOneEvent(backup.sha256, into))) {
    const std::vector<CapturedEntry> entries = TakeThreadEntries();
    ListedBackup held = backup;
    held.name = heldName;
    restored.reason = WhyNotRestored(backupDirectory, held, into, &entries);
    return false;
  }
  if (into != folder) {
    std::error_code error;
    std::filesystem::rename(FsPath(TargetOf(into, heldName)), FsPath(restored.target), error);
    if (error) {
      restored.reason = "restored, but not moved to its name: " + error.message();
      return false;
    }
  }
  return true;
}

}  // namespace

RestoredBackup RestoreItem(ModuleSession& session, const std::string& backupDirectory,
                           const std::string& root, const std::vector<std::string>& components,
                           const std::string* heldName, const TreeItem& item,
                           RestoreObserver* observer) {
  RestoredBackup restored;
  restored.backup = item.backup;
  restored.target = item.backup.path;  // until its folder is known
  std::string why;
  if (heldName == nullptr) {
    restored.reason = "its content of that time is no longer held in the store";
    return restored;
  }
  const std::string folder = MakeTreeFolder(root, components, why);
  if (folder.empty()) {
    restored.reason = why;
    return restored;
  }
  restored.target = TargetOf(folder, restored.backup.name);
  if (observer != nullptr) {
    observer->WillRestore(restored.target);
  }
  if (RestoreUnderName(session, backupDirectory, folder, components, root, *heldName, restored)) {
    restored.state = RestoredState::kRestored;
    if (item.hasStamp) {
      ApplyRecordedStamp(restored.target, item.mode, item.modified, item.owner);
    }
  }
  return restored;
}

RestoreAllResult RestoreTree(ModuleSession& session, const std::string& backupDirectory,
                             const std::string& root, RestoreObserver* observer,
                             const std::vector<TreeItem>* items) {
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
  // The name each held content's container keeps, which a restore writes.
  std::map<std::string, std::string> heldNames;  // digest -> name
  for (const ListedBackup& backup : listing.backups) {
    heldNames[backup.sha256] = backup.name;
  }
  std::vector<TreeItem> newest;
  if (items == nullptr) {
    std::map<std::string, size_t> last;  // original path -> its newest backup
    for (size_t i = 0; i < listing.backups.size(); ++i) {
      last[listing.backups[i].path] = i;
    }
    for (size_t i = 0; i < listing.backups.size(); ++i) {
      if (last[listing.backups[i].path] == i) {
        newest.push_back(TreeItem{listing.backups[i]});
      }
    }
    items = &newest;
  }
  for (const TreeItem& item : *items) {
    if (Interrupted()) {
      result.interrupted = true;
      break;
    }
    std::vector<std::string> components;
    const auto held = heldNames.find(item.backup.sha256);
    if (!FolderComponents(item.backup.path, components)) {
      RestoredBackup restored;
      restored.backup = item.backup;
      restored.target = item.backup.path;
      restored.reason = "its original path would lead out of " + root;
      result.backups.push_back(std::move(restored));
      continue;
    }
    RestoredBackup restored =
        RestoreItem(session, backupDirectory, root, components,
                    held == heldNames.end() ? nullptr : &held->second, item, observer);
    result.backups.push_back(std::move(restored));
  }
  return result;
}

}  // namespace Vorn::HostTool
