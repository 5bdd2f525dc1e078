#pragma once

#include <cstdint>
#include <functional>

#include "host/tarnel/export.h"

// Fault control of the core runtime library's test build (libvorn_core_testing).
// It makes a chosen file-system operation (or the process identity) fail, or transfer fewer bytes than
// asked, so that tests can reach every failure path of a caller. The library
// that hosts load is built without it and pays nothing for it.
//
// Typical use, in the manner of counting down to each fault in turn (this very
// loop runs in core/testing/fault_control_test.cpp):
//   for (uint64_t n = 1;; ++n) {
//     ArmFault(kAnyOperation, n, FaultAction::kFail);
//     RunTheOperation();
//     bool fired = FaultFired();
//     ClearFault();
//     CheckTheStateAfterwards();
//     if (!fired) break;   // the run completed without reaching call n
//   }
namespace Tarnel::Testing {

// The operations that can be made to fail, as bits of a mask.
enum FileOperation : uint32_t {
  kOpen = 1u << 0,             // File::Create, File::OpenRead and the other opens
  kRead = 1u << 1,             // IFile::Read
  kWrite = 1u << 2,            // IFile::Write
  kFlush = 1u << 3,            // IFile::Flush
  kSeek = 1u << 4,             // IFile::SetCurrentPos, GetCurrentPos
  kSize = 1u << 5,             // IFile::GetSize, File::GetFileSize, the size look
                               // of File::OpenReadRegularSized
  kMove = 1u << 6,             // FileSystem::MoveFile
  kDelete = 1u << 7,           // FileSystem::DeleteFile
  kCreateDirectory = 1u << 8,  // FileSystem::CreateDirectory
  kEnumerate = 1u << 9,        // FileSystem::EnumerateFiles
  kStat = 1u << 10,            // FileSystem::FileExists, DirectoryExists
  kSyncDirectory = 1u << 11,   // the directory sync of MoveFile and DeleteFile
  kGatheredWrite = 1u << 12,   // handing gathered small writes to the platform
  kAnyOperation = 0x1FFFu,     // every file-system operation above
  kProcess = 1u << 13,         // Process::OpenCurrentProcess
  kAnonymousFile = 1u << 14,   // File::CreateAnonymous, as a file system without
                               // files that have no name
};

enum class FaultAction : uint32_t {
  kFail,   // the call fails as if the system refused it
  kShort,  // a read or write transfers half the bytes asked (rounded down);
           // any other operation fails
  kKill,   // the process is killed (SIGKILL) before the call does anything:
           // the state on disk is what a crash at that instant leaves
};

// Counts calls of the operations in `mask` from now on and applies `action` to
// call number `nth` (1 is the next one). With `persistent`, every later call
// in the mask gets the action too. Replaces an earlier fault.
TARNEL_API void ArmFault(uint32_t mask, uint64_t nth, FaultAction action, bool persistent = false);

// Like ArmFault, but call number `nth` runs `hook` first and then proceeds
// normally: a test can change the world at an exact point of an operation (a
// file growing while it is copied). The hook runs without the fault state
// locked and may itself use the core library; its calls are counted too.
// With `persistent`, every later call in the mask runs it too, on whichever
// thread makes that call.
TARNEL_API void ArmHook(uint32_t mask, uint64_t nth, std::function<void()> hook,
                        bool persistent = false);

// Stops injecting; counting goes on so that OperationCount stays meaningful.
TARNEL_API void ClearFault();

// True when the armed fault has been applied at least once since ArmFault.
TARNEL_API bool FaultFired();

// Calls of the operations in the armed mask since ArmFault.
TARNEL_API uint64_t OperationCount();

}  // namespace Tarnel::Testing
