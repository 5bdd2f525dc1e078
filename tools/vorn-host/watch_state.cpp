/*
 * Keeps a watch's progress as JSON in the store directory: the time up to which changes were
 * handled, and the folders. Reading tells a state that does not exist from one that cannot be
 * used, so a caller can treat the two differently. Writing goes to a second name first and renames
 * it over the real one, so a reader finds either the old state or the new one whole.
 */
#include "tools/vorn-host/watch_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/vorn-host/posix/write_all.h"

namespace Vorn::HostTool {

namespace {

constexpr const char* kName = "watch-state.json";
constexpr const char* kTemporaryName = "watch-state.json.new";

}  // namespace

std::string WatchStatePath(const std::string& storeDirectory) {
  return storeDirectory + "/" + kName;
}

// Use `state` only after kRead: the time is stored before the folders are parsed, so kDamaged can
// leave it half updated.
StateRead ReadWatchState(const std::string& storeDirectory, WatchState& state, std::string& error) {
  std::ifstream stream(WatchStatePath(storeDirectory), std::ios::binary);
  if (!stream) {
    if (errno == ENOENT) {
      return StateRead::kMissing;
    }
    error = std::strerror(errno);
    return StateRead::kDamaged;
  }
  std::stringstream text;
  text << stream.rdbuf();
  try {
    const nlohmann::json document = nlohmann::json::parse(text.str());
    const nlohmann::json& until = document.at("handled_until");
    const auto seconds = until.at("seconds").get<int64_t>();
    const auto nanoseconds = until.at("nanoseconds").get<int64_t>();
    // Keeps the timespec normalised: 999999999 nanoseconds pass, 1000000000 is refused.
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) {
      error = "the point is out of range";
      return StateRead::kDamaged;
    }
    state.handledUntil.tv_sec = static_cast<time_t>(seconds);
    state.handledUntil.tv_nsec = static_cast<long>(nanoseconds);
    state.folders = document.at("folders").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& fault) {
    error = fault.what();
    return StateRead::kDamaged;
  }
  return StateRead::kRead;
}

bool WriteWatchState(const std::string& storeDirectory, const WatchState& state,
                     std::string& error) {
  const nlohmann::json document = {{"handled_until",
                                    {{"seconds", static_cast<int64_t>(state.handledUntil.tv_sec)},
                                     {"nanoseconds",
                                      static_cast<int64_t>(state.handledUntil.tv_nsec)}}},
                                   {"folders", state.folders}};
  const std::string text = document.dump(2) + "\n";
  const std::string temporary = storeDirectory + "/" + kTemporaryName;
  // O_TRUNC clears what an interrupted write left behind, and O_NOFOLLOW refuses a symbolic link
  // under the temporary name.
  const int file =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  const bool written = WriteAll(file, text) && fsync(file) == 0;
  // Saved because close may overwrite errno; a failed rename reports its own errno instead.
  const int cause = errno;
  close(file);
  if (!written || rename(temporary.c_str(), WatchStatePath(storeDirectory).c_str()) != 0) {
    error = "cannot write " + WatchStatePath(storeDirectory) + ": " +
            std::strerror(written ? errno : cause);
    unlink(temporary.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. Failure here is not reported, as the
  // new state is already in place.
  const int directory = open(storeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return true;
}

}  // namespace Vorn::HostTool
