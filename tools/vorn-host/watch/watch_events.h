#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/store/incident.h"

namespace Vorn::HostTool {

// How a watch started: what it protects, and how.
struct WatchStarted {
  std::vector<std::string> folders;  // as watched (after writes: real paths, links resolved)
  std::string store;
  unsigned threads = 0;  // host threads that back files up
  bool beforeWrite = false;
  // After writes: "fanotify" or "inotify", and whether it names the writer.
  std::string mechanism;
  bool namesWriter = false;
  // Before writes: the file systems marked ("ext4 at /mnt"), and the options.
  std::string fileSystems;
  unsigned roundSeconds = 0;
  bool onRead = false;
  bool denyOnFailure = false;
  // Before writes: every file is backed up after it is written as well, by
  // `mechanism`.
  bool alsoAfterWrites = false;
};

// One file the watch handed the module, and what came of it.
struct WatchedFile {
  std::string path;
  uint32_t processId = 0;  // the writer, 0 when unknown
  BackupResult result;
  // Before writes, for a failed backup: whether the held change was refused
  // (EIO) or went on.
  bool held = false;
  bool changeRefused = false;
};

// What a scan of the watched trees has done so far.
struct ScanTally {
  uint64_t folders = 0;
  uint64_t files = 0;
  uint64_t changed = 0;  // files found changed since the point looked back to
  uint64_t kept = 0;     // of those, now held in the store
};

// Everything else the watch has to tell, one kind a line.
struct WatchNotice {
  enum class Kind {
    kFallback,      // before writes was asked for and cannot be had: `detail` says why
    kFirstWatch,    // no watch kept a record on this store: older files wait for a change
    kNewFolder,     // `path` was not watched on this store before
    kStateDamaged,  // the record of the last watch, `path`, cannot be read (`detail`)
    kCatchingUp,    // the catch-up at start looks at what changed since `since`
    kOverflow,      // the kernel's queue overflowed; a rescan looks back to `since`
    kScanProgress,  // a scan that runs long, so far (`catchUp`: the start's, else a rescan)
    kScanDone,      // a scan has ended, every file it found handled
    kStateNotKept,  // the point up to which changes were handled could not be kept (`detail`)
    kEngine,        // what the engine reports in its own words (`detail`): folders lost, limits
    kNoFolderLeft,  // every watched folder is gone: the watch ends
    kStopping,      // a signal came (`detail`: its name); the events under way are finished
    kPruned,        // versions no restore needs were removed as the store neared its limits
    kIncident,      // a writer was judged to be encrypting files: `incident`; `detail`: a fault
  };
  WatchNotice() = default;
  explicit WatchNotice(Kind noticeKind) : kind(noticeKind) {}

  Kind kind = Kind::kEngine;
  std::string path;
  std::string detail;
  timespec since{};  // kCatchingUp, kOverflow; tv_sec 0 for the beginning
  bool catchUp = false;
  bool baseline = false;  // kScanProgress, kScanDone: the scan is the baseline of every file
  double seconds = 0;     // kScanDone: how long the scan took
  ScanTally tally;        // kScanProgress, kScanDone
  uint64_t pruned = 0;    // kPruned: backups removed, of `prunedBytes`; `detail`: a fault
  uint64_t prunedBytes = 0;
  Incident incident;  // kIncident
  // Changes below a folder may now go unnoticed: the watch ends with status 1.
  bool lost = false;
};

// The counts a watch ends with.
struct WatchSummary {
  uint64_t seen = 0;
  uint64_t backedUp = 0;
  uint64_t alreadyHeld = 0;
  uint64_t refused = 0;
  uint64_t skipped = 0;  // empty, or above the size limit
  uint64_t gone = 0;
  uint64_t failed = 0;
  uint64_t noRoom = 0;     // not fed: it would have evicted a version the keep window needs
  uint64_t evicted = 0;    // backups the module evicted to make room
  uint64_t pruned = 0;     // versions no restore needed, removed by the watch
  uint64_t busy = 0;       // failed while still being written: back with the next close
  uint64_t rescanned = 0;  // files found by rescans and the catch-up
  uint64_t leftForNextStart = 0;
  uint64_t troubles = 0;  // notices of changes that may have gone unseen
  bool beforeWrite = false;
  // Before writes: writers held, answered at once, refused with EIO, let go at
  // the hold limit, and rounds started after the first.
  uint64_t held = 0;
  uint64_t passed = 0;
  uint64_t denied = 0;
  uint64_t timedOut = 0;
  uint64_t rounds = 0;
};

// Where a watch reports, from any of its threads at once: the command line
// prints, a test records. Implementations must not call back into the watch.
class WatchSink {
 public:
  virtual void Started(const WatchStarted& started) = 0;
  virtual void FileHandled(const WatchedFile& file) = 0;
  virtual void Noticed(const WatchNotice& notice) = 0;

 protected:
  ~WatchSink() = default;
};

}  // namespace Vorn::HostTool
