#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "host/settings_provider.h"

namespace Vorn::HostTool {

// A settings provider that holds its values in memory and remembers which ids
// were asked for. A value of the wrong width counts as unset. Thread-safe.
class SettingsProvider final : public Host::ISettingsProvider {
 public:
  SettingsProvider() = default;
  SettingsProvider(const SettingsProvider&) = delete;
  SettingsProvider& operator=(const SettingsProvider&) = delete;
  ~SettingsProvider() = default;

  void SetUInt32(uint32_t id, uint32_t value);
  void SetUInt64(uint32_t id, uint64_t value);
  void SetString(uint32_t id, const std::string& value);

  bool GetString(uint32_t id, Tarnel::Utils::String* out) override;
  bool GetUInt64(uint32_t id, uint64_t* out, uint64_t fallback, uint32_t flags) override;
  bool GetUInt32(uint32_t id, uint32_t* out, uint32_t fallback, uint32_t flags) override;

  // Whether the module asked for setting `id`.
  bool WasRead(uint32_t id) const;

 private:
  mutable std::mutex mutex;
  std::map<uint32_t, uint32_t> numbers32;
  std::map<uint32_t, uint64_t> numbers64;
  std::map<uint32_t, std::string> texts;
  std::set<uint32_t> read;
};

// The limits of a store, as the module reads them (defaults when unset).
struct StoreLimits {
  uint32_t maxBackupCount = Backup::Manager::kDefaultMaxBackupCount;
  uint64_t maxTotalSize = Backup::Manager::kDefaultMaxTotalSize;
  uint64_t maxFileSize = Backup::Manager::kDefaultMaxFileSize;

  // The content limit the module applies: never above the total limit.
  uint64_t FileSizeLimit() const;
  bool operator==(const StoreLimits&) const = default;
};

// A program the user trusts to rewrite many files (a build, a sync), so that
// the watch never stops it: the file at `path`, and only while its content
// has the digest `sha256`. A name alone trusts nothing: whoever writes a
// program names it as they like.
struct AllowedExecutable {
  std::string path;    // absolute
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const AllowedExecutable&) const = default;
};

// Everything a settings document sets, with the defaults for what it leaves
// out.
struct StoreSettings {
  StoreLimits limits;
  std::string includePaths;
  std::string excludePaths;
  std::string includeExtensions;
  std::string excludeExtensions;
  // The host's own: how far back a restore to any moment must stay possible.
  // No version a file had within it is evicted or pruned.
  static constexpr uint32_t kDefaultKeepWindowHours = 72;
  uint32_t keepWindowHours = kDefaultKeepWindowHours;
  int64_t KeepWindow() const;  // in nanoseconds
  // The host's own as well: the programs the watch trusts (see Trusted).
  std::vector<AllowedExecutable> allowedExecutables;
  bool builtinAllowed = true;  // the package managers and vorn-host itself
  // What the watch does to a writer it judges to be encrypting files: stop
  // it (SIGSTOP; `release` lets it go on) or, with "kill", end it.
  bool killOnAttack = false;
  bool operator==(const StoreSettings&) const = default;
};

// The ids `given` holds for the keys of the host alone, which the module never
// sees: keep_window_hours, allowed_executables, builtin_allowed and on_attack.
inline constexpr uint32_t kKeepWindowHoursKey = 0xFFFF0001u;
inline constexpr uint32_t kAllowedExecutablesKey = 0xFFFF0002u;
inline constexpr uint32_t kBuiltinAllowedKey = 0xFFFF0003u;
inline constexpr uint32_t kOnAttackKey = 0xFFFF0004u;

// Reads a settings document (see LoadSettings for its keys) into `settings`;
// `given` holds the ids of the keys it names. False with `error` naming the
// key (or the syntax fault) on anything else.
bool ParseSettings(const std::string& json, StoreSettings& settings, std::set<uint32_t>& given,
                   std::string& error);

// The complete settings document of `settings`, every key written.
std::string SettingsDocument(const StoreSettings& settings);

// The limits `provider` gives the module (the defaults where it has none).
StoreLimits LimitsOf(SettingsProvider& provider);

// Fills `provider` from a settings document: a JSON object with the keys
// max_backup_count (0 to 2^32-1), max_total_size and max_file_size (0 to
// 2^64-1), and include_paths, exclude_paths, include_extensions and
// exclude_extensions (texts in the list syntax, items cut at "|"); and the
// host's keep_window_hours (0 to 2^32-1), allowed_executables (a list of
// {"path": absolute path, "sha256": 64 hex digits}) and builtin_allowed
// (true or false), which the module is not given. False with
// `error` naming the key (or the syntax fault) on anything else; `provider`
// may then hold part of the settings.
bool LoadSettings(const std::string& json, SettingsProvider& provider, std::string& error);

// The threads of its own a module may start (its kWorkerThreadsId setting):
// a grant of this host's, never part of a store's settings document.
// vorn-host grants one per processor unless told otherwise, at most
// kMaxModuleThreads.
inline constexpr unsigned kMaxModuleThreads = 64;
unsigned DefaultModuleThreads();
void GrantModuleThreads(SettingsProvider& provider, unsigned threads);

}  // namespace Vorn::HostTool
