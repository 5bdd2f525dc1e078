#include "tools/vorn-host/watch/attack_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// How long after a write in a folder a deletion or rename there is taken for
// the same writer's.
constexpr int64_t kSameActor = int64_t{10} * 1000000000;
// Writers remembered at most; the oldest knowledge goes first.
constexpr size_t kWritersKept = 4096;
// How often a writer known already is asked of the system again.
constexpr int64_t kRecheck = 1000000000;
// Deletions and renames kept for a writer to be taken for, at most.
constexpr size_t kUnattributedKept = 65536;
// How long one of them waits for a writer in its folder. The kernel tells of
// deletions and renames on another queue than of writes, which the watch
// reads first: behind a burst of thousands, the write that goes with one is
// read long after it.
constexpr int64_t kUnattributedLife = int64_t{60} * 1000000000;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The profile of the file at `path` from its head, read once.
bool ProfileOfFile(const std::string& path, ContentProfile& profile) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) {
    return false;
  }
  struct stat status {};
  std::string head(kProfileBytes, '\0');
  ssize_t length = -1;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    length = pread(descriptor, head.data(), head.size(), 0);
  }
  close(descriptor);
  if (length < 0) {
    return false;
  }
  profile =
      ProfileOf(head.data(), static_cast<size_t>(length), static_cast<uint64_t>(status.st_size));
  return true;
}

std::string SignalsDocument(const SignalValues& signals) {
  nlohmann::ordered_json document;
  document["files_rewritten"] = signals.filesRewritten;
  document["randomised"] = signals.randomised;
  document["kind_lost"] = signals.kindLost;
  document["renamed_to_suffix"] = signals.renamedToSuffix;
  document["suffix"] = signals.suffix;
  document["replaced_by_copy"] = signals.replacedByCopy;
  document["folders"] = signals.folders;
  document["score"] = signals.score;
  document["threshold"] = signals.threshold;
  return document.dump();
}

}  // namespace

AttackWatch::AttackWatch(const AttackWatchOptions& watchOptions, Catalogue* history,
                         BlockedWriters& blockedWriters, WatchSink& reports)
    : options(watchOptions),
      catalogue(history),
      blocked(blockedWriters),
      sink(reports),
      self(static_cast<uint32_t>(getpid())),
      detector(watchOptions.detector) {}

const AttackWatch::Writer* AttackWatch::Judged(uint32_t processId) {
  if (processId == 0 || processId == self) {
    return nullptr;
  }
  auto found = writers.find(processId);
  const int64_t time = NowNanoseconds();
  // A writer of many files is asked of the system once a second, not once a
  // file: no process id comes round again sooner.
  if (found != writers.end() && time - found->second.checked < kRecheck) {
    return found->second.trusted ? nullptr : &found->second;
  }
  ProcessInfo now;
  std::string error;
  const bool alive = ReadProcessInfo(processId, now, error);
  if (found != writers.end()) {
    found->second.checked = time;
  }
  // A process id given to another process since is another writer.
  if (found != writers.end() && alive && now.startTime != found->second.process.startTime) {
    writers.erase(found);
    found = writers.end();
  }
  if (found == writers.end()) {
    if (!alive) {
      // Gone before it could be told (a fast writer, or one that wrote a
      // file and ended): judged all the same by its id alone, so that an
      // attack that ran to its end is still an incident.
      now = ProcessInfo();
      now.processId = processId;
    }
    if (writers.size() >= kWritersKept) {
      writers.clear();
      firstActs.clear();
    }
    Writer writer;
    writer.process = now;
    writer.identity.processId = processId;
    writer.identity.parent = now.parentId;
    writer.identity.session = now.sessionId;
    writer.identity.user = now.user;
    writer.identity.executable = now.executable;
    std::string why;
    writer.trusted = !now.executable.empty() && Trusted(now.executable, options.trust, why);
    writer.checked = time;
    found = writers.emplace(processId, std::move(writer)).first;
  }
  return found->second.trusted ? nullptr : &found->second;
}

