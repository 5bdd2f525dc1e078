#pragma once

#include <cstdint>
#include <string>

#include "core/unique_name.h"
#include "host/tarnel/file_system.h"

// What the platform-neutral code of File and FileSystem (core/file.cpp,
// core/file_system.cpp) needs of each platform's (core/<platform>/file.cpp and
// file_system.cpp). Internal to the library; the functions may throw
// std::bad_alloc, which the exported callers catch.
namespace Tarnel::FileInternal {

// The path of `name` in the folder `directory`, written as the platform
// writes it.
std::string InDirectory(const std::string& directory, const std::string& name);

// Creates the regular file `path` for writing, mode 0600 and owned by the
// calling user, never opening, truncating or following anything that stands
// at `path`. kMade with the new file's handle in `handle`; kTaken when
// something stands at `path`; kFailed on any other refusal, nothing created.
UniqueName::Claim CreateNew(const std::string& path, int64_t& handle);

// Closes `handle`, made by CreateNew at `path`, and removes that file.
void Discard(int64_t handle, const std::string& path) noexcept;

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

// Goes through the entries of the folder `directory` and removes each one
// that bears a name drawn with `prefix` (UniqueName::IsDrawn) and is a
// temporary the calling user left: a regular file (no link, no folder) with a
// single name, owned by that user and not written for `minimumAgeSeconds`. An
// entry is examined without following a link and removed relative to what was
// examined, so the entry examined is the entry removed; each removal asks the
// fault control (kDelete) first. An error ends the walk or skips the entry,
// silently.
void RemoveStaleOwnFiles(const std::string& directory, const char* prefix,
                         uint64_t minimumAgeSeconds);

}  // namespace Tarnel::FileInternal
