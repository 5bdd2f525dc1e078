#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "backup/fnv1a.h"

namespace Vorn::Backup {

// What every manager of this process on one backup directory shares. Each
// manager keeps an index of its own, but the containers are files of the one
// directory, so a container goes only when no index holds it any more, and a
// temporary container still being written is left alone by every load.
// `mutex` is held around every rename into the directory and every deletion
// of a container from it, so that the test whether a file is held and the
// change of the file are one step.
class SharedStore {
 public:
  // The shared state of `directory`, made on its first use. Each Attach is
  // matched by one Detach; the last Detach frees it. Attach may throw
  // std::bad_alloc and then attaches nothing.
  static SharedStore* Attach(const std::string& directory);
  // Accepts null.
  static void Detach(SharedStore* store);

  const std::string& Directory() const { return directory; }

  std::mutex mutex;
  // How many indexes hold each container, by digest; a digest held by none is
  // absent. Guarded by `mutex`.
  std::unordered_map<std::string, uint32_t, Fnv1aHash> holders;
  // Paths of the temporary containers being written now. Guarded by `mutex`.
  std::unordered_set<std::string, Fnv1aHash> writing;

 private:
  explicit SharedStore(const std::string& path) : directory(path) {}

  const std::string directory;
  uint32_t users = 0;           // Attach calls not yet matched; guarded by the registry's lock
  SharedStore* next = nullptr;  // the registry's list
};

}  // namespace Vorn::Backup
