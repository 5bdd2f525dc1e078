#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/vorn-host/watch/file_watcher.h"
#include "tools/vorn-host/watch/pending_files.h"
#include "tools/vorn-host/watch/watch_engine.h"
#include "tools/vorn-host/watch/watch_events.h"

namespace Vorn::HostTool {

// Keeps, on disk in the store folder, the point up to which every change
// below the watched folders was handled, and runs the rescans that make up
// for what the kernel did not tell: the baseline (every file, when the store
// or a folder is watched for the first time), the catch-up at start (what
// changed while no watch ran, from the point the last watch kept) and one
// after each overflow of the kernel's queue. A rescan or catch-up that takes longer than
// a second shows its progress every second.
//
// The point is the earliest of: the last moment the kernel's queues were read
// empty, the change time of the oldest file queued or under way, and the point
// a rescan is looking back to while it walks the trees. Every change before it
// has been handled, so a later watch need only look at files changed since
// (less a margin for the clocks' granularity).
//
// Files made, renamed and removed are passed on to `backups` for the
// catalogue as the kernel tells of them; each rescan first records as deleted
// what the catalogue holds below the folders and the disk no longer does, as
// notices of it may have been lost.
class Recovery final : public WatchListener {
 public:
  Recovery(FileWatcher& watching, PendingFiles& queue, std::string storeDirectory,
           WatchSink& reports, WatchBackups& fileBackups)
      : watcher(watching),
        pending(queue),
        store(std::move(storeDirectory)),
        sink(reports),
        backups(fileBackups) {}
  ~Recovery() { Finish(); }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Reads what the last watch on the store kept, says what a start on this
  // store means, and starts the catch-up when there is one to make.
  void Begin();

  // Stops the scanner (a rescan under way is cut short: the point stays
  // before it) and writes the point a last time. Call after the workers ended.
  void Finish();

  uint64_t Rescanned() const { return rescanned.load(); }
  // Notices of changes that may have gone unseen.
  uint64_t Troubles() const { return troubles.load(); }

  void Changed(const FileEvent& event) override {
    // Judged as it is told, ahead of its backup: an attacker gets no further
    // than the watch reads.
    FileEvent judged = event;
    judged.judged = backups.Judge(event.path, event.processId);
    pending.Add(judged);
  }
  void Removed(const std::string& path, bool folder) override { backups.Removed(path, folder); }
  void Created(const std::string& path) override { backups.Created(path); }
  void Renamed(const std::string& from, const std::string& to, bool folder) override {
    backups.Renamed(from, to, folder);
  }

  void Overflowed() override;

  void Drained(const timespec& point) override;

  void Notice(const std::string& text, bool lost) override;

  // A host thread is done with `event`; `kept` when its content is held,
  // backed up now or already.
  void Handled(const FileEvent& event, bool kept);

 private:
  static constexpr time_t kMargin = 2;  // seconds looked back before the point
  static constexpr auto kTick = std::chrono::milliseconds(250);
  static constexpr auto kProgressEvery = std::chrono::seconds(1);

  struct Job {
    uint32_t id = 0;
    bool catchUp = false;
    bool baseline = false;  // every file, for a store or a folder watched for the first time
    timespec since{};
    FileWatcher::ScanCounts counts;
    uint64_t queued = 0;  // guarded by `mutex`, as are the two below
    uint64_t handled = 0;
    uint64_t kept = 0;
    bool walked = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point shown;
  };

  void Tell(const WatchNotice& notice);

  static bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }

  // Asks for a rescan from `since`; the point stays at or before `since` from
  // now until the rescan has walked the trees.
  void Request(const timespec& since, bool catchUp, bool baseline = false);

  bool Point(timespec& point);

  void Save(bool final);

  static ScanTally TallyOf(const Job& job) {
    return ScanTally{job.counts.folders.load(), job.counts.files.load(), job.queued, job.kept};
  }

  // Tells the progress of the jobs that run longer than a second, and the end
  // of those that are done. Called with `mutex` held.
  void Report();

  void Walk(Job& job);

  void Loop();

  FileWatcher& watcher;
  PendingFiles& pending;
  const std::string store;
  WatchSink& sink;
  WatchBackups& backups;
  std::atomic<uint64_t> troubles{0};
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
  bool requestBaseline = false;
  uint32_t lastJob = 0;
  std::map<uint32_t, std::unique_ptr<Job>> jobs;
  // Used by Save only, on the scanner thread or after it ended.
  bool saved = false;
  bool saveFailed = false;
  timespec lastSaved{};
};

}  // namespace Vorn::HostTool
