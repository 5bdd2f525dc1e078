#pragma once

#include <cstdint>
#include <string>

#include "host/tarnel/file_system.h"

// What the platform-neutral code of FileSystem (core/file_system.cpp) needs of
// each platform's (core/<platform>/file_system.cpp); File's own are in
// core/file_backend.h. Internal to the library; the functions may throw
// std::bad_alloc, which the exported callers catch.
namespace Tarnel::FileInternal {

// One FileSystem::EnumerateFiles under way: what it was asked for, and whether
// the callback asked to end.
struct Enumeration {
  bool recursive;
  OS::FileSystem::EnumerateCallback callback;
  void* user;
  bool regularFilesOnly;
  bool skipSymbolicLinks;
  bool stopOnError;
  bool stopped = false;  // the callback asked to end
};

// Walks the folder `top` (a resolved path) as `walk` asks, reporting its
// entries to the callback; false on an error that ends the enumeration.
bool WalkTree(std::string top, Enumeration& walk);

// Goes through the entries of the held folder `folder` (a handle of
// FileBackend::OpenDirectory, which stays open) and removes each one that
// bears a name drawn with `prefix` (UniqueName::IsDrawn) and is a temporary
// the calling user left: a regular file (no link, no folder) with a single
// name, owned by that user and not written for `minimumAgeSeconds`. An entry
// is examined without following a link and removed relative to what was
// examined, so the entry examined is the entry removed; each removal asks the
// fault control (kDelete) first. An error ends the walk or skips the entry,
// silently.
void RemoveStaleOwnFiles(int64_t folder, const char* prefix, uint64_t minimumAgeSeconds);

// Makes the names of the held folder `folder` durable (FileBackend::
// SyncDirectory), asking the fault control (kSyncDirectory) first and
// reporting the sync to it when done.
bool SyncHeldDirectory(int64_t folder);

// Opens the directory at `directory` and syncs it as SyncHeldDirectory does;
// false when it cannot be opened or synced.
bool SyncDirectoryAt(const std::string& directory);

}  // namespace Tarnel::FileInternal
