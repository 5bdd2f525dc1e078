// The index of backups: admission, the limits, and the load at start-up.
#include <algorithm>
#include <mutex>
#include <vector>

#include "backup/manager.h"
#include "backup/manager_log.h"
#include "backup/paths.h"
#include "host/tarnel/date_time.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;
using ManagerLog::Tolerated;

constexpr uint32_t kLoadFunction = 0x1B755457;
constexpr uint32_t kAddFunction = 0x75E75CCB;

constexpr LogPoint kCandidateUnreadable = Tolerated(kLoadFunction, 0xE221B843, 68, 0x57E4FB42);
constexpr LogPoint kCandidateNotAdmitted = Tolerated(kLoadFunction, 0x258280D2, 69, 0x61DC05F9);
constexpr LogPoint kNoName = Failure(kAddFunction, 0x479B9EE0, 96, 0xE69AD6BD);
constexpr LogPoint kTargetNotJoined = Failure(kAddFunction, 0xDFA54A86, 100, 0x65BFD997);
constexpr LogPoint kNotMoved = Failure(kAddFunction, 0xCB09EA2E, 101, 0xDC098E14);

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
    Tarnel::OS::FileSystem::DeleteFile(container.c_str(), false, nullptr);
  }
}

bool Manager::AddBackup(const FileMetadata& record, std::string_view path) {
  const std::string source(path);
  if (digests.count(record.sha256) != 0) {
    // The content is held already. The indexed container itself is never
    // deleted, whatever path it was reached by.
    if (source != InBackupDirectory(record.sha256)) {
      Tarnel::OS::FileSystem::DeleteFile(source.c_str(), false, nullptr);
    }
    return true;
  }
  backupCount += 1;
  totalSize += record.size;
  const auto fail = [&](const LogPoint& point) {
    Log(point);
    backupCount -= 1;
    totalSize -= record.size;
    return false;
  };
  EnforceLimits();

  const char* name = Tarnel::OS::Path::GetFileName(source.c_str());
  if (name == nullptr || *name == '\0') {
    return fail(kNoName);
  }
  {
    // The move and the hold are one step for every manager on the store: an
    // eviction elsewhere either sees the hold or deleted the file before the
    // move put it back.
    const std::unique_lock<std::mutex> lock = LockStore();
    if (record.sha256 != name) {
      const std::string target = InBackupDirectory(record.sha256);
      if (target.empty()) {
        return fail(kTargetNotJoined);
      }
      if (!Tarnel::OS::FileSystem::MoveFile(source.c_str(), target.c_str())) {
        return fail(kNotMoved);
      }
    }
    if (store != nullptr) {
      ++store->holders[record.sha256];
    }
  }
  entries.push_back(record);
  digests.insert(record.sha256);
  return true;
}

void Manager::EnforceLimits() {
  while (!entries.empty() && (backupCount > maxBackupCount || totalSize > maxTotalSize)) {
    const FileMetadata oldest = entries.front();
    entries.pop_front();
    digests.erase(oldest.sha256);
    {
      const std::unique_lock<std::mutex> lock = LockStore();
      ReleaseHold(oldest.sha256);
      DeleteUnheldContainer(oldest.sha256);
    }
    backupCount -= 1;
    totalSize -= oldest.size;
  }
}

void Manager::LoadBackups() {
  // A second initialisation finds its own containers on disk again; forgetting
  // the old index first keeps them from being taken for duplicates.
  ResetIndex();

  for (const std::string& path : LoadOrder(backupDirectory)) {
    if (store != nullptr) {
      // A temporary container that a manager of this process is writing is
      // no leftover: it is that backup's to move or remove.
      std::lock_guard lock(store->mutex);
      if (store->writing.count(path) != 0) {
        continue;
      }
    }
    FileMetadata record;
    if (!GetFileMetadata(path, record)) {
      Log(kCandidateUnreadable);
      continue;
    }
    if (!AddBackup(record, path)) {
      Log(kCandidateNotAdmitted);
    }
  }
}

std::vector<std::string> Manager::LoadOrder(const std::string& directory) {
  std::vector<Candidate> candidates;
  Tarnel::Utils::String text(directory.c_str(), false);
  Tarnel::OS::FileSystem::EnumerateFiles(text, false, CollectCandidate, &candidates, true, true,
                                         false);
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
