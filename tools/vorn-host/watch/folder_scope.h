#pragma once

#include <string>

namespace Vorn::HostTool {

// Whether `path` lies below the folder `directory` (both absolute, without
// "." or ".." components): a prefix that ends at a separator, never a folder
// whose name merely begins the same ("/data" is not above "/database").
inline bool Below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory.back() == '/' || path[directory.size()] == '/');
}

inline bool AtOrBelow(const std::string& path, const std::string& directory) {
  return path == directory || Below(path, directory);
}

}  // namespace Vorn::HostTool
