#include "tools/vorn-host/detect/detector.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>

namespace Vorn::HostTool {

namespace {

// Entropy this far above the content's before is "clearly above".
constexpr double kClearlyAbove = 0.5;
// The entropy from which a content of many bytes counts as random: what
// encryption gives (about 7.99 over 64 KiB) and a text or a document's
// structure never reaches.
constexpr double kRandomEntropy = 7.5;
// Recent creations and deletions kept per folder for pairing a copy with
// the original it replaced.
constexpr size_t kRecentPerFolder = 16;
// Activities between two sweeps of groups that have gone idle.
constexpr uint64_t kSweepEvery = 4096;

// The entropy from which `bytes` bytes count as random. Of few bytes even
// random ones show less than 8 bits per byte (256 values cannot all occur
// equally in a few hundred bytes): about 8 - 255 / (2 n ln 2) for n bytes,
// less a margin. Below 128 bytes nothing counts.
double RandomFrom(uint64_t bytes) {
  if (bytes < 128) {
    return 9;
  }
  const double expected = 8 - 255 / (2 * static_cast<double>(bytes) * std::log(2.0));
  return std::min(kRandomEntropy, expected - 0.3);
}

// Whether a content changed from `before` to `after` turned random: its
// bytes (all profiled, or the first kHeadBytes, for encryption of the start
// alone) are random now and of no recognised kind, and were either of a
// recognised kind or clearly less random. A recognised kind after (a
// compressor's, an archive's) is a packed file, not an encrypted one.
bool Randomised(const ContentProfile& before, const ContentProfile& after) {
  if (!before.known || !after.known || after.kind != ContentKind::kUnknown) {
    return false;
  }
  const bool whole = after.entropy >= RandomFrom(std::min<uint64_t>(after.size, kProfileBytes));
  const bool head = after.headEntropy >= RandomFrom(std::min<uint64_t>(after.size, kHeadBytes));
  if (IsRecognisedKind(before.kind)) {
    return whole || head;
  }
  return (whole && after.entropy >= before.entropy + kClearlyAbove) ||
         (head && after.headEntropy >= before.headEntropy + kClearlyAbove);
}

bool KindLost(const ContentProfile& before, const ContentProfile& after) {
  return before.known && after.known && IsRecognisedKind(before.kind) &&
         after.kind == ContentKind::kUnknown;
}

// Whether a new file of `copy` bytes is about the size of an original of
// `original`: what encryption adds (padding, a header, a wrapped key) is a
// few KiB at most, or a sixteenth of a large file.
bool AboutTheSize(uint64_t original, uint64_t copy) {
  const uint64_t larger = std::max(original, copy);
  const uint64_t difference = larger - std::min(original, copy);
  return difference <= std::max<uint64_t>(4096, larger / 16);
}

size_t NameStart(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? 0 : separator + 1;
}

std::string FolderOf(const std::string& path) {
  const size_t start = NameStart(path);
  return start == 0 ? std::string() : path.substr(0, start - 1);
}

// What follows the last dot of the name, but not of a name that only begins
// with one (".profile" has none).
std::string SuffixOf(const std::string& path) {
  const size_t start = NameStart(path);
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) {
    return {};
  }
  return path.substr(dot + 1);
}

// The score of `values`: each signal adds up to its weight, reached at the
// count given. No weight reaches 1 (the threshold's default), the content
// signals (randomised, kind lost) together stay below it without several
// files, and the signals of a file's place and name (files rewritten,
// renames, copies, folders) stay below it together: a group passes only
// when files lost their content and the change spread.
double ScoreOf(const SignalValues& values) {
  const auto part = [](double weight, double count, double full) {
    return weight * std::min(1.0, std::max(0.0, count) / full);
  };
  return part(0.55, static_cast<double>(values.randomised), 4) +
         part(0.35, static_cast<double>(values.kindLost), 4) +
         part(0.45, static_cast<double>(values.filesRewritten) - 1, 4) +
         part(0.2, static_cast<double>(values.renamedToSuffix), 4) +
         part(0.2, static_cast<double>(values.replacedByCopy), 4) +
         part(0.1, static_cast<double>(values.folders) - 1, 9);
}

// Counts one in (`in`) or out of `count`; whether it went from or to 0.
template <typename Count>
bool Step(Count& count, bool in) {
  if (in) {
    return ++count == 1;
  }
  return --count == 0;
}

}  // namespace

Detector::Detector(const DetectorSettings& chosen) : settings(chosen) {}

