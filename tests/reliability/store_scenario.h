#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Vorn::Reliability {

// What one check of an interrupted store found. Every figure but `checks` is
// a fault and must stay 0.
struct Verdict {
  uint64_t lost = 0;              // acknowledged backups, not evicted, missing
  uint64_t damagedIndexed = 0;    // indexed backups that do not restore byte-exact
  uint64_t unknownIndexed = 0;    // indexed content no step ever backed up
  uint64_t strayFiles = 0;        // files in the backup directory besides the index
  uint64_t badRestores = 0;       // restored files that are neither the old file nor the backup
  uint64_t restoreLeftovers = 0;  // files in the destination beyond one interrupted temporary
  std::vector<std::string> problems;

  bool Clean() const { return problems.empty(); }
  Verdict& operator+=(const Verdict& other);
  // Prints `what` (how the store was interrupted, and how often) and every
  // figure for the log of the test, and fails the test with the first
  // problems.
  void Report(const std::string& what) const;
};

// A store with three backups and a fixed run of steps against it: a restart
// (load), backups that evict the oldest, a backup of content already held, a
// restore of everything into a folder that holds an older copy of one file, a
// second restart and one more backup. A model of admission and eviction says,
// for every point at which the run can be interrupted, which backups must
// still be there and which may be.
class StoreScenario {
 public:
  enum class StepKind { kLoad, kBackup, kRestoreAll };
  struct Step {
    StepKind kind;
    std::string source;  // kBackup: the file backed up
  };

  // Builds the store in a fresh product directory (and makes it the product
  // directory of the core library).
  StoreScenario();

  const std::vector<Step>& Steps() const { return steps; }
  const std::string& BackupDirectory() const { return backupDirectory; }
  const std::string& Destination() const { return destination; }

  // Runs every step on one manager, in order; `completed` is called with the
  // number of steps that have returned, after each. A backup step whose
  // backup was refused stops the run with a test failure.
  void Run(const std::function<void(size_t completed)>& completed) const;

  // Loads the store with a fresh manager, as the next start of the module
  // does after the run was cut off with `completed` steps returned, and checks
  // it against the model; restores every backup into a scratch folder.
  Verdict Check(size_t completed) const;

 private:
  std::vector<std::string> IndexAfter(size_t completed) const;
  std::vector<std::string> EvictedBy(size_t step) const;

  Testing::TempDir root;
  std::string backupDirectory;
  std::string destination;
  std::vector<Step> steps;
  std::map<std::string, std::string> contents;  // digest -> content, of every backup
  std::map<std::string, std::string> names;     // digest -> original file name
  std::map<std::string, std::string> oldFiles;  // destination name -> what stood there
  std::vector<std::vector<std::string>> model;  // the index after each number of steps
};

}  // namespace Vorn::Reliability
