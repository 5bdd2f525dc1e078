#include "tools/vorn-host/watch/watch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "backup/paths.h"
#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/watch/control_socket.h"
#include "tools/vorn-host/watch/file_watcher.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/watch/own_restores.h"
#include "tools/vorn-host/watch/pending_files.h"
#include "tools/vorn-host/watch/pre_content_watch.h"
#include "tools/vorn-host/watch/stop_signals.h"
#include "tools/vorn-host/store/kept_settings.h"
#include "tools/vorn-host/store/watch_state.h"

namespace Vorn::HostTool {

namespace {

struct Counters {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> backedUp{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> skipped{0};  // empty, or above the size limit
  std::atomic<uint64_t> gone{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> busy{0};  // failed while still being written
};

std::mutex printMutex;

// One line of the watch's report. Its paths are named by whoever writes below
// the watched folders: shown escaped, so that none breaks the line or sends
// the terminal a command.
void PrintLine(const std::string& line) {
  const std::string shown = Shown(line);
  std::lock_guard lock(printMutex);
  std::fprintf(stdout, "%s\n", shown.c_str());
  std::fflush(stdout);
}

enum class Delivered { kStored, kRefused, kOutsideLimits, kFailed };

// Hands one changed file to the module and prints one line on what came of it.
// `failureNote` is added to the line of a failed backup.
Delivered Deliver(ModuleSession& session, const BackupRules& rules, const FileEvent& event,
                  const std::string& backupDirectory, Counters& counters,
                  const std::string& failureNote = std::string()) {
  ++counters.seen;
  const BackupResult result =
      BackUpFile(session, rules, event.path, event.processId, backupDirectory);
  const std::string writer = " (pid " + std::to_string(event.processId) + ")";
  switch (result.outcome) {
    case BackupOutcome::kBackedUp:
      ++counters.backedUp;
      PrintLine("backed up     " +
                (result.digest.empty() ? std::string("(file changed since)") : result.digest) +
                "  " + event.path + writer);
      return Delivered::kStored;
    case BackupOutcome::kAlreadyHeld:
      ++counters.duplicates;
      PrintLine("already held  " + result.digest + "  " + event.path + writer);
      return Delivered::kStored;
    case BackupOutcome::kRefused:
      ++counters.refused;
      PrintLine("refused       " + event.path + writer + ": " + result.reason);
      return Delivered::kRefused;
    case BackupOutcome::kEmpty:
      ++counters.skipped;
      PrintLine("skipped: empty " + event.path + writer);
      return Delivered::kOutsideLimits;
    case BackupOutcome::kTooLarge:
      ++counters.skipped;
      PrintLine("skipped: large " + event.path + writer + ": " + result.reason);
      return Delivered::kOutsideLimits;
    case BackupOutcome::kGone:
      ++counters.gone;
      PrintLine("gone          " + event.path + writer + ": it vanished before it could be read");
      return Delivered::kOutsideLimits;
    case BackupOutcome::kFailed:
      break;
  }
  // A file that kept changing under the copy comes back with its writer's
  // next close; only a failure that leaves it unprotected counts for the exit.
  (result.stillChanging ? counters.busy : counters.failed)++;
  PrintLine("failed        " + event.path + writer + ": " + result.reason + failureNote);
  return Delivered::kFailed;
}

// Keeps, on disk in the store folder, the point up to which every change
// below the watched folders was handled, and runs the rescans that make up
// for what the kernel did not tell: the catch-up at start (what changed while
// no watch ran, from the point the last watch kept) and one after each
// overflow of the kernel's queue. A rescan or catch-up that takes longer than
// a second shows its progress every second.
//
// The point is the earliest of: the last moment the kernel's queues were read
// empty, the change time of the oldest file queued or under way, and the point
// a rescan is looking back to while it walks the trees. Every change before it
// has been handled, so a later watch need only look at files changed since
// (less a margin for the clocks' granularity).
class Recovery final : public WatchListener {
 public:
  Recovery(FileWatcher& watching, PendingFiles& queue, std::string storeDirectory,
           std::atomic<uint64_t>& troubleCount)
      : watcher(watching),
        pending(queue),
        store(std::move(storeDirectory)),
        troubles(troubleCount) {}
  ~Recovery() { Finish(); }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Reads what the last watch on the store kept, says what a start on this
  // store means, and starts the catch-up when there is one to make.
  void Begin() {
    // The watch holds the store's lock: a temporary of the state beside it is
    // what a killed watch left.
    RemoveStaleReplacements(WatchStatePath(store));
    WatchState last;
    std::string error;
    const StateRead read = ReadWatchState(store, last, error);
    timespec since{};
    if (read == StateRead::kMissing) {
      PrintLine(
          "first watch on this store: files written below the folders before now are not "
          "backed up until they change");
    } else if (read == StateRead::kDamaged) {
      PrintLine("the record of the last watch (" + WatchStatePath(store) + ") cannot be read (" +
                error + "): looking at every file below the folders");
      Request(since, true);
    } else {
      for (const std::string& root : watcher.Roots()) {
        if (std::find(last.folders.begin(), last.folders.end(), root) == last.folders.end()) {
          PrintLine(root +
                    " was not watched on this store before: its files written before now "
                    "are not backed up until they change");
        }
      }
      since = last.handledUntil;
      since.tv_sec = since.tv_sec > kMargin ? since.tv_sec - kMargin : 0;
      PrintLine("catching up: backing up what changed below the folders since " + TimeText(since) +
                ", up to when the last watch had handled every change");
      Request(since, true);
    }
    scanner = std::thread([this] { Loop(); });
  }

