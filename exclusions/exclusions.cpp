#include "exclusions/exclusions.h"

#include "host/tarnel/process.h"
#include "module/log_point.h"

namespace Vorn::Backup {

namespace {

constexpr uint32_t kFileId = 0xD8408D8B;

constexpr LogPoint kProcessNotOpened{kLogTolerated, kFileId, 0x99989374, 0, 47, 0x04DA623B};
constexpr LogPoint kOwnProcess{kLogFailure, kFileId, 0x64ECDDB2, 0x3AC053EF, 75, 0x54F2D8A0};

}  // namespace

bool Exclusions::Initialize(Host::ISettingsProvider* provider) {
  settingsProvider = provider;
  ownProcessId = kUnknownProcess;
  Tarnel::OS::Process process;
  if (process.OpenCurrentProcess()) {
    ownProcessId = process.GetProcessId();
  } else {
    Log(kProcessNotOpened);
  }
  return true;
}

bool Exclusions::ShouldBackup(std::string_view /*path*/, uint32_t processId) const {
  if (processId == ownProcessId) {
    Log(kOwnProcess);
    return false;
  }
  return true;
}

}  // namespace Vorn::Backup
