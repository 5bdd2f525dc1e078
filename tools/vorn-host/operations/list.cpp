#include "tools/vorn-host/operations/list.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "backup/paths.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The backups of a list report, oldest first; false when the report is not
// one.
bool ParseReport(const std::string& json, std::vector<ListedBackup>& backups) {
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    backups.clear();
    if (!document.contains("body")) {
      return true;
    }
    for (const nlohmann::json& element : document.at("body")) {
      backups.push_back(ListedBackup{element.at("SHA256").get<std::string>(),
                                     element.at("original_name").get<std::string>(),
                                     element.at("original_path").get<std::string>(),
                                     element.at("size").get<uint64_t>()});
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

Listing FetchList(ModuleSession& session, const std::string& backupDirectory) {
  Listing listing;
  session.Host().TakeReports();
  TakeThreadEntries();
  const bool delivered = session.Deliver(MakeListEvent());
  const std::vector<CapturedEntry> entries = TakeThreadEntries();
  const std::vector<HostServices::Report> reports = session.Host().TakeReports();
  if (!delivered || reports.empty()) {
    listing.reason = "the module sent no list: " + ModuleSaid(entries);
    return listing;
  }
  listing.json = reports.back().json;
  if (!ParseReport(listing.json, listing.backups)) {
    listing.reason = "the module's list is no list report";
    return listing;
  }
  // The report is JSON, which the module keeps valid UTF-8: a byte of a name
  // that is no UTF-8 arrives as U+FFFD. Such a name and path are read again,
  // as they are, from the backup's own container, so that a restore's target
  // and a match by path are the file's real ones.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (ListedBackup& backup : listing.backups) {
    FileStamp container;
    if (ReadFileStamp(Backup::JoinPath(backupDirectory, backup.sha256), container)) {
      backup.time = container.modifiedSeconds * 1000000000 + container.modifiedNanoseconds;
    }
    if (backup.name.find(kReplacement) == std::string::npos &&
        backup.path.find(kReplacement) == std::string::npos) {
      continue;
    }
    Backup::Manager::FileMetadata record;
    Backup::Manager::ReadProblem problem;
    if (Backup::Manager::ReadContainer(Backup::JoinPath(backupDirectory, backup.sha256),
                                       std::numeric_limits<uint64_t>::max(), record, problem) &&
        record.sha256 == backup.sha256) {
      backup.name = record.originalName;
      backup.path = record.originalPath;
    }
  }
  listing.ok = true;
  return listing;
}

}  // namespace Vorn::HostTool