  // Stops the scanner (a rescan under way is cut short: the point stays
  // before it) and writes the point a last time. Call after the workers ended.
  void Finish() {
    {
      std::lock_guard lock(mutex);
      if (finished) {
        return;
      }
      finished = true;
      stopping = true;
      cancel = true;
      wake.notify_all();
    }
    if (scanner.joinable()) {
      scanner.join();
    }
    Save(true);
  }

  uint64_t Rescanned() const { return rescanned.load(); }

  void Changed(const FileEvent& event) override { pending.Add(event); }

  void Overflowed() override {
    timespec since{};
    if (!Point(since)) {
      clock_gettime(CLOCK_REALTIME, &since);
    }
    since.tv_sec = since.tv_sec > kMargin ? since.tv_sec - kMargin : 0;
    PrintLine(
        "too many changes at once: the kernel's queue overflowed and notices were lost; "
        "rescanning the folders for files changed since " +
        TimeText(since));
    Request(since, false);
  }

  void Drained(const timespec& point) override {
    std::lock_guard lock(mutex);
    drained = point;
    haveDrained = true;
  }

  void Notice(const std::string& text, bool lost) override {
    PrintLine(text);
    if (lost) {
      ++troubles;
    }
  }

  // A host thread is done with `event`; `kept` when its content is held,
  // backed up now or already.
  void Handled(const FileEvent& event, bool kept) {
    if (event.scan != 0) {
      std::lock_guard lock(mutex);
      const auto job = jobs.find(event.scan);
      if (job != jobs.end()) {
        ++job->second->handled;
        job->second->kept += kept ? 1 : 0;
      }
    }
    pending.Done(event);
  }

 private:
  static constexpr time_t kMargin = 2;  // seconds looked back before the point
  static constexpr auto kTick = std::chrono::milliseconds(250);
  static constexpr auto kProgressEvery = std::chrono::seconds(1);

  struct Job {
    uint32_t id = 0;
    bool catchUp = false;
    timespec since{};
    FileWatcher::ScanCounts counts;
    uint64_t queued = 0;  // guarded by `mutex`, as are the two below
    uint64_t handled = 0;
    uint64_t kept = 0;
    bool walked = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point shown;
  };

