#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Power-loss model of the core runtime library's test build
// (libvorn_core_testing), in the manner of a fault-injecting file system: it
// follows every sync the core library makes and can say, at any instant, what
// the watched directories would hold if the power failed then, under the
// weakest guarantee a file system gives:
//   - a file keeps only the bytes it held at its last successful data sync
//     (IFile::Flush); a file never synced is empty. Its last write time is
//     the one of its last full sync, that of a data sync only when the file
//     system stamped it itself (a time set by hand needs the full one);
//   - a directory keeps only the names it held at its last successful
//     directory sync (the one MoveFile and DeleteFile make): a name created or
//     renamed since then vanishes, a name removed since then comes back. A
//     watched directory whose own name its watched parent does not keep
//     vanishes with everything in it.
// Every call of the core library that makes data or names durable reports
// itself through core/fault_injection.h; one that does not is, to this model,
// a sync that never happened, and the tests built on it will say so.
namespace Tarnel::Testing {

struct SurvivingFile {
  std::string content;
  int64_t modified = 0;  // last write, nanoseconds since the epoch
  bool operator==(const SurvivingFile&) const = default;
};

// Watched directory -> file name -> what a loss of power leaves of the file;
// no entry at all for a watched directory that would be gone.
using PowerLossImage = std::map<std::string, std::map<std::string, SurvivingFile>>;

enum class Tearing {
  kWhole,  // unsynced writes are lost whole
  kTorn,   // the first half of a file's unsynced bytes reached the disk, cut at
           // a 512-byte sector boundary; the rest did not
};

// Starts the model over `directories` (regular files directly inside them,
// and of their folders those that are watched too). What they hold now counts
// as durable; one that does not exist yet may be made later, below a watched
// parent. From now on `onSyncPoint`, when given,
// runs after every successful sync the core library makes (on the thread that
// made it). Replaces an earlier model. False when a directory cannot be read.
bool StartPowerLossModel(const std::vector<std::string>& directories,
                         std::function<void()> onSyncPoint = nullptr);

// Stops following syncs; the last state stays readable.
void StopPowerLossModel();

// Syncs seen since the model started.
uint64_t PowerLossSyncPoints();

// What the watched directories would hold if the power failed now.
PowerLossImage ImageAfterPowerLoss(Tearing tearing);

// Makes each watched directory of `image` hold exactly the image's files, with
// their contents and modification times, as a machine finds them when the
// power comes back; a watched directory the image lacks is removed with all
// it holds, one it has is made. False when a file cannot be written.
bool RestorePowerLossImage(const PowerLossImage& image);

}  // namespace Tarnel::Testing
