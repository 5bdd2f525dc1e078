/*
 * Puts a SQLite VFS in front of the default one and mirrors, in memory, what a directory's files
 * would hold after a power failure. Calls on those files go through to the real file; successful
 * writes, truncations, syncs and deletes also update the mirror, which keeps synced bytes apart
 * from pending changes and durable names apart from current ones. A callback runs just before a
 * sync or a delete, so a test can take an image there. Such an image can later be written back to
 * a directory and opened. One mutex guards the mirror, and the callback runs without it.
 */
#include "tests/reliability/sqlite_power_loss.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Vorn::Reliability {

// The mutex covers both name maps, the inodes they point to and the sync count. The members set in
// the constructor (directory, callback, VFS pointers) stay unchanged afterwards and are read
// without it.
struct SqlitePowerLoss::State {
  // One write or truncation that no sync has made durable yet.
  struct Change {
    int64_t offset = 0;
    std::string data;
    bool truncation = false;  // then `offset` is the new size
  };
  // A file's bytes apart from its name: a name deleted and made anew names
  // another one, and the deleted name may come back with the old one.
  struct Inode {
    // Applying `unsynced` in order to `synced` gives `current`. Writes, truncations and syncs must
    // keep this true, since the images are built from `synced` and `unsynced` alone.
    std::string synced;   // what its last sync made durable
    std::string current;  // every write applied
    std::vector<Change> unsynced;
  };
  using InodePointer = std::shared_ptr<Inode>;

  std::string directory;  // canonical
  std::function<void()> onCutPoint;
  sqlite3_vfs* real = nullptr;
  // SQLite keeps a pointer to this structure while it is registered, so the state must not move;
  // it lives on the heap behind a unique_ptr for that reason too.
  sqlite3_vfs vfs{};
  bool registered = false;

  mutable std::mutex mutex;
  std::map<std::string, InodePointer> names;         // what the directory holds now
  // Shares its inodes with `names`. A file's sync therefore shows through both maps, while a name
  // added or erased in one leaves the other as it was until the directory counts as synced.
  std::map<std::string, InodePointer> durableNames;  // what it held at its last sync
  uint64_t syncPoints = 0;

  // The name within the directory of `path`, when it is a file of it.
  bool NameOf(const char* path, std::string& name) const {
    // SQLite passes a null name for temporary files, which are no part of the modelled directory.
    if (path == nullptr) {
      return false;
    }
    const std::filesystem::path file(path);
    std::error_code error;
    // Resolves symbolic links and relative parts, so that different spellings of the directory
    // compare equal to `directory`. A file in a subdirectory has another parent and is not
    // matched.
    const std::filesystem::path parent =
        std::filesystem::weakly_canonical(file.parent_path(), error);
    if (error || parent.string() != directory) {
      return false;
    }
    name = file.filename().string();
    return true;
  }

  // Must be called without the mutex: the callback is expected to take an image, which locks it,
  // and std::mutex is not recursive.
  void CutPoint() const {
    if (onCutPoint) {
      onCutPoint();
    }
  }
};

