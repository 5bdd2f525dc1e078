#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/vorn-host/watch/file_watcher.h"
#include "tools/vorn-host/watch/own_restores.h"
#include "tools/vorn-host/watch/pending_files.h"
#include "tools/vorn-host/watch/recovery.h"
#include "tools/vorn-host/watch/watch_engine.h"

namespace Vorn::HostTool {

// Backs files up after they are written: the kernel tells of every file
// closed after writing or moved below the folders (FileWatcher), a pool of
// host threads backs each one up, and what the kernel could not tell is
// found by the catch-up at start and the rescans (Recovery). The watch's own
// restores are told apart from others' writes (OwnRestores) and reported as
// the module's own process, which the module refuses.
class AfterWriteEngine final : public WatchEngine {
 public:
  AfterWriteEngine(WatchBackups& backups, OwnRestores& ownRestores, std::string store,
                   unsigned threads, WatchSink& sink);
  ~AfterWriteEngine() override;

  // Starts watching the folders of `scope`; false with `error` when nothing
  // can be watched (see FileWatcher::Start).
  bool Start(const WatchScope& scope, std::string& error);

  WatchStarted Describe() const override;
  void Begin() override;
  bool Run() override;
  void Stop() override;
  void Restored() override {}
  void Finish(WatchSummary& summary) override;

 private:
  WatchBackups& backups;
  OwnRestores& own;
  const std::string storeDirectory;
  const unsigned threadCount;
  PendingFiles pending;
  FileWatcher watcher;
  Recovery recovery;
  std::vector<std::thread> workers;
  bool finished = false;
};

}  // namespace Vorn::HostTool
