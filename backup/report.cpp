// The list report: event 400.
#include "backup/report.h"

#include <nlohmann/json.hpp>
#include <string>

#include "backup/manager_log.h"
#include "backup/scope_guard.h"
#include "host/host_object.h"
#include "host/tarnel/tree_container.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;

constexpr uint32_t kFunction = 0x10843A9C;

constexpr LogPoint kDebugCopy{kLogDebug, ManagerLog::kFileId, kFunction, 0, 278, 0x46B9D129};
constexpr LogPoint kNotATree = Failure(kFunction, 0x6A6F94AD, 280, 0x22823E41);
constexpr LogPoint kNotTaken = Failure(kFunction, 0xA05EFD8D, 281, 0x1BA746D8);

// Texts that are not valid UTF-8 (paths in a legacy code page) are written with
// U+FFFD in place of each invalid sequence; valid texts come out exactly as a
// strict serialisation writes them. Replacing in place, rather than retrying
// after a strict attempt failed, keeps the path free of exceptions, which would
// allocate outside the host allocator.
std::string Serialize(const nlohmann::json& document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Empties `value` from the leaves up. The JSON library destroys a non-empty
// array or object through a stack it allocates, which would end the process if
// memory had just run out; emptied containers need no such stack, and emptying
// them frees only leaves. Every document here is a few levels deep.
// A container whose creation ran out of memory has its type set but no storage,
// so the storage is looked at directly.
void Dismantle(nlohmann::json& value) noexcept {
  if (auto* object = value.get_ptr<nlohmann::json::object_t*>(); object != nullptr) {
    for (auto& member : *object) {
      Dismantle(member.second);
    }
    object->clear();
  } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>(); array != nullptr) {
    for (nlohmann::json& element : *array) {
      Dismantle(element);
    }
    array->clear();
  }
}

// Fills `document` with the report of `entries`. nlohmann::json keeps object
// members sorted by key, byte by byte. Every container is created whole before
// it is stored: the library's conversion of a null value in place (push_back or
// operator[] on null) would leave a broken value behind if memory ran out.
void FillDocument(nlohmann::json& document, const std::deque<Manager::FileMetadata>& entries) {
  document = nlohmann::json::object();
  document["event_name"] = "list";
  if (entries.empty()) {
    return;
  }
  document["body"] = nlohmann::json::array();
  nlohmann::json& body = document["body"];
  for (const Manager::FileMetadata& record : entries) {
    nlohmann::json element = nlohmann::json::object();
    ScopeGuard dismantle([&element] { Dismantle(element); });
    element["original_path"] = record.originalPath;
    element["original_name"] = record.originalName;
    element["size"] = record.size;
    element["SHA256"] = record.sha256;
    body.push_back(std::move(element));
  }
}

}  // namespace

std::string ListReportJson(const std::deque<Manager::FileMetadata>& entries, int indent) {
  nlohmann::json document;
  ScopeGuard dismantle([&document] { Dismantle(document); });
  FillDocument(document, entries);
  return Serialize(document, indent);
}

bool Manager::ReportList() {
  nlohmann::json document;
  ScopeGuard dismantle([&document] { Dismantle(document); });
  FillDocument(document, entries);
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
