/*
 * Runs the before-write engine on the caller's thread and the after-write engine on a second one.
 * The first decides how long Run lasts, the second what it returns.
 */
#include "tools/vorn-host/watch/combined_engine.h"

#include <atomic>

namespace Vorn::HostTool {

CombinedEngine::CombinedEngine(std::unique_ptr<BeforeWriteEngine> beforeWrites,
                               std::unique_ptr<AfterWriteEngine> afterWrites)
    : before(std::move(beforeWrites)), after(std::move(afterWrites)) {}

CombinedEngine::~CombinedEngine() {
  // Joinable here only if Run started the thread but never joined it; destroying a joinable
  // std::thread calls std::terminate.
  if (afterRunner.joinable()) {
    after->Stop();
    afterRunner.join();
  }
}

WatchStarted CombinedEngine::Describe() const {
  WatchStarted started = before->Describe();
  const WatchStarted afterWrites = after->Describe();
  started.mechanism = afterWrites.mechanism;
  started.namesWriter = afterWrites.namesWriter;
  started.alsoAfterWrites = true;
  return started;
}

void CombinedEngine::Begin() {
  before->Begin();
  after->Begin();
}

bool CombinedEngine::Run() {
  std::atomic<bool> folderLeft{true};
  afterRunner = std::thread([this, &folderLeft] { folderLeft = after->Run(); });
  before->Run();  // until Stop
  // Without this the join could wait forever if before->Run returned by itself. After Stop() it is
  // a repeated call, which after->Stop must tolerate.
  after->Stop();
  afterRunner.join();
  return folderLeft.load();
}

void CombinedEngine::Stop() {
  before->Stop();
  after->Stop();
}

void CombinedEngine::Restored() {
  before->Restored();
  after->Restored();
}

void CombinedEngine::Finish(WatchSummary& summary) {
  after->Finish(summary);
  before->Finish(summary);
}

}  // namespace Vorn::HostTool
