#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// What the folders a watch protects hold: their baseline.
struct FolderTally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t largest = 0;  // the size of the largest file
};

// Counts the regular files below `folders`, following no link and passing
// over what cannot be read.
FolderTally TallyFolders(const std::vector<std::string>& folders);

// The bytes of the files in `backupDirectory`: what the store holds already.
uint64_t BytesHeld(const std::string& backupDirectory);

// Limits that hold the baseline of `tally` with room for change: at least
// twice its bytes and four times its files, a file size limit above its
// largest file, none below the module's defaults, and a total of no more
// than `room`, the bytes the store's disk can give it while keeping a tenth
// of itself free (what the store holds already included).
StoreLimits ChooseLimits(const FolderTally& tally, uint64_t room);

// Whether `limits` hold the baseline of `tally` (every file, the largest
// included, and its bytes once over); false with what falls short in
// `shortfall`.
bool LimitsHold(const StoreLimits& limits, const FolderTally& tally, std::string& shortfall);

}  // namespace Vorn::HostTool
