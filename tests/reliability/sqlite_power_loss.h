#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Power-loss model of SQLite's own I/O, which the core library's model
// (core/testing/power_loss.h) never sees: a VFS registered as SQLite's
// default that passes every call to the VFS that was the default before, and
// follows, for the files of one directory, what a loss of power would leave
// of them under the weakest guarantee a file system gives:
//   - a file keeps the bytes it held at its last successful xSync; writes and
//     truncations since then may be lost, whole or in part, and in any order
//     (SQLITE_SYNC_DATAONLY counts as a sync of the data and the size, as
//     fdatasync makes it, and of no name);
//   - the directory keeps the names it held at its last sync: a name created
//     since then may vanish, a name deleted since then may come back with the
//     bytes its file last synced. The directory is synced where the default
//     Unix VFS syncs it: at the first xSync of a rollback journal, super
//     journal or write-ahead log opened to be created, and by an xDelete asked
//     to sync it.
// The wal-index ("-shm"), which SQLite maps into memory without opening it
// through the VFS, is taken as it stands: its pages may reach the disk at any
// time, and SQLite must not trust it after a loss. Other files the VFS never
// opened are not in the model's images.
namespace Vorn::Reliability {

// File name -> content: what one directory holds.
using DirectoryImage = std::map<std::string, std::string>;

enum class SqliteTearing {
  kWhole,      // every unsynced write is lost; names since the last directory
               // sync are undone
  kTorn,       // the first half of each file's unsynced writes reached the
               // disk, the last of them cut at a 512-byte sector boundary;
               // the names stand as they are
  kScattered,  // every other unsynced write reached the disk (the disk wrote
               // them out of order); names are undone
};

class SqlitePowerLoss {
 public:
  // Registers the model as SQLite's default VFS over the regular files
  // directly inside `directory`; what they hold now counts as durable. From
  // now on `onCutPoint`, when given, runs before each xSync and each xDelete
  // of a file of the directory, on the thread that makes it, with nothing
  // of the model's locked. Connections opened before keep their VFS.
  SqlitePowerLoss(const std::string& directory, std::function<void()> onCutPoint);
  // Gives SQLite its earlier default VFS back. Every connection opened
  // through the model must be closed before.
  ~SqlitePowerLoss();
  SqlitePowerLoss(const SqlitePowerLoss&) = delete;
  SqlitePowerLoss& operator=(const SqlitePowerLoss&) = delete;

  // Whether SQLite took the model as its default VFS.
  bool Registered() const;
  // Successful syncs of files of the directory since the model started.
  uint64_t SyncPoints() const;

  // What the directory would hold if the power failed now.
  DirectoryImage ImageAfterPowerLoss(SqliteTearing tearing) const;

  struct State;

 private:
  std::unique_ptr<State> state;
};

// Makes `directory` hold exactly the regular files of `image`, as a machine
// finds them when the power comes back. False when one cannot be written or
// removed.
bool RestoreDirectoryImage(const std::string& directory, const DirectoryImage& image);

}  // namespace Vorn::Reliability
