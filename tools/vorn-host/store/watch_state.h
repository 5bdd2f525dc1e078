#pragma once

#include <time.h>

#include <string>
#include <vector>

namespace Vorn::HostTool {

// What a watch keeps in the store folder so that a later watch loses nothing
// that changed in between: the point up to which every change below its
// folders was handled, and the folders (real paths). The file is JSON,
// replaced as ReplacePrivateFile replaces a file, private to the owner (mode
// 0600).
struct WatchState {
  timespec handledUntil{};  // CLOCK_REALTIME
  std::vector<std::string> folders;
};

// "watch-state.json" in `storeDirectory`.
std::string WatchStatePath(const std::string& storeDirectory);

enum class StateRead { kRead, kMissing, kDamaged };

// Reads the state of the last watch on the store. kMissing when no watch has
// kept one; kDamaged, with `error` saying why, when the file is no state.
StateRead ReadWatchState(const std::string& storeDirectory, WatchState& state, std::string& error);

// Replaces the state atomically: a reader sees the old one or the new one,
// never a part. False with `error` when it could not be written (the old one
// then stays).
bool WriteWatchState(const std::string& storeDirectory, const WatchState& state,
                     std::string& error);

}  // namespace Vorn::HostTool
