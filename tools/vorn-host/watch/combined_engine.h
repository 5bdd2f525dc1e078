#pragma once

#include <memory>
#include <thread>

#include "tools/vorn-host/watch/after_write_engine.h"
#include "tools/vorn-host/watch/before_write_engine.h"

namespace Vorn::HostTool {

// Before writes and after them at once: the first change of a file in a round
// is held until its original is in the store, and every file written is
// backed up again once its writer has closed it, so that a file made or
// edited within a round, then attacked in the same round, still has its
// last saved content in the store. The after-write part also brings the
// baseline and the catch-up.
class CombinedEngine final : public WatchEngine {
 public:
  CombinedEngine(std::unique_ptr<BeforeWriteEngine> before,
                 std::unique_ptr<AfterWriteEngine> after);
  ~CombinedEngine() override;

  WatchStarted Describe() const override;
  void Begin() override;
  // Runs both; true when stopped, false when the after-write part has no
  // folder left.
  bool Run() override;
  void Stop() override;
  void Restored() override;
  void Finish(WatchSummary& summary) override;

 private:
  std::unique_ptr<BeforeWriteEngine> before;
  std::unique_ptr<AfterWriteEngine> after;
  std::thread afterRunner;
};

}  // namespace Vorn::HostTool