uint32_t AttackWatch::LikelyActor(const std::string& path, const std::string& other,
                                  int64_t now) const {
  uint32_t actor = 0;
  int64_t latest = 0;
  for (const std::string& folder : {FolderOf(path), FolderOf(other)}) {
    const auto last = lastWrites.find(folder);
    if (last != lastWrites.end() && now - last->second.time <= kSameActor &&
        last->second.time > latest) {
      actor = last->second.processId;
      latest = last->second.time;
    }
  }
  return actor;
}

void AttackWatch::Observe(const Activity& activity, uint32_t processId) {
  const auto stopped = incidentOf.find(processId);
  if (stopped != incidentOf.end()) {
    // Done before the stop, told after it: the incident's file all the same.
    Incident& incident = incidents[stopped->second];
    bool grown = false;
    if (activity.time < incident.firstChange) {
      incident.firstChange = activity.time;  // done before what it was judged by
      grown = true;
    }
    for (const std::string& path : {activity.path, activity.otherPath}) {
      if (!path.empty() &&
          std::find(incident.files.begin(), incident.files.end(), path) == incident.files.end()) {
        incident.files.push_back(path);
        grown = true;
      }
    }
    std::string error;
    if (grown && catalogue != nullptr && incident.id != 0) {
      catalogue->UpdateIncident(incident.id, incident.files, incident.firstChange, {}, error);
    }
    return;
  }
  const Writer* writer = Judged(processId);
  if (writer == nullptr) {
    return;
  }
  // Its first act within the window: where a restore of its incident goes
  // back to, even when the detector found that act harmless on its own (the
  // first rename of an attack that renames after it encrypts).
  const auto first = firstActs.find(processId);
  if (first == firstActs.end() || activity.time - first->second > options.detector.window) {
    firstActs[processId] = activity.time;
  } else if (activity.time < first->second) {
    first->second = activity.time;
  }
  const std::optional<Suspicion> suspicion = detector.Observe(activity, writer->identity);
  if (suspicion.has_value()) {
    Respond(*suspicion);
  }
}

void AttackWatch::Wrote(const std::string& path, uint32_t processId, const ContentProfile& profile,
                        int64_t time) {
  std::lock_guard lock(mutex);
  const auto known = profiles.find(path);
  Activity activity;
  activity.kind = known == profiles.end() ? Activity::Kind::kCreated : Activity::Kind::kRewritten;
  activity.time = time;
  activity.path = path;
  if (known != profiles.end()) {
    activity.before = known->second;
    known->second = profile;
  } else {
    profiles.emplace(path, profile);
  }
  activity.after = profile;
  if (processId == 0) {
    return;
  }
  const std::string folder = FolderOf(path);
  lastWrites[folder] = LastWrite{processId, time};
  // What was done in this folder a moment ago by no one the system named is
  // this writer's.
  for (auto waiting = unattributed.begin(); waiting != unattributed.end();) {
    if (time - waiting->activity.time > kUnattributedLife) {
      waiting = unattributed.erase(waiting);
    } else if (waiting->folder == folder || waiting->otherFolder == folder) {
      Observe(waiting->activity, processId);
      waiting = unattributed.erase(waiting);
    } else {
      ++waiting;
    }
  }
  Observe(activity, processId);
}

void AttackWatch::Attribute(Activity activity) {
  const uint32_t actor = LikelyActor(activity.path, activity.otherPath, activity.time);
  if (actor != 0) {
    Observe(activity, actor);
    return;
  }
  if (unattributed.size() >= kUnattributedKept) {
    unattributed.pop_front();
  }
  Unattributed waiting;
  waiting.folder = FolderOf(activity.path);
  waiting.otherFolder = activity.otherPath.empty() ? std::string() : FolderOf(activity.otherPath);
  waiting.activity = std::move(activity);
  unattributed.push_back(std::move(waiting));
}