  static std::string TimeText(const timespec& time) {
    if (time.tv_sec == 0) {
      return "the beginning";
    }
    tm local{};
    localtime_r(&time.tv_sec, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
  }

  static bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }

  // Asks for a rescan from `since`; the point stays at or before `since` from
  // now until the rescan has walked the trees.
  void Request(const timespec& since, bool catchUp) {
    std::lock_guard lock(mutex);
    if (!floorHeld || Earlier(since, floor)) {
      floor = since;
    }
    floorHeld = true;
    if (!requested) {
      requested = true;
      requestCatchUp = catchUp;
    }
    wake.notify_all();
  }

  bool Point(timespec& point) {
    std::lock_guard lock(mutex);
    if (!haveDrained) {
      return false;
    }
    point = drained;
    timespec oldest{};
    if (pending.Oldest(oldest) && Earlier(oldest, point)) {
      point = oldest;
    }
    if (floorHeld && Earlier(floor, point)) {
      point = floor;
    }
    return true;
  }

  void Save(bool final) {
    timespec point{};
    if (!Point(point)) {
      return;
    }
    if (!final && saved && point.tv_sec < lastSaved.tv_sec + 1) {
      return;
    }
    if (saved && point.tv_sec == lastSaved.tv_sec && point.tv_nsec == lastSaved.tv_nsec) {
      return;
    }
    std::string error;
    if (!WriteWatchState(store, WatchState{point, watcher.Roots()}, error)) {
      if (!saveFailed) {
        saveFailed = true;
        Notice("cannot keep the point up to which changes were handled (" + error +
                   "): a restart may miss changes",
               true);
      }
      return;
    }
    saved = true;
    lastSaved = point;
  }

  std::string Counts(const Job& job) {
    return std::to_string(job.counts.folders.load()) + " folders and " +
           std::to_string(job.counts.files.load()) + " files scanned, " +
           std::to_string(job.queued) + " changed, " + std::to_string(job.kept) + " held";
  }

  // Prints the progress of the jobs that run longer than a second, and the
  // end of those that are done. Called with `mutex` held.
  void Report() {
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = jobs.begin(); entry != jobs.end();) {
      Job& job = *entry->second;
      if (job.walked && job.handled >= job.queued) {
        PrintLine(std::string(job.catchUp ? "caught up: " : "rescanned after the overflow: ") +
                  std::to_string(job.queued) + " changed files found among " +
                  std::to_string(job.counts.files.load()) + " in " +
                  std::to_string(job.counts.folders.load()) + " folders, " +
                  std::to_string(job.kept) + " now held in the store");
        rescanned += job.queued;
        entry = jobs.erase(entry);
        continue;
      }
      if (now - job.started >= kProgressEvery && now - job.shown >= kProgressEvery) {
        job.shown = now;
        PrintLine(std::string(job.catchUp ? "catching up: " : "rescanning: ") + Counts(job));
      }
      ++entry;
    }
  }

  void Walk(Job& job) {
    const auto report = [this, &job](const FileEvent& found) {
      FileEvent event = found;
      event.scan = job.id;
      if (pending.Add(event)) {
        std::lock_guard lock(mutex);
        ++job.queued;
      }
    };
    const auto tick = [this] {
      std::lock_guard lock(mutex);
      Report();
    };
    watcher.Scan(job.since, report, job.counts, cancel, tick);
  }

  void Loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (requested) {
        requested = false;
        auto job = std::make_unique<Job>();
        job->id = ++lastJob;
        job->catchUp = requestCatchUp;
        job->since = floor;
        job->started = job->shown = std::chrono::steady_clock::now();
        Job& current = *job;
        jobs[current.id] = std::move(job);
        lock.unlock();
        Walk(current);
        lock.lock();
        current.walked = true;
        if (!requested && !cancel.load()) {
          floorHeld = false;  // what the walk found now holds the point back itself
        }
      }
      Report();
      lock.unlock();
      Save(false);
      lock.lock();
      wake.wait_for(lock, kTick, [this] { return stopping || requested; });
    }
    cancel = true;
  }