void Detector::Tally::Apply(const Record& record, bool in) {
  const std::string folder = FolderOf(record.path);
  if (Step(folders[folder], in) && !in) {
    folders.erase(folder);
  }
  if (!record.otherPath.empty()) {
    const std::string other = FolderOf(record.otherPath);
    if (other != folder && Step(folders[other], in) && !in) {
      folders.erase(other);
    }
  }
  if (record.changed) {
    File& file = files[record.path];
    if (Step(file.changes, in)) {
      Step(changed, in);
    }
    if (record.randomised && Step(file.randomised, in)) {
      Step(randomised, in);
    }
    if (record.kindLost && Step(file.kindLost, in)) {
      Step(kindLost, in);
    }
    if (file.changes == 0) {
      files.erase(record.path);
    }
  }
  if (record.copied) {
    Step(copied, in);
  }
  if (!record.suffix.empty()) {
    const std::string key = record.suffix + '\n' + record.otherPath;
    if (Step(renames[key], in)) {
      if (Step(suffixes[record.suffix], in) && !in) {
        suffixes.erase(record.suffix);
      }
      if (!in) {
        renames.erase(key);
      }
    }
  }
}

std::optional<Suspicion> Detector::Observe(const Activity& activity, const WriterIdentity& writer) {
  if (writer.processId == 0) {
    return std::nullopt;
  }
  now = std::max(now, activity.time);
  if (++observed % kSweepEvery == 0) {
    Sweep();
  }
  const uint64_t id = GroupOf(writer);
  Group& group = groups.at(id);
  if (group.members.empty()) {
    group.user = writer.user;
  }
  group.members.insert(writer.processId);
  if (!writer.executable.empty()) {
    group.executables.insert(writer.executable);
  }
  Expire(group);
  Add(group, RecordOf(group, activity));

  // A parent is stopped with its children only when it spawned several of
  // them (a process, or a program, per file): one that ran a single program
  // (a terminal's shell, a build, a test) goes on.
  std::set<uint32_t> spawning;
  for (const uint32_t spawner : group.spawners) {
    size_t children = 0;
    for (const uint32_t member : group.members) {
      const auto process = processes.find(member);
      children += process != processes.end() && process->second.identity.parent == spawner;
    }
    if (children >= 2) {
      spawning.insert(spawner);
    }
  }
  std::vector<uint32_t> acting;
  std::set_union(group.members.begin(), group.members.end(), spawning.begin(), spawning.end(),
                 std::back_inserter(acting));
  if (group.suspected) {
    std::vector<uint32_t> joined;
    std::set_difference(acting.begin(), acting.end(), group.reported.begin(), group.reported.end(),
                        std::back_inserter(joined));
    if (joined.empty()) {
      return std::nullopt;
    }
    Suspicion suspicion = SuspicionOf(group, ValuesOf(group));
    suspicion.processIds = joined;
    suspicion.followUp = true;
    group.reported.insert(joined.begin(), joined.end());
    return suspicion;
  }
  const SignalValues values = ValuesOf(group);
  if (values.score < settings.threshold) {
    return std::nullopt;
  }
  group.suspected = true;
  group.reported.insert(acting.begin(), acting.end());
  Suspicion suspicion = SuspicionOf(group, values);
  suspicion.processIds = acting;
  return suspicion;
}

SignalValues Detector::SignalsOf(uint32_t processId) const {
  const auto process = processes.find(processId);
  if (process == processes.end()) {
    SignalValues values;
    values.threshold = settings.threshold;
    return values;
  }
  return ValuesOf(groups.at(process->second.group));
}

void Detector::Forget(uint32_t processId) {
  const auto process = processes.find(processId);
  if (process == processes.end()) {
    return;
  }
  Group& group = groups.at(process->second.group);
  group.records.clear();
  group.tally = Tally();
  group.created.clear();
  group.deleted.clear();
  group.suspected = false;
  group.reported.clear();
}

