/*
 * Reads a backup directory the way a load does and works out which backups a change of limits
 * would cost. The comparison plans the same scanned files twice, once for each set of limits, and
 * counts the digests found only in the first result. DroppedFromStore tries to answer from file
 * sizes alone before it pays for a full scan.
 */
#include "tools/vorn-host/store/store_scan.h"

#include <limits>
#include <map>

#include "host/tarnel/file_system.h"
#include "tools/vorn-host/driver/log_names.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

std::vector<ScannedFile> ScanBackupDirectory(const std::string& backupDirectory) {
  std::vector<ScannedFile> files;
  if (!Tarnel::OS::FileSystem::DirectoryExists(backupDirectory.c_str(), false)) {
    return files;
  }
  for (const std::string& found : Backup::Manager::LoadOrder(backupDirectory)) {
    // The highest possible content limit is passed here; the real limits come in later, through
    // LoadLimitsOf and PlanLoad.
    files.push_back(Backup::ReadCandidate(found, std::numeric_limits<uint64_t>::max()));
  }
  return files;
}

Backup::LoadLimits LoadLimitsOf(const StoreLimits& limits) {
  return Backup::LoadLimits{limits.maxBackupCount, limits.maxTotalSize, limits.FileSizeLimit()};
}

namespace {

// The digests a load with `limits` leaves indexed, with their sizes.
std::map<std::string, uint64_t> KeptBy(const std::vector<ScannedFile>& files,
                                       const StoreLimits& limits) {
  const std::vector<Backup::LoadDecision> plan = Backup::PlanLoad(files, LoadLimitsOf(limits));
  std::map<std::string, uint64_t> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (plan[i].outcome == Backup::LoadOutcome::kKept ||
        plan[i].outcome == Backup::LoadOutcome::kRenamed) {
      // Keyed by digest, so a content counts once however many files hold it.
      kept[files[i].record.sha256] = files[i].record.size;
    }
  }
  return kept;
}

}  // namespace

Dropped DroppedBy(const std::vector<ScannedFile>& files, const StoreLimits& current,
                  const StoreLimits& wanted) {
  const std::map<std::string, uint64_t> then = KeptBy(files, wanted);
  Dropped dropped;
  for (const auto& [digest, size] : KeptBy(files, current)) {
    // Digests are compared, not files: a content that survives under another file name is not
    // lost. If the current limits keep A and B and the wanted ones only B, the result is one
    // backup and the size of A.
    if (then.count(digest) == 0) {
      dropped.backups += 1;
      dropped.bytes += size;
    }
  }
  return dropped;
}

Dropped DroppedFromStore(const std::string& backupDirectory, const StoreLimits& limits) {
  if (!Tarnel::OS::FileSystem::DirectoryExists(backupDirectory.c_str(), false)) {
    return Dropped{};
  }
  const std::vector<std::string> paths = Backup::Manager::LoadOrder(backupDirectory);
  // Files that are no containers count here too. They can only make the quick test fail and cost a
  // scan, never hide a loss.
  bool fits = paths.size() <= limits.maxBackupCount;
  uint64_t total = 0;
  for (size_t i = 0; fits && i < paths.size(); ++i) {
    FileStamp stamp;
    // Subtracting avoids the overflow that adding could cause, and total never exceeds the maximum
    // while fits holds. With a maximum of 100 and files of 60 and 50, the second is compared with
    // 40 and fails. A file whose stamp cannot be read also forces the scan.
    fits = ReadFileStamp(paths[i], stamp) && stamp.size <= limits.FileSizeLimit() &&
           stamp.size <= limits.maxTotalSize - total;
    total += stamp.size;
  }
  if (fits) {
    return Dropped{};
  }
  return DroppedBy(ScanBackupDirectory(backupDirectory), Unlimited(), limits);
}

StoreLimits Unlimited() {
  StoreLimits limits;
  limits.maxBackupCount = std::numeric_limits<uint32_t>::max();
  limits.maxTotalSize = std::numeric_limits<uint64_t>::max();
  limits.maxFileSize = std::numeric_limits<uint64_t>::max();
  return limits;
}

std::string DescribeProblem(const Backup::Manager::ReadProblem& problem) {
  return DescribePoint(Info(problem.point), problem.hasSizes ? problem.sizes : nullptr);
}

}  // namespace Vorn::HostTool