  FileWatcher& watcher;
  PendingFiles& pending;
  const std::string store;
  std::atomic<uint64_t>& troubles;
  std::atomic<uint64_t> rescanned{0};
  std::atomic<bool> cancel{false};
  std::thread scanner;

  std::mutex mutex;  // guards the fields below (and the counts of `jobs`)
  std::condition_variable wake;
  bool stopping = false;
  bool finished = false;
  bool haveDrained = false;
  timespec drained{};
  bool floorHeld = false;
  timespec floor{};
  bool requested = false;
  bool requestCatchUp = false;
  uint32_t lastJob = 0;
  std::map<uint32_t, std::unique_ptr<Job>> jobs;
  // Used by Save only, on the scanner thread or after it ended.
  bool saved = false;
  bool saveFailed = false;
  timespec lastSaved{};
};

PreContentOptions BeforeWriteOptions(const WatchOptions& options, unsigned threads) {
  PreContentOptions held;
  held.directories = options.directories;
  held.ignoredPrefixes = {options.storeDirectory};
  held.onRead = options.onRead;
  held.denyOnFailure = options.denyOnFailure;
  held.roundInterval = std::chrono::seconds(options.roundSeconds);
  held.workers = threads;
  return held;
}

}  // namespace

unsigned DefaultWatchThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

