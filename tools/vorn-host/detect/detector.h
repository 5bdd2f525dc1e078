#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/vorn-host/detect/content_profile.h"

namespace Vorn::HostTool {

// Who acted on a file: the process and what ties it to others that act as one.
struct WriterIdentity {
  uint32_t processId = 0;  // 0: not known (the change cannot be scored)
  uint32_t parent = 0;     // its parent's process id
  uint32_t session = 0;    // its session id
  uint32_t user = 0;       // its real user id
  std::string executable;  // the program's path; empty when not known
};

// One thing a process did below the watched folders, as the watch saw it.
struct Activity {
  enum class Kind {
    // An existing file's content changed: `before` (the last profile the
    // watch knows of it; without one the change counts only as a rewrite)
    // and `after`.
    kRewritten,
    kCreated,  // a new file was written: `after`
    kDeleted,  // a file went: `before` (its last profile, when known)
    kRenamed,  // `path` was renamed to `otherPath`
  };
  Kind kind = Kind::kRewritten;
  int64_t time = 0;  // nanoseconds since 1970
  std::string path;
  std::string otherPath;  // kRenamed: the new path
  ContentProfile before;
  ContentProfile after;
};

// The detector's settings.
struct DetectorSettings {
  double threshold = 1.0;  // a group whose score reaches it is suspected
  // How far back a group's activity counts: a slow attacker is caught too.
  int64_t window = int64_t{3600} * 1000000000;  // one hour, in nanoseconds
};

// The values of the signals a group's score was made of, and their weights:
// what `incidents --json` shows so that a user can see why.
struct SignalValues {
  // Distinct files changed within the window: rewritten in place, deleted
  // and written anew, or replaced by a copy (below).
  uint64_t filesRewritten = 0;
  // Of those, whose bytes turned random (the whole head or its first
  // kHeadBytes) into no recognised kind, from bytes clearly less random or
  // from a recognised kind.
  uint64_t randomised = 0;
  uint64_t kindLost = 0;         // of those, recognised before and of no recognised kind after
  uint64_t renamedToSuffix = 0;  // distinct files renamed to one new, common suffix
  std::string suffix;            // that suffix, if any
  // Files deleted next to a new file of about their size in the same folder,
  // of another kind than theirs (a copy then an unlink).
  uint64_t replacedByCopy = 0;
  uint64_t folders = 0;  // distinct folders touched
  double score = 0;
  double threshold = 0;
};

// A group that passed the threshold: the processes to stop, and what they did.
// The processes to stop are those that acted and the parents that spawned
// them, but never pid 1 nor a session leader (the user's login shell, a
// terminal's shell, a daemon): those are not tied to their children either.
struct Suspicion {
  // Every process of the group the watch saw act, and the parents that
  // spawned them; ascending.
  std::vector<uint32_t> processIds;
  std::set<std::string> executables;
  uint32_t user = 0;
  int64_t firstTime = 0;           // of the group's first suspicious change
  std::vector<std::string> files;  // the files it changed, deleted or renamed, in order
  SignalValues signals;
  // False: the group passed the threshold now. True: it was suspected
  // before, and `processIds` are the processes that joined it since (a
  // parent that goes on spawning): stop them as part of the same incident.
  bool followUp = false;
};

// Scores what writers do to files, per group of processes that act as one,
// over a long window, and says when a group looks like ransomware. Signals
// count together: no single one, such as a high-entropy save of a ZIP-based
// document, reaches the threshold alone, and without a file whose content
// turned random or lost its kind none does.
//
// A group is the processes of one executable within one session (a program
// that forks per file), joined with a parent and its children (exec per file,
// several executables run by one script). A session alone never groups, and
// a parent that is pid 1 or the leader of its children's session (a login
// shell) ties nothing: it would put the user's shell and editor with the
// attacker. A session leader is a group of its own.
//
// A group is suspected once; processes that join it afterwards are reported
// as a follow-up. Forget lets it be scored afresh (after a false alarm was
// released). Not thread-safe: the watch calls it under a lock of its own.
class Detector {
 public:
  explicit Detector(const DetectorSettings& settings);

