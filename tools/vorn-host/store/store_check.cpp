#include "tools/vorn-host/store/store_check.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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
  if (file.sound) {
    // Sound, but with a name that is not the store's and over the file size
    // limit: the load leaves it alone.
    return {"foreign", "leaves",
            "a container above the file size limit under a name not the store's"};
  }
  if (file.problem.fault == Backup::ReadFault::kUnreadable) {
    return {"unreadable", "leaves", DescribeProblem(file.problem)};
  }
  if (file.problem.fault == Backup::ReadFault::kNone) {
    return {"foreign", "leaves", "gone while it was checked"};
  }
  return {"foreign", "leaves", "not a container of the store: " + DescribeProblem(file.problem)};
}

}  // namespace

int RunCheck(const std::string& backupDirectory, const StoreLimits& limits, bool json,
             Output& output) {
  const std::vector<ScannedFile> files = ScanBackupDirectory(backupDirectory);
  const std::vector<Backup::LoadDecision> plan = Backup::PlanLoad(files, LoadLimitsOf(limits));

  struct Row {
    std::string name;
    Verdict verdict;
    const ScannedFile* file;  // null for an entry the load does not read
  };
  std::vector<Row> rows;
  std::set<std::string> read;
  for (size_t i = 0; i < files.size(); ++i) {
    rows.push_back(Row{files[i].name, Judge(files[i], plan[i].outcome, limits), &files[i]});
    read.insert(files[i].name);
  }
  // Folders, links and other entries the load never reads.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(backupDirectory, error)) {
    const std::string name = entry.path().filename().string();
    if (read.count(name) == 0) {
      std::error_code ignored;
      const char* kind = entry.is_symlink(ignored)     ? "a symbolic link"
                         : entry.is_directory(ignored) ? "a folder"
                                                       : "not a regular file";
      rows.push_back(Row{name,
                         Verdict{"foreign", "ignores", std::string(kind) + ", not a container"},
                         nullptr});
    }
  }

  std::map<std::string, size_t> counts;
  bool damaged = false;
  for (const Row& row : rows) {
    counts[row.verdict.status] += 1;
    damaged = damaged || std::string(row.verdict.status) == "damaged" ||
              std::string(row.verdict.status) == "unreadable";
  }

  if (json) {
    nlohmann::ordered_json document;
    document["backup_directory"] = backupDirectory;
    document["limits"] = {{"max_backup_count", limits.maxBackupCount},
                          {"max_total_size", limits.maxTotalSize},
                          {"max_file_size", limits.FileSizeLimit()}};
    document["damaged"] = damaged;
    document["counts"] = counts;
    document["files"] = nlohmann::ordered_json::array();
    for (const Row& row : rows) {
      nlohmann::ordered_json element;
      element["name"] = row.name;
      element["status"] = row.verdict.status;
      element["next_load"] = row.verdict.nextLoad;
      if (!row.verdict.reason.empty()) {
        element["reason"] = row.verdict.reason;
      }
      if (row.file != nullptr && row.file->sound) {
        element["sha256"] = row.file->record.sha256;
        element["original_path"] = row.file->record.originalPath;
        element["size"] = row.file->record.size;
      }
      document["files"].push_back(std::move(element));
    }
    output.Print("%s\n",
                 document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return damaged ? kExitEventFailed : kExitOk;
  }

  for (const Row& row : rows) {
    if (std::string(row.verdict.status) != "ok") {
      output.Print("%-11s  %s: %s; the next load %s it\n", row.verdict.status,
                   Shown(row.name).c_str(), Shown(row.verdict.reason).c_str(),
                   row.verdict.nextLoad);
    }
  }
  const size_t sound = counts["ok"];
  if (sound == rows.size()) {
    output.Print("%zu container%s in %s, all sound and within the limits\n", rows.size(),
                 rows.size() == 1 ? "" : "s", Shown(backupDirectory).c_str());
  } else {
    std::string tally;
    for (const auto& [status, count] : counts) {
      tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + status;
    }
    output.Print("%zu file%s in %s: %s; nothing was changed\n", rows.size(),
                 rows.size() == 1 ? "" : "s", Shown(backupDirectory).c_str(), tally.c_str());
  }
  return damaged ? kExitEventFailed : kExitOk;
}

}  // namespace Vorn::HostTool
