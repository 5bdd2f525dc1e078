#pragma once

#include <string>

#include "tools/vorn-host/watch/pre_content_watch.h"
#include "tools/vorn-host/watch/watch_engine.h"
#include "tools/vorn-host/watch/watch_options.h"
#include "tools/vorn-host/watch/watch_scope.h"

namespace Vorn::HostTool {

// Backs files up before they change: every writer of a file below the folders
// is held until the file's content is backed up, once per file per round
// (PreContentGuard).
class BeforeWriteEngine final : public WatchEngine {
 public:
  BeforeWriteEngine(WatchBackups& backups, const WatchOptions& options, const WatchScope& scope,
                    unsigned threads, WatchSink& sink);

  // Marks the file systems of the folders; false with `error` saying why, and
  // `unavailable` when pre-content events cannot be had here at all.
  bool Start(std::string& error, bool& unavailable);

  WatchStarted Describe() const override;
  void Begin() override {}
  bool Run() override;
  void Stop() override { guard.Stop(); }
  void Restored() override { guard.NewRound(); }
  void Finish(WatchSummary& summary) override;

 private:
  WatchBackups& backups;
  const WatchOptions options;
  const WatchScope scope;
  const unsigned threadCount;
  WatchSink& sink;
  PreContentGuard guard;
};

}  // namespace Vorn::HostTool
