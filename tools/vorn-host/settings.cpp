/*
 * Holds the module's settings in maps by id, one map per value type, and fills them from a JSON
 * document. LoadSettings checks each key and passes its value to a setter; the Get methods then
 * look it up and note the id that was asked for. One mutex guards the maps and the set of noted
 * ids, and each setter and getter holds it for the whole call.
 */
#include "tools/vorn-host/settings.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "host/tarnel/string.h"

namespace Vorn::HostTool {

void SettingsProvider::SetUInt32(uint32_t id, uint32_t value) {
  std::lock_guard lock(mutex);
  numbers32[id] = value;
}

void SettingsProvider::SetUInt64(uint32_t id, uint64_t value) {
  std::lock_guard lock(mutex);
  numbers64[id] = value;
}

void SettingsProvider::SetString(uint32_t id, const std::string& value) {
  std::lock_guard lock(mutex);
  texts[id] = value;
}

bool SettingsProvider::GetString(uint32_t id, Tarnel::Utils::String* out) {
  std::lock_guard lock(mutex);
  // Noted before any check, so an id that is unset, or asked for with a null `out`, counts as read
  // too.
  read.insert(id);
  if (out == nullptr) {
    return false;
  }
  const auto found = texts.find(id);
  if (found == texts.end()) {
    out->Clear();
    return false;
  }
  // False can also come from Assign, so it does not prove that the id is unset.
  return out->Assign(found->second.data(), static_cast<uint32_t>(found->second.size()));
}

namespace {

// The value of `id` in `values` into *out, or `fallback`; whether it was set.
template <typename Number>
bool LookUp(const std::map<uint32_t, Number>& values, uint32_t id, Number* out, Number fallback) {
  // Takes no lock itself: the caller must hold the mutex that guards `values`.
  if (out == nullptr) {
    return false;
  }
  const auto found = values.find(id);
  *out = found == values.end() ? fallback : found->second;
  return found != values.end();
}

}  // namespace

bool SettingsProvider::GetUInt64(uint32_t id, uint64_t* out, uint64_t fallback, uint32_t) {
  std::lock_guard lock(mutex);
  read.insert(id);
  return LookUp(numbers64, id, out, fallback);
}

bool SettingsProvider::GetUInt32(uint32_t id, uint32_t* out, uint32_t fallback, uint32_t) {
  std::lock_guard lock(mutex);
  read.insert(id);
  return LookUp(numbers32, id, out, fallback);
}

bool SettingsProvider::WasRead(uint32_t id) const {
  std::lock_guard lock(mutex);
  return read.count(id) != 0;
}

bool LoadSettings(const std::string& json, SettingsProvider& provider, std::string& error) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& fault) {
    error = std::string("not valid JSON: ") + fault.what();
    return false;
  }
  if (!document.is_object()) {
    error = "the settings must be a JSON object";
    return false;
  }
  static const std::map<std::string, uint32_t> kLists = {
      {"include_paths", kSettingIncludePaths},
      {"exclude_paths", kSettingExcludePaths},
      {"include_extensions", kSettingIncludeExtensions},
      {"exclude_extensions", kSettingExcludeExtensions}};
  // The parser keeps an object sorted by key, with the last value of a repeated key, so of two bad
  // keys the first by name is reported.
  for (const auto& [key, value] : document.items()) {
    const bool is32 = key == "max_backup_count";
    if (is32 || key == "max_total_size" || key == "max_file_size") {
      // Refuses -1 and 1.5, and also 1e3 and 18446744073709551616, which the parser stores as
      // floating point.
      if (!value.is_number_unsigned() &&
          !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
        error = "\"" + key + "\" must be a non-negative integer";
        return false;
      }
      const uint64_t number = value.get<uint64_t>();
      if (is32) {
        // Compared in 64 bits, before the cast: 4294967296 would otherwise be stored as 0.
        if (number > std::numeric_limits<uint32_t>::max()) {
          error = "\"" + key + "\" must be at most 4294967295";
          return false;
        }
        provider.SetUInt32(kSettingMaxBackupCount, static_cast<uint32_t>(number));
      } else {
        provider.SetUInt64(key == "max_total_size" ? kSettingMaxTotalSize : kSettingMaxFileSize,
                           number);
      }
      continue;
    }
    const auto list = kLists.find(key);
    if (list == kLists.end()) {
      error = "unknown setting \"" + key + "\"";
      return false;
    }
    if (!value.is_string()) {
      error = "\"" + key + "\" must be a text (items separated by \"|\")";
      return false;
    }
    // Stored whole; the items are not split or checked here.
    provider.SetString(list->second, value.get<std::string>());
  }
  return true;
}

}  // namespace Vorn::HostTool