void AttackWatch::Seen(uint32_t processId) {
  std::lock_guard lock(mutex);
  Judged(processId);
}

bool AttackWatch::Judge(const std::string& path, const std::string& file, uint32_t processId) {
  {
    std::lock_guard lock(mutex);
    if (Judged(processId) == nullptr) {
      return false;
    }
  }
  const int64_t time = NowNanoseconds();
  ContentProfile profile;
  if (!ProfileOfFile(file, profile)) {
    return false;
  }
  Wrote(path, processId, profile, time);
  return true;
}

void AttackWatch::Removed(const std::string& path) {
  std::lock_guard lock(mutex);
  Activity activity;
  activity.kind = Activity::Kind::kDeleted;
  activity.time = NowNanoseconds();
  activity.path = path;
  const auto known = profiles.find(path);
  if (known != profiles.end()) {
    activity.before = known->second;
    profiles.erase(known);
  }
  Attribute(std::move(activity));
}

void AttackWatch::Renamed(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex);
  Activity activity;
  activity.kind = Activity::Kind::kRenamed;
  activity.time = NowNanoseconds();
  activity.path = from;
  activity.otherPath = to;
  const auto known = profiles.find(from);
  if (known != profiles.end()) {
    activity.before = known->second;
    activity.after = known->second;
    profiles[to] = known->second;
    profiles.erase(from);
  }
  Attribute(std::move(activity));
}

void AttackWatch::Released(const Incident& incident) {
  std::lock_guard lock(mutex);
  for (const IncidentProcess& process : incident.processes) {
    blocked.Unblock(process.processId);
    detector.Forget(process.processId);
    incidentOf.erase(process.processId);
  }
}

bool AttackWatch::Join(const Suspicion& suspicion) {
  // The incident of a process the new ones are tied to: their parent, or one
  // of their own executable stopped before.
  size_t joined = incidents.size();
  for (const uint32_t processId : suspicion.processIds) {
    const auto writer = writers.find(processId);
    if (writer == writers.end()) {
      continue;
    }
    const uint32_t parentId = writer->second.identity.parent;
    const auto parent = incidentOf.find(parentId);
    if (parent != incidentOf.end()) {
      joined = parent->second;
      break;
    }
    // Or a sibling: another child of the parent that spawns them.
    for (const auto& [stopped, index] : incidentOf) {
      const auto sibling = writers.find(stopped);
      if (parentId > 1 && sibling != writers.end() && sibling->second.identity.parent == parentId) {
        joined = index;
        break;
      }
    }
    if (joined != incidents.size()) {
      break;
    }
  }
  if (joined == incidents.size()) {
    return false;
  }
  Incident& incident = incidents[joined];
  std::vector<IncidentProcess> added;
  for (const uint32_t processId : suspicion.processIds) {
    blocked.Block(processId);
    incidentOf[processId] = joined;
    IncidentProcess process;
    process.processId = processId;
    const auto writer = writers.find(processId);
    if (writer != writers.end()) {
      process.startTime = writer->second.process.startTime;
      process.executable = writer->second.process.executable;
      process.commandLine = writer->second.process.commandLine;
    }
    std::string error;
    if (options.kill) {
      KillProcess(processId, process.startTime, error);
    } else {
      StopProcess(processId, process.startTime, error);
    }
    incident.processes.push_back(process);
    added.push_back(std::move(process));
  }
  for (const std::string& file : suspicion.files) {
    if (std::find(incident.files.begin(), incident.files.end(), file) == incident.files.end()) {
      incident.files.push_back(file);
    }
  }
  std::string error;
  if (catalogue != nullptr && incident.id != 0) {
    catalogue->UpdateIncident(incident.id, incident.files, incident.firstChange, added, error);
  }
  return true;
}

