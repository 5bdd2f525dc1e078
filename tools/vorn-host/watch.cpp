/*
 * Runs the watch from start to summary, in one of two ways. Before writes, a PreContentGuard calls
 * back for each held file and its answer decides how the writer goes on; after writes, a
 * FileWatcher queues events in PendingFiles and a pool of workers takes them. Both ways end in
 * Deliver, which backs up one file, counts it and prints a line. Meanwhile a ControlServer runs
 * other commands on the same session, and a signal thread stops whichever source of events is in
 * use, which lets RunWatch drain, join and sum up.
 */
#include "tools/vorn-host/watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/vorn-host/backup_outcome.h"
#include "tools/vorn-host/commands.h"
#include "tools/vorn-host/control_socket.h"
#include "tools/vorn-host/file_watcher.h"
#include "tools/vorn-host/log_sink.h"
#include "tools/vorn-host/pending_files.h"
#include "tools/vorn-host/pre_content_watch.h"

namespace Vorn::HostTool {

namespace {

// The files the watch's own restores are about to write. A restore renames its
// verified file into place, and a rename names no process, so these paths are
// reported with the host's own process id for a while (a change by someone else
// within that window is taken for the restore's own).
class OwnWrites final : public RestoreObserver {
 public:
  // Expired entries are swept on each call, so the map holds little more than the targets of the
  // last window. Restoring the same path again starts its window afresh.
  void WillRestore(const std::string& target) override {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(until, [now](const auto& entry) { return entry.second < now; });
    until[target] = now + kWindow;
  }

  // A match does not use the entry up, because one restore may cause several events. With a
  // restore announced at 0 s, an event at 4 s is the host's own, and one at 11 s is not and drops
  // the entry. Paths are compared as exact strings. The mutex is needed since restores are
  // announced by served commands while the watcher's callback asks here.
  bool IsOwn(const std::string& path) {
    std::lock_guard lock(mutex);
    const auto found = until.find(path);
    if (found == until.end()) {
      return false;
    }
    if (found->second < std::chrono::steady_clock::now()) {
      until.erase(found);
      return false;
    }
    return true;
  }

