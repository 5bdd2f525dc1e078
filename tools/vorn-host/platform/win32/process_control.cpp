// Windows keeps no watch that judges writers, so nothing here acts on a
// process.
#include "tools/vorn-host/platform/process_control.h"

namespace Vorn::HostTool {

namespace {

constexpr const char* kNotAvailable = "not available on this platform";

ProcessAct NotAvailable(std::string& error) {
  error = kNotAvailable;
  return ProcessAct::kFailed;
}

}  // namespace

bool ReadProcessInfo(uint32_t /*processId*/, ProcessInfo& /*info*/, std::string& error) {
  error = kNotAvailable;
  return false;
}

ProcessAct StopProcess(uint32_t /*processId*/, uint64_t /*startTime*/, std::string& error) {
  return NotAvailable(error);
}

ProcessAct ContinueProcess(uint32_t /*processId*/, uint64_t /*startTime*/, std::string& error) {
  return NotAvailable(error);
}

ProcessAct KillProcess(uint32_t /*processId*/, uint64_t /*startTime*/, std::string& error) {
  return NotAvailable(error);
}

std::string OwnExecutable() { return std::string(); }

}  // namespace Vorn::HostTool
