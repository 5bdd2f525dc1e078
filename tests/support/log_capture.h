#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/log_sink.h"

namespace Vorn::Testing {

// The numbers of a log entry that tests compare.
struct LogLine {
  uint32_t level;
  uint32_t component;
  uint32_t fileId;
  uint32_t functionId;
  uint32_t messageId;
  uint32_t line;
  uint32_t extraId;

  bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const LogLine& line);

// Installs the host's log sink (printing nothing) for the life of the object
// and hands out what the calling thread logged.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The entries logged since the last Take, in order.
  std::vector<HostTool::CapturedEntry> TakeEntries();
  std::vector<LogLine> Take();
  // Only the source lines, for tests that follow a path through the code.
  std::vector<uint32_t> TakeLines();
};

}  // namespace Vorn::Testing