  // Takes one activity of `writer`; the suspicion when it makes the writer's
  // group pass the threshold for the first time, or a follow-up when the
  // writer is new to a group suspected before. An activity of an unknown
  // process (id 0) is not scored.
  std::optional<Suspicion> Observe(const Activity& activity, const WriterIdentity& writer);

  // The signals of the group `processId` belongs to now, for reports; all
  // zero (with the threshold) for a process not seen.
  SignalValues SignalsOf(uint32_t processId) const;

  // The group of `processId` is released: scored from nothing again, its
  // processes still one group.
  void Forget(uint32_t processId);

 private:
  // One thing a group did that counts towards a signal, kept for the window.
  struct Record {
    int64_t time = 0;
    int64_t first = 0;  // of a copy paired with its original: the earlier of the two

    std::string path;       // the file changed, deleted or renamed
    std::string otherPath;  // a rename's new path
    bool changed = false;   // `path` counts as a file changed
    bool randomised = false;
    bool kindLost = false;
    bool copied = false;  // `path` was replaced by a copy of another kind
    std::string suffix;   // a rename to a new suffix: that suffix
  };
  // A recent creation or deletion in one folder, to pair a copy with the
  // original it replaced.
  struct Recent {
    std::string path;
    ContentProfile profile;
    int64_t time = 0;
  };
  // The signals' counts over a group's records within the window, kept as
  // records come and go.
  struct Tally {
    struct File {
      uint32_t changes = 0, randomised = 0, kindLost = 0;
    };
    std::unordered_map<std::string, File> files;
    uint64_t changed = 0, randomised = 0, kindLost = 0, copied = 0;
    std::unordered_map<std::string, uint32_t> renames;   // suffix '\n' new path: records
    std::unordered_map<std::string, uint64_t> suffixes;  // suffix: distinct new paths
    std::unordered_map<std::string, uint32_t> folders;   // folder: records touching it
    // Counts `record` in, or out when it leaves the window.
    void Apply(const Record& record, bool in);
  };
  struct Group {
    std::set<uint32_t> members;   // the processes that acted
    std::set<uint32_t> spawners;  // their parents that tie them (see the class)
    std::set<std::string> executables;
    uint32_t user = 0;
    std::deque<Record> records;  // ascending time, none older than the window
    Tally tally;
    // Per folder, the last creations not deleted since and the last deletions
    // not paired; a few each, which a copy then an unlink always falls within.
    std::unordered_map<std::string, std::deque<Recent>> created, deleted;
    bool suspected = false;
    std::set<uint32_t> reported;  // processes named in a suspicion already
  };
  struct Process {
    WriterIdentity identity;
    uint64_t group = 0;
  };

  uint64_t GroupOf(const WriterIdentity& writer);
  void Merge(uint64_t into, uint64_t from);
  // The record of `activity`, pairing a creation and a deletion in one folder.
  Record RecordOf(Group& group, const Activity& activity);
  void Add(Group& group, Record record);
  void Expire(Group& group);
  SignalValues ValuesOf(const Group& group) const;
  Suspicion SuspicionOf(const Group& group, const SignalValues& values) const;
  void Sweep();

  DetectorSettings settings;
  uint64_t nextGroup = 1;
  std::map<uint64_t, Group> groups;
  std::unordered_map<uint32_t, Process> processes;
  // The group a process joins by its session, user and executable, and the
  // group a parent's children join.
  std::map<std::tuple<uint32_t, uint32_t, std::string>, uint64_t> byExecutable;
  std::unordered_map<uint32_t, uint64_t> byParent;
  int64_t now = 0;        // the latest time of an activity taken
  uint64_t observed = 0;  // activities taken, for the sweep of idle groups
};

}  // namespace Vorn::HostTool