uint64_t Detector::GroupOf(const WriterIdentity& writer) {
  const uint32_t pid = writer.processId;
  const bool leader = writer.session != 0 && writer.session == pid;
  const bool byName = !leader && writer.session != 0 && !writer.executable.empty();
  const auto nameKey = std::make_tuple(writer.session, writer.user, writer.executable);
  std::vector<uint64_t> joins;
  const auto known = processes.find(pid);
  if (known != processes.end()) {
    Process& process = known->second;
    if (process.identity.parent == writer.parent && process.identity.session == writer.session) {
      if (process.identity.executable == writer.executable) {
        return process.group;
      }
      // The same process ran another program: it joins that program's
      // processes of its session too.
      process.identity.executable = writer.executable;
      const auto named = byExecutable.find(nameKey);
      if (byName && named != byExecutable.end() && named->second != process.group) {
        Merge(process.group, named->second);
      } else if (byName) {
        byExecutable[nameKey] = process.group;
      }
      return process.group;
    }
    // The id was given to another process: the old one has ended.
    Group& old = groups.at(process.group);
    old.members.erase(pid);
    old.reported.erase(pid);
    processes.erase(known);
  }
  const bool tied = !leader && writer.parent > 1 && writer.parent != writer.session;
  if (byName) {
    const auto named = byExecutable.find(nameKey);
    if (named != byExecutable.end()) {
      joins.push_back(named->second);
    }
  }
  if (tied) {
    const auto siblings = byParent.find(writer.parent);
    if (siblings != byParent.end()) {
      joins.push_back(siblings->second);
    }
    const auto parent = processes.find(writer.parent);
    if (parent != processes.end()) {
      joins.push_back(parent->second.group);
    }
  }
  if (!leader) {
    // Children that acted before their parent.
    const auto children = byParent.find(pid);
    if (children != byParent.end()) {
      joins.push_back(children->second);
    }
  }
  uint64_t id;
  if (joins.empty()) {
    id = nextGroup++;
    groups[id];
  } else {
    id = joins.front();
    for (const uint64_t other : joins) {
      if (other != id && groups.count(other) != 0) {
        Merge(id, other);
      }
    }
  }
  processes[pid] = Process{writer, id};
  if (byName) {
    byExecutable[nameKey] = id;
  }
  if (tied) {
    byParent[writer.parent] = id;
    groups.at(id).spawners.insert(writer.parent);
  }
  return id;
}

void Detector::Merge(uint64_t into, uint64_t from) {
  Group& target = groups.at(into);
  Group& source = groups.at(from);
  target.members.insert(source.members.begin(), source.members.end());
  target.spawners.insert(source.spawners.begin(), source.spawners.end());
  target.executables.insert(source.executables.begin(), source.executables.end());
  target.reported.insert(source.reported.begin(), source.reported.end());
  target.suspected = target.suspected || source.suspected;
  std::deque<Record> records;
  std::merge(std::make_move_iterator(target.records.begin()),
             std::make_move_iterator(target.records.end()),
             std::make_move_iterator(source.records.begin()),
             std::make_move_iterator(source.records.end()), std::back_inserter(records),
             [](const Record& a, const Record& b) { return a.time < b.time; });
  target.records = std::move(records);
  target.tally = Tally();
  for (const Record& record : target.records) {
    target.tally.Apply(record, true);
  }
  using Lists = std::unordered_map<std::string, std::deque<Recent>> Group::*;
  for (const Lists lists : {&Group::created, &Group::deleted}) {
    for (auto& [folder, recent] : source.*lists) {
      auto& kept = (target.*lists)[folder];
      kept.insert(kept.end(), std::make_move_iterator(recent.begin()),
                  std::make_move_iterator(recent.end()));
      while (kept.size() > kRecentPerFolder) {
        kept.pop_front();
      }
    }
  }
  for (auto& [pid, process] : processes) {
    if (process.group == from) {
      process.group = into;
    }
  }
  for (auto& [key, group] : byExecutable) {
    if (group == from) {
      group = into;
    }
  }
  for (auto& [parent, group] : byParent) {
    if (group == from) {
      group = into;
    }
  }
  groups.erase(from);
}