namespace {

using UnsyncedChange = SqlitePowerLoss::State::Change;
using ModelInode = SqlitePowerLoss::State::Inode;
using InodePointer = SqlitePowerLoss::State::InodePointer;

constexpr size_t kTornSector = 512;

// Replays one change on a file's bytes. A write past the end fills the gap with zeros, as a file
// system does: 4 bytes at offset 20 of a 10-byte file give 24 bytes, with bytes 10 to 19 zero. A
// truncation to a larger size also grows the content with zeros.
void ApplyChange(std::string& content, const UnsyncedChange& change) {
  const size_t offset = static_cast<size_t>(change.offset);
  if (change.truncation) {
    content.resize(offset);
    return;
  }
  if (content.size() < offset + change.data.size()) {
    content.resize(offset + change.data.size(), '\0');
  }
  content.replace(offset, change.data.size(), change.data);
}

// Builds the content from the last synced bytes and a choice of the pending changes: none for
// kWhole, the first half with its last write cut for kTorn, every second one for kScattered.
std::string SurvivingBytes(const ModelInode& inode, SqliteTearing tearing) {
  std::string content = inode.synced;
  const std::vector<UnsyncedChange>& changes = inode.unsynced;
  switch (tearing) {
    case SqliteTearing::kWhole:
      break;
    case SqliteTearing::kTorn: {
      // Rounds up, so a single pending change is already torn. Of 5 changes 3 are reached: the
      // first two are applied whole and the third is cut. With no changes nothing is reached, and
      // the synced bytes stand.
      const size_t reached = (changes.size() + 1) / 2;
      for (size_t i = 0; i + 1 < reached; ++i) {
        ApplyChange(content, changes[i]);
      }
      if (reached > 0) {
        // The last write that reached the disk did so up to a sector boundary
        // halfway through it.
        UnsyncedChange last = changes[reached - 1];
        if (!last.truncation) {
          const size_t start = static_cast<size_t>(last.offset);
          // The cut is a sector boundary in the file, not in the write. 100 bytes at offset 1000
          // give 1050, rounded down to 1024, so 24 bytes survive. For 24 bytes at offset 32 the
          // boundary is 0, before the start, and no byte survives.
          const size_t cut = (start + last.data.size() / 2) / kTornSector * kTornSector;
          last.data.resize(cut > start ? cut - start : 0);
        }
        // Even when cut to no data, a write beyond the end still extends the content with zeros up
        // to its offset: the size can grow without the bytes arriving.
        ApplyChange(content, last);
      }
      break;
    }
    case SqliteTearing::kScattered:
      // Takes changes 0, 2, 4 and so on, so a later write can be present while an earlier one is
      // missing, as when a disk reorders writes between syncs.
      for (size_t i = 0; i < changes.size(); i += 2) {
        ApplyChange(content, changes[i]);
      }
      break;
  }
  return content;
}

// What SQLite is given for each file it opens through the model: the
// default VFS's own file follows it in the same block.
struct ModelFile {
  sqlite3_file base;  // first, as SQLite addresses it
  SqlitePowerLoss::State* state = nullptr;
  // Shared ownership lets an open file go on recording changes after its name was deleted, without
  // touching a new file made under the same name.
  InodePointer inode;            // null: not a file of the directory, passed on alone
  bool syncsDirectory = false;   // its first sync also syncs the directory
  sqlite3_file* real = nullptr;  // the default VFS's file
};

// The size of ModelFile rounded up to the strictest alignment, so that the default VFS's file can
// start there. A size of 40 with an alignment of 16 would give 48.
constexpr size_t kRealFileOffset = (sizeof(ModelFile) + alignof(std::max_align_t) - 1) /
                                   alignof(std::max_align_t) * alignof(std::max_align_t);

ModelFile* ModelOf(sqlite3_file* file) { return reinterpret_cast<ModelFile*>(file); }
sqlite3_file* RealOf(sqlite3_file* file) { return ModelOf(file)->real; }

SqlitePowerLoss::State* StateOf(sqlite3_vfs* vfs) {
  return static_cast<SqlitePowerLoss::State*>(vfs->pAppData);
}

// SQLite owns the memory block, so the destructor is called by hand to release the reference to
// the inode. The name maps hold their own references, and the model remembers the file after it is
// closed.
int ModelClose(sqlite3_file* file) {
  ModelFile* model = ModelOf(file);
  const int result = model->real->pMethods->xClose(model->real);
  model->~ModelFile();
  return result;
}

int ModelRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  return RealOf(file)->pMethods->xRead(RealOf(file), data, amount, offset);
}

void Note(ModelFile* model, UnsyncedChange change) {
  const std::lock_guard lock(model->state->mutex);
  // Applied before the move in the next line, which leaves `change` without its data.
  ApplyChange(model->inode->current, change);
  model->inode->unsynced.push_back(std::move(change));
}

int ModelWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  ModelFile* model = ModelOf(file);
  const int result = model->real->pMethods->xWrite(model->real, data, amount, offset);
  // Recorded after the real write succeeded. The bytes are copied, because the buffer belongs to
  // SQLite and may be reused once this returns.
  if (result == SQLITE_OK && model->inode != nullptr) {
    Note(model,
         UnsyncedChange{offset,
                        std::string(static_cast<const char*>(data), static_cast<size_t>(amount)),
                        false});
  }
  return result;
}

int ModelTruncate(sqlite3_file* file, sqlite3_int64 size) {
  ModelFile* model = ModelOf(file);
  const int result = model->real->pMethods->xTruncate(model->real, size);
  if (result == SQLITE_OK && model->inode != nullptr) {
    // Kept in the same list as the writes, so that a truncation keeps its place among them and can
    // be lost or survive like them.
    Note(model, UnsyncedChange{size, std::string(), true});
  }
  return result;
}

