#include "exclusions/exclusions.h"

#include "exclusions/canonical.h"
#include "exclusions/list_setting.h"
#include "host/tarnel/path.h"
#include "host/tarnel/process.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

std::string ExtensionForm(std::string text) { return ToLower(std::move(text)); }

bool SearchList(const Exclusions::Automaton& automaton, std::string_view text,
                Exclusions::MatchQuery& query) {
  return automaton.Search(reinterpret_cast<const uint8_t*>(text.data()),
                          static_cast<uint32_t>(text.size()), &query);
}

// The rule of one pair of lists, paths or extensions, over `text`: with an
// include list in force, `text` must hold one of its items (`noItem`
// otherwise) where `mode` asks (`notWhereAsked` otherwise); without one, an
// exclude list in force refuses a `text` that holds one of its items where
// `mode` asks (`excluded`). Nothing when the pair lets `text` pass.
std::optional<LogPoint> RefusedByLists(const Exclusions::Automaton* include,
                                       const Exclusions::Automaton* exclude, std::string_view text,
                                       uint32_t mode, LogPoint noItem, LogPoint notWhereAsked,
                                       LogPoint excluded) {
  Exclusions::MatchQuery query{mode, false};
  if (include != nullptr) {
    if (!SearchList(*include, text, query)) {
      return noItem;
    }
    if (!query.matched) {
      return notWhereAsked;
    }
  } else if (exclude != nullptr) {
    SearchList(*exclude, text, query);
    if (query.matched) {
      return excluded;
    }
  }
  return std::nullopt;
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
      Log(LogPoint::kProcessNotOpened);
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
    Log(LogPoint::kEmptyList);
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
    Log(LogPoint::kListNotBuilt);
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
  const std::optional<LogPoint> refusal = Refusal(path, processId);
  if (refusal.has_value()) {
    Log(*refusal);
    return false;
  }
  return true;
}

std::optional<LogPoint> Exclusions::Refusal(std::string_view path, uint32_t processId) const {
  if (processId == ownProcessId) {
    return LogPoint::kOwnProcess;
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

  if (!canonicalPath.empty()) {
    const std::optional<LogPoint> refusal =
        RefusedByLists(includePaths.get(), excludePaths.get(), canonicalPath, MatchQuery::kPrefix,
                       LogPoint::kNoIncludedPath, LogPoint::kIncludedPathNotAtStart,
                       LogPoint::kExcludedPath);
    if (refusal.has_value()) {
      return refusal;
    }
  }
  if (canonicalExtension.empty()) {
    return std::nullopt;
  }
  return RefusedByLists(includeExtensions.get(), excludeExtensions.get(), canonicalExtension,
                        MatchQuery::kWholeText, LogPoint::kNoIncludedExtension,
                        LogPoint::kIncludedExtensionNotWhole, LogPoint::kExcludedExtension);
}

}  // namespace Vorn::Backup
