#include "exclusions/exclusions.h"

#include "exclusions/canonical.h"
#include "exclusions/list_setting.h"
#include "host/tarnel/path.h"
#include "host/tarnel/process.h"
#include "module/log_point.h"

namespace Vorn::Backup {

namespace {

constexpr uint32_t kFileId = 0xD8408D8B;
constexpr uint32_t kDecisionFunction = 0x64ECDDB2;
constexpr uint32_t kBuildFunction = 0x25A88E9D;

constexpr LogPoint kProcessNotOpened{kLogTolerated, kFileId, 0x99989374, 0, 47, 0x04DA623B};
constexpr LogPoint kEmptyList{kLogFailure, kFileId, kBuildFunction, 0x66942D49, 32, 0xE0F821EF};
constexpr LogPoint kNotBuilt{kLogFailure, kFileId, kBuildFunction, 0x3FE1EDB2, 39, 0x001388A9};

constexpr LogPoint kOwnProcess{kLogFailure, kFileId, kDecisionFunction, 0x3AC053EF, 75,
                               0x54F2D8A0};
constexpr LogPoint kNoIncludedPath{kLogFailure, kFileId, kDecisionFunction, 0xEE8D34B1, 83,
                                   0x08E86FBD};
constexpr LogPoint kIncludedPathNotAtStart{kLogFailure, kFileId, kDecisionFunction, 0xC982E944,
                                           84, 0x2573A648};
constexpr LogPoint kExcludedPath{kLogFailure, kFileId, kDecisionFunction, 0x5FC86D71, 89,
                                 0x074D4CB3};
constexpr LogPoint kNoIncludedExtension{kLogFailure, kFileId, kDecisionFunction, 0x438FFF37, 97,
                                        0xD1CEC859};
constexpr LogPoint kIncludedExtensionNotWhole{kLogFailure, kFileId, kDecisionFunction,
                                              0xC982E944, 98, 0xA553C6D8};
constexpr LogPoint kExcludedExtension{kLogFailure, kFileId, kDecisionFunction, 0x5FC86D71, 103,
                                      0xF5CD5818};

bool Refuse(const LogPoint& point) {
  Log(point);
  return false;
}

std::string ExtensionForm(std::string text) { return ToLower(std::move(text)); }

bool SearchList(const Exclusions::Automaton& automaton, std::string_view text,
                Exclusions::MatchQuery& query) {
  return automaton.Search(reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), &query);
}

}  // namespace

bool Exclusions::Initialize(Host::ISettingsProvider* provider) {
  settingsProvider = provider;
  ownProcessId = kUnknownProcess;
  {
    Tarnel::OS::Process process;
    if (process.OpenCurrentProcess()) {
      ownProcessId = process.GetProcessId();
    } else {
      Log(kProcessNotOpened);
    }
  }
  InitializeAutomatas();
  return true;
}

void Exclusions::InitializeAutomatas() {
  includePaths = BuildAutomaton(ReadListSetting(settingsProvider, kIncludePathsId, PathForm));
  if (includePaths == nullptr) {
    excludePaths = BuildAutomaton(ReadListSetting(settingsProvider, kExcludePathsId, PathForm));
  }
  includeExtensions =
      BuildAutomaton(ReadListSetting(settingsProvider, kIncludeExtensionsId, ExtensionForm));
  if (includeExtensions == nullptr) {
    excludeExtensions =
        BuildAutomaton(ReadListSetting(settingsProvider, kExcludeExtensionsId, ExtensionForm));
  }
}

std::unique_ptr<Exclusions::Automaton> Exclusions::BuildAutomaton(std::vector<std::string> list) {
  if (list.empty()) {
    Log(kEmptyList);
    return nullptr;
  }
  std::unique_ptr<Automaton> automaton;
  bool built = false;
  try {
    automaton = std::make_unique<Automaton>(OnPatternMatch);
    // The items borrow the list's texts, which outlive the build.
    std::vector<Automaton::PatternItem> items;
    items.reserve(list.size());
    for (const std::string& item : list) {
      items.push_back(Automaton::PatternItem{reinterpret_cast<const uint8_t*>(item.data()),
                                             static_cast<uint32_t>(item.size()), true});
    }
    built = automaton->Build(items.data(), static_cast<uint32_t>(items.size()));
  } catch (const std::bad_alloc&) {
    built = false;
  }
  if (!built) {
    Log(kNotBuilt);
    return nullptr;
  }
  return automaton;
}

bool Exclusions::OnPatternMatch(const uint8_t* textBegin, const uint8_t* textEnd,
                                const uint8_t* matchBegin, const uint8_t* matchEnd, bool /*value*/,
                                void* user) {
  if (user == nullptr) {
    return false;
  }
  auto* query = static_cast<MatchQuery*>(user);
  if (query->mode == MatchQuery::kPrefix) {
    query->matched = matchBegin == textBegin;
    return !query->matched;
  }
  if (matchBegin == textBegin && matchEnd == textEnd) {
    query->matched = true;
    return false;
  }
  query->matched = false;
  return true;
}

bool Exclusions::ShouldBackup(std::string_view path, uint32_t processId) const {
  if (processId == ownProcessId) {
    return Refuse(kOwnProcess);
  }
  // Both forms are made on the stack; only a path longer than the room takes
  // memory.
  char pathRoom[kFormRoom];
  std::string pathSpill;
  const std::string_view canonicalPath = PathFormInto(path, pathRoom, pathSpill);
  // The extension is taken from the path as it was given, which is followed by
  // a NUL.
  const char* extension = Tarnel::OS::Path::GetExtension(path.data(), "", false);
  char extensionRoom[kFormRoom];
  std::string extensionSpill;
  const std::string_view canonicalExtension =
      LowerForm(extension == nullptr ? "" : extension, extensionRoom, extensionSpill);

  MatchQuery query{MatchQuery::kPrefix, false};
  if (!canonicalPath.empty()) {
    if (includePaths != nullptr) {
      if (!SearchList(*includePaths, canonicalPath, query)) {
        return Refuse(kNoIncludedPath);
      }
      if (!query.matched) {
        return Refuse(kIncludedPathNotAtStart);
      }
    } else if (excludePaths != nullptr) {
      SearchList(*excludePaths, canonicalPath, query);
      if (query.matched) {
        return Refuse(kExcludedPath);
      }
    }
  }

  if (canonicalExtension.empty()) {
    return true;
  }
  query = MatchQuery{MatchQuery::kWholeText, false};
  if (includeExtensions != nullptr) {
    if (!SearchList(*includeExtensions, canonicalExtension, query)) {
      return Refuse(kNoIncludedExtension);
    }
    if (!query.matched) {
      return Refuse(kIncludedExtensionNotWhole);
    }
  } else if (excludeExtensions != nullptr) {
    SearchList(*excludeExtensions, canonicalExtension, query);
    if (query.matched) {
      return Refuse(kExcludedExtension);
    }
  }
  return true;
}

}  // namespace Vorn::Backup
