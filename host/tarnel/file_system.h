#pragma once

#include <cstdint>

#include "host/tarnel/date_time.h"
#include "host/tarnel/export.h"
#include "host/tarnel/string.h"

namespace Tarnel::OS::FileSystem {

// Every path may begin with "${P}" (see path.h). None of these functions throws;
// each may be called from any thread.

// True when `path` names a directory. With `noFollow` false a symbolic link to
// a directory counts as one.
[[nodiscard]] TARNEL_API bool DirectoryExists(const char* path, bool noFollow);

// True when `path` names a regular file. With `noFollow` false a symbolic link
// to a regular file counts as one.
[[nodiscard]] TARNEL_API bool FileExists(const char* path, bool noFollow);

// The last write time of the regular file at `path`, following a symbolic
// link unless `noFollow`. False when there is no such file.
[[nodiscard]] TARNEL_API bool GetLastWriteTime(const char* path, bool noFollow, DateTime* time);

// Creates one directory (mode 0700; the parent must exist), then syncs the
// parent so that the new name survives a crash. False when it could not be
// created, also when something already stands at `path`; when only the sync
// failed, the directory is there but not known to be durable, and false is
// returned all the same.
[[nodiscard]] TARNEL_API bool CreateDirectory(const char* path);

// Replaces `to` by `from` atomically (a rename within one file system), then
// syncs the directory of `to` (and that of `from`, if it differs) so that the
// new name survives a crash. On failure nothing has moved, unless only the
// directory sync failed: then the move is done but not known to be durable, and
// false is returned all the same.
[[nodiscard]] TARNEL_API bool MoveFile(const char* from, const char* to);

// Called with the path and the error number when a deletion fails.
using DeleteErrorCallback = void (*)(const char* path, int error);

// Removes the file at `path`. A missing file counts as removed. With
// `syncDirectory` the directory is synced afterwards. `onError`, when given, is
// told why a deletion failed. True when no file stands at `path` afterwards.
[[nodiscard]] TARNEL_API bool DeleteFile(const char* path, bool syncDirectory,
                                         DeleteErrorCallback onError);

// Removes from `directory` what a File::CreateUnique with `prefix` by the
// calling user left behind and what only such a call can have made: regular
// files named `prefix` and 16 lower-case hexadecimal digits, owned by the
// calling user, with a single link and unwritten for `minimumAgeSeconds`, so
// that a file another process is still writing stays. Nothing else is touched,
// whoever made it. Errors are passed over.
TARNEL_API void RemoveOwnTemporaries(const char* directory, const char* prefix,
                                     uint64_t minimumAgeSeconds);

// Called once per reported entry with its full path, its name within its
// directory, its size in bytes, whether it is a directory, its times and the
// caller's pointer. Returning false ends the enumeration.
using EnumerateCallback = bool (*)(const char* path, const char* name, uint64_t size,
                                   bool isDirectory, const FileTimes& times, void* user);

// Reports the entries of `directory` (never "." or ".."), in no set order.
// - `recursive`: also the entries of its subdirectories, depth first.
// - `regularFilesOnly`: report regular files only (directories are still
//   descended into when `recursive`).
// - `skipSymbolicLinks`: a symbolic link is neither reported nor followed;
//   otherwise it is reported as what it points to.
// - `stopOnError`: an entry that cannot be examined ends the enumeration with
//   false; otherwise it is skipped.
// Returns false when the directory cannot be opened or read (or an entry fails
// under `stopOnError`); true otherwise, also when the callback ended it early.
[[nodiscard]] TARNEL_API bool EnumerateFiles(Utils::String& directory, bool recursive,
                                             EnumerateCallback callback, void* user,
                                             bool regularFilesOnly, bool skipSymbolicLinks,
                                             bool stopOnError);

}  // namespace Tarnel::OS::FileSystem
