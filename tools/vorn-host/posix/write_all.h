#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace Vorn::HostTool {

// Writes the whole of `text` to the file `descriptor`, going on after short
// writes and interruptions. False when the system refused a write.
inline bool WriteAll(int descriptor, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace Vorn::HostTool