int ModelSync(sqlite3_file* file, int flags) {
  ModelFile* model = ModelOf(file);
  if (model->inode != nullptr) {
    // Comes before the real sync, while the pending changes are still pending; afterwards they
    // would already count as durable and the image would miss the state a failure during the sync
    // can leave.
    model->state->CutPoint();
  }
  const int result = model->real->pMethods->xSync(model->real, flags);
  if (result == SQLITE_OK && model->inode != nullptr) {
    SqlitePowerLoss::State& state = *model->state;
    const std::lock_guard lock(state.mutex);
    model->inode->synced = model->inode->current;
    model->inode->unsynced.clear();
    if (model->syncsDirectory) {
      // A directory sync makes all of its current names durable, not just this file's, and
      // deletions as well as creations. The flag is then cleared, so later syncs of this open file
      // leave the names alone.
      state.durableNames = state.names;
      model->syncsDirectory = false;
    }
    // Counts successful syncs of modelled files. Deletes also run the callback but are not
    // counted, so a test can collect more cut points than this number.
    ++state.syncPoints;
  }
  return result;
}

// This and the following methods pass on the inner file, because the default VFS expects its own
// structure, which lies behind ModelFile. They change no file content that the model tracks.
int ModelFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
}
int ModelLock(sqlite3_file* file, int level) {
  return RealOf(file)->pMethods->xLock(RealOf(file), level);
}
int ModelUnlock(sqlite3_file* file, int level) {
  return RealOf(file)->pMethods->xUnlock(RealOf(file), level);
}
int ModelCheckReservedLock(sqlite3_file* file, int* reserved) {
  return RealOf(file)->pMethods->xCheckReservedLock(RealOf(file), reserved);
}
int ModelFileControl(sqlite3_file* file, int operation, void* argument) {
  return RealOf(file)->pMethods->xFileControl(RealOf(file), operation, argument);
}
int ModelSectorSize(sqlite3_file* file) {
  return RealOf(file)->pMethods->xSectorSize(RealOf(file));
}
// Passing on the real device's properties lets SQLite choose the same writes and syncs as it would
// without the model.
int ModelDeviceCharacteristics(sqlite3_file* file) {
  return RealOf(file)->pMethods->xDeviceCharacteristics(RealOf(file));
}
// Changes to the mapped memory reach no method here and are not recorded; the image takes the
// shared-memory file from disk instead.
int ModelShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** mapped) {
  return RealOf(file)->pMethods->xShmMap(RealOf(file), page, pageSize, extend, mapped);
}
int ModelShmLock(sqlite3_file* file, int offset, int count, int flags) {
  return RealOf(file)->pMethods->xShmLock(RealOf(file), offset, count, flags);
}
void ModelShmBarrier(sqlite3_file* file) { RealOf(file)->pMethods->xShmBarrier(RealOf(file)); }
int ModelShmUnmap(sqlite3_file* file, int deleteFlag) {
  return RealOf(file)->pMethods->xShmUnmap(RealOf(file), deleteFlag);
}

// Version 2: no memory-mapped reads, so that every byte SQLite reads from a
// database comes through xRead.
constexpr sqlite3_io_methods kModelMethods = {
    2,
    ModelClose,
    ModelRead,
    ModelWrite,
    ModelTruncate,
    ModelSync,
    ModelFileSize,
    ModelLock,
    ModelUnlock,
    ModelCheckReservedLock,
    ModelFileControl,
    ModelSectorSize,
    ModelDeviceCharacteristics,
    ModelShmMap,
    ModelShmLock,
    ModelShmBarrier,
    ModelShmUnmap,
    nullptr,
    nullptr,
};

