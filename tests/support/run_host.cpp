/*
 * Splits captured text into lines and makes time arguments that stand clear of neighbouring
 * events.
 */
#include "tests/support/run_host.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace Vorn::Testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string AtNow() {
  // Each wait exceeds one second, so truncation cannot merge neighbours: work at 10.95, clock read
  // at 12.05 (giving @12), return at 13.15.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return "@" + std::to_string(seconds);
}

}  // namespace Vorn::Testing
