#include "tests/reliability/store_scenario.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>

#include "backup/manager.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::Reliability {

namespace {

using Backup::Manager;
using Testing::Content;
using Testing::HexDigest;
using Testing::ListDirectory;
using Testing::ReadFile;
using Testing::WriteFile;

constexpr uint32_t kMaxBackups = 3;

// A manager started on the store the way the module starts one, with the
// threads vorn-host grants, so that large files are copied beside the hash.
struct StartedManager {
  explicit StartedManager() {
    settings.SetUInt32(Manager::kMaxBackupCountId, kMaxBackups);
    settings.SetUInt32(Manager::kWorkerThreadsId, 2);
    EXPECT_TRUE(manager.Init(&host, &settings));
  }
  HostTool::HostServices host;
  HostTool::SettingsProvider settings;
  Manager manager;
};

void Note(Verdict& verdict, uint64_t& figure, const std::string& problem) {
  ++figure;
  verdict.problems.push_back(problem);
}

}  // namespace

Verdict& Verdict::operator+=(const Verdict& other) {
  lost += other.lost;
  damagedIndexed += other.damagedIndexed;
  unknownIndexed += other.unknownIndexed;
  strayFiles += other.strayFiles;
  badRestores += other.badRestores;
  restoreLeftovers += other.restoreLeftovers;
  problems.insert(problems.end(), other.problems.begin(), other.problems.end());
  return *this;
}

void Verdict::Report(const std::string& what) const {
  std::printf(
      "%s: lost %llu, damaged indexed %llu, unknown indexed %llu, stray files %llu, torn "
      "restores %llu, piled-up temporaries %llu\n",
      what.c_str(), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(damagedIndexed),
      static_cast<unsigned long long>(unknownIndexed), static_cast<unsigned long long>(strayFiles),
      static_cast<unsigned long long>(badRestores),
      static_cast<unsigned long long>(restoreLeftovers));
  for (size_t i = 0; i < problems.size() && i < 20; ++i) {
    ADD_FAILURE() << problems[i];
  }
}

StoreScenario::StoreScenario() {
  const std::string product = root / "product";
  const std::string sources = root / "sources";
  backupDirectory = product + "/backup";
  destination = root / "restored";
  mkdir(sources.c_str(), 0700);
  mkdir(destination.c_str(), 0700);
  EXPECT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));

  // Content sizes that take the copy through full chunks and a tail, a tail
  // alone, a single chunk, and (n0, at the default limit of a file) enough
  // chunks for the copy that reads and writes on threads beside the hash.
  const struct {
    const char* name;
    uint32_t seed;
    size_t size;
  } files[] = {{"b0.txt", 1, 300},     {"b1.doc", 2, 16384}, {"b2.bin", 3, 5000},
               {"n0.bin", 4, 1 << 20}, {"n1.txt", 5, 100},   {"n2.dat", 6, 20000}};
  std::map<std::string, std::string> sourcePath;
  for (const auto& file : files) {
    const std::string content = Content(file.seed, file.size);
    const std::string path = sources + "/" + file.name;
    WriteFile(path, content);
    sourcePath[file.name] = path;
    contents[HexDigest(content)] = content;
    names[HexDigest(content)] = file.name;
  }
  WriteFile(sources + "/copy-of-b2", Content(3, 5000));
  // An older copy of a file that the restore brings back: it must stay until
  // the restored file replaces it whole.
  oldFiles["n0.bin"] = "the user's older copy";
  WriteFile(destination + "/n0.bin", oldFiles["n0.bin"]);

  {
    StartedManager base;
    int64_t age = 1000;
    for (const char* name : {"b0.txt", "b1.doc", "b2.bin"}) {
      EXPECT_TRUE(base.manager.FeedFile(sourcePath[name])) << name;
      // The load orders backups by the time of their last write, which the
      // file system keeps only to its clock tick (milliseconds): backups
      // made within one tick come back in name order. Times set apart keep
      // the model's order of admission.
      const std::string container = backupDirectory + "/" + HexDigest(ReadFile(sourcePath[name]));
      const timespec times[2] = {{age, 0}, {age, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, container.c_str(), times, 0), 0) << name;
      age += 1000;
    }
  }
  steps = {
      {StepKind::kLoad, ""},
      {StepKind::kBackup, sourcePath["n0.bin"]},     // evicts b0
      {StepKind::kBackup, sources + "/copy-of-b2"},  // held already
      {StepKind::kBackup, sourcePath["n1.txt"]},     // evicts b1
      {StepKind::kRestoreAll, ""},
      {StepKind::kLoad, ""},
      {StepKind::kBackup, sourcePath["n2.dat"]},  // evicts b2
  };

  // The model: admission appends unless the content is held, then the oldest
  // go while the count is over the limit.
  std::deque<std::string> index;
  for (const char* name : {"b0.txt", "b1.doc", "b2.bin"}) {
    index.push_back(HexDigest(ReadFile(sourcePath[name])));
  }
  model.emplace_back(index.begin(), index.end());
  for (const Step& step : steps) {
    if (step.kind == StepKind::kBackup) {
      const std::string digest = HexDigest(ReadFile(step.source));
      if (std::find(index.begin(), index.end(), digest) == index.end()) {
        while (index.size() >= kMaxBackups) {
          index.pop_front();
        }
        index.push_back(digest);
      }
    }
    model.emplace_back(index.begin(), index.end());
  }
}