 private:
  static constexpr std::chrono::seconds kWindow{10};
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> until;
};

// Atomic because several threads deliver at once. Each finished Deliver adds one to `seen` and one
// to exactly one other counter, so after the workers are joined `seen` equals the sum of the rest.
struct Counters {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> backedUp{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> skipped{0};  // empty, or above the size limit
  std::atomic<uint64_t> gone{0};
  std::atomic<uint64_t> failed{0};
};

std::mutex printMutex;

// The flush makes each line reach a pipe or log file at once, where stdout would otherwise be
// buffered in blocks.
void PrintLine(const std::string& line) {
  std::lock_guard lock(printMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

enum class Delivered { kStored, kRefused, kOutsideLimits, kFailed };

// Hands one changed file to the module and prints one line on what came of it.
// `failureNote` is added to the line of a failed backup.
Delivered Deliver(ModuleSession& session, const FileEvent& event,
                  const std::string& backupDirectory, Counters& counters,
                  const std::string& failureNote = std::string()) {
  // Counted before the backup runs, so `seen` may be ahead of the other counters while work is
  // under way.
  ++counters.seen;
  const BackupResult result = BackUpFile(session, event.path, event.processId, backupDirectory);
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
  // Only kFailed gets here; every other outcome has returned from the switch. This counter alone
  // turns the exit status into kExitEventFailed.
  ++counters.failed;
  PrintLine("failed        " + event.path + writer + ": " + result.reason + failureNote);
  return Delivered::kFailed;
}

PreContentOptions BeforeWriteOptions(const WatchOptions& options, unsigned threads) {
  PreContentOptions held;
  held.directories = options.directories;
  // The store is left out because backups write there: holding such a write until it is backed up
  // would make a backup wait on another one.
  held.ignoredPrefixes = {options.storeDirectory};
  held.onRead = options.onRead;
  held.denyOnFailure = options.denyOnFailure;
  held.roundInterval = std::chrono::seconds(options.roundSeconds);
  held.workers = threads;
  return held;
}

}  // namespace

// hardware_concurrency may return 0 when the number is unknown, which the clamp turns into 1; 4
// cores give 4 threads and 64 give 8.
unsigned DefaultWatchThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

int RunWatch(ModuleSession& session, const WatchOptions& options, std::string& summary) {
  // Signals are taken by one thread only, so that the others are never
  // interrupted half way through an event.
  sigset_t signals;
  // Blocked before any thread is created, since new threads inherit the mask, and sigwait needs
  // the signals blocked. One that arrives during the start stays pending until the signal thread
  // asks for it.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const unsigned threads = options.threads == 0 ? DefaultWatchThreads() : options.threads;

  // Holding writers starts a supervisor process, before any thread exists.
  std::string error;
  std::unique_ptr<PreContentGuard> guard;
  if (options.beforeWrite) {
    guard = std::make_unique<PreContentGuard>();
    bool unavailable = false;
    // Falling back to backups after writes needs both `unavailable` set and `strict` off. Any
    // other failure to start ends the watch with kExitUsage and leaves `summary` untouched.
    if (!guard->Start(BeforeWriteOptions(options, threads), error, unavailable)) {
      if (!unavailable || options.strict) {
        std::fprintf(stderr, "vorn-host: before-write protection: %s\n", error.c_str());
        return kExitUsage;
      }
      PrintLine("before-write protection is not available here (" + error +
                "): backing files up after they are written instead");
      guard.reset();
    } else {
      // A stopped watch would stop every writer on the marked file systems.
      signal(SIGTSTP, SIG_IGN);
      signal(SIGTTIN, SIG_IGN);
      signal(SIGTTOU, SIG_IGN);
    }
  }
  // Tells the two ways apart from here on: null means backing up after writes, also when the guard
  // was given up above.
  PreContentGuard* const held = guard.get();

  FileWatcher watcher;
  // The watcher is started only when no guard holds writers. The store directory is passed along
  // so that the watch does not report its own containers.
  if (held == nullptr && !watcher.Start(options.directories, {options.storeDirectory}, error)) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return kExitUsage;
  }

  const std::string backupDirectory = StoreBackupDirectory();
  // Declared before the server, whose commands refer to it, so that it is destroyed after the
  // server.
  OwnWrites ownWrites;
  ControlServer server;
  const auto serve = [&session, &ownWrites, held](const std::vector<std::string>& command,
                                                   Output& output) {
    const int status = RunCommand(session, command, output, &ownWrites);
    // Done whatever the status, since a restore that failed part way may already have put files
    // back.
    if (held != nullptr && !command.empty() &&
        (command.front() == "restore" || command.front() == "restore-all")) {
      held->NewRound();  // restored files are protected again
    }
    return status;
  };
  // Started before the "watching" line is printed, so whoever waits for that line finds the
  // control socket open.
  if (!server.Start(SocketPath(options.storeDirectory), serve, error)) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return kExitUsage;
  }

  {
    std::string folders;
    for (const std::string& directory : options.directories) {
      folders += (folders.empty() ? "" : ", ") + directory;
    }
    if (held != nullptr) {
      PrintLine("watching " + folders +
                " before every change with fanotify pre-content events (" + held->Describe() +
                "), which names the writing process; " +
                (options.roundSeconds == 0
                     ? std::string("new rounds after restores only")
                     : "a new round every " + std::to_string(options.roundSeconds) + " s") +
                (options.onRead ? "; first reads back up too" : "") +
                (options.denyOnFailure ? "; a change whose backup failed is refused" : "") +
                "; " + std::to_string(threads) + " host threads; store " +
                options.storeDirectory);
    }
    // Of the watcher's mechanisms, only fanotify is announced as naming the writer; with another,
    // the line says to expect pid 0.
    const bool namesWriter = std::string(watcher.Mechanism()) == "fanotify";
    if (held == nullptr) {
      PrintLine("watching " + folders + " with " + watcher.Mechanism() +
                (namesWriter ? ", which names the writing process" :
                               ", which names no writer (pid 0)") +
                "; " + std::to_string(threads) + " host threads; store " +
                options.storeDirectory);
    }
  }