void AttackWatch::Respond(const Suspicion& suspicion) {
  if (suspicion.followUp && Join(suspicion)) {
    return;  // more of an incident's processes: stopped as part of it
  }
  Incident incident;
  incident.detected = NowNanoseconds();
  incident.firstChange = suspicion.firstTime;
  for (const uint32_t processId : suspicion.processIds) {
    const auto first = firstActs.find(processId);
    if (first != firstActs.end()) {
      incident.firstChange = std::min(incident.firstChange, first->second);
    }
  }
  incident.user = suspicion.user;
  incident.executables.assign(suspicion.executables.begin(), suspicion.executables.end());
  incident.files = suspicion.files;
  // What was renamed or deleted a moment ago by no writer the system named,
  // or not long ago in a folder the group wrote in, is likely the group's
  // too: restore --incident brings those back as well, and the tree at the
  // first change has them as they were.
  std::set<std::string> touched;
  for (const std::string& file : incident.files) {
    touched.insert(FolderOf(file));
  }
  for (const Unattributed& waiting : unattributed) {
    const int64_t age = incident.detected - waiting.activity.time;
    if (age <= kSameActor ||
        (age <= kUnattributedLife &&
         (touched.count(waiting.folder) != 0 || touched.count(waiting.otherFolder) != 0))) {
      incident.firstChange = std::min(incident.firstChange, waiting.activity.time);
      for (const std::string& path : {waiting.activity.path, waiting.activity.otherPath}) {
        if (!path.empty() &&
            std::find(incident.files.begin(), incident.files.end(), path) == incident.files.end()) {
          incident.files.push_back(path);
        }
      }
    }
  }
  incident.signals = SignalsDocument(suspicion.signals);
  size_t acted = 0;
  std::string failures;
  for (const uint32_t processId : suspicion.processIds) {
    // Refused from now on, whatever the signal does: a held change of a
    // process on its way to being stopped does not go through.
    blocked.Block(processId);
    IncidentProcess process;
    process.processId = processId;
    ProcessInfo info;
    std::string error;
    const auto known = writers.find(processId);
    if (ReadProcessInfo(processId, info, error) &&
        (known == writers.end() || known->second.process.startTime == info.startTime)) {
      process.startTime = info.startTime;
      process.executable = info.executable;
      process.commandLine = info.commandLine;
      // A parent that spawned the writers is named as well.
      if (!info.executable.empty() &&
          std::find(incident.executables.begin(), incident.executables.end(), info.executable) ==
              incident.executables.end()) {
        incident.executables.push_back(info.executable);
      }
    } else if (known != writers.end()) {
      process.startTime = known->second.process.startTime;
      process.executable = known->second.process.executable;
      process.commandLine = known->second.process.commandLine;
    }
    const ProcessAct act = options.kill ? KillProcess(processId, process.startTime, error)
                                        : StopProcess(processId, process.startTime, error);
    if (act == ProcessAct::kDone) {
      ++acted;
    } else {
      failures += (failures.empty() ? "" : "; ") + std::string("pid ") + std::to_string(processId) +
                  ": " + error;
    }
    incident.processes.push_back(std::move(process));
  }
  incident.state = acted == 0     ? IncidentState::kGone
                   : options.kill ? IncidentState::kKilled
                                  : IncidentState::kStopped;
  incident.response = std::string(acted == 0     ? "none left to act on"
                                  : options.kill ? "killed"
                                                 : "stopped") +
                      (suspicion.followUp ? " (joined an incident's group)" : "") +
                      (failures.empty() ? std::string() : "; " + failures);
  WatchNotice notice{WatchNotice::Kind::kIncident};
  if (catalogue != nullptr && !catalogue->AddIncident(incident, notice.detail)) {
    notice.detail = "the incident could not be kept in the catalogue: " + notice.detail;
  }
  notice.incident = incident;
  for (const IncidentProcess& process : incident.processes) {
    incidentOf[process.processId] = incidents.size();
  }
  incidents.push_back(incident);
  LogHostPoint(HostLogPoint::kIncident, IncidentDocument(incident).dump());
  sink.Noticed(notice);
}

}  // namespace Vorn::HostTool
