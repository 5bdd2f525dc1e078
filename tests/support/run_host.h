#pragma once

#include <string>
#include <vector>

namespace Vorn::Testing {

struct HostRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the built vorn-host with `arguments` (each passed as one argument) and
// the extra environment assignments `environment` ("NAME=value"), with no
// standard input, and collects what it printed.
HostRun RunHost(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The time now as --at takes it ("@SECONDS"), a second apart from what was
// done before the call and from what is done after it: --at counts in whole
// seconds. Takes a little over two seconds.
std::string AtNow();

}  // namespace Vorn::Testing
