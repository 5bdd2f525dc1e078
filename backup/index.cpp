// The index of backups: admission, the limits, and the load at start-up.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/load_plan.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "host/tarnel/date_time.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

struct Candidate {
  uint64_t time;  // last write, nanoseconds since the epoch
  std::string path;
};

bool CollectCandidate(const char* path, const char* /*name*/, uint64_t /*size*/,
                      bool /*isDirectory*/, const Tarnel::OS::FileTimes& times,
                      void* user) noexcept {
  try {
    // The full precision of the file time, not whole seconds: backups taken
    // within one second must keep their order across a restart, or the
    // eviction and a restore of all backups would take an older one for the
    // newer.
    static_cast<std::vector<Candidate>*>(user)->push_back(
        Candidate{times.lastWrite.nanoseconds, path});
    return true;
  } catch (...) {
    return false;  // out of memory: load what was collected
  }
}

}  // namespace

std::string Manager::InBackupDirectory(const std::string& name) const {
  return JoinPath(backupDirectory, name);
}

std::unique_lock<std::mutex> Manager::LockStore() {
  return store == nullptr ? std::unique_lock<std::mutex>() : std::unique_lock(store->mutex);
}

bool Manager::WriteAfterNewest(Tarnel::OS::File& container) {
  if (entries.empty()) {
    return true;
  }
  Tarnel::OS::DateTime newest{};
  const std::string path = InBackupDirectory(entries.back().sha256);
  if (!Tarnel::OS::FileSystem::GetLastWriteTime(path.c_str(), true, &newest)) {
    return true;  // gone, evicted by another manager: nothing to come after
  }
  return container.WriteTimeAfter(newest);
}

void Manager::ReleaseHold(const std::string& digest) {
  if (store == nullptr) {
    return;
  }
  const auto held = store->holders.find(digest);
  if (held != store->holders.end() && --held->second == 0) {
    store->holders.erase(held);
  }
}

void Manager::DeleteUnheldContainer(const std::string& digest) {
  if (store != nullptr && store->holders.count(digest) != 0) {
    return;
  }
  const std::string container = InBackupDirectory(digest);
  if (!container.empty()) {
    DeleteLeftover(container.c_str());
  }
}

bool Manager::MoveAsideUnheld(const std::string& digest, const std::string& target,
                              std::string& aside) {
  if (store != nullptr && store->holders.count(digest) != 0) {
    return true;  // another index's container of this very content
  }
  if (!Tarnel::OS::FileSystem::FileExists(target.c_str(), true)) {
    return true;
  }
  Tarnel::OS::File placeholder;
  Tarnel::Utils::String created;
  if (!placeholder.CreateUnique(backupDirectory.c_str(), kTemporaryPrefix, created)) {
    return false;
  }
  placeholder.Close();
  if (!Tarnel::OS::FileSystem::MoveFile(target.c_str(), created.text)) {
    DeleteLeftover(created.text);
    return false;
  }
  aside.assign(created.text, created.length);
  return true;
}

bool Manager::AddBackup(const FileMetadata& record, std::string_view path, std::string* aside) {
  const std::string source(path);
  if (digests.count(record.sha256) != 0) {
    // The content is held already. The indexed container itself is never
    // deleted, whatever path it was reached by.
    if (source != InBackupDirectory(record.sha256)) {
      DeleteLeftover(source.c_str());
    }
    return true;
  }
  // Room is made before the move, counting the new backup, and stays made
  // should the move fail.
  backupCount += 1;
  totalSize += record.size;
  EnforceLimits();
  backupCount -= 1;
  totalSize -= record.size;
  return Admit(record, source, aside);
}

