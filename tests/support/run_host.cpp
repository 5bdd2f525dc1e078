/*
 * Splits text at newlines, keeping empty lines: "a\n\nb" gives "a", "" and "b", and empty text
 * gives no lines.
 */
#include "tests/support/run_host.h"

#include <sstream>

namespace Vorn::Testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace Vorn::Testing
