#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/watch/attack_watch.h"
#include "tools/vorn-host/watch/blocked_writers.h"
#include "tools/vorn-host/watch/store_pruner.h"
#include "tools/vorn-host/watch/watch_events.h"

namespace Vorn::HostTool {

// The step both engines share: one file handed to the module, counted, and
// told to the sink. Any thread.
class WatchBackups {
 public:
  // With a `catalogue`, each content held is recorded there as its path's,
  // and no owner's files push out another owner's newest versions.
  // With a `pruner`, each backup may start a prune.
  WatchBackups(ModuleSession& session, std::string backupDirectory, WatchSink& sink,
               Catalogue* catalogue = nullptr, EvictionGuard* guard = nullptr,
               StorePruner* pruner = nullptr);
  WatchBackups(const WatchBackups&) = delete;
  WatchBackups& operator=(const WatchBackups&) = delete;

  // Backs the file at `path`, changed by `processId`, up. `held`: its writer
  // waits for it, and with `refuseOnFailure` its change is refused when the
  // backup fails.
  // `judged`: what the writer made of the file was judged already (Judge).
  BackupOutcome BackUp(const std::string& path, uint32_t processId, bool held = false,
                       bool refuseOnFailure = false, bool judged = false);

  // Judges at once what `processId` made of the file at `path` it just wrote,
  // before its backup; whether it did (a writer is judged, and detection is
  // on).
  bool Judge(const std::string& path, uint32_t processId);

  // The file at `path` (or every file below the folder, with `folder`) left
  // the tree: recorded in the catalogue as deleted there, so that the tree as
  // it was at a later time has no such file.
  void Removed(const std::string& path, bool folder);
  // A new file appeared at `path`: made there, or moved in from outside the
  // folders.
  void Created(const std::string& path);
  // The file at `from` (or every file below the folder, with `folder`) was
  // renamed to `to`, both below the folders: each path renamed gets a row
  // at both ends, the new one with the content the old one had.
  void Renamed(const std::string& from, const std::string& to, bool folder);
  // Notices may have been lost: every file the catalogue has as present
  // below `roots` that is no regular file on disk any more is recorded as
  // deleted, now.
  void Vanished(const std::vector<std::string>& roots);

  // Adds what was counted to `summary`.
  void Count(WatchSummary& summary) const;

  // The writers stopped as an attack, whose held changes are refused.
  BlockedWriters& Blocked() { return blocked; }
  // Tells `watch` what each writer does, from now on; before any engine
  // starts.
  void Detect(AttackWatch* watch) { attack = watch; }

 private:
  ModuleSession& session;
  const BackupRules rules;
  const std::string backupDirectory;
  // Adds `rows` to the catalogue; a failure is told as what could not be
  // recorded, `what`.
  void Record(std::vector<CatalogueRow>& rows, const std::string& what);

  WatchSink& sink;
  Catalogue* const catalogue;
  EvictionGuard* const guard;
  StorePruner* const pruner;
  BlockedWriters blocked;
  AttackWatch* attack = nullptr;
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> backedUp{0};
  std::atomic<uint64_t> alreadyHeld{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> gone{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> noRoom{0};
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> busy{0};
};

// One way of learning of changes: after they are written, or before, with
// the writer held. The watch drives either through this face.
class WatchEngine {
 public:
  virtual ~WatchEngine() = default;

  // What the engine watches and how, once started.
  virtual WatchStarted Describe() const = 0;
  // Starts backing files up (the workers, the catch-up), after Describe was
  // told.
  virtual void Begin() = 0;
  // Reports changes until Stop: true then; false when no watched folder is
  // left.
  virtual bool Run() = 0;
  // Makes Run return; any thread.
  virtual void Stop() = 0;
  // The watch restored files itself: they are protected again.
  virtual void Restored() = 0;
  // After Run: ends the engine's threads and adds its counts to `summary`.
  virtual void Finish(WatchSummary& summary) = 0;
};

}  // namespace Vorn::HostTool
