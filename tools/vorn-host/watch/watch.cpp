#include "tools/vorn-host/watch/watch.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "backup/paths.h"
#include "tools/vorn-host/watch/after_write_engine.h"
#include "tools/vorn-host/watch/before_write_engine.h"
#include "tools/vorn-host/watch/combined_engine.h"
#include "tools/vorn-host/watch/control_socket.h"
#include "tools/vorn-host/watch/own_restores.h"
#include "tools/vorn-host/watch/stop_signals.h"
#include "tools/vorn-host/watch/watch_scope.h"

namespace Vorn::HostTool {

unsigned DefaultWatchThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

int RunWatch(ModuleSession& session, const WatchOptions& options, const CommandHandler& serve,
             Catalogue* catalogue, EvictionGuard* guard, WatchSink& sink, WatchSummary& summary,
             std::string& error) {
  const unsigned threads = options.threads == 0 ? DefaultWatchThreads() : options.threads;
  WatchScope scope;
  if (!ResolveWatchScope(options.directories, options.storeDirectory, scope, error)) {
    return kExitUsage;
  }
  const std::string backupDirectory = Backup::JoinPath(options.storeDirectory, "backup");
  // Made before the backups that nudge it, and gone after them.
  std::unique_ptr<StorePruner> pruner;
  if (guard != nullptr) {
    pruner = std::make_unique<StorePruner>(session, backupDirectory, *guard,
                                           BackupRules(session.Settings()).Limits(), sink);
  }
  WatchBackups backups(session, backupDirectory, sink, catalogue, guard, pruner.get());
  // Before the engines, which report through `backups`, and gone after them.
  std::unique_ptr<AttackWatch> attack;
  if (options.detect) {
    attack = std::make_unique<AttackWatch>(options.attack, catalogue, backups.Blocked(), sink);
    backups.Detect(attack.get());
  }
  OwnRestores ownRestores;

  // Holding writers starts a supervisor process, before any thread exists.
  std::unique_ptr<WatchEngine> engine;
  if (options.beforeWrite) {
    auto before = std::make_unique<BeforeWriteEngine>(backups, options, scope, threads, sink);
    bool unavailable = false;
    if (before->Start(error, unavailable)) {
      // Every file written is backed up after its writer closed it as well,
      // and the folders get their baseline.
      auto after = std::make_unique<AfterWriteEngine>(backups, ownRestores, options.storeDirectory,
                                                      threads, sink);
      if (!after->Start(scope, error)) {
        return kExitUsage;
      }
      engine = std::make_unique<CombinedEngine>(std::move(before), std::move(after));
    } else if (!unavailable || options.strict) {
      error = "before-write protection: " + error;
      return kExitUsage;
    } else {
      WatchNotice notice{WatchNotice::Kind::kFallback};
      notice.detail = error;
      sink.Noticed(notice);
    }
  }
  if (engine == nullptr) {
    auto after = std::make_unique<AfterWriteEngine>(backups, ownRestores, options.storeDirectory,
                                                    threads, sink);
    if (!after->Start(scope, error)) {
      return kExitUsage;
    }
    engine = std::move(after);
  }

  ControlServer server;
  const auto handle = [&serve, &ownRestores, &engine, &attack, catalogue](const Command& command,
                                                                          Output& output) {
    int status = kExitOk;
    {
      OwnRestores::Batch restores(ownRestores);
      status = serve(command, output, &restores);
    }
    if (command.kind == CommandKind::kRelease && attack != nullptr && catalogue != nullptr) {
      // A false alarm: its writers' changes pass again, scored afresh.
      if (const std::optional<Incident> released = catalogue->FindIncident(command.incident)) {
        attack->Released(*released);
      }
    }
    if (command.kind == CommandKind::kRestore || command.kind == CommandKind::kRestoreAll) {
      engine->Restored();  // restored files are protected again
    }
    return status;
  };
  if (!server.Start(SocketPath(options.storeDirectory), handle, error)) {
    return kExitUsage;
  }
  sink.Started(engine->Describe());
  engine->Begin();
  {
    // Joined before the engine it stops goes.
    const StopSignals stopSignals([&sink, &engine](const char* signal) {
      WatchNotice notice{WatchNotice::Kind::kStopping};
      notice.detail = signal;
      sink.Noticed(notice);
      engine->Stop();  // before writes: every held writer goes on before the watch ends
    });
    if (!engine->Run()) {
      sink.Noticed(WatchNotice{WatchNotice::Kind::kNoFolderLeft});
    }
    server.Stop();
    engine->Finish(summary);
  }
  backups.Count(summary);
  if (pruner != nullptr) {
    summary.pruned += pruner->Pruned();
  }
  // A file left unprotected is news for scripts too.
  return summary.failed == 0 && summary.troubles == 0 ? kExitOk : kExitEventFailed;
}

}  // namespace Vorn::HostTool
