#include "tools/vorn-host/store_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "backup/scope_guard.h"

namespace Vorn::HostTool {

namespace {

std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int descriptor, const std::string& text) {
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

}  // namespace

std::string StoredSettingsPath(const std::string& storeDirectory) {
  return storeDirectory + "/settings.json";
}

StoredSettings ReadStoredSettings(const std::string& storeDirectory, StoreSettings& settings,
                                  std::string& error) {
  const std::string path = StoredSettingsPath(storeDirectory);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    return StoredSettings::kNone;
  }
  std::ifstream stream(path);
  if (!stream) {
    error = Reason("cannot read the store's settings", path);
    return StoredSettings::kBroken;
  }
  std::stringstream text;
  text << stream.rdbuf();
  std::set<uint32_t> given;
  if (!ParseSettings(text.str(), settings, given, error)) {
    error = "the store's settings " + path + " are damaged: " + error;
    return StoredSettings::kBroken;
  }
  return StoredSettings::kRead;
}

bool WriteStoredSettings(const std::string& storeDirectory, const StoreSettings& settings,
                         std::string& error) {
  const std::string path = StoredSettingsPath(storeDirectory);
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file for its owner only (mode 0600).
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) {
    error = Reason("cannot create a file beside", path);
    return false;
  }
  const std::string temporary(name.data());
  Backup::ScopeGuard removeTemporary([&temporary] { unlink(temporary.c_str()); });
  Backup::ScopeGuard closeTemporary([descriptor] { close(descriptor); });
  if (!WriteAll(descriptor, SettingsDocument(settings)) || fchmod(descriptor, 0600) != 0 ||
      fsync(descriptor) != 0) {
    error = Reason("cannot write", temporary);
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("cannot replace", path);
    return false;
  }
  removeTemporary.Cancel();
  const int directory = open(storeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);  // the rename is in place either way; this makes it last
    close(directory);
  }
  return true;
}

}  // namespace Vorn::HostTool
