#include "backup/shared_store.h"

namespace Vorn::Backup {

namespace {

// The stores in use in this process. A plain list: a process holds one or a
// few, and the lock and the head need no allocation of their own, so nothing
// outlives the last manager.
std::mutex registryMutex;
SharedStore* registryHead = nullptr;

}  // namespace

SharedStore* SharedStore::Attach(const std::string& directory) {
  std::lock_guard lock(registryMutex);
  for (SharedStore* store = registryHead; store != nullptr; store = store->next) {
    if (store->directory == directory) {
      ++store->users;
      return store;
    }
  }
  auto* store = new SharedStore(directory);
  store->users = 1;
  store->next = registryHead;
  registryHead = store;
  return store;
}

void SharedStore::Detach(SharedStore* store) {
  if (store == nullptr) {
    return;
  }
  std::lock_guard lock(registryMutex);
  if (--store->users != 0) {
    return;
  }
  for (SharedStore** link = &registryHead; *link != nullptr; link = &(*link)->next) {
    if (*link == store) {
      *link = store->next;
      break;
    }
  }
  delete store;
}

}  // namespace Vorn::Backup
