#pragma once

#include <cstdint>
#include <string_view>

#include "host/settings_provider.h"

namespace Vorn::Backup {

// Decides which files the store backs up. Built once by Initialize, read-only
// afterwards; used under the module's event mutex.
class Exclusions {
 public:
  static constexpr uint32_t kUnknownProcess = 0xFFFFFFFF;

  Exclusions() = default;
  Exclusions(const Exclusions&) = delete;
  Exclusions& operator=(const Exclusions&) = delete;

  // Keeps `provider` and learns the id of the process that hosts the module.
  // Always true.
  bool Initialize(Host::ISettingsProvider* provider);

  // True when the file at `path`, acted on by process `processId`, is to be
  // backed up. The bytes of `path` must be followed by a NUL.
  bool ShouldBackup(std::string_view path, uint32_t processId) const;

  uint32_t OwnProcessId() const { return ownProcessId; }

 private:
  Host::ISettingsProvider* settingsProvider = nullptr;  // not owned
  uint32_t ownProcessId = kUnknownProcess;  // the module's own process; a request
                                            // from it is always refused
};

}  // namespace Vorn::Backup