int RunWatch(ModuleSession& session, const WatchOptions& options, const CommandHandler& serve,
             std::string& summary) {
  const unsigned threads = options.threads == 0 ? DefaultWatchThreads() : options.threads;

  // Holding writers starts a supervisor process, before any thread exists.
  std::string error;
  std::unique_ptr<PreContentGuard> guard;
  if (options.beforeWrite) {
    guard = std::make_unique<PreContentGuard>();
    bool unavailable = false;
    if (!guard->Start(BeforeWriteOptions(options, threads), error, unavailable)) {
      if (!unavailable || options.strict) {
        std::fprintf(stderr, "vorn-host: before-write protection: %s\n", error.c_str());
        return kExitUsage;
      }
      PrintLine("before-write protection is not available here (" + error +
                "): backing files up after they are written instead");
      guard.reset();
    }
  }
  PreContentGuard* const held = guard.get();

  // Changes the watch could not see (a folder lost or not watched, a point
  // not kept) make it end with status 1, as a failed backup does.
  std::atomic<uint64_t> troubles{0};
  PendingFiles pending;
  FileWatcher watcher;
  Recovery recovery(watcher, pending, options.storeDirectory, troubles);
  if (held == nullptr &&
      !watcher.Start(options.directories, options.storeDirectory, recovery, error)) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return kExitUsage;
  }

  const std::string backupDirectory = Backup::JoinPath(options.storeDirectory, "backup");
  const BackupRules rules(session.Settings());
  OwnRestores ownRestores;
  ControlServer server;
  const auto handle = [&serve, &ownRestores, held](const Command& command, Output& output) {
    int status = kExitOk;
    {
      OwnRestores::Batch restores(ownRestores);
      status = serve(command, output, &restores);
    }
    if (held != nullptr &&
        (command.kind == CommandKind::kRestore || command.kind == CommandKind::kRestoreAll)) {
      held->NewRound();  // restored files are protected again
    }
    return status;
  };
  if (!server.Start(SocketPath(options.storeDirectory), handle, error)) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return kExitUsage;
  }

  {
    std::string folders;
    for (const std::string& directory : options.directories) {
      folders += (folders.empty() ? "" : ", ") + directory;
    }
    if (held != nullptr) {
      PrintLine("watching " + folders + " before every change with fanotify pre-content events (" +
                held->Describe() + "), which names the writing process; " +
                (options.roundSeconds == 0
                     ? std::string("new rounds after restores only")
                     : "a new round every " + std::to_string(options.roundSeconds) + " s") +
                (options.onRead ? "; first reads back up too" : "") +
                (options.denyOnFailure ? "; a change whose backup failed is refused" : "") + "; " +
                std::to_string(threads) + " host threads; store " + options.storeDirectory);
    }
    const bool namesWriter = std::string(watcher.Mechanism()) == "fanotify";
    if (held == nullptr) {
      // The folders as they are watched: real paths, links resolved.
      folders.clear();
      for (const std::string& root : watcher.Roots()) {
        folders += (folders.empty() ? "" : ", ") + root;
      }
      PrintLine(
          "watching " + folders + " with " + watcher.Mechanism() +
          (namesWriter ? ", which names the writing process" : ", which names no writer (pid 0)") +
          "; " + std::to_string(threads) + " host threads; store " + options.storeDirectory);
    }
  }

  Counters counters;
  const uint32_t ownProcess = static_cast<uint32_t>(getpid());
  std::vector<std::thread> workers;
  for (unsigned i = 0; held == nullptr && i < threads; ++i) {  // holding has its own
    workers.emplace_back([&] {
      FileEvent event;
      while (pending.Take(event)) {
        if (ownRestores.IsOwn(event.path)) {
          event.processId = ownProcess;  // the module refuses its own writes
        }
        const Delivered delivered = Deliver(session, rules, event, backupDirectory, counters);
        recovery.Handled(event, delivered == Delivered::kStored);
      }
    });
  }
  if (held == nullptr) {
    recovery.Begin();
  }

  // Owned here, so it is joined before what it stops goes.
  const StopSignals stopSignals([&watcher, held](const char* signal) {
    PrintLine(std::string("stopping (") + signal +
              "): finishing the events under way; a second signal ends at once");
    if (held != nullptr) {
      held->Stop();  // every held writer goes on before the watch ends
    } else {
      watcher.Stop();
    }
  });

  if (held != nullptr) {
    const std::string note =
        options.denyOnFailure ? "; the change was refused (EIO)" : "; the change went on";
    held->Run(
        [&](const HeldFile& file) {
          switch (Deliver(session, rules, FileEvent{file.path, file.processId}, backupDirectory,
                          counters, note)) {
            case Delivered::kStored:
              return HoldOutcome::kKept;
            case Delivered::kRefused:
            case Delivered::kOutsideLimits:
              return HoldOutcome::kNotKept;
            case Delivered::kFailed:
              break;
          }
          return HoldOutcome::kFailed;
        },
        PrintLine);
  } else {
    if (!watcher.Run()) {
      PrintLine("stopping: no watched folder is left");
    }
  }

  const size_t dropped = pending.Close();
  for (std::thread& worker : workers) {
    worker.join();
  }
  server.Stop();
  // The files not handled stay before the point kept: the next start backs
  // them up.
  recovery.Finish();
  summary =
      "files seen " + std::to_string(counters.seen.load()) + ", backed up " +
      std::to_string(counters.backedUp.load()) + ", already held " +
      std::to_string(counters.duplicates.load()) + ", refused " +
      std::to_string(counters.refused.load()) + ", skipped " +
      std::to_string(counters.skipped.load()) + ", gone " + std::to_string(counters.gone.load()) +
      ", failed " + std::to_string(counters.failed.load()) +
      (recovery.Rescanned() == 0 ? std::string()
                                 : ", found by rescans " + std::to_string(recovery.Rescanned())) +
      (dropped == 0 ? std::string() : ", left for the next start " + std::to_string(dropped));
  if (held != nullptr) {
    const PreContentCounters& holds = held->Counters();
    summary += "; writers held " + std::to_string(holds.held.load()) + ", answered at once " +
               std::to_string(holds.passed.load()) + ", refused with EIO " +
               std::to_string(holds.denied.load()) + ", let go at the hold limit " +
               std::to_string(holds.timedOut.load()) + ", new rounds " +
               std::to_string(holds.rounds.load());
  }
  // A file left unprotected is news for scripts too.
  return counters.failed.load() == 0 && troubles.load() == 0 ? kExitOk : kExitEventFailed;
}

}  // namespace Vorn::HostTool
