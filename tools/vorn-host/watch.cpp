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
#include <set>
#include <thread>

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
  void WillRestore(const std::string& target) override {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(until, [now](const auto& entry) { return entry.second < now; });
    until[target] = now + kWindow;
  }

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

struct Counters {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> backedUp{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> failed{0};
};

std::mutex printMutex;

void PrintLine(const std::string& line) {
  std::lock_guard lock(printMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Contents the store is known to hold, to tell a new backup from a duplicate.
class KnownDigests {
 public:
  void Insert(const std::string& digest) {
    std::lock_guard lock(mutex);
    digests.insert(digest);
  }
  // True when `digest` was known already.
  bool CheckAndInsert(const std::string& digest) {
    std::lock_guard lock(mutex);
    return !digests.insert(digest).second;
  }

 private:
  std::mutex mutex;
  std::set<std::string> digests;
};

// A file written while the module copied it is not stored torn; it is tried
// again after a pause that lets its writer finish, a few times.
constexpr int kCopyAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{250};

bool ChangedWhileCopied(const std::vector<CapturedEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const CapturedEntry& entry) {
    return entry.numbers.fileId == 0xC642E257 && entry.numbers.line == 220;
  });
}

enum class Delivered { kStored, kRefused, kOutsideLimits, kFailed };

// `failureNote` is added to the line of a failed backup.
Delivered Deliver(ModuleSession& session, const FileEvent& event, Counters& counters,
                  KnownDigests& known, const std::string& failureNote = std::string()) {
  ++counters.seen;
  bool stored = false;
  std::vector<CapturedEntry> entries;
  for (int attempt = 1;; ++attempt) {
    TakeThreadEntries();
    stored = session.Deliver(MakeFileChangeEvent(event.path, event.processId));
    entries = TakeThreadEntries();
    if (stored || attempt == kCopyAttempts || !ChangedWhileCopied(entries)) {
      break;
    }
    std::this_thread::sleep_for(kRetryPause * attempt);
  }
  const std::string writer = " (pid " + std::to_string(event.processId) + ")";
  if (stored) {
    const std::string digest = DigestOfFile(event.path);
    if (!digest.empty() && known.CheckAndInsert(digest)) {
      ++counters.duplicates;
      PrintLine("already held  " + digest + "  " + event.path + writer);
    } else {
      ++counters.backedUp;
      PrintLine("backed up     " + (digest.empty() ? std::string("(file gone since)") : digest) +
                "  " + event.path + writer);
    }
    return Delivered::kStored;
  }
  const auto logged = [&entries](uint32_t line) {
    return std::any_of(entries.begin(), entries.end(), [line](const CapturedEntry& entry) {
      return entry.numbers.fileId == 0xC642E257 && entry.numbers.line == line;
    });
  };
  const bool refused = logged(259);
  (refused ? counters.refused : counters.failed)++;
  // An empty file (194) or one above the size limit (195) is left out by the
  // store's rules rather than lost by a fault.
  const bool outsideLimits = logged(194) || logged(195);
  const std::string reason =
      ChangedWhileCopied(entries)
          ? "it kept changing while it was copied (" + std::to_string(kCopyAttempts) + " tries)"
          : ExplainFailure(entries);
  PrintLine(std::string(refused ? "refused       " : "failed        ") + event.path + writer +
            ": " + reason + (refused || outsideLimits ? std::string() : failureNote));
  return refused ? Delivered::kRefused
         : outsideLimits ? Delivered::kOutsideLimits
                         : Delivered::kFailed;
}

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

int RunWatch(ModuleSession& session, const WatchOptions& options, std::string& summary) {
  // Signals are taken by one thread only, so that the others are never
  // interrupted half way through an event.
  sigset_t signals;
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
  PreContentGuard* const held = guard.get();

  FileWatcher watcher;
  if (held == nullptr && !watcher.Start(options.directories, {options.storeDirectory}, error)) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return kExitUsage;
  }

  KnownDigests known;
  {
    std::string document;
    std::vector<ListedBackup> backups;
    FetchList(session, document, backups);
    for (const ListedBackup& backup : backups) {
      known.Insert(backup.sha256);
    }
  }

  OwnWrites ownWrites;
  ControlServer server;
  const auto serve = [&session, &ownWrites, &known, held](const std::vector<std::string>& command,
                                                          Output& output) {
    const int status = RunCommand(session, command, output, &ownWrites);
    if (held != nullptr && !command.empty() &&
        (command.front() == "restore" || command.front() == "restore-all")) {
      held->NewRound();  // restored files are protected again
    }
    if (!command.empty() && command.front() == "backup") {
      std::string document;
      std::vector<ListedBackup> backups;
      FetchList(session, document, backups);
      for (const ListedBackup& backup : backups) {
        known.Insert(backup.sha256);
      }
    }
    return status;
  };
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
        Deliver(session, event, counters, known);
      }
    });
  }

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
    _exit(130);
  });
  signalThread.detach();

  const uint32_t ownProcess = static_cast<uint32_t>(getpid());
  if (held != nullptr) {
    const std::string note = options.denyOnFailure ? "; the change was refused (EIO)"
                                                   : "; the change went on";
    held->Run(
        [&](const HeldFile& file) {
          switch (Deliver(session, FileEvent{file.path, file.processId}, counters, known, note)) {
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
    watcher.Run([&pending, &ownWrites, ownProcess](FileEvent event) {
      if (ownWrites.IsOwn(event.path)) {
        event.processId = ownProcess;
      }
      pending.Add(event);
    });
  }

  const size_t dropped = pending.Close();
  for (std::thread& worker : workers) {
    worker.join();
  }
  server.Stop();
  summary = "files seen " + std::to_string(counters.seen.load()) + ", backed up " +
            std::to_string(counters.backedUp.load()) + ", duplicates " +
            std::to_string(counters.duplicates.load()) + ", refused " +
            std::to_string(counters.refused.load()) + ", failed " +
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
  return kExitOk;
}

}  // namespace Vorn::HostTool
