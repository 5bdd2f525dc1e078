#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/handles/posix.h"
#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/watch/blocked_writers.h"
#include "tools/vorn-host/watch/fair_queue.h"

namespace Vorn::HostTool {

// A file about to change, handed to the backup while its writer waits.
struct HeldFile {
  std::string path;
  uint32_t processId = 0;  // the process that is about to change it
  bool forRead = false;    // taken because of a read (--on-read), not a write
};

struct PreContentOptions {
  std::vector<std::string> directories;      // absolute; their files are protected
  std::vector<std::string> ignoredPrefixes;  // absolute; never protected (the store)
  bool onRead = false;         // the first read of a file in a round takes a backup too
  bool denyOnFailure = false;  // a change whose backup failed is refused with EIO
  std::chrono::milliseconds roundInterval{std::chrono::minutes(5)};  // 0: no scheduled rounds
  // The longest a writer waits for one backup; then it is let go (or refused
  // with denyOnFailure) and the backup counts as failed.
  std::chrono::milliseconds holdLimit{std::chrono::seconds(30)};
  // How long the event reader may stay silent before the supervisor ends this
  // process and lets every writer go; 0: no supervisor.
  std::chrono::milliseconds supervisorTimeout{std::chrono::seconds(10)};
  unsigned workers = 2;  // threads that carry out backups
  // Writers stopped as an attack: their changes are refused with EPERM.
  const BlockedWriters* blocked = nullptr;
};

struct PreContentCounters {
  std::atomic<uint64_t> held{0};      // writers (or readers, with onRead) held for a backup
  std::atomic<uint64_t> passed{0};    // accesses answered at once
  std::atomic<uint64_t> denied{0};    // changes refused with EIO
  std::atomic<uint64_t> timedOut{0};  // writers let go at the hold limit
  std::atomic<uint64_t> rounds{0};    // rounds started after the first
};

// A second process that holds a copy of the event group and watches the
// heartbeat of the process that started it. When that process dies, it closes
// the group at once (which lets every held access go); when the heartbeat stops
// for `timeout` (the process hangs or was stopped), it kills the process first.
// It lives in a session of its own, so a terminal's signals never stop it.
class Supervisor {
 public:
  Supervisor() = default;
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Forks the supervisor for `group`. Call before threads are started. False
  // with `error` when it cannot be started.
  bool Start(int group, std::chrono::milliseconds timeout, std::string& error);
  // Tells the supervisor the process is alive; cheap, never blocks. False once
  // the supervisor has gone.
  bool Beat();
  // Tells the supervisor to leave, and waits for it.
  void Finish();
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  Tarnel::Posix::Descriptor channel;  // our end of the heartbeat connection
};

// Holds every change to a file below the protected folders until the file's
// current content is backed up, once per file per round, using fanotify's
// pre-content events on the file systems that hold the folders.
//
// One thread (the caller of Run) reads the events and answers at once
// everything that needs no backup: the accesses of this process's own threads
// (the backup reads the file and writes the store, which may lie on a marked
// file system), files outside the folders, reads. It never touches a marked
// file system itself, so it can never wait on its own events. Backups run on
// worker threads; when one is done its file is given an ignore mark, so the
// rest of the round costs nothing, and the writers held for it go on.
class PreContentGuard {
 public:
  // Takes the backup of a held file; only kFailed counts as a failure (see
  // denyOnFailure), every other outcome leaves the file alone for the round.
  using Backup = std::function<BackupOutcome(const HeldFile& file)>;
  // Told of things that happened without a backup result (a writer let go at
  // the hold limit, the supervisor gone); never called on the reader thread.
  using Notice = std::function<void(const std::string& line)>;

  PreContentGuard() = default;
  ~PreContentGuard();
  PreContentGuard(const PreContentGuard&) = delete;
  PreContentGuard& operator=(const PreContentGuard&) = delete;

  // Creates the event group, marks the file systems of `options.directories`
  // and starts the supervisor. On failure `error` says why and `unavailable`
  // tells whether the reason is that pre-content events cannot be had here
  // (old kernel, a file system without them, no privilege), so that a caller
  // may watch another way.
  bool Start(const PreContentOptions& options, std::string& error, bool& unavailable);

  // Answers events and hands files to `backup` until Stop; before it returns
  // every held access has been answered and the marks are gone.
  void Run(const Backup& backup, const Notice& notice);

  // Starts a new round: every file is protected again. Any thread.
  void NewRound();
  // Makes Run finish: backups under way may end (within the hold limit), then
  // every held writer goes on. Any thread.
  void Stop();

  const PreContentCounters& Counters() const { return counters; }
  // "ext4 at /mnt" for every marked file system.
  std::string Describe() const;
  pid_t SupervisorPid() const { return supervisor.Pid(); }

 private:
  struct FileKey {
    dev_t device;
    ino_t inode;
    bool operator<(const FileKey& other) const {
      return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileKey& other) const = default;
  };
  // A backup taken or under way; its held accesses wait for it.
  struct Job {
    struct Waiter {
      int descriptor;  // the event's, answered and closed once
      bool writes;
      uint32_t processId = 0;  // of a writer
    };
    HeldFile file;
    uint64_t round = 0;
    std::vector<Waiter> held;  // accesses waiting for the backup
    std::chrono::steady_clock::time_point deadline;
    bool started = false;    // a worker took it
    bool abandoned = false;  // answered at the hold limit; the worker's result is ignored
  };

  void ReadEvents();
  void HandleEvent(int descriptor, uint64_t mask, pid_t thread);
  // Lets the access go, or refuses it: with `error` as its errno (EIO for a
  // failed backup, EPERM for a stopped attacker), or plainly when 0.
  void Answer(int descriptor, bool allow, int error = 0);
  // The errno a held change of `waiter` gets: EPERM when its writer was
  // stopped as an attack, EIO when its backup failed and `refuse`; 0: it goes.
  int RefusalOf(const Job::Waiter& waiter, bool refuse) const;
  bool Ignore(int descriptor, uint64_t mask);
  void StartRound();
  void ExpireHolds(bool everything);
  void Work(const Backup& backup);
  void Announce(std::string line);
  bool Protected(const std::string& path) const;

  PreContentOptions options;
  Tarnel::Posix::Descriptor group;
  Tarnel::Posix::Descriptor wakeup;                        // an eventfd: Stop and NewRound
  std::vector<std::pair<dev_t, std::string>> fileSystems;  // marked: device, mount point
  Supervisor supervisor;
  PreContentCounters counters;

  std::mutex mutex;  // guards what follows; never held across file access (marks are no access)
  std::condition_variable workReady;    // a job was queued, or workers leave
  std::condition_variable noticeReady;  // a notice was queued, or the announcer leaves
  std::map<FileKey, Job> jobs;
  FairQueue<FileKey> queue;  // jobs no worker took yet, by the owner of the file
  // Handled in this round. An inode number used again within the round
  // belongs to a file that was empty when first seen, so nothing is missed.
  std::set<FileKey> copied;
  std::deque<std::string> notices;
  uint64_t round = 0;
  bool roundRequested = false;
  bool stopping = false;
  bool finished = false;  // workers leave
};

}  // namespace Vorn::HostTool
