/*
 * Keeps a store's settings as one document inside the store directory, read and replaced as a
 * whole.
 */
#include "tools/vorn-host/store_settings.h"

#include <set>

#include "tools/vorn-host/host_platform.h"

namespace Vorn::HostTool {

std::string StoredSettingsPath(const std::string& storeDirectory) {
  return storeDirectory + "/settings.json";
}

// Only a missing file gives kNone, and `settings` then stays as the caller passed it. A file that
// exists but cannot be read or parsed is kBroken, so damage is not mistaken for a store without
// settings.
StoredSettings ReadStoredSettings(const std::string& storeDirectory, StoreSettings& settings,
                                  std::string& error) {
  const std::string path = StoredSettingsPath(storeDirectory);
  std::string text;
  bool missing = false;
  if (!ReadTextFile(path, text, missing, error)) {
    if (missing) {
      return StoredSettings::kNone;
    }
    error = "the store's settings: " + error;
    return StoredSettings::kBroken;
  }
  // ParseSettings needs the set; it is dropped here.
  std::set<uint32_t> given;
  if (!ParseSettings(text, settings, given, error)) {
    error = "the store's settings " + path + " are damaged: " + error;
    return StoredSettings::kBroken;
  }
  return StoredSettings::kRead;
}

bool WriteStoredSettings(const std::string& storeDirectory, const StoreSettings& settings,
                         std::string& error) {
  return ReplacePrivateFile(StoredSettingsPath(storeDirectory), SettingsDocument(settings), error);
}

}  // namespace Vorn::HostTool
