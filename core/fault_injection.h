#pragma once

#include <cstdint>

#include "core/testing/fault_control.h"

// The point where each file-system operation of the core library asks whether
// a test wants it to fail. In the library that hosts load it is a constant and
// compiles away.
namespace Tarnel::Fault {

enum class Outcome { kProceed, kFail, kShort };

#if defined(TARNEL_FAULT_INJECTION)
Outcome Check(Testing::FileOperation operation);
#else
constexpr Outcome Check(Testing::FileOperation) { return Outcome::kProceed; }
#endif

// The byte count a shortened transfer of `length` bytes does.
constexpr uint32_t Shortened(uint32_t length) { return length / 2; }

}  // namespace Tarnel::Fault
