/*
 * Finds file changes that no event reported by scanning the watched folders, and keeps on disk the
 * time up to which everything is handled. Begin reads that time and requests the first scan,
 * Overflowed requests further ones, and a single scanner thread carries them out in Loop. Each
 * file a scan queues counts towards its job until Handled is called for it. The saved time never
 * passes the oldest pending event or the start of an unfinished scan, so a restart goes over that
 * work again.
 */
#include "tools/vorn-host/watch/recovery.h"

#include <algorithm>

#include "tools/vorn-host/store/kept_settings.h"
#include "tools/vorn-host/store/watch_state.h"

namespace Vorn::HostTool {

void Recovery::Begin() {
  // The watch holds the store's lock: a temporary of the state beside it is
  // what a killed watch left.
  RemoveStaleReplacements(WatchStatePath(store));
  WatchState last;
  std::string error;
  const StateRead read = ReadWatchState(store, last, error);
  timespec since{};
  if (read == StateRead::kMissing) {
    // Every file already there is backed up: an attack on it later finds
    // its original in the store. The point stays at the beginning until the
    // baseline is done, so a baseline cut short is made again, what it held
    // already costing a read.
    Tell(WatchNotice{WatchNotice::Kind::kFirstWatch});
    // A zero `since` makes the scan start at the epoch, the earliest point there is.
    Request(since, true, true);
  } else if (read == StateRead::kDamaged) {
    WatchNotice notice{WatchNotice::Kind::kStateDamaged};
    notice.path = WatchStatePath(store);
    notice.detail = error;
    Tell(notice);
    Request(since, true);
  } else {
    bool baseline = false;
    for (const std::string& root : watcher.Roots()) {
      if (std::find(last.folders.begin(), last.folders.end(), root) == last.folders.end()) {
        WatchNotice notice{WatchNotice::Kind::kNewFolder};
        notice.path = root;
        Tell(notice);
        baseline = true;
      }
    }
    if (baseline) {
      // A folder new to the store gets its baseline; the others' files are
      // held already and cost a read.
      Request(since, true, true);
    } else {
      since = last.handledUntil;
      since.tv_sec = since.tv_sec > kMargin ? since.tv_sec - kMargin : 0;
      WatchNotice notice{WatchNotice::Kind::kCatchingUp};
      notice.since = since;
      Tell(notice);
      Request(since, true);
    }
  }
  scanner = std::thread([this] { Loop(); });
}

// The scanner is joined with the mutex released, because Loop needs it to leave. The last save
// comes after the join, so it sees the final state; a second call returns early.
void Recovery::Finish() {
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

// Before the first Drained there is no point to go back to, so the current time less kMargin
// serves.
void Recovery::Overflowed() {
  timespec since{};
  if (!Point(since)) {
    clock_gettime(CLOCK_REALTIME, &since);
  }
  since.tv_sec = since.tv_sec > kMargin ? since.tv_sec - kMargin : 0;
  WatchNotice notice{WatchNotice::Kind::kOverflow};
  notice.since = since;
  Tell(notice);
  Request(since, false);
}

void Recovery::Drained(const timespec& point) {
  std::lock_guard lock(mutex);
  drained = point;
  haveDrained = true;
}

void Recovery::Notice(const std::string& text, bool lost) {
  WatchNotice notice{WatchNotice::Kind::kEngine};
  notice.detail = text;
  notice.lost = lost;
  Tell(notice);
}

void Recovery::Handled(const FileEvent& event, bool kept) {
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

void Recovery::Tell(const WatchNotice& notice) {
  if (notice.lost) {
    ++troubles;
  }
  sink.Noticed(notice);
}

// Requests made before the scanner takes one merge into a single scan: the earliest start wins,
// while the flags stay those of the first. With the floor at 100, a request for 250 leaves it at
// 100, and one for 40 lowers it to 40.
void Recovery::Request(const timespec& since, bool catchUp, bool baseline) {
  std::lock_guard lock(mutex);
  if (!floorHeld || Earlier(since, floor)) {
    floor = since;
  }
  floorHeld = true;
  if (!requested) {
    requested = true;
    requestCatchUp = catchUp;
    requestBaseline = baseline;
  }
  wake.notify_all();
}

// The result is the earliest of three times: with 500 drained, the oldest pending event at 480 and
// a floor of 450, it is 450.
bool Recovery::Point(timespec& point) {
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

void Recovery::Save(bool final) {
  timespec point{};
  if (!Point(point)) {
    return;
  }
  // Compares the points, not the clock: after a save at 100.9 a point of 100.95 is skipped and
  // 101.0 is written. The final save passes over this limit.
  if (!final && saved && point.tv_sec < lastSaved.tv_sec + 1) {
    return;
  }
  if (saved && point.tv_sec == lastSaved.tv_sec && point.tv_nsec == lastSaved.tv_nsec) {
    return;
  }
  std::string error;
  if (!WriteWatchState(store, WatchState{point, watcher.Roots()}, error)) {
    // Told once only, however many later saves fail.
    if (!saveFailed) {
      saveFailed = true;
      WatchNotice notice{WatchNotice::Kind::kStateNotKept};
      notice.detail = error;
      notice.lost = true;
      Tell(notice);
    }
    return;
  }
  saved = true;
  lastSaved = point;
}

// The caller holds the mutex, so the sink is also called under it.
void Recovery::Report() {
  const auto now = std::chrono::steady_clock::now();
  for (auto entry = jobs.begin(); entry != jobs.end();) {
    Job& job = *entry->second;
    // Handling can catch up with a walk still queueing, say 3 of 3, so equal counts mean the end
    // only once `walked` is set.
    if (job.walked && job.handled >= job.queued) {
      WatchNotice notice{WatchNotice::Kind::kScanDone};
      notice.catchUp = job.catchUp;
      notice.baseline = job.baseline;
      notice.seconds = std::chrono::duration<double>(now - job.started).count();
      notice.tally = TallyOf(job);
      Tell(notice);
      rescanned += job.queued;
      entry = jobs.erase(entry);
      continue;
    }
    if (now - job.started >= kProgressEvery && now - job.shown >= kProgressEvery) {
      job.shown = now;
      WatchNotice notice{WatchNotice::Kind::kScanProgress};
      notice.catchUp = job.catchUp;
      notice.baseline = job.baseline;
      notice.tally = TallyOf(job);
      Tell(notice);
    }
    ++entry;
  }
}

// Runs without the mutex, which both callbacks take. The job stays valid because Report erases
// only walked jobs.
void Recovery::Walk(Job& job) {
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
  // What was deleted or moved away while no notice told of it is found by
  // what the catalogue holds, not by the walk.
  backups.Vanished(watcher.Roots());
  watcher.Scan(job.since, report, job.counts, cancel, tick);
}

void Recovery::Loop() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (requested) {
      requested = false;
      auto job = std::make_unique<Job>();
      job->id = ++lastJob;
      job->catchUp = requestCatchUp;
      job->baseline = requestBaseline;
      job->since = floor;
      job->started = job->shown = std::chrono::steady_clock::now();
      Job& current = *job;
      jobs[current.id] = std::move(job);
      lock.unlock();
      Walk(current);
      lock.lock();
      current.walked = true;
      // A request made during the walk still needs the floor, and a cancelled walk keeps it so
      // that the final save does not move past what was left unscanned.
      if (!requested && !cancel.load()) {
        floorHeld = false;  // what the walk found now holds the point back itself
      }
    }
    Report();
    // Save takes the mutex itself through Point, so it must be free here.
    lock.unlock();
    Save(false);
    lock.lock();
    wake.wait_for(lock, kTick, [this] { return stopping || requested; });
  }
  cancel = true;
}

}  // namespace Vorn::HostTool
