/*
 * Stores the watch's point in time and its folders as JSON and reads them back, sorting what it
 * finds into read, missing or damaged. Reader and writer share the path and the key names, so a
 * key must be changed in both.
 */
#include "tools/vorn-host/store/watch_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

constexpr const char* kName = "watch-state.json";

}  // namespace

std::string WatchStatePath(const std::string& storeDirectory) {
  return storeDirectory + "/" + kName;
}

// Use `state` only after kRead: the time is assigned before the folders are parsed, so a damaged
// list can leave it half filled.
StateRead ReadWatchState(const std::string& storeDirectory, WatchState& state, std::string& error) {
  std::ifstream stream(WatchStatePath(storeDirectory), std::ios::binary);
  if (!stream) {
    // Only an absent file means that no state was kept; another failure to open, such as a denied
    // permission, is reported as damaged.
    if (errno == ENOENT) {
      return StateRead::kMissing;
    }
    error = std::strerror(errno);
    return StateRead::kDamaged;
  }
  std::stringstream text;
  text << stream.rdbuf();
  try {
    // Cut or empty text, a missing key and a value of the wrong type all throw, and the one
    // handler below turns them into kDamaged.
    const nlohmann::json document = nlohmann::json::parse(text.str());
    const nlohmann::json& until = document.at("handled_until");
    const auto seconds = until.at("seconds").get<int64_t>();
    const auto nanoseconds = until.at("nanoseconds").get<int64_t>();
    // Nanoseconds must stay within one second: 999999999 passes, 1000000000 is refused.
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
  return ReplacePrivateFile(WatchStatePath(storeDirectory), document.dump(2) + "\n", error);
}

}  // namespace Vorn::HostTool
