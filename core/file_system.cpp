/*
 * Connects the exported folder calls to the platform's back end, asking the fault control before
 * the system does any work. Enumeration resolves its path and hands the walk to WalkTree, while
 * cleanup and sync work on a folder held open by its handle. The exported calls turn every
 * exception into a plain return; the internal sync functions let one pass to their caller.
 */
#include "host/tarnel/file_system.h"

#include <string>

#include "core/fault_injection.h"
#include "core/file_backend.h"
#include "core/file_internal.h"
#include "core/path_internal.h"

namespace Tarnel::OS::FileSystem {

void RemoveOwnTemporaries(const char* directory, const char* prefix, uint64_t minimumAgeSeconds) {
  try {
    // Arguments are checked first, so a null `prefix` never reaches the fault control.
    if (prefix == nullptr || !Fault::Admit(Testing::kEnumerate)) {
      return;
    }
    int64_t opened = FileBackend::kNoHandle;
    if (!FileBackend::OpenDirectory(directory, false, opened)) {
      return;
    }
    // Owned from here on, so the folder is closed even when the removal throws.
    const FileBackend::OwnedHandle folder(opened);
    FileInternal::RemoveStaleOwnFiles(folder.Get(), prefix, minimumAgeSeconds);
  } catch (...) {
  }
}

bool EnumerateFiles(Utils::String& directory, bool recursive, EnumerateCallback callback,
                    void* user, bool regularFilesOnly, bool skipSymbolicLinks, bool stopOnError) {
  try {
    if (callback == nullptr || directory.text == nullptr || !Fault::Admit(Testing::kEnumerate)) {
      return false;
    }
    // WalkTree needs a resolved path, unlike OpenDirectory, which takes "${P}" as written.
    const std::string resolved = PathInternal::Resolve(directory.text);
    if (resolved.empty()) {
      return false;
    }
    // `stopped` is not listed and so starts as false.
    FileInternal::Enumeration walk{recursive,        callback,          user,
                                   regularFilesOnly, skipSymbolicLinks, stopOnError};
    return FileInternal::WalkTree(resolved, walk);
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::OS::FileSystem

namespace Tarnel::FileInternal {

bool SyncHeldDirectory(int64_t folder) {
  if (!Fault::Admit(Testing::kSyncDirectory) || !FileBackend::SyncDirectory(folder)) {
    return false;
  }
  // The power-loss model of the test build finds the folder by a path to it:
  // the held folder's, as the system knows it now.
  std::string path;
  // The sync has already succeeded, so a failed lookup does not change the result; `path` then
  // stays empty.
  static_cast<void>(FileBackend::DirectoryPath(folder, path));
  Fault::DirectorySynced(path.c_str());
  return true;
}

bool SyncDirectoryAt(const std::string& directory) {
  int64_t opened = FileBackend::kNoHandle;
  if (!FileBackend::OpenDirectory(directory.c_str(), false, opened)) {
    return false;
  }
  const FileBackend::OwnedHandle folder(opened);
  return SyncHeldDirectory(folder.Get());
}

}  // namespace Tarnel::FileInternal
