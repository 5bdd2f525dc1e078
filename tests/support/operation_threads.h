#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/testing/fault_control.h"

namespace Vorn::Testing {

// Notes which threads make the core's file operations in `mask` while it
// lives, through the fault control's hook (so no fault may be armed
// meanwhile). With `awaitAnother`, an operation on the thread that made it
// first waits, up to a few seconds, until one has run on another thread: a
// test that expects work beside the calling thread does not depend on how the
// threads happen to be scheduled.
class OperationThreads {
 public:
  explicit OperationThreads(uint32_t mask, bool awaitAnother = false) {
    Tarnel::Testing::ArmHook(
        mask, 1,
        [this, awaitAnother] {
          std::unique_lock lock(mutex);
          if (std::this_thread::get_id() != own) {
            elsewhere = true;
            seen.notify_all();
          } else if (awaitAnother) {
            seen.wait_for(lock, std::chrono::seconds(5), [this] { return elsewhere; });
          }
        },
        true);
  }
  ~OperationThreads() { Tarnel::Testing::ClearFault(); }
  OperationThreads(const OperationThreads&) = delete;
  OperationThreads& operator=(const OperationThreads&) = delete;

  // Whether any of them ran on a thread other than the one that made this.
  bool AnyElsewhere() {
    std::lock_guard lock(mutex);
    return elsewhere;
  }

 private:
  const std::thread::id own = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable seen;
  bool elsewhere = false;
};

}  // namespace Vorn::Testing