Detector::Record Detector::RecordOf(Group& group, const Activity& activity) {
  Record record;
  record.time = activity.time;
  record.first = activity.time;
  record.path = activity.path;
  const auto changeOf = [&record](const ContentProfile& before, const ContentProfile& after) {
    record.changed = true;
    record.randomised = Randomised(before, after);
    record.kindLost = KindLost(before, after);
  };
  const auto take = [](std::deque<Recent>& recent, const auto& match) {
    const auto found = std::find_if(recent.begin(), recent.end(), match);
    if (found == recent.end()) {
      return std::optional<Recent>();
    }
    std::optional<Recent> taken(std::move(*found));
    recent.erase(found);
    return taken;
  };
  const auto keep = [this](std::deque<Recent>& recent, Recent entry) {
    while (!recent.empty() && recent.front().time < now - settings.window) {
      recent.pop_front();
    }
    recent.push_back(std::move(entry));
    if (recent.size() > kRecentPerFolder) {
      recent.pop_front();
    }
  };
  const std::string folder = FolderOf(activity.path);
  switch (activity.kind) {
    case Activity::Kind::kRewritten:
      changeOf(activity.before, activity.after);
      break;
    case Activity::Kind::kCreated: {
      auto& deleted = group.deleted[folder];
      // Deleted and written anew under its name: a rewrite.
      if (auto original = take(deleted, [&](const Recent& r) { return r.path == activity.path; })) {
        changeOf(original->profile, activity.after);
        break;
      }
      // Deleted first, its copy written after under another name.
      if (auto original = take(deleted, [&](const Recent& r) {
            return activity.after.known && AboutTheSize(r.profile.size, activity.after.size);
          })) {
        record.path = original->path;
        record.otherPath = activity.path;
        record.first = std::min(record.first, original->time);
        changeOf(original->profile, activity.after);
        record.copied = original->profile.kind != activity.after.kind;
        break;
      }
      keep(group.created[folder], Recent{activity.path, activity.after, activity.time});
      break;
    }
    case Activity::Kind::kDeleted: {
      auto& created = group.created[folder];
      // A file of the group's own that it removes again: a temporary file.
      if (take(created, [&](const Recent& r) { return r.path == activity.path; })) {
        break;
      }
      if (activity.before.known) {
        if (auto copy = take(created, [&](const Recent& r) {
              return r.profile.known && AboutTheSize(activity.before.size, r.profile.size);
            })) {
          record.otherPath = copy->path;
          record.first = std::min(record.first, copy->time);
          changeOf(activity.before, copy->profile);
          record.copied = activity.before.kind != copy->profile.kind;
          break;
        }
        keep(group.deleted[folder], Recent{activity.path, activity.before, activity.time});
      }
      break;
    }
    case Activity::Kind::kRenamed: {
      record.otherPath = activity.otherPath;
      const std::string suffix = SuffixOf(activity.otherPath);
      if (!suffix.empty() && suffix != SuffixOf(activity.path)) {
        record.suffix = suffix;
      }
      // A new file under its final name is still the group's new file.
      auto& created = group.created[folder];
      if (auto entry = take(created, [&](const Recent& r) { return r.path == activity.path; })) {
        entry->path = activity.otherPath;
        keep(group.created[FolderOf(activity.otherPath)], std::move(*entry));
      }
      break;
    }
  }
  return record;
}

void Detector::Add(Group& group, Record record) {
  group.tally.Apply(record, true);
  group.records.push_back(std::move(record));
}

void Detector::Expire(Group& group) {
  while (!group.records.empty() && group.records.front().time < now - settings.window) {
    group.tally.Apply(group.records.front(), false);
    group.records.pop_front();
  }
}

SignalValues Detector::ValuesOf(const Group& group) const {
  SignalValues values;
  const Tally& tally = group.tally;
  values.filesRewritten = tally.changed;
  values.randomised = tally.randomised;
  values.kindLost = tally.kindLost;
  for (const auto& [suffix, count] : tally.suffixes) {
    if (count > values.renamedToSuffix ||
        (count == values.renamedToSuffix && suffix < values.suffix)) {
      values.renamedToSuffix = count;
      values.suffix = suffix;
    }
  }
  values.replacedByCopy = tally.copied;
  values.folders = tally.folders.size();
  values.score = ScoreOf(values);
  values.threshold = settings.threshold;
  return values;
}

Suspicion Detector::SuspicionOf(const Group& group, const SignalValues& values) const {
  Suspicion suspicion;
  suspicion.executables = group.executables;
  suspicion.user = group.user;
  suspicion.signals = values;
  std::unordered_set<std::string> named;
  bool first = true;  // no suspicious record seen yet
  for (const Record& record : group.records) {
    const bool suspicious = record.randomised || record.kindLost || record.copied ||
                            (!record.suffix.empty() && record.suffix == values.suffix);
    if (suspicious) {
      suspicion.firstTime = first ? record.first : std::min(suspicion.firstTime, record.first);
      first = false;
    }
    for (const std::string* path : {&record.path, &record.otherPath}) {
      if (!path->empty() && named.insert(*path).second) {
        suspicion.files.push_back(*path);
      }
    }
  }
  if (first && !group.records.empty()) {
    suspicion.firstTime = group.records.front().time;
  }
  return suspicion;
}

void Detector::Sweep() {
  std::unordered_set<uint64_t> idle;
  for (auto& [id, group] : groups) {
    Expire(group);
    if (group.records.empty() && !group.suspected) {
      idle.insert(id);
    }
  }
  if (idle.empty()) {
    return;
  }
  for (const uint64_t id : idle) {
    groups.erase(id);
  }
  for (auto it = processes.begin(); it != processes.end();) {
    it = idle.count(it->second.group) != 0 ? processes.erase(it) : std::next(it);
  }
  for (auto it = byExecutable.begin(); it != byExecutable.end();) {
    it = idle.count(it->second) != 0 ? byExecutable.erase(it) : std::next(it);
  }
  for (auto it = byParent.begin(); it != byParent.end();) {
    it = idle.count(it->second) != 0 ? byParent.erase(it) : std::next(it);
  }
}

}  // namespace Vorn::HostTool
