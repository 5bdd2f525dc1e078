#pragma once

#include <utility>

namespace Vorn::Backup {

// Runs a clean-up action when it goes out of scope, unless cancelled: arm one
// right after creating a temporary file and cancel it once the file has been
// moved into place, so that every other path removes the file.
template <typename Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action onExit) : action(std::move(onExit)) {}
  ~ScopeGuard() {
    if (armed) {
      action();
    }
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Cancel() { armed = false; }

 private:
  Action action;
  bool armed = true;
};

}  // namespace Vorn::Backup
