#include "tools/vorn-host/watch/attack_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// How long after a write in a folder a deletion or rename there is taken for
// the same writer's.
constexpr int64_t kSameActor = int64_t{10} * 1000000000;
// Writers remembered at most; the oldest knowledge goes first.
constexpr size_t kWritersKept = 4096;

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
  ProcessInfo now;
  std::string error;
  const bool alive = ReadProcessInfo(processId, now, error);
  // A process id given to another process since is another writer.
  if (found != writers.end() && alive && now.startTime != found->second.process.startTime) {
    writers.erase(found);
    found = writers.end();
  }
  if (found == writers.end()) {
    if (!alive) {
      return nullptr;  // gone before it could be told: nothing to stop either
    }
    if (writers.size() >= kWritersKept) {
      writers.clear();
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
  const Writer* writer = Judged(processId);
  if (writer == nullptr) {
    return;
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
  lastWrites[FolderOf(path)] = LastWrite{processId, time};
  Observe(activity, processId);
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
  Observe(activity, LikelyActor(path, std::string(), activity.time));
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
  Observe(activity, LikelyActor(from, to, activity.time));
}

void AttackWatch::Released(const Incident& incident) {
  std::lock_guard lock(mutex);
  for (const IncidentProcess& process : incident.processes) {
    blocked.Unblock(process.processId);
    detector.Forget(process.processId);
  }
}

void AttackWatch::Respond(const Suspicion& suspicion) {
  Incident incident;
  incident.detected = NowNanoseconds();
  incident.firstChange = suspicion.firstTime;
  incident.user = suspicion.user;
  incident.executables.assign(suspicion.executables.begin(), suspicion.executables.end());
  incident.files = suspicion.files;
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
  LogHostPoint(HostLogPoint::kIncident, IncidentDocument(incident).dump());
  sink.Noticed(notice);
}

}  // namespace Vorn::HostTool
