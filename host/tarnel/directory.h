#pragma once

#include <cstdint>

#include "host/tarnel/export.h"
#include "host/tarnel/string.h"

namespace Tarnel::OS {

class File;

// A folder held by its handle from the moment it is opened. Files are made,
// named, replaced and removed in the folder the handle holds and the names
// are made durable there, whatever becomes of the path it was opened by: a
// folder on the way renamed, or a link put in its place, sends nothing
// elsewhere. Names given to the calls below are single entries of the folder,
// never paths; a link standing at one is never followed. Every call returns
// true on success and leaves the folder open either way. Closed when
// destroyed. Not safe for concurrent use of one object.
class TARNEL_API Directory final {
 public:
  Directory();
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the folder at `path` (it may begin with "${P}") without following a
  // symbolic link, or on Windows a reparse point (a link or a junction), in
  // any of its components, the last included. Fails on such a link anywhere
  // on the way, on a component that is no folder and on a missing one; then
  // nothing is open. Closes a folder opened before.
  [[nodiscard]] bool Open(const char* path);
  [[nodiscard]] bool IsOpen() const;
  // Closes the folder; a closed folder fails every call.
  void Close();

  // Creates a new regular file for writing in the folder under a name that
  // nothing held, as File::CreateUnique does (`prefix` and 16 random
  // hexadecimal digits, mode 0600, nothing that exists opened or followed),
  // and opens `file` on it. On success `name` holds the new file's name; on
  // failure nothing was created, `file` is closed and `name` is unchanged.
  [[nodiscard]] bool CreateUnique(const char* prefix, File& file, Utils::String& name);
  // Creates a file for writing in the folder that has no name, as
  // File::CreateAnonymous does, and opens `file` on it; LinkUnique names it.
  // False where the file system cannot do this, with nothing created and
  // `file` closed.
  [[nodiscard]] bool CreateAnonymous(File& file);
  // Gives `file`, made by CreateAnonymous of this folder, a name in the folder
  // drawn as by CreateUnique, after making its content durable. On success
  // `name` holds the name and `file` stays open; on failure the file stays
  // without a name and `name` is unchanged.
  [[nodiscard]] bool LinkUnique(File& file, const char* prefix, Utils::String& name);

  // Replaces the entry `to` of the folder by its entry `from` atomically,
  // whatever stands at `to` (a link is replaced, not followed), then syncs the
  // folder so that the new name survives a crash. On failure nothing has
  // moved, unless only the sync failed: then the move is done but not known
  // to be durable, and false is returned all the same.
  [[nodiscard]] bool MoveFile(const char* from, const char* to);
  // Removes the entry `name` of the folder, when it is no folder. A missing
  // entry counts as removed. True when nothing stands at `name` afterwards.
  [[nodiscard]] bool DeleteFile(const char* name);
  // True when the entry `name` of the folder is a regular file (a link is
  // not one).
  [[nodiscard]] bool FileExists(const char* name);
  // Removes from the folder what a CreateUnique with `prefix` by the calling
  // user left behind, as FileSystem::RemoveOwnTemporaries does for a folder
  // by its path. Errors are passed over.
  void RemoveOwnTemporaries(const char* prefix, uint64_t minimumAgeSeconds);

 private:
  int64_t handle;  // the platform's handle of the folder; -1 while closed
};

// Callers hold Directory objects in their own memory: the size is part of the
// interface.
static_assert(sizeof(Directory) == 8, "the Directory object's size is fixed");

}  // namespace Tarnel::OS
