#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tools/vorn-host/detect/detector.h"
#include "tools/vorn-host/operations/trust.h"
#include "tools/vorn-host/platform/process_control.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/watch/blocked_writers.h"
#include "tools/vorn-host/watch/watch_events.h"

namespace Vorn::HostTool {

struct AttackWatchOptions {
  DetectorSettings detector;
  TrustList trust;
  bool kill = false;  // end the attacker's processes rather than stop them
};

// The watch's eye for an attack in progress: what each writer does to the
// files below the folders goes to the detector, with the content's profile
// before and after; a group of processes it suspects is stopped (or killed),
// its held changes refused from then on, the incident kept in the catalogue,
// and the sink told, with how to get the files back. Thread-safe.
class AttackWatch {
 public:
  AttackWatch(const AttackWatchOptions& options, Catalogue* catalogue, BlockedWriters& blocked,
              WatchSink& sink);
  AttackWatch(const AttackWatch&) = delete;
  AttackWatch& operator=(const AttackWatch&) = delete;

  // `path` holds content of `profile` now, as the watch read it: written by
  // `processId` at `time` (when the backup began), or, with no writer to
  // judge (0: a baseline, a catch-up, an original held before its change),
  // only what it is known to look like.
  void Wrote(const std::string& path, uint32_t processId, const ContentProfile& profile,
             int64_t time);
  // Reads the head of the file at `file` (`path` as the store names it) that
  // `processId` just wrote, and judges it as Wrote does; false when the
  // writer is not judged (unknown, trusted, this watch) or the file cannot be
  // read, and its backup then judges it.
  bool Judge(const std::string& path, const std::string& file, uint32_t processId);
  // `path` is gone, or renamed to `to`. The system does not say by whom: the
  // writer that last wrote in the folder of either path, a moment ago, is
  // taken for it.
  void Removed(const std::string& path);
  // `processId` is about to change a file and waits for its backup: told
  // while it is there to be told, as a writer that ends soon after its last
  // write (a process per file) may be gone by the time its writes are judged.
  void Seen(uint32_t processId);
  void Renamed(const std::string& from, const std::string& to);
  // The processes of `incident` were let go (a false alarm): their changes
  // pass again and their group is scored afresh.
  void Released(const Incident& incident);

 private:
  struct Writer {
    ProcessInfo process;
    WriterIdentity identity;
    bool trusted = false;
    int64_t checked = 0;  // when the system last said it is this process
  };
  struct LastWrite {
    uint32_t processId = 0;
    int64_t time = 0;
  };
  // A deletion or rename that no writer could be taken for yet: the kernel
  // may tell of it before the write that goes with it (a copy, then the
  // original unlinked).
  struct Unattributed {
    Activity activity;
    std::string folder;
    std::string otherFolder;
  };

  // The writer `processId` as the system tells it, read once; null when it
  // cannot be told, is trusted, or is this watch.
  const Writer* Judged(uint32_t processId);
  uint32_t LikelyActor(const std::string& path, const std::string& other, int64_t now) const;
  // Scores `activity` as the likely actor's, or keeps it for the next writer
  // in its folder.
  void Attribute(Activity activity);
  void Observe(const Activity& activity, uint32_t processId);
  void Respond(const Suspicion& suspicion);
  // Acts on the processes of a follow-up as part of the incident they are
  // tied to; false when there is none.
  bool Join(const Suspicion& suspicion);

  const AttackWatchOptions options;
  Catalogue* const catalogue;
  BlockedWriters& blocked;
  WatchSink& sink;
  const uint32_t self;
  std::mutex mutex;  // guards what follows
  Detector detector;
  std::unordered_map<std::string, ContentProfile> profiles;  // path -> its content's, last seen
  std::unordered_map<uint32_t, Writer> writers;
  std::unordered_map<uint32_t, int64_t> firstActs;        // process -> its first act judged
  std::unordered_map<std::string, LastWrite> lastWrites;  // folder -> its last writer
  std::deque<Unattributed> unattributed;                  // oldest first
  // The incidents of processes stopped, by process, with their files: what
  // such a process did before its stop but is told of after it joins them.
  std::unordered_map<uint32_t, size_t> incidentOf;
  std::vector<Incident> incidents;
};

}  // namespace Vorn::HostTool
