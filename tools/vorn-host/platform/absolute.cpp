/*
 * Folds `.` and `..` by text alone, without resolving links; on error the path returns unchanged.
 */
#include <filesystem>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(FsPath(path), error);
  return error ? path : PathText(absolute.lexically_normal());
}

}  // namespace Vorn::HostTool
