/*
 * Turns the log sink's captured entries into values that tests can compare and print. Take and
 * TakeLines both draw on TakeEntries, so a call to one of the three uses up entries that the
 * others would have returned.
 */
#include "tests/support/log_capture.h"

#include <ostream>

namespace Vorn::Testing {

std::ostream& operator<<(std::ostream& stream, const LogLine& line) {
  // Identifiers print in hex, the other numbers in decimal; the last std::dec leaves the stream
  // decimal for its next user.
  return stream << "{level " << line.level << ", component " << line.component << std::hex
                << ", file 0x" << line.fileId << ", function 0x" << line.functionId
                << ", message 0x" << line.messageId << std::dec << ", line " << line.line
                << std::hex << ", extra 0x" << line.extraId << std::dec << "}";
}

LogCapture::LogCapture() {
  HostTool::InstallLogSink(HostTool::LogFormat::kNone);
  // Drops what this thread logged earlier, so a test starts empty.
  HostTool::TakeThreadEntries();
}

LogCapture::~LogCapture() { HostTool::RemoveLogSink(); }

std::vector<HostTool::CapturedEntry> LogCapture::TakeEntries() {
  return HostTool::TakeThreadEntries();
}

std::vector<LogLine> LogCapture::Take() {
  std::vector<LogLine> lines;
  for (const HostTool::CapturedEntry& entry : TakeEntries()) {
    const Tarnel::Log::Entry& n = entry.numbers;
    lines.push_back(
        LogLine{n.level, n.component, n.fileId, n.functionId, n.messageId, n.line, n.extraId});
  }
  return lines;
}

std::vector<uint32_t> LogCapture::TakeLines() {
  std::vector<uint32_t> lines;
  for (const LogLine& line : Take()) {
    lines.push_back(line.line);
  }
  return lines;
}

}  // namespace Vorn::Testing