bool Manager::Admit(const FileMetadata& record, const std::string& path, std::string* aside) {
  const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
  if (name == nullptr || *name == '\0') {
    Log(LogPoint::kAddNoName);
    return false;
  }
  {
    // The move and the hold are one step for every manager on the store: an
    // eviction elsewhere either sees the hold or deleted the file before the
    // move put it back.
    const std::unique_lock<std::mutex> lock = LockStore();
    if (record.sha256 != name) {
      const std::string target = InBackupDirectory(record.sha256);
      if (target.empty()) {
        Log(LogPoint::kAddTargetNotJoined);
        return false;
      }
      std::string movedAside;
      const bool keptWhatLayThere = MoveAsideUnheld(record.sha256, target, movedAside);
      if (aside != nullptr && !movedAside.empty()) {
        *aside = std::move(movedAside);
      }
      if (!keptWhatLayThere || !Tarnel::OS::FileSystem::MoveFile(path.c_str(), target.c_str())) {
        Log(LogPoint::kAddNotMoved);
        return false;
      }
    }
    if (store != nullptr) {
      ++store->holders[record.sha256];
    }
  }
  ++heads[record.headKey];
  entries.push_back(record);
  digests.emplace(record.sha256, &entries.back());
  backupCount += 1;
  totalSize += record.size;
  return true;
}

void Manager::EnforceLimits() {
  while (!entries.empty() && (backupCount > maxBackupCount || totalSize > maxTotalSize)) {
    EvictOldest();
  }
}

void Manager::EvictOldest() {
  const FileMetadata oldest = entries.front();
  entries.pop_front();
  digests.erase(oldest.sha256);
  const auto head = heads.find(oldest.headKey);
  if (head != heads.end() && --head->second == 0) {
    heads.erase(head);
  }
  {
    const std::unique_lock<std::mutex> lock = LockStore();
    ReleaseHold(oldest.sha256);
    DeleteUnheldContainer(oldest.sha256);
  }
  backupCount -= 1;
  totalSize -= oldest.size;
}

bool Manager::IsBeingWritten(const std::string& path) {
  if (store == nullptr) {
    return false;
  }
  std::lock_guard lock(store->mutex);
  return store->writing.count(path) != 0;
}

uint32_t Manager::LoadWorkerCount(size_t candidates) const {
  // A thread costs about as much to start as a few small containers cost to
  // check, so a small store is checked by fewer threads, the smallest by the
  // calling thread alone.
  constexpr size_t kCandidatesPerWorker = 64;
  size_t workers = loadWorkers;
  if (workers == 0) {
    // The calling thread and as many more as the host granted.
    workers = std::min<size_t>({std::max(std::thread::hardware_concurrency(), 1u), kMaxLoadWorkers,
                                size_t{workerThreads} + 1});
    workers = std::min(workers, candidates / kCandidatesPerWorker);
  }
  return static_cast<uint32_t>(std::max<size_t>(std::min(workers, candidates), 1));
}

void Manager::ReadAhead(const std::vector<std::string>& paths, uint32_t workers,
                        std::vector<LoadCandidate>& files, std::vector<char>& inTurn) {
  files.resize(paths.size());
  inTurn.assign(paths.size(), 1);
  std::atomic<size_t> next{0};
  const auto work = [&]() noexcept {
    for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      try {
        // Held back, a log entry would come out of order; any entry at all
        // makes the file one to read again in its turn.
        LogHeldBack held;
        // A temporary container that a backup of this process is writing now
        // is that backup's to move or remove; it is looked at in its turn.
        if (IsBeingWritten(paths[i])) {
          continue;
        }
        files[i] = ReadCandidate(paths[i], maxFileSize);
        inTurn[i] = held.Count() != 0;
      } catch (...) {
        // Out of memory: read again in its turn.
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers - 1);
    for (uint32_t i = 1; i < workers; ++i) {
      threads.emplace_back(work);
    }
  } catch (...) {
    // No room or no thread: those started and the calling thread do it all.
  }
  work();
  for (std::thread& thread : threads) {
    thread.join();
  }
}

namespace {

// Whether a read in turn found what the plan was made from.
bool SameFinding(const LoadCandidate& a, const LoadCandidate& b) {
  if (a.sound != b.sound || a.name != b.name) {
    return false;
  }
  if (a.sound) {
    return a.record.sha256 == b.record.sha256 && a.record.size == b.record.size;
  }
  return a.problem.fault == b.problem.fault && a.problem.point == b.problem.point;
}

}  // namespace

