#include "core/testing/fault_control.h"

#include <atomic>
#include <mutex>

#include "core/fault_injection.h"

namespace Tarnel::Testing {

namespace {

struct FaultState {
  std::mutex mutex;
  uint32_t mask = 0;
  uint64_t nth = 0;
  FaultAction action = FaultAction::kFail;
  bool persistent = false;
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
  state.armed = true;
  state.fired = false;
  state.count = 0;
}

void ClearFault() {
  FaultState& state = State();
  std::lock_guard lock(state.mutex);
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

}  // namespace Testing

namespace Tarnel::Fault {

Outcome Check(Testing::FileOperation operation) {
  Testing::FaultState& state = Testing::State();
  std::lock_guard lock(state.mutex);
  if ((state.mask & operation) == 0) {
    return Outcome::kProceed;
  }
  ++state.count;
  if (!state.armed) {
    return Outcome::kProceed;
  }
  const bool hit = state.count == state.nth || (state.persistent && state.count > state.nth);
  if (!hit) {
    return Outcome::kProceed;
  }
  state.fired = true;
  return state.action == Testing::FaultAction::kShort ? Outcome::kShort : Outcome::kFail;
}

}  // namespace Tarnel::Fault