void StoreScenario::Run(const std::function<void(size_t)>& completed) const {
  std::unique_ptr<StartedManager> started;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.kind) {
      case StepKind::kLoad:
        started = std::make_unique<StartedManager>();
        break;
      case StepKind::kBackup:
        if (!started->manager.FeedFile(step.source)) {
          ADD_FAILURE() << "backup of " << step.source << " refused";
          return;
        }
        break;
      case StepKind::kRestoreAll:
        if (!started->manager.RestoreAll(destination)) {
          ADD_FAILURE() << "restore of every backup failed";
          return;
        }
        break;
    }
    completed(i + 1);
  }
}

std::vector<std::string> StoreScenario::IndexAfter(size_t completed) const {
  return model[std::min(completed, model.size() - 1)];
}

std::vector<std::string> StoreScenario::EvictedBy(size_t step) const {
  std::vector<std::string> evicted;
  if (step >= steps.size()) {
    return evicted;
  }
  for (const std::string& digest : model[step]) {
    const std::vector<std::string>& after = model[step + 1];
    if (std::find(after.begin(), after.end(), digest) == after.end()) {
      evicted.push_back(digest);
    }
  }
  return evicted;
}

Verdict StoreScenario::Check(size_t completed) const {
  Verdict verdict;
  const std::string at = " (after " + std::to_string(completed) + " steps)";
  StartedManager started;
  std::vector<std::string> indexed;
  for (const Manager::FileMetadata& record : started.manager.Entries()) {
    indexed.push_back(record.sha256);
  }

  // Every acknowledged backup is there, unless the step in flight was evicting
  // it to make room.
  const std::vector<std::string> evicting = EvictedBy(completed);
  for (const std::string& digest : IndexAfter(completed)) {
    const bool mayBeGone = std::find(evicting.begin(), evicting.end(), digest) != evicting.end();
    if (!mayBeGone && std::find(indexed.begin(), indexed.end(), digest) == indexed.end()) {
      Note(verdict, verdict.lost, "lost " + names.at(digest) + at);
    }
  }
  // Every indexed backup is one the run made and restores byte for byte.
  Testing::TempDir scratch;
  for (const std::string& digest : indexed) {
    const auto known = contents.find(digest);
    if (known == contents.end()) {
      Note(verdict, verdict.unknownIndexed, "indexed unknown content " + digest + at);
      continue;
    }
    const std::string restored = scratch / names.at(digest);
    if (!started.manager.RestoreByDigest(digest, scratch.Path()) ||
        ReadFile(restored) != known->second) {
      Note(verdict, verdict.damagedIndexed,
           "indexed " + names.at(digest) + " does not restore" + at);
    }
  }
  // The backup directory holds the index and nothing else: no temporary
  // survives a load.
  std::vector<std::string> expected = indexed;
  std::sort(expected.begin(), expected.end());
  for (const std::string& name : ListDirectory(backupDirectory)) {
    if (!std::binary_search(expected.begin(), expected.end(), name)) {
      Note(verdict, verdict.strayFiles, "left in the backup directory: " + name + at);
    }
  }
  // A restored file is whole or absent; what stood at its name before stays
  // until it is replaced whole. An interrupted restore leaves at most its one
  // temporary.
  uint64_t temporaries = 0;
  for (const std::string& name : ListDirectory(destination)) {
    const std::string content = ReadFile(destination + "/" + name);
    bool known = false;
    bool whole = false;
    for (const auto& [digest, backupName] : names) {
      if (backupName == name) {
        known = true;
        whole = whole || content == contents.at(digest);
      }
    }
    const auto old = oldFiles.find(name);
    if (old != oldFiles.end()) {
      known = true;
      whole = whole || content == old->second;
    }
    if (!known) {
      ++temporaries;
    } else if (!whole) {
      Note(verdict, verdict.badRestores, "restored " + name + " is torn" + at);
    }
  }
  if (temporaries > 1) {
    Note(verdict, verdict.restoreLeftovers,
         std::to_string(temporaries) + " temporaries in the destination" + at);
  }
  return verdict;
}

}  // namespace Vorn::Reliability
