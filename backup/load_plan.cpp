#include "backup/load_plan.h"

#include <unordered_map>
#include <unordered_set>

#include "backup/fnv1a.h"

namespace Vorn::Backup {

std::vector<LoadDecision> PlanLoad(std::span<const LoadCandidate> files, const LoadLimits& limits,
                                   const std::deque<Manager::FileMetadata>& indexed) {
  std::vector<LoadDecision> plan(files.size());
  // The name each file goes by as the load goes on (empty once it was moved
  // aside, to a name chosen only then), and which file lies under each name.
  std::vector<std::string> names;
  names.reserve(files.size());
  std::unordered_map<std::string, size_t, Fnv1aHash> lying;
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back(files[i].name);
    if (!files[i].name.empty()) {
      lying[files[i].name] = i;
    }
  }
  const auto leave = [&](size_t file) {
    const auto there = lying.find(names[file]);
    if (there != lying.end() && there->second == file) {
      lying.erase(there);
    }
  };

  struct Indexed {
    std::string digest;
    uint64_t size;
    size_t file;  // kNoFile for a backup indexed before the plan
  };
  std::deque<Indexed> index;  // oldest first
  std::unordered_set<std::string, Fnv1aHash> digests;
  uint64_t count = 0;
  uint64_t total = 0;
  for (const Manager::FileMetadata& record : indexed) {
    index.push_back(Indexed{record.sha256, record.size, kNoFile});
    digests.insert(record.sha256);
    count += 1;
    total += record.size;
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const LoadCandidate& file = files[i];
    LoadDecision& decision = plan[i];
    const auto remove = [&](LoadOutcome outcome) {
      decision.outcome = outcome;
      leave(i);
    };
    if (!file.sound) {
      // Only bytes found wrong condemn a file, and only one of the store's.
      if (file.problem.fault == ReadFault::kDamaged && file.storeName) {
        remove(file.problem.point == LogPoint::kReadTooLarge ? LoadOutcome::kDeletedTooLarge
                                                             : LoadOutcome::kDeletedDamaged);
      }
      continue;
    }
    if (file.record.size > limits.maxFileSize) {
      if (file.storeName) {
        remove(LoadOutcome::kDeletedTooLarge);
      }
      continue;
    }
    const std::string& digest = file.record.sha256;
    if (digests.count(digest) != 0) {
      // The indexed container itself is never deleted, whatever reached it.
      if (names[i] != digest) {
        remove(LoadOutcome::kDeletedDuplicate);
      }
      continue;
    }
    // The one being admitted is not in the index yet, so it is never evicted
    // by its own admission, even under a count limit of 0.
    count += 1;
    total += file.record.size;
    while (!index.empty() && (count > limits.maxBackupCount || total > limits.maxTotalSize)) {
      const Indexed& oldest = index.front();
      if (oldest.file != kNoFile) {
        plan[oldest.file].outcome = LoadOutcome::kEvicted;
        leave(oldest.file);
      }
      digests.erase(oldest.digest);
      count -= 1;
      total -= oldest.size;
      index.pop_front();
      decision.evictions += 1;
    }
    decision.admitted = true;
    if (names[i] == digest) {
      decision.outcome = LoadOutcome::kKept;
    } else {
      decision.outcome = LoadOutcome::kRenamed;
      const auto there = lying.find(digest);
      if (there != lying.end()) {
        // Moved aside, not overwritten: it may be a container of other content
        // waiting for its turn, which it keeps.
        decision.movesAside = there->second;
        plan[there->second].movedAside = true;
        names[there->second].clear();
        lying.erase(there);
      }
      leave(i);
      names[i] = digest;
      lying[digest] = i;
    }
    index.push_back(Indexed{digest, file.record.size, i});
    digests.insert(digest);
  }
  return plan;
}

}  // namespace Vorn::Backup
