#include "tools/vorn-host/store/store_scan.h"

#include <deque>
#include <limits>
#include <map>
#include <set>

#include "backup/paths.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "tools/vorn-host/driver/log_names.h"

namespace Vorn::HostTool {

std::vector<ScannedFile> ScanBackupDirectory(const std::string& backupDirectory) {
  std::vector<ScannedFile> files;
  if (!Tarnel::OS::FileSystem::DirectoryExists(backupDirectory.c_str(), false)) {
    return files;
  }
  for (const std::string& found : Backup::Manager::LoadOrder(backupDirectory)) {
    ScannedFile file;
    file.path = Backup::NormalizeStorePath(found);
    const char* name = Tarnel::OS::Path::GetFileName(file.path.c_str());
    file.name = name == nullptr ? std::string() : std::string(name);
    file.storeName = Backup::Manager::IsDigestText(file.name.c_str()) ||
                     Backup::Manager::IsTemporaryName(file.name.c_str());
    file.valid = Backup::Manager::ReadContainer(file.path, std::numeric_limits<uint64_t>::max(),
                                                file.record, file.problem);
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<LoadOutcome> PlanLoad(const std::vector<ScannedFile>& files,
                                  const StoreLimits& limits) {
  std::vector<LoadOutcome> outcomes(files.size(), LoadOutcome::kLeft);
  // The name each file goes by as the load goes on, and which file each name
  // holds: a rename to a digest name first moves what lay there to a
  // temporary name of its own, an eviction deletes the name.
  std::vector<std::string> names;
  std::map<std::string, size_t> holder;
  for (size_t i = 0; i < files.size(); ++i) {
    names.push_back(files[i].name);
    holder[files[i].name] = i;
  }
  std::deque<size_t> index;  // positions in `files`, oldest first
  std::set<std::string> digests;
  uint64_t count = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const ScannedFile& file = files[i];
    const std::string& name = names[i];
    const auto remove = [&](LoadOutcome outcome) {
      outcomes[i] = outcome;
      holder.erase(name);
    };
    if (!file.valid) {
      if (file.problem.fault == Backup::ReadFault::kDamaged && file.storeName) {
        remove(LoadOutcome::kDeletedDamaged);
      }
      continue;
    }
    if (file.record.size > limits.FileSizeLimit()) {
      if (file.storeName) {
        remove(LoadOutcome::kDeletedTooLarge);
      }
      continue;
    }
    if (digests.count(file.record.sha256) != 0) {
      remove(LoadOutcome::kDeletedDuplicate);
      continue;
    }
    count += 1;
    total += file.record.size;
    // The one being admitted is not in the index yet, so it is never evicted
    // by its own admission.
    while (!index.empty() && (count > limits.maxBackupCount || total > limits.maxTotalSize)) {
      const size_t oldest = index.front();
      index.pop_front();
      digests.erase(files[oldest].record.sha256);
      holder.erase(files[oldest].record.sha256);
      outcomes[oldest] = LoadOutcome::kEvicted;
      count -= 1;
      total -= files[oldest].record.size;
    }
    if (name == file.record.sha256) {
      outcomes[i] = LoadOutcome::kKept;
    } else {
      outcomes[i] = LoadOutcome::kRenamed;
      const auto target = holder.find(file.record.sha256);
      if (target != holder.end()) {
        // Moved aside under a temporary name no file of the scan has; it is
        // still read in its turn.
        const size_t aside = target->second;
        holder.erase(target);
        names[aside] = "tmp-aside-" + std::to_string(aside);
        holder[names[aside]] = aside;
      }
      holder.erase(name);
      holder[file.record.sha256] = i;
      names[i] = file.record.sha256;
    }
    index.push_back(i);
    digests.insert(file.record.sha256);
  }
  return outcomes;
}

namespace {

// The digests a load with `limits` leaves indexed, with their sizes.
std::map<std::string, uint64_t> KeptBy(const std::vector<ScannedFile>& files,
                                       const StoreLimits& limits) {
  const std::vector<LoadOutcome> outcomes = PlanLoad(files, limits);
  std::map<std::string, uint64_t> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i] == LoadOutcome::kKept || outcomes[i] == LoadOutcome::kRenamed) {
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
    if (then.count(digest) == 0) {
      dropped.backups += 1;
      dropped.bytes += size;
    }
  }
  return dropped;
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
