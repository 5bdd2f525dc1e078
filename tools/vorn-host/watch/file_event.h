#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace Vorn::HostTool {

// A regular file that a process closed after writing it, that was moved into a
// watched tree, or that a rescan found changed; `processId` is the writer, or 0
// when unknown.
struct FileEvent {
  std::string path;
  uint32_t processId = 0;
  timespec changed{};   // the file's change time when it was noticed
  uint32_t scan = 0;    // the rescan that found it; 0 for a notice of the kernel
  uint32_t owner = 0;   // the user who owns the file: whose share of the work it is
  bool judged = false;  // what its writer made of it was judged when it was told
};

}  // namespace Vorn::HostTool