void Manager::LoadBackups() {
  // A second initialisation finds its own containers on disk again; forgetting
  // the old index first keeps them from being taken for duplicates.
  ResetIndex();

  // Everything is read first, on all workers at once where the host granted
  // them, then the plan decides, then each file's turn carries out its
  // decision in order, as a load on one thread would.
  std::vector<std::string> paths = LoadOrder(backupDirectory);
  std::vector<LoadCandidate> files;
  std::vector<char> inTurn;
  ReadAhead(paths, LoadWorkerCount(paths.size()), files, inTurn);
  const LoadLimits limits{maxBackupCount, maxTotalSize, maxFileSize};
  std::vector<LoadDecision> plan = PlanLoad(files, limits);
  size_t planned = 0;  // plan[k] decides files[planned + k]
  // When a step comes out other than planned (a move failed, a file changed
  // since it was read), the rest is planned again from what the index and the
  // files are now.
  const auto planAgainFrom = [&](size_t first) {
    plan = PlanLoad(std::span<const LoadCandidate>(files).subspan(first), limits, entries);
    planned = first;
  };

  for (size_t i = 0; i < paths.size(); ++i) {
    // A temporary container that a manager of this process is writing is
    // no leftover: it is that backup's to move or remove.
    if (IsBeingWritten(paths[i])) {
      continue;
    }
    if (inTurn[i] != 0) {
      LoadCandidate again = ReadCandidate(paths[i], maxFileSize);
      const bool same = SameFinding(again, files[i]);
      files[i] = std::move(again);
      if (!same) {
        planAgainFrom(i);
      }
    }
    LoadCandidate& file = files[i];
    const LoadDecision& decision = plan[i - planned];
    if (!file.sound) {
      LogProblem(file.problem);
    }
    if (decision.outcome == LoadOutcome::kDeletedDamaged ||
        decision.outcome == LoadOutcome::kDeletedTooLarge) {
      DeleteDamaged(file.path);
    } else if (decision.outcome == LoadOutcome::kDeletedDuplicate) {
      DeleteLeftover(paths[i].c_str());
    }
    if (!file.sound) {
      Log(LogPoint::kLoadCandidateUnreadable);
      continue;
    }
    if (!decision.admitted) {
      continue;
    }

    for (uint32_t evicted = 0; evicted < decision.evictions && !entries.empty(); ++evicted) {
      EvictOldest();
    }
    std::string aside;
    const bool admitted = Admit(file.record, paths[i], &aside);
    if (!admitted) {
      Log(LogPoint::kLoadCandidateNotAdmitted);
    }
    // What lay under the digest name waits for its turn under its new name.
    size_t movedLater = kNoFile;
    if (!aside.empty()) {
      for (size_t later = i + 1; later < paths.size(); ++later) {
        const char* laterName = Tarnel::OS::Path::GetFileName(paths[later].c_str());
        if (laterName != nullptr && file.record.sha256 == laterName) {
          // A name the store made itself, in the store's form already.
          paths[later] = aside;
          files[later].path = aside;
          const char* asideName = Tarnel::OS::Path::GetFileName(aside.c_str());
          files[later].name = asideName == nullptr ? std::string() : std::string(asideName);
          movedLater = later;
          break;
        }
      }
    }
    const size_t expected = decision.movesAside == kNoFile || planned + decision.movesAside <= i
                                ? kNoFile
                                : planned + decision.movesAside;
    if (expected != kNoFile && expected != movedLater) {
      // Left where it was, its file may be the one just moved over it.
      inTurn[expected] = 1;
    }
    if (!admitted || expected != movedLater) {
      planAgainFrom(i + 1);
    }
  }
}

std::vector<std::string> Manager::LoadOrder(const std::string& directory) {
  std::vector<Candidate> candidates;
  Tarnel::Utils::String text(directory.c_str(), false);
  if (!Tarnel::OS::FileSystem::EnumerateFiles(text, false, CollectCandidate, &candidates, true,
                                              true, false)) {
    // The containers found before the failure are loaded; the others wait for
    // the next load. A backup directory that cannot be read is no failure of
    // the initialisation.
    Log(LogPoint::kLoadDirectoryNotRead);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  std::vector<std::string> paths;
  paths.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    paths.push_back(std::move(candidate.path));
  }
  return paths;
}

}  // namespace Vorn::Backup
