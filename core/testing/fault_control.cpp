/*
 * Decides for each checked operation whether it proceeds, fails, falls short or kills the process.
 * Tests arm one fault or hook in a shared state; the library's operations then pass through Check,
 * which counts those in the mask and acts when the count reaches the chosen call. A mutex guards
 * the state, since checks may come from several threads.
 */
#include "core/testing/fault_control.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/fault_injection.h"

namespace Tarnel::Testing {

namespace {

struct FaultState {
  std::mutex mutex;
  uint32_t mask = 0;
  uint64_t nth = 0;
  FaultAction action = FaultAction::kFail;
  bool persistent = false;
  std::function<void()> hook;  // with a hook, the hit call runs it and proceeds
  bool armed = false;
  bool fired = false;
  uint64_t count = 0;
};

FaultState& State() {
  static FaultState state;
  return state;
}

}  // namespace

void ArmFault(uint32_t mask, uint64_t nth, FaultAction action, bool persistent) {
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
  state.mask = mask;
  state.nth = nth;
  state.action = action;
  state.persistent = persistent;
  state.hook = nullptr;
  state.armed = true;
  state.fired = false;
  state.count = 0;
}

void ArmHook(uint32_t mask, uint64_t nth, std::function<void()> hook, bool persistent) {
  // ArmFault clears the hook, so the new one is stored after it.
  ArmFault(mask, nth, FaultAction::kFail, persistent);
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
  state.hook = std::move(hook);
}

void ClearFault() {
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
  // Mask, count and `fired` stay, so results can still be read and counting continues.
  state.armed = false;
}

bool FaultFired() {
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
  return state.fired;
}

uint64_t OperationCount() {
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
  return state.count;
}

}  // namespace Tarnel::Testing

namespace Tarnel::Fault {

Outcome Check(Testing::FileOperation operation) {
  Testing::FaultState& state = Testing::State();
  std::unique_lock lock(state.mutex);
  // Operations outside the mask are not counted, so `nth` numbers only the chosen kinds.
  if ((state.mask & operation) == 0) {
    return Outcome::kProceed;
  }
  ++state.count;
  if (!state.armed) {
    return Outcome::kProceed;
  }
  // With nth 3, the third call is hit; if persistent, the fourth and later ones are too.
  const bool hit = state.count == state.nth || (state.persistent && state.count > state.nth);
  if (!hit) {
    return Outcome::kProceed;
  }
  state.fired = true;
  if (state.hook) {
    // The copy and the unlock let the hook make checked calls or arm another fault: the mutex is
    // not recursive, and rearming replaces the stored hook.
    const std::function<void()> hook = state.hook;
    lock.unlock();
    hook();
    return Outcome::kProceed;
  }
  switch (state.action) {
    case Testing::FaultAction::kKill:
#if defined(SIGKILL)
      std::raise(SIGKILL);
#endif
      std::_Exit(137);  // where there is no SIGKILL: just as abrupt
    case Testing::FaultAction::kShort:
      return Outcome::kShort;
    case Testing::FaultAction::kFail:
      break;
  }
  return Outcome::kFail;
}

}  // namespace Tarnel::Fault
