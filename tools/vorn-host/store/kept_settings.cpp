/*
 * Reads and replaces the settings file in a store's directory, and clears leftovers of interrupted
 * replacements beside such a file. Reading and writing both get the path from StoredSettingsPath,
 * and ReadStoredSettings parses what WriteStoredSettings wrote through SettingsDocument. Reading
 * keeps a missing file apart from a broken one.
 */
#include "tools/vorn-host/store/kept_settings.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

void RemoveStaleReplacements(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string base = file.filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(file.parent_path(), error);
  // Cleaning up is best effort: a folder that cannot be listed ends the loop, and a failed removal
  // is passed over, both without a report.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // Only names that IsReplacementName ties to this file's own name are touched, so its
    // neighbours stay.
    if (!IsReplacementName(entries->path().filename().string(), base)) {
      continue;
    }
    // Not followed: a link is removed itself, whatever it points to.
    std::error_code ignored;
    const std::filesystem::file_status status = entries->symlink_status(ignored);
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) {
      std::filesystem::remove(entries->path(), ignored);
    }
  }
}

std::string StoredSettingsPath(const std::string& storeDirectory) {
  return storeDirectory + "/settings.json";
}

StoredSettings ReadStoredSettings(const std::string& storeDirectory, StoreSettings& settings,
                                  std::string& error) {
  const std::string path = StoredSettingsPath(storeDirectory);
  std::string text;
  bool missing = false;
  if (!ReadTextFile(path, text, missing, error)) {
    // Tested before the error is worded, because a store without settings is a normal case, not a
    // broken one.
    if (missing) {
      return StoredSettings::kNone;
    }
    error = "the store's settings: " + error;
    return StoredSettings::kBroken;
  }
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
