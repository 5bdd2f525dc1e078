#pragma once

#include <string>

#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// The settings a store was last used with, kept in the store directory as
// "settings.json" (beside the backup directory), private to its owner, so that
// every command on the store loads the module with the same limits.
std::string StoredSettingsPath(const std::string& storeDirectory);

// Removes what replacements of the host's private file at `path` (the
// settings, the watch's state) that never ended left beside it: a process
// killed between creating the new file and moving it over leaves it there. A
// folder, or anything else that is no file or link, under such a name is left
// alone. Only for the holder of the store's lock, so that no replacement is
// under way.
void RemoveStaleReplacements(const std::string& path);

enum class StoredSettings { kNone, kRead, kBroken };

// Reads the settings kept with the store into `settings`. kNone when the store
// keeps none (a new store, or one made before settings were kept);
// kBroken with `error` saying why when the file cannot be read or checked.
StoredSettings ReadStoredSettings(const std::string& storeDirectory, StoreSettings& settings,
                                  std::string& error);

// Replaces the settings kept with the store by `settings`, atomically: a
// private temporary file beside it, flushed, then renamed over it, and the
// directory flushed. False with `error` on failure; the old settings then stay
// in force and no temporary file is left.
bool WriteStoredSettings(const std::string& storeDirectory, const StoreSettings& settings,
                         std::string& error);

}  // namespace Vorn::HostTool
