/*
 * Foretells what the next load would do to a backup directory and reports it file by file.
 * CheckStore scans the directory, hands the scan to the load's own PlanLoad and lets Judge turn
 * each planned outcome into a status, an action and a reason. A second walk over the directory
 * then adds the entries the scan did not return, and the counts and the damaged flag are taken
 * last, from the finished list. The scan and the plan are matched by index, so neither may be
 * sorted or filtered in between.
 */
#include "tools/vorn-host/store/store_check.h"

#include <filesystem>
#include <map>
#include <set>

#include "tools/vorn-host/store/store_scan.h"

namespace Vorn::HostTool {

namespace {

// One file's verdict: its state and what the next load does with it.
struct Verdict {
  const char* status;    // "ok", "renamed", "over_limits", "duplicate", "damaged", "unreadable",
                         // "foreign"
  const char* nextLoad;  // "keeps", "renames", "evicts", "deletes", "leaves", "ignores"
  std::string reason;    // empty for a sound container kept as it is
};

// The outcome decides first; only kLeft falls through to the tests below the switch, which tell
// apart the reasons a file is left alone. There is no default case, so an outcome added without a
// case of its own would also end up there and be reported as left.
Verdict Judge(const ScannedFile& file, Backup::LoadOutcome outcome, const StoreLimits& limits) {
  switch (outcome) {
    case Backup::LoadOutcome::kKept:
      return {"ok", "keeps", ""};
    case Backup::LoadOutcome::kRenamed:
      return {"renamed", "renames",
              Backup::Manager::IsTemporaryName(file.name.c_str())
                  ? "a backup interrupted before its rename, complete; kept as " +
                        file.record.sha256
                  : "a sound container not named by its digest; moved to " + file.record.sha256};
    case Backup::LoadOutcome::kEvicted:
      return {"over_limits", "evicts",
              "beyond the limits of " + std::to_string(limits.maxBackupCount) + " backups and " +
                  std::to_string(limits.maxTotalSize) + " bytes, oldest first"};
    case Backup::LoadOutcome::kDeletedTooLarge:
      return {"over_limits", "deletes",
              "content of " + std::to_string(file.record.size) +
                  " bytes is above the file size limit of " +
                  std::to_string(limits.FileSizeLimit())};
    case Backup::LoadOutcome::kDeletedDuplicate:
      return {"duplicate", "deletes", "the same content as the container " + file.record.sha256};
    case Backup::LoadOutcome::kDeletedDamaged:
      return {"damaged", "deletes", DescribeProblem(file.problem)};
    case Backup::LoadOutcome::kLeft:
      break;
  }
  // The order of these three tests matters: a sound file has no fault to describe, a file that
  // cannot be read may still be a container, and only what remains can be called no container.
  if (file.sound) {
    // Sound, but with a name that is not the store's and over the file size
    // limit: the load leaves it alone.
    return {"foreign", "leaves",
            "a container above the file size limit under a name not the store's"};
  }
  if (file.problem.fault == Backup::ReadFault::kUnreadable) {
    return {"unreadable", "leaves", DescribeProblem(file.problem)};
  }
  // Not sound and yet without a fault: the reader found nothing to object to because the file was
  // no longer there.
  if (file.problem.fault == Backup::ReadFault::kNone) {
    return {"foreign", "leaves", "gone while it was checked"};
  }
  return {"foreign", "leaves", "not a container of the store: " + DescribeProblem(file.problem)};
}

}  // namespace

CheckReport CheckStore(const std::string& backupDirectory, const StoreLimits& limits) {
  CheckReport report;
  report.backupDirectory = backupDirectory;
  report.limits = limits;
  const std::vector<ScannedFile> files = ScanBackupDirectory(backupDirectory);
  // plan[i] is the decision for files[i]. Judge gets the same limits as the plan, so the numbers
  // quoted in a reason are those that led to it.
  const std::vector<Backup::LoadDecision> plan = Backup::PlanLoad(files, LoadLimitsOf(limits));
  std::set<std::string> read;
  for (size_t i = 0; i < files.size(); ++i) {
    const Verdict verdict = Judge(files[i], plan[i].outcome, limits);
    // The record is passed on only for a sound container; for others an empty one stands in, so
    // that no half-read metadata reaches the report.
    CheckedFile checked{files[i].name,
                        verdict.status,
                        verdict.nextLoad,
                        verdict.reason,
                        files[i].sound,
                        files[i].sound ? files[i].record : Backup::Manager::FileMetadata{}};
    report.files.push_back(std::move(checked));
    // Names seen by the scan are remembered so that the walk below does not list them a second
    // time.
    read.insert(files[i].name);
  }
  // Folders, links and other entries the load never reads.
  std::error_code error;
  // With the error code given, a directory that is missing or cannot be opened yields an empty
  // walk instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(backupDirectory, error)) {
    const std::string name = entry.path().filename().string();
    if (read.count(name) == 0) {
      std::error_code ignored;
      // The link test has to come first: is_directory follows links, so a link to a folder would
      // otherwise be reported as a folder.
      const char* kind = entry.is_symlink(ignored)     ? "a symbolic link"
                         : entry.is_directory(ignored) ? "a folder"
                                                       : "not a regular file";
      report.files.push_back(CheckedFile{
          name, "foreign", "ignores", std::string(kind) + ", not a container", false, {}});
    }
  }
  for (const CheckedFile& file : report.files) {
    report.counts[file.status] += 1;
    // Only these two statuses raise the flag. Duplicates, foreign files and backups over the
    // limits are counted but leave it false.
    report.damaged = report.damaged || file.status == "damaged" || file.status == "unreadable";
  }
  return report;
}

}  // namespace Vorn::HostTool
