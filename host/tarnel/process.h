#pragma once

#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::OS {

// Identity of a process.
class TARNEL_API Process {
 public:
  // Opens nothing; GetProcessId() is 0xFFFFFFFF until a process is opened.
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Opens the calling process. True on success.
  [[nodiscard]] bool OpenCurrentProcess();
  // The id of the opened process, or 0xFFFFFFFF when none is open.
  uint32_t GetProcessId() const;

 private:
  uint32_t processId;
};

// Callers hold the object in their own memory: its size is part of the
// interface.
static_assert(sizeof(Process) == 4, "the Process object's size is fixed");

}  // namespace Tarnel::OS
