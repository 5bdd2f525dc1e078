/*
 * Turns a JSON settings document into values a module can ask for by id. ParseSettings checks the
 * document key by key and fills a StoreSettings together with the set of ids it named;
 * LoadSettings then copies only those ids into a SettingsProvider and holds back the host's own.
 * SettingsDocument goes the other way and writes every key, so its output parses back to equal
 * settings. The provider keeps numbers of 32 bits, numbers of 64 bits and texts in separate maps,
 * all under one mutex, so a value is found only through the getter of the width it was set with.
 */
#include "tools/vorn-host/driver/module_settings.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/tarnel/string.h"

namespace Vorn::HostTool {

// The module reads the store limits and the lists under these owners' ids.
using Backup::Exclusions;
using Backup::Manager;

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
  // Noted before anything else, so an id counts as asked for even when it is unset or out is null.
  read.insert(id);
  if (out == nullptr) {
    return false;
  }
  const auto found = texts.find(id);
  if (found == texts.end()) {
    // A caller may use one String for several settings; without this it would still hold the text
    // of the previous one.
    out->Clear();
    return false;
  }
  return out->Assign(found->second.data(), static_cast<uint32_t>(found->second.size()));
}

namespace {

// The value of `id` in `values` into *out, or `fallback`; whether it was set.
template <typename Number>
bool LookUp(const std::map<uint32_t, Number>& values, uint32_t id, Number* out, Number fallback) {
  if (out == nullptr) {
    return false;
  }
  // The fallback is written even though the result is then false, so a caller can ignore the
  // result and still have a usable number.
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

namespace {

// The keys of a settings document, each with its setting id.
struct Key {
  // The key as spelled in the document, compared exactly and with case.
  const char* name;
  uint32_t id;
};
// ParseSettings handles these four alike up to the range check. The last id is the host's own and
// stands here only to share that parsing; LoadSettings drops it again.
constexpr Key kNumberKeys[] = {{"max_backup_count", Manager::kMaxBackupCountId},
                               {"max_total_size", Manager::kMaxTotalSizeId},
                               {"max_file_size", Manager::kMaxFileSizeId},
                               {"keep_window_hours", kKeepWindowHoursKey}};
constexpr Key kListKeys[] = {{"include_paths", Exclusions::kIncludePathsId},
                             {"exclude_paths", Exclusions::kExcludePathsId},
                             {"include_extensions", Exclusions::kIncludeExtensionsId},
                             {"exclude_extensions", Exclusions::kExcludeExtensionsId}};

// One entry of allowed_executables, the `index`th (from 1), into `entry`;
// false with `error` naming it.
bool ParseAllowed(const nlohmann::json& value, size_t index, AllowedExecutable& entry,
                  std::string& error) {
  const std::string name = "\"allowed_executables\" entry " + std::to_string(index);
  // Exactly two members, both present, means that an extra one is refused too: path, sha256 and
  // name make a size of 3. The contains tests must come before the indexing, since operator[] on a
  // const object requires the key to exist.
  if (!value.is_object() || value.size() != 2 || !value.contains("path") ||
      !value.contains("sha256") || !value["path"].is_string() || !value["sha256"].is_string()) {
    error = name + " must be an object of a \"path\" and a \"sha256\", both texts";
    return false;
  }
  entry.path = value["path"].get<std::string>();
  entry.sha256 = value["sha256"].get<std::string>();
  if (entry.path.empty() || entry.path.front() != '/') {
    error = name + " (" + entry.path + "): the path must be absolute";
    return false;
  }
  // Digests are kept in lower case, so 64 times "B" is stored as 64 times "b" and equal digests
  // compare equal. The cast to unsigned char is needed because tolower is undefined for negative
  // values.
  for (char& digit : entry.sha256) {
    digit = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
  }
  if (entry.sha256.size() != 64 ||
      entry.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = name + " (" + entry.path + "): \"sha256\" must be 64 hex digits";
    return false;
  }
  return true;
}

// Reads the host's keys that are neither numbers nor lists of the module's;
// false with `error` when `key` is one of them and its value is not right,
// or is none of them (`known` false).
bool ParseTrustKey(const std::string& key, const nlohmann::json& value, StoreSettings& settings,
                   std::set<uint32_t>& given, bool& known, std::string& error) {
  // Stays true on every path that recognises the key, failures included. Only the end of the
  // function sets it to false, and the true returned there means "no error, try the other tables".
  known = true;
  if (key == "on_attack") {
    if (!value.is_string() || (value != "stop" && value != "kill")) {
      error = "\"on_attack\" must be \"stop\" or \"kill\"";
      return false;
    }
    settings.killOnAttack = value == "kill";
    given.insert(kOnAttackKey);
    return true;
  }
  if (key == "builtin_allowed") {
    if (!value.is_boolean()) {
      error = "\"builtin_allowed\" must be true or false";
      return false;
    }
    settings.builtinAllowed = value.get<bool>();
    given.insert(kBuiltinAllowedKey);
    return true;
  }
  if (key == "allowed_executables") {
    if (!value.is_array()) {
      error = "\"allowed_executables\" must be a list of {\"path\", \"sha256\"}";
      return false;
    }
    // Sized up front so that each entry is parsed in place. An empty list is valid and still
    // counts as given.
    settings.allowedExecutables.assign(value.size(), AllowedExecutable());
    for (size_t i = 0; i < value.size(); ++i) {
      if (!ParseAllowed(value[i], i + 1, settings.allowedExecutables[i], error)) {
        return false;
      }
    }
    given.insert(kAllowedExecutablesKey);
    return true;
  }
  known = false;
  return true;
}

// The text field behind a list id, as a pointer into `settings`. Any id without a case of its own
// lands on excludeExtensions, so callers must pass only ids from kListKeys.
std::string* ListOf(StoreSettings& settings, uint32_t id) {
  switch (id) {
    case Exclusions::kIncludePathsId:
      return &settings.includePaths;
    case Exclusions::kExcludePathsId:
      return &settings.excludePaths;
    case Exclusions::kIncludeExtensionsId:
      return &settings.includeExtensions;
    default:
      return &settings.excludeExtensions;
  }
}

}  // namespace

int64_t StoreSettings::KeepWindow() const {
  return static_cast<int64_t>(keepWindowHours) * 3600 * 1000000000;
}

// A file larger than the whole store could never fit: with a file limit of 50 and a total of 20,
// the answer is 20.
uint64_t StoreLimits::FileSizeLimit() const { return std::min(maxFileSize, maxTotalSize); }

bool ParseSettings(const std::string& json, StoreSettings& settings, std::set<uint32_t>& given,
                   std::string& error) {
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
  // Reset only once the document is known to be an object, so a syntax fault leaves the caller's
  // settings as they were. A bad key further on leaves them partly filled.
  settings = StoreSettings();
  given.clear();
  for (const auto& item : document.items()) {
    // Named copies rather than a structured binding, which clang 14 cannot
    // capture in the lambdas below.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    const auto number = std::find_if(std::begin(kNumberKeys), std::end(kNumberKeys),
                                     [&key](const Key& known) { return key == known.name; });
    if (number != std::end(kNumberKeys)) {
      // The parser stores 10 as unsigned, -1 as signed and 1.5 as floating point, so the last two
      // fail here, as does the text "10". A signed value that is not negative is let through.
      if (!value.is_number_unsigned() &&
          !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
        error = "\"" + key + "\" must be a non-negative integer";
        return false;
      }
      const uint64_t amount = value.get<uint64_t>();
      // These two are stored in 32 bits. Without the check below, 4294967296 would be cut to 0 by
      // the cast.
      const bool narrow =
          number->id == Manager::kMaxBackupCountId || number->id == kKeepWindowHoursKey;
      if (narrow && amount > std::numeric_limits<uint32_t>::max()) {
        error = "\"" + key + "\" must be at most 4294967295";
        return false;
      }
      if (number->id == Manager::kMaxBackupCountId) {
        settings.limits.maxBackupCount = static_cast<uint32_t>(amount);
      } else if (number->id == kKeepWindowHoursKey) {
        settings.keepWindowHours = static_cast<uint32_t>(amount);
      } else if (number->id == Manager::kMaxTotalSizeId) {
        settings.limits.maxTotalSize = amount;
      } else {
        settings.limits.maxFileSize = amount;
      }
      given.insert(number->id);
      continue;
    }
    bool trustKey = false;
    if (!ParseTrustKey(key, value, settings, given, trustKey, error)) {
      return false;
    }
    if (trustKey) {
      continue;
    }
    const auto list = std::find_if(std::begin(kListKeys), std::end(kListKeys),
                                   [&key](const Key& known) { return key == known.name; });
    // The last table to try, so a key not found here is in none of them. It is refused rather than
    // skipped: a misspelt "exclude_path" would otherwise drop its rule unnoticed.
    if (list == std::end(kListKeys)) {
      error = "unknown setting \"" + key + "\"";
      return false;
    }
    if (!value.is_string()) {
      error = "\"" + key + "\" must be a text (items separated by \"|\")";
      return false;
    }
    *ListOf(settings, list->id) = value.get<std::string>();
    // An empty text is recorded as well, so LoadSettings passes it on as a set value and not as an
    // unset one.
    given.insert(list->id);
  }
  return true;
}

std::string SettingsDocument(const StoreSettings& settings) {
  // The ordered variant writes the keys in the order they are added here, not sorted by name.
  nlohmann::ordered_json document;
  document["max_backup_count"] = settings.limits.maxBackupCount;
  document["max_total_size"] = settings.limits.maxTotalSize;
  document["max_file_size"] = settings.limits.maxFileSize;
  document["keep_window_hours"] = settings.keepWindowHours;
  document["allowed_executables"] = nlohmann::ordered_json::array();
  for (const AllowedExecutable& allowed : settings.allowedExecutables) {
    document["allowed_executables"].push_back({{"path", allowed.path}, {"sha256", allowed.sha256}});
  }
  document["builtin_allowed"] = settings.builtinAllowed;
  document["on_attack"] = settings.killOnAttack ? "kill" : "stop";
  // ListOf hands out a pointer that can be written through and so cannot take the const settings;
  // the copy is only read.
  StoreSettings copy = settings;
  for (const Key& key : kListKeys) {
    document[key.name] = *ListOf(copy, key.id);
  }
  return document.dump(2) + "\n";
}

StoreLimits LimitsOf(SettingsProvider& provider) {
  StoreLimits limits;
  // Each field is both target and fallback. The fallback is passed by value, so an unset id leaves
  // the default in place. These reads also mark the three ids as read, which WasRead then reports.
  provider.GetUInt32(Manager::kMaxBackupCountId, &limits.maxBackupCount, limits.maxBackupCount, 0);
  provider.GetUInt64(Manager::kMaxTotalSizeId, &limits.maxTotalSize, limits.maxTotalSize, 0);
  provider.GetUInt64(Manager::kMaxFileSizeId, &limits.maxFileSize, limits.maxFileSize, 0);
  return limits;
}

bool LoadSettings(const std::string& json, SettingsProvider& provider, std::string& error) {
  StoreSettings settings;
  std::set<uint32_t> given;
  if (!ParseSettings(json, settings, given, error)) {
    return false;
  }
  // Only what the document names is set: the module's own defaults serve for
  // the rest.
  for (const uint32_t id : given) {
    // Without this skip the host's ids would fall to the last branch below, where ListOf would
    // answer with the excludeExtensions text and the module's provider would hold it under a host
    // id.
    if (id == kKeepWindowHoursKey || id == kAllowedExecutablesKey || id == kBuiltinAllowedKey ||
        id == kOnAttackKey) {
      continue;  // the host's
    }
    if (id == Manager::kMaxBackupCountId) {
      provider.SetUInt32(id, settings.limits.maxBackupCount);
    } else if (id == Manager::kMaxTotalSizeId) {
      provider.SetUInt64(id, settings.limits.maxTotalSize);
    } else if (id == Manager::kMaxFileSizeId) {
      provider.SetUInt64(id, settings.limits.maxFileSize);
    } else {
      provider.SetString(id, *ListOf(settings, id));
    }
  }
  return true;
}

unsigned DefaultModuleThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 128
  // processors give 64.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxModuleThreads);
}

void GrantModuleThreads(SettingsProvider& provider, unsigned threads) {
  // Only the upper end is capped: 100 becomes 64, while 0 is passed on as 0.
  provider.SetUInt32(Manager::kWorkerThreadsId, std::min(threads, kMaxModuleThreads));
}

}  // namespace Vorn::HostTool
