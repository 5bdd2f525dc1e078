#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collections/automata.h"
#include "host/settings_provider.h"
#include "module/base/log_points.h"

namespace Vorn::Backup {

// Decides which files the store backs up, from four list settings: path
// prefixes to include or exclude and extensions to include or exclude. Each
// list is compiled into one automaton; an include list in force is the only
// rule of its kind, so its exclude list is then not read at all. Built once by
// Initialize and read-only afterwards; used under the module's event mutex.
class Exclusions {
 public:
  using Automaton = Tarnel::Collections::Automata<bool>;

  static constexpr uint32_t kUnknownProcess = 0xFFFFFFFF;
  static constexpr uint32_t kIncludePathsId = 0x5C08D262;
  static constexpr uint32_t kExcludePathsId = 0xAEC70C44;
  static constexpr uint32_t kIncludeExtensionsId = 0x51210912;
  static constexpr uint32_t kExcludeExtensionsId = 0x73F05090;

  // How a reported match counts, and whether one did.
  struct MatchQuery {
    enum Mode : uint32_t { kPrefix = 0, kWholeText = 1 };
    uint32_t mode;  // kPrefix: it begins at the text's first byte; kWholeText: it is the text
    bool matched;   // written by OnPatternMatch
  };

  Exclusions() = default;
  Exclusions(const Exclusions&) = delete;
  Exclusions& operator=(const Exclusions&) = delete;

  // Keeps `provider`, learns the id of the process that hosts the module and
  // compiles the four lists. Always true.
  bool Initialize(Host::ISettingsProvider* provider);

  // True when the file at `path`, acted on by process `processId`, is to be
  // backed up; a refusal is logged. The bytes of `path` must be followed by a
  // NUL. Allocates nothing but the canonical path and extension.
  bool ShouldBackup(std::string_view path, uint32_t processId) const;
  // The same decision, told instead of logged: the point a refusal of the
  // file would be logged at, or nothing when it is to be backed up. Writes no
  // log entry, so a host can learn why the module refused a file.
  std::optional<LogPoint> Refusal(std::string_view path, uint32_t processId) const;

  // Compiles `list` into an automaton carrying OnPatternMatch; null (and
  // logged) when the list is empty or the build fails.
  static std::unique_ptr<Automaton> BuildAutomaton(std::vector<std::string> list);

  // The match rule of every list: see MatchQuery.
  static bool OnPatternMatch(const uint8_t* textBegin, const uint8_t* textEnd,
                             const uint8_t* matchBegin, const uint8_t* matchEnd, bool value,
                             void* user);

  uint32_t OwnProcessId() const { return ownProcessId; }
  bool IncludesPaths() const { return includePaths != nullptr; }
  bool ExcludesPaths() const { return excludePaths != nullptr; }
  bool IncludesExtensions() const { return includeExtensions != nullptr; }
  bool ExcludesExtensions() const { return excludeExtensions != nullptr; }

 private:
  void InitializeAutomatas();

  Host::ISettingsProvider* settingsProvider = nullptr;  // not owned; used while reading lists
  uint32_t ownProcessId = kUnknownProcess;              // a request from it is always refused
  // The compiled lists; null means not in force. An exclude list is built only
  // when its include list is null. Destroyed in reverse order.
  std::unique_ptr<Automaton> includePaths;
  std::unique_ptr<Automaton> excludePaths;
  std::unique_ptr<Automaton> includeExtensions;
  std::unique_ptr<Automaton> excludeExtensions;
};

}  // namespace Vorn::Backup
