#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "backup/manager.h"

namespace Vorn::Backup {

// One file of the backup directory as a load reads it.
struct LoadCandidate {
  std::string path;        // where it was read, in the store's normalised form
  std::string name;        // its file name; empty when it could not be had
  bool storeName = false;  // a digest or temporary name: the store's own, deleted when damaged
  bool sound = false;      // read and found a sound container, whatever its size
  Manager::FileMetadata record;  // when sound
  Manager::ReadProblem problem;  // when not
};

// Reads the file at `path` as a load reads it, with `maxFileSize` as the
// content limit (a larger content is a problem, not a sound container). The
// file is never changed, moved or deleted, and why it was refused is handed
// back in the candidate, not logged. Any thread may call it.
LoadCandidate ReadCandidate(const std::string& path, uint64_t maxFileSize);

// The limits a load applies.
struct LoadLimits {
  uint32_t maxBackupCount = Manager::kDefaultMaxBackupCount;
  uint64_t maxTotalSize = Manager::kDefaultMaxTotalSize;
  uint64_t maxFileSize = Manager::kDefaultMaxFileSize;  // the content limit, <= maxTotalSize
};

// What a load does with one file, by the end of the load.
enum class LoadOutcome {
  kKept,              // indexed under its name
  kRenamed,           // indexed, after a move to its digest name
  kEvicted,           // indexed in its turn, then evicted by the limits: deleted
  kDeletedDamaged,    // found wrong and the store's own: deleted
  kDeletedTooLarge,   // content above the file size limit and the store's own: deleted
  kDeletedDuplicate,  // content indexed already, under another name: deleted
  kLeft,              // not read, not the store's own, or the indexed container itself: left
};

inline constexpr size_t kNoFile = SIZE_MAX;

// The decision on one file. The steps of its own turn are that, for a file
// admitted to the index, `evictions` of the oldest indexed backups go first,
// then the file at `movesAside` leaves its digest name, then it moves there.
struct LoadDecision {
  LoadOutcome outcome = LoadOutcome::kLeft;
  bool admitted = false;        // indexed in its turn: kKept, kRenamed or kEvicted
  uint32_t evictions = 0;       // oldest backups evicted in its turn, before it is indexed
  size_t movesAside = kNoFile;  // the file that lay under its digest name
  bool movedAside = false;      // moved aside by an earlier file's move, to a temporary name
};

// What a load of `files` (in their order) does with each, under `limits`,
// after the backups `indexed` (oldest first), if every move and deletion
// succeeds. A file moved aside keeps its place in the order and is read there
// under its new name. Reads and changes nothing: a load carries the plan out,
// a check reports it.
std::vector<LoadDecision> PlanLoad(std::span<const LoadCandidate> files, const LoadLimits& limits,
                                   const std::deque<Manager::FileMetadata>& indexed = {});

}  // namespace Vorn::Backup