  PendingFiles pending;
  Counters counters;
  std::vector<std::thread> workers;
  for (unsigned i = 0; held == nullptr && i < threads; ++i) {  // holding has its own
    workers.emplace_back([&] {
      FileEvent event;
      while (pending.Take(event)) {
        Deliver(session, event, backupDirectory, counters);
      }
    });
  }

  // The first signal stops the source of events, so that the Run call below can return and the
  // normal ending follow. The second does not wait for it.
  std::thread signalThread([&signals, &watcher, held] {
    int received = 0;
    sigwait(&signals, &received);
    PrintLine(std::string("stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
              "): finishing the events under way; a second signal ends at once");
    if (held != nullptr) {
      held->Stop();  // every held writer goes on before the watch ends
    } else {
      watcher.Stop();
    }
    sigwait(&signals, &received);
    // The store stays sound: containers take their names by atomic renames,
    // and a temporary one left half written is found by the next start.
    std::fprintf(stderr, "vorn-host: stopped at once\n");
    // _exit runs no destructors and joins no threads, so it cannot hang on a backup under way. 130
    // is the shell's 128 + 2 for SIGINT, used here for either signal.
    _exit(130);
  });
  signalThread.detach();

  const uint32_t ownProcess = static_cast<uint32_t>(getpid());
  if (held != nullptr) {
    const std::string note = options.denyOnFailure ? "; the change was refused (EIO)"
                                                   : "; the change went on";
    held->Run(
        [&](const HeldFile& file) {
          // Runs on the guard's own workers. A refusal or a file outside the limits is kNotKept
          // rather than kFailed: the module or the limits decided, and nothing went wrong, so the
          // note on failed changes does not apply.
          switch (Deliver(session, FileEvent{file.path, file.processId}, backupDirectory, counters,
                          note)) {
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
    // The writer is settled when the event arrives, not when a worker takes it: a long queue could
    // outlast the window in which a restore's path counts as the host's own.
    watcher.Run([&pending, &ownWrites, ownProcess](FileEvent event) {
      if (ownWrites.IsOwn(event.path)) {
        event.processId = ownProcess;
      }
      pending.Add(event);
    });
  }

  // Closed before the joins, because each worker loops until Take returns false. What was still
  // queued is reported as "not handled" and does not change the exit status.
  const size_t dropped = pending.Close();
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Commands are served until the workers are done, but not beyond this function: they use the
  // session, which the caller closes next.
  server.Stop();
  summary = "files seen " + std::to_string(counters.seen.load()) + ", backed up " +
            std::to_string(counters.backedUp.load()) + ", already held " +
            std::to_string(counters.duplicates.load()) + ", refused " +
            std::to_string(counters.refused.load()) + ", skipped " +
            std::to_string(counters.skipped.load()) + ", gone " +
            std::to_string(counters.gone.load()) + ", failed " +
            std::to_string(counters.failed.load()) +
            (dropped == 0 ? std::string() : ", not handled " + std::to_string(dropped));
  if (held != nullptr) {
    const PreContentCounters& holds = held->Counters();
    summary += "; writers held " + std::to_string(holds.held.load()) + ", answered at once " +
               std::to_string(holds.passed.load()) + ", refused with EIO " +
               std::to_string(holds.denied.load()) + ", let go at the hold limit " +
               std::to_string(holds.timedOut.load()) + ", new rounds " +
               std::to_string(holds.rounds.load());
  }
  // A file left unprotected is news for scripts too.
  return counters.failed.load() == 0 ? kExitOk : kExitEventFailed;
}

}  // namespace Vorn::HostTool
