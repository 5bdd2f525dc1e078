#pragma once

#include <cstdint>

// The sources compiled once for every build of the library (vorn_core_common
// in core/CMakeLists.txt) would never fail in the test build.
#if defined(TARNEL_CORE_COMMON_OBJECTS)
#error "a source that asks the fault control belongs in VORN_CORE_FAULT_SOURCES"
#endif

#include "core/testing/fault_control.h"

// The point where each file-system operation of the core library asks whether
// a test wants it to fail. In the library that hosts load it is a constant and
// compiles away.
namespace Tarnel::Fault {

enum class Outcome { kProceed, kFail, kShort };

// Every call that makes written data durable (a data sync of an open file,
// `withStatus` when its times were synced too) or makes names durable (a sync
// of a directory) reports itself once it succeeded, for the power-loss model
// of core/testing/power_loss.h. A sync that is not reported counts there as
// one that never happened.
#if defined(TARNEL_FAULT_INJECTION)
Outcome Check(Testing::FileOperation operation);
void FileSynced(int64_t handle, bool withStatus);
void DirectorySynced(const char* path);
#else
constexpr Outcome Check(Testing::FileOperation) { return Outcome::kProceed; }
constexpr void FileSynced(int64_t, bool) {}
constexpr void DirectorySynced(const char*) {}
#endif

// The byte count a shortened transfer of `length` bytes does.
constexpr uint32_t Shortened(uint32_t length) { return length / 2; }

// Sets the platform's error code as a failed device transfer would (EIO;
// ERROR_IO_DEVICE on Windows), so that a caller sees an injected failure as a
// real one. Supplied by core/<platform>/platform.cpp.
void SetDeviceError();

// Whether `operation` may go ahead: false, with the device error set, when a
// test wants it to fail or to fall short.
inline bool Admit(Testing::FileOperation operation) {
  if (Check(operation) != Outcome::kProceed) {
    SetDeviceError();
    return false;
  }
  return true;
}

// Applies an injected fault to a transfer of `length` bytes: false, with the
// device error set, when the call is to fail; otherwise `length` shortened as
// the fault asks.
inline bool AdmitTransfer(Testing::FileOperation operation, uint32_t& length) {
  switch (Check(operation)) {
    case Outcome::kFail:
      SetDeviceError();
      return false;
    case Outcome::kShort:
      length = Shortened(length);
      return true;
    case Outcome::kProceed:
      break;
  }
  return true;
}

}  // namespace Tarnel::Fault
