/*
 * Sizes a backup store from what the protected folders hold. TallyFolders walks the folders into a
 * FolderTally, ChooseLimits turns that tally and the disk's room into StoreLimits, and LimitsHold
 * compares a tally with limits, whether just chosen or older. BytesHeld separately adds up the
 * files directly inside a backup directory. The functions share no state; the tally is what links
 * them.
 */
#include "tools/vorn-host/store/chosen_limits.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

FolderTally TallyFolders(const std::vector<std::string>& folders) {
  FolderTally tally;
  for (const std::string& folder : folders) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator
        entry(FsPath(folder), std::filesystem::directory_options::skip_permission_denied, error);
    // An error ends the walk of this folder only: what was counted so far stays, and the next
    // folder starts with a fresh error.
    for (; !error && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(error)) {
      std::error_code ignored;
      // The link test comes first because is_regular_file follows links and would count a link's
      // target.
      if (entry->is_symlink(ignored) || !entry->is_regular_file(ignored)) {
        continue;
      }
      const uint64_t size = entry->file_size(ignored);
      if (ignored) {
        continue;
      }
      tally.files += 1;
      tally.bytes += size;
      tally.largest = std::max(tally.largest, size);
    }
  }
  return tally;
}

uint64_t BytesHeld(const std::string& backupDirectory) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(backupDirectory), error)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) {
      bytes += entry.file_size(ignored);
    }
  }
  return bytes;
}

StoreLimits ChooseLimits(const FolderTally& tally, uint64_t room) {
  const StoreLimits defaults;
  StoreLimits limits;
  // Capped at a quarter of the 32-bit range so that the product below cannot wrap; 3,000 files
  // give 12,000 backups.
  const uint64_t files = std::min<uint64_t>(std::numeric_limits<uint32_t>::max() / 4, tally.files);
  limits.maxBackupCount =
      std::max<uint32_t>(defaults.maxBackupCount, static_cast<uint32_t>(files * 4));
  const uint64_t wanted = std::max(defaults.maxTotalSize, tally.bytes * 2);
  // The default wins over a small room: 8 GiB of files want 16 GiB and get 10 GiB if that is the
  // room, but a room of 0 still gives the default total.
  limits.maxTotalSize = std::max(defaults.maxTotalSize, std::min(wanted, room));
  // Above the largest file, so that it fits however it grows a little.
  limits.maxFileSize =
      std::min(limits.maxTotalSize, std::max(defaults.maxFileSize, tally.largest * 2));
  return limits;
}

bool LimitsHold(const StoreLimits& limits, const FolderTally& tally, std::string& shortfall) {
  // Equality passes in each check, and only the first shortfall found is reported.
  if (tally.files > limits.maxBackupCount) {
    shortfall = std::to_string(tally.files) + " files, more than the " +
                std::to_string(limits.maxBackupCount) + " backups the store keeps";
    return false;
  }
  if (tally.bytes > limits.maxTotalSize) {
    shortfall = std::to_string(tally.bytes) + " bytes, more than the " +
                std::to_string(limits.maxTotalSize) + " the store keeps";
    return false;
  }
  if (tally.largest > limits.FileSizeLimit()) {
    shortfall = "a file of " + std::to_string(tally.largest) + " bytes, above the limit of " +
                std::to_string(limits.FileSizeLimit()) + " for one file";
    return false;
  }
  return true;
}

}  // namespace Vorn::HostTool
