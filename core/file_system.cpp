/*
 * Checks the arguments of two folder operations, asks the fault control, resolves the folder and
 * passes the work to FileInternal. Exceptions stop here: the cleanup swallows them and reports
 * nothing, while the enumeration returns false.
 */
#include "host/tarnel/file_system.h"

#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/path_internal.h"

namespace Tarnel::OS::FileSystem {

void RemoveOwnTemporaries(const char* directory, const char* prefix, uint64_t minimumAgeSeconds) {
  try {
    if (prefix == nullptr || !Fault::Admit(Testing::kEnumerate)) {
      return;
    }
    const std::string resolved = PathInternal::Resolve(directory);
    if (resolved.empty()) {
      return;
    }
    FileInternal::RemoveStaleOwnFiles(resolved, prefix, minimumAgeSeconds);
  } catch (...) {
  }
}

bool EnumerateFiles(Utils::String& directory, bool recursive, EnumerateCallback callback,
                    void* user, bool regularFilesOnly, bool skipSymbolicLinks, bool stopOnError) {
  try {
    // The order matters: the null checks come first, so a call with bad arguments never reaches
    // the fault control.
    if (callback == nullptr || directory.text == nullptr || !Fault::Admit(Testing::kEnumerate)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(directory.text);
    if (resolved.empty()) {
      return false;
    }
    // The last member, stopped, is left out and so starts as false.
    FileInternal::Enumeration walk{recursive,        callback,          user,
                                   regularFilesOnly, skipSymbolicLinks, stopOnError};
    return FileInternal::WalkTree(resolved, walk);
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::OS::FileSystem
