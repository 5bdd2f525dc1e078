// What the host needs of the platform that every platform does alike.
#include <filesystem>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

bool ReadTextFile(const std::string& path, std::string& text, bool& missing, std::string& error) {
  std::string content;
  if (!ReadFileChunks(
          path,
          [&content](const char* data, size_t size) {
            content.append(data, size);
            return true;
          },
          missing, error)) {
    error = "cannot read " + path + ": " + error;
    return false;
  }
  text = std::move(content);
  return true;
}

std::string LocalTimeText(int64_t seconds) {
  const tm local = LocalTimeOf(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(FsPath(path), error);
  return error ? path : PathText(absolute.lexically_normal());
}

}  // namespace Vorn::HostTool
