#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace Vorn::HostTool {

// The processes the watch stopped as an attack: their held changes are
// refused (EPERM) rather than let through, whatever becomes of them. Any
// thread.
class BlockedWriters {
 public:
  void Block(uint32_t processId) {
    std::lock_guard lock(mutex);
    blocked.insert(processId);
  }
  void Unblock(uint32_t processId) {
    std::lock_guard lock(mutex);
    blocked.erase(processId);
  }
  bool Contains(uint32_t processId) const {
    if (processId == 0) {
      return false;
    }
    std::lock_guard lock(mutex);
    return blocked.count(processId) != 0;
  }

 private:
  mutable std::mutex mutex;
  std::set<uint32_t> blocked;
};

}  // namespace Vorn::HostTool