int ModelOpen(sqlite3_vfs* vfs, sqlite3_filename path, sqlite3_file* file, int flags,
              int* outFlags) {
  SqlitePowerLoss::State& state = *StateOf(vfs);
  ModelFile* model = new (file) ModelFile();
  model->state = &state;
  model->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileOffset);
  // SQLite's contract is that a file whose methods are set needs closing even if its open failed.
  // Starting from null lets the failure branch tell the two cases apart.
  model->real->pMethods = nullptr;
  const int result = state.real->xOpen(state.real, path, model->real, flags, outFlags);
  if (result != SQLITE_OK) {
    if (model->real->pMethods != nullptr) {
      model->real->pMethods->xClose(model->real);
    }
    model->~ModelFile();
    // Tells SQLite that there is nothing to close; otherwise it would call xClose on an object
    // already destroyed.
    file->pMethods = nullptr;
    return result;
  }
  model->base.pMethods = &kModelMethods;
  std::string name;
  if (state.NameOf(path, name)) {
    const std::lock_guard lock(state.mutex);
    // Inserts a null pointer for an unknown name. A known name yields the existing inode, so
    // several connections to one file record into the same history.
    InodePointer& inode = state.names[name];
    if (inode == nullptr) {
      inode = std::make_shared<ModelInode>();  // made just now: its name is not durable yet
    }
    model->inode = inode;
    // Where the default Unix VFS syncs the directory after the file.
    const int type = flags & 0x0FFF00;
    // A main database does not qualify. Its new name becomes durable when a newly opened journal
    // or WAL is first synced, or through a delete that syncs the directory.
    model->syncsDirectory = (flags & SQLITE_OPEN_CREATE) != 0 &&
                            (type == SQLITE_OPEN_MAIN_JOURNAL ||
                             type == SQLITE_OPEN_SUPER_JOURNAL || type == SQLITE_OPEN_WAL);
  }
  return SQLITE_OK;
}

int ModelDelete(sqlite3_vfs* vfs, const char* path, int syncDirectory) {
  SqlitePowerLoss::State& state = *StateOf(vfs);
  std::string name;
  const bool watched = state.NameOf(path, name);
  if (watched) {
    // Here the name is still in place, so an image shows the moment before the deletion. For a
    // rollback journal that is the moment before the commit takes effect.
    state.CutPoint();
  }
  const int result = state.real->xDelete(state.real, path, syncDirectory);
  if (watched && (result == SQLITE_OK || result == SQLITE_IOERR_DELETE_NOENT)) {
    const std::lock_guard lock(state.mutex);
    // The durable map still holds the inode. Until the directory is synced, kWhole and kScattered
    // images bring the deleted file back.
    state.names.erase(name);
    if (syncDirectory != 0) {
      state.durableNames = state.names;
    }
  }
  return result;
}

// The remaining VFS methods hand over the default VFS itself rather than `vfs`, since its
// functions may read their own structure and private data.
int ModelAccess(sqlite3_vfs* vfs, const char* path, int flags, int* result) {
  return StateOf(vfs)->real->xAccess(StateOf(vfs)->real, path, flags, result);
}
int ModelFullPathname(sqlite3_vfs* vfs, const char* path, int size, char* full) {
  return StateOf(vfs)->real->xFullPathname(StateOf(vfs)->real, path, size, full);
}
void* ModelDlOpen(sqlite3_vfs* vfs, const char* path) {
  return StateOf(vfs)->real->xDlOpen(StateOf(vfs)->real, path);
}
void ModelDlError(sqlite3_vfs* vfs, int size, char* message) {
  StateOf(vfs)->real->xDlError(StateOf(vfs)->real, size, message);
}
// A function that returns a pointer to a function taking and returning nothing, the shape SQLite
// prescribes for xDlSym.
void (*ModelDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return StateOf(vfs)->real->xDlSym(StateOf(vfs)->real, library, symbol);
}
void ModelDlClose(sqlite3_vfs* vfs, void* library) {
  StateOf(vfs)->real->xDlClose(StateOf(vfs)->real, library);
}
int ModelRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return StateOf(vfs)->real->xRandomness(StateOf(vfs)->real, size, out);
}
int ModelSleep(sqlite3_vfs* vfs, int microseconds) {
  return StateOf(vfs)->real->xSleep(StateOf(vfs)->real, microseconds);
}
int ModelCurrentTime(sqlite3_vfs* vfs, double* now) {
  return StateOf(vfs)->real->xCurrentTime(StateOf(vfs)->real, now);
}
int ModelGetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return StateOf(vfs)->real->xGetLastError(StateOf(vfs)->real, size, message);
}
int ModelCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return StateOf(vfs)->real->xCurrentTimeInt64(StateOf(vfs)->real, now);
}

// Returns a finished list rather than iterating for the caller, so files can be removed while
// walking it. A directory that cannot be opened gives an empty list.
std::vector<std::filesystem::path> RegularFiles(const std::string& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
  return files;
}

}  // namespace

