/*
 * Stores the id from getpid once the fault check lets the call proceed; a refused call leaves the
 * earlier value, initially 0xFFFFFFFF.
 */
#include "host/tarnel/process.h"

#include <unistd.h>

#include "core/fault_injection.h"

namespace Tarnel::OS {

Process::Process() : processId(0xFFFFFFFF) {}

Process::~Process() = default;

bool Process::OpenCurrentProcess() {
  if (Fault::Check(Testing::kProcess) != Fault::Outcome::kProceed) {
    return false;
  }
  processId = static_cast<uint32_t>(getpid());
  return true;
}

uint32_t Process::GetProcessId() const { return processId; }

}  // namespace Tarnel::OS
