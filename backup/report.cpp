// The list report: event 400.
#include <nlohmann/json.hpp>
#include <string>

#include "backup/manager.h"
#include "backup/manager_log.h"
#include "host/host_object.h"
#include "host/tarnel/tree_container.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;

constexpr uint32_t kFunction = 0x10843A9C;

constexpr LogPoint kDebugCopy{kLogDebug, ManagerLog::kFileId, kFunction, 0, 278, 0x46B9D129};
constexpr LogPoint kNotATree = Failure(kFunction, 0x6A6F94AD, 280, 0x22823E41);
constexpr LogPoint kNotTaken = Failure(kFunction, 0xA05EFD8D, 281, 0x1BA746D8);

// Serialises strictly; texts that are not valid UTF-8 (paths in a legacy code
// page) would make that fail, so they are then written with U+FFFD in place of
// the invalid bytes rather than lose the whole report.
std::string Serialize(const nlohmann::json& document, int indent) {
  try {
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

bool Manager::ReportList() {
  // nlohmann::json keeps object members sorted by key, byte by byte.
  nlohmann::json document = nlohmann::json::object();
  document["event_name"] = "list";
  for (const FileMetadata& record : entries) {
    document["body"].push_back(nlohmann::json{{"original_path", record.originalPath},
                                              {"original_name", record.originalName},
                                              {"size", record.size},
                                              {"SHA256", record.sha256}});
  }
  if (LogEnabled()) {
    const std::string indented = Serialize(document, 4);
    LogText(kDebugCopy, indented.c_str(), indented.size());
  }
  const std::string compact = Serialize(document, -1);

  Tarnel::Utils::TreeContainer tree;
  if (!tree.CreateFromJsonString(compact.c_str(), -1, true, true)) {
    Log(kNotATree);
    return false;
  }
  if (!hostObject->GetReportChannel()->SendMessage(Host::kMessageListReport, &tree, 0, 0, 0)) {
    Log(kNotTaken);
    return false;
  }
  return true;
}

}  // namespace Vorn::Backup