SqlitePowerLoss::SqlitePowerLoss(const std::string& directory, std::function<void()> onCutPoint)
    : state(std::make_unique<State>()) {
  std::error_code error;
  state->directory = std::filesystem::weakly_canonical(directory, error).string();
  state->onCutPoint = std::move(onCutPoint);
  for (const std::filesystem::path& file : RegularFiles(directory)) {
    auto inode = std::make_shared<ModelInode>();
    // Files present at the start count as fully synced, and so do their names.
    inode->synced = inode->current = Testing::ReadFile(file.string());
    state->names[file.filename().string()] = inode;
  }
  state->durableNames = state->names;
  state->real = sqlite3_vfs_find(nullptr);
  // The version 2 table below forwards xCurrentTimeInt64, which a version 1 VFS does not have.
  // Leaving here keeps `registered` false, which callers can see through Registered().
  if (state->real == nullptr || state->real->iVersion < 2) {
    return;
  }
  sqlite3_vfs& vfs = state->vfs;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file: ModelFile with its padding, then the default VFS's
  // file.
  vfs.szOsFile = static_cast<int>(kRealFileOffset) + state->real->szOsFile;
  vfs.mxPathname = state->real->mxPathname;
  vfs.zName = "vorn-power-loss";
  vfs.pAppData = state.get();
  vfs.xOpen = ModelOpen;
  vfs.xDelete = ModelDelete;
  vfs.xAccess = ModelAccess;
  vfs.xFullPathname = ModelFullPathname;
  vfs.xDlOpen = ModelDlOpen;
  vfs.xDlError = ModelDlError;
  vfs.xDlSym = ModelDlSym;
  vfs.xDlClose = ModelDlClose;
  vfs.xRandomness = ModelRandomness;
  vfs.xSleep = ModelSleep;
  vfs.xCurrentTime = ModelCurrentTime;
  vfs.xGetLastError = ModelGetLastError;
  vfs.xCurrentTimeInt64 = ModelCurrentTimeInt64;
  // Registered as the default, so that databases opened without naming a VFS pass through the
  // model.
  state->registered = sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

// Connections opened through the model must be closed first: their files hold plain pointers to
// the state that is destroyed here.
SqlitePowerLoss::~SqlitePowerLoss() {
  if (state->registered) {
    sqlite3_vfs_unregister(&state->vfs);
    // Which VFS becomes the default after the default is unregistered is
    // SQLite's choice: the earlier one is made it again.
    sqlite3_vfs_register(state->real, 1);
  }
}

bool SqlitePowerLoss::Registered() const { return state->registered; }

uint64_t SqlitePowerLoss::SyncPoints() const {
  const std::lock_guard lock(state->mutex);
  return state->syncPoints;
}

// Can be called from the cut-point callback. kTorn uses the current names, so unsynced creations
// and deletions have taken effect; the other two use the names of the last directory sync, where
// new files are missing and deleted ones are back.
DirectoryImage SqlitePowerLoss::ImageAfterPowerLoss(SqliteTearing tearing) const {
  const std::lock_guard lock(state->mutex);
  DirectoryImage image;
  const std::map<std::string, InodePointer>& names =
      tearing == SqliteTearing::kTorn ? state->names : state->durableNames;
  for (const auto& [name, inode] : names) {
    image[name] = SurvivingBytes(*inode, tearing);
  }
  // The wal-index, which SQLite maps without opening it through the VFS.
  for (const std::filesystem::path& file : RegularFiles(state->directory)) {
    const std::string name = file.filename().string();
    // Copied as it is on disk now, whatever the tearing, and even if the durable names lack its
    // database.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) {
      image[name] = Testing::ReadFile(file.string());
    }
  }
  return image;
}

// Makes the regular files match the image and leaves subdirectories alone. It stops at the first
// failure, so after false the directory may be a mixture of old and new.
bool RestoreDirectoryImage(const std::string& directory, const DirectoryImage& image) {
  std::error_code error;
  for (const std::filesystem::path& file : RegularFiles(directory)) {
    // Files outside the image must go: a leftover journal or WAL would be taken by SQLite for part
    // of the restored state.
    if (image.count(file.filename().string()) == 0 && !std::filesystem::remove(file, error)) {
      return false;
    }
  }
  for (const auto& [name, content] : image) {
    const std::string path = directory + "/" + name;
    Testing::WriteFile(path, content);
    // Reading the file back is what detects a failed or partial write here.
    if (Testing::ReadFile(path) != content) {
      return false;
    }
  }
  return true;
}

}  // namespace Vorn::Reliability
