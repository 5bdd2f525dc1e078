/*
 * Runs store paths through the core library's string type and copies the results out as
 * std::string.
 */
#include "backup/paths.h"

#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

std::string NormalizeStorePath(const std::string& path) {
  Tarnel::Utils::String text(path.c_str(), false);
  if (!Tarnel::OS::Path::Normalize(text)) {
    Log(LogPoint::kStorePathNotNormalized);
    return path;
  }
  // A success that yields no text also returns the input, but without a log entry.
  if (text.text != nullptr && text.length != 0) {
    return std::string(text.text);
  }
  return path;
}

std::string JoinPath(const std::string& base, const std::string& component) {
  Tarnel::Utils::String joined(base.c_str(), false);
  // Null text counts as a failed join, because std::string must not be built from a null pointer.
  if (!Tarnel::OS::Path::Join(joined, component.c_str(), false) || joined.text == nullptr) {
    return std::string();
  }
  return std::string(joined.text, joined.length);
}

void DeleteLeftover(const char* path) {
  static_cast<void>(Tarnel::OS::FileSystem::DeleteFile(path, false, nullptr));
}

}  // namespace Vorn::Backup
