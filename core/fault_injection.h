#pragma once

#include <cstdint>

#include "core/testing/fault_control.h"

// The point where each file-system operation of the core library asks whether
// a test wants it to fail. In the library that hosts load it is a constant and
// compiles away.
namespace Tarnel::Fault {

enum class Outcome { kProceed, kFail, kShort };

// Every call that makes written data durable (a data sync of an open file)
// or makes names durable (a sync of a directory) reports itself once it
// succeeded, for the power-loss model of core/testing/power_loss.h. A sync
// that is not reported counts there as one that never happened.
#if defined(TARNEL_FAULT_INJECTION)
Outcome Check(Testing::FileOperation operation);
void FileSynced(int64_t handle);
void DirectorySynced(const char* path);
#else
constexpr Outcome Check(Testing::FileOperation) { return Outcome::kProceed; }
constexpr void FileSynced(int64_t) {}
constexpr void DirectorySynced(const char*) {}
#endif

// The byte count a shortened transfer of `length` bytes does.
constexpr uint32_t Shortened(uint32_t length) { return length / 2; }

}  // namespace Tarnel::Fault
