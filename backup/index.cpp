// The index of backups: admission, the limits, and the load at start-up.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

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
  backupCount += 1;
  totalSize += record.size;
  const auto fail = [&](LogPoint point) {
    Log(point);
    backupCount -= 1;
    totalSize -= record.size;
    return false;
  };
  EnforceLimits();

  const char* name = Tarnel::OS::Path::GetFileName(source.c_str());
  if (name == nullptr || *name == '\0') {
    return fail(LogPoint::kAddNoName);
  }
  {
    // The move and the hold are one step for every manager on the store: an
    // eviction elsewhere either sees the hold or deleted the file before the
    // move put it back.
    const std::unique_lock<std::mutex> lock = LockStore();
    if (record.sha256 != name) {
      const std::string target = InBackupDirectory(record.sha256);
      if (target.empty()) {
        return fail(LogPoint::kAddTargetNotJoined);
      }
      std::string movedAside;
      const bool keptWhatLayThere = MoveAsideUnheld(record.sha256, target, movedAside);
      if (aside != nullptr && !movedAside.empty()) {
        *aside = std::move(movedAside);
      }
      if (!keptWhatLayThere || !Tarnel::OS::FileSystem::MoveFile(source.c_str(), target.c_str())) {
        return fail(LogPoint::kAddNotMoved);
      }
    }
    if (store != nullptr) {
      ++store->holders[record.sha256];
    }
  }
  ++heads[record.headKey];
  entries.push_back(record);
  digests.insert(record.sha256);
  return true;
}

void Manager::EnforceLimits() {
  while (!entries.empty() && (backupCount > maxBackupCount || totalSize > maxTotalSize)) {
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

std::vector<Manager::CheckedAhead> Manager::CheckAhead(const std::vector<std::string>& paths,
                                                       uint32_t workers) {
  std::vector<CheckedAhead> checked(paths.size());
  std::atomic<size_t> next{0};
  const auto work = [&]() noexcept {
    for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      try {
        // Held back, a log entry would come out of order; any entry at all
        // makes the container one to check again in its turn.
        LogHeldBack held;
        // A temporary container may be one that a backup of this process is
        // writing now, or moves away before its turn: it is read in its turn.
        const char* name = Tarnel::OS::Path::GetFileName(paths[i].c_str());
        if (name == nullptr || IsTemporaryName(name)) {
          continue;
        }
        const std::string path = NormalizeStorePath(paths[i]);
        ReadProblem problem;
        checked[i].clean = !path.empty() &&
                           ReadContainer(path, maxFileSize, checked[i].record, problem) &&
                           held.Count() == 0;
      } catch (...) {
        checked[i].clean = false;  // out of memory: checked again in its turn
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
  return checked;
}

void Manager::LoadBackups() {
  // A second initialisation finds its own containers on disk again; forgetting
  // the old index first keeps them from being taken for duplicates.
  ResetIndex();

  std::vector<std::string> order = LoadOrder(backupDirectory);
  // The containers are checked on all workers at once, then admitted here in
  // order, one after the other, as a load on one thread admits them.
  const uint32_t workers = LoadWorkerCount(order.size());
  std::vector<CheckedAhead> checked;
  if (workers > 1) {
    checked = CheckAhead(order, workers);
  }
  // The digests admitted so far. An admission moves a container onto its
  // digest name and an eviction deletes one, so a file under such a name may
  // have changed since it was checked ahead: it is read again in its turn.
  std::unordered_set<std::string, Fnv1aHash> admitted;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& path = order[i];
    // A temporary container that a manager of this process is writing is
    // no leftover: it is that backup's to move or remove.
    if (IsBeingWritten(path)) {
      continue;
    }
    FileMetadata record;
    bool read = false;
    const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
    if (i < checked.size() && checked[i].clean && (name == nullptr || admitted.count(name) == 0)) {
      record = std::move(checked[i].record);
      read = true;
    } else {
      // Also what a failed check ahead comes to: read in order, so that its
      // log entries and a deletion of it fall where one thread puts them.
      read = GetFileMetadata(path, record);
    }
    if (!read) {
      Log(LogPoint::kLoadCandidateUnreadable);
      continue;
    }
    if (!checked.empty()) {
      admitted.insert(record.sha256);
    }
    std::string aside;
    if (!AddBackup(record, path, &aside)) {
      Log(LogPoint::kLoadCandidateNotAdmitted);
    }
    if (!aside.empty()) {
      // What lay under the digest name waits for its turn under its new name.
      for (size_t later = i + 1; later < order.size(); ++later) {
        const char* laterName = Tarnel::OS::Path::GetFileName(order[later].c_str());
        if (laterName != nullptr && record.sha256 == laterName) {
          order[later] = aside;
          if (later < checked.size()) {
            checked[later].clean = false;
          }
          break;
        }
      }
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
