/*
 * Takes the id from the platform layer once the fault check lets the call proceed; before a first
 * success it reads 0xFFFFFFFF.
 */
#include "host/tarnel/process.h"

#include "core/fault_injection.h"
#include "core/platform.h"

namespace Tarnel::OS {

Process::Process() : processId(0xFFFFFFFF) {}

Process::~Process() = default;

bool Process::OpenCurrentProcess() {
  if (Fault::Check(Testing::kProcess) != Fault::Outcome::kProceed) {
    return false;
  }
  processId = Platform::CurrentProcessId();
  return true;
}

uint32_t Process::GetProcessId() const { return processId; }

}  // namespace Tarnel::OS
