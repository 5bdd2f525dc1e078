#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "host/settings_provider.h"

namespace Vorn::HostTool {

// Setting ids the module reads.
inline constexpr uint32_t kSettingMaxBackupCount = 0xBEE3614F;
inline constexpr uint32_t kSettingMaxTotalSize = 0x36834AA7;
inline constexpr uint32_t kSettingMaxFileSize = 0x39BAAB89;
inline constexpr uint32_t kSettingIncludePaths = 0x5C08D262;
inline constexpr uint32_t kSettingExcludePaths = 0xAEC70C44;
inline constexpr uint32_t kSettingIncludeExtensions = 0x51210912;
inline constexpr uint32_t kSettingExcludeExtensions = 0x73F05090;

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

// Fills `provider` from a settings document: a JSON object with the keys
// max_backup_count (0 to 2^32-1), max_total_size and max_file_size (0 to
// 2^64-1), and include_paths, exclude_paths, include_extensions and
// exclude_extensions (texts in the list syntax, items cut at "|"). False with
// `error` naming the key (or the syntax fault) on anything else; `provider`
// may then hold part of the settings.
bool LoadSettings(const std::string& json, SettingsProvider& provider, std::string& error);

}  // namespace Vorn::HostTool
