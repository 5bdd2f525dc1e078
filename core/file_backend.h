#pragma once

#include <cstdint>
#include <string>

#include "core/handles/unique_handle.h"
#include "core/unique_name.h"
#include "host/tarnel/file.h"

// The system calls behind File, one platform's each (core/<platform>/file.cpp);
// the contract of File (its argument checks, the fault control, the gathering
// of small writes and the position it implies) is core/file.cpp's, once for
// every platform. A back-end call asks no fault control and holds no state: it
// works on the handle it is given, a descriptor or a HANDLE held as int64_t,
// kNoHandle for none. On failure the platform's error code (errno,
// GetLastError) says why, nothing it opened stays open, and an out-parameter
// is left as it was unless the call says otherwise. Paths are taken as
// the caller gave them (UTF-8, "${P}" not yet resolved). Internal to the
// library; a call that takes or gives text may throw std::bad_alloc, which the
// exported callers catch.
namespace Tarnel::FileBackend {

inline constexpr int64_t kNoHandle = -1;

// Closes `handle`; it is gone even when the system reports an error, so it is
// never retried, and nothing is made durable by it.
void Close(int64_t handle) noexcept;

struct HandleTraits {
  using Handle = int64_t;
  static constexpr int64_t kNone = kNoHandle;
  static void Release(int64_t handle) { Close(handle); }
};
using OwnedHandle = Utils::UniqueHandle<HandleTraits>;

// Opening. On success `handle` holds the new handle; on failure it is
// unchanged.

// Creates or opens the regular file at `path` for writing (mode 0600 when
// new), emptied, or with `append` written at its end. A link at the last
// component is opened as itself and refused, as is anything else that is no
// regular file.
bool Create(const char* path, bool append, int64_t& handle);
// Opens the file at `path` for reading, links followed.
bool OpenRead(const char* path, int64_t& handle);
// Opens what stands at `path` for reading as itself: a link at the last
// component is not followed (with `noLinkOnTheWay`, none in any component,
// where the system can tell), and the open of a pipe does not wait for a
// writer. What is opened may be anything; LookRegular tells.
bool OpenAsItself(const char* path, bool noLinkOnTheWay, int64_t& handle);
// True when the open `handle` is a regular file (no directory, link, device or
// pipe), with its size in `size`, both from one look at the handle.
bool LookRegular(int64_t handle, uint64_t& size);
// Reads of `handle`, opened by OpenAsItself, wait for data again, as on any
// file opened for reading.
bool ReadsWait(int64_t handle);

// Folders held by their handle. `folder` names one opened by OpenDirectory;
// `name` is then a single entry of it. Where a call takes kNoHandle for the
// folder, `name` is a path as the caller gave it.

// Opens the folder at `path` to make, name and remove files in it. With
// `noLinkOnTheWay` no link is followed in any component, the last included
// (on Windows: no reparse point); otherwise links are followed as by any
// open. Fails on anything that is no folder.
bool OpenDirectory(const char* path, bool noLinkOnTheWay, int64_t& handle);
// Replaces the entry `to` of `folder` by its entry `from` atomically.
bool Rename(int64_t folder, const std::string& from, const std::string& to);
// Makes the names of `folder` durable, waiting for the device.
bool SyncDirectory(int64_t folder);
// True when the entry `name` of `folder` is a regular file, as itself.
bool IsRegularAt(int64_t folder, const std::string& name);
// Removes the entry `name` of `folder`, no folder and not followed; true when
// nothing stands there afterwards, a missing entry included.
bool Unlink(int64_t folder, const std::string& name) noexcept;

// Creates the regular file `name` of `folder` for writing, mode 0600 and
// owned by the calling user, never opening, truncating or following anything
// that stands there. kMade with the new file's handle in `handle`; kTaken when
// something stands at `name`; kFailed on any other refusal, nothing created.
UniqueName::Claim CreateNew(int64_t folder, const std::string& name, int64_t& handle);
// Closes `handle`, made by CreateNew as `name` of `folder`, and removes that
// file.
void Discard(int64_t handle, int64_t folder, const std::string& name) noexcept;

// Files without a name. Where kAnonymousFiles is false the platform has none,
// File::CreateAnonymous and Directory::CreateAnonymous fail before they ask
// anything of the system or the fault control, and the calls below are never
// reached.
extern const bool kAnonymousFiles;
// Creates a file for writing in `folder` that has no name, mode 0600, with
// its handle in `handle`. False where the file system cannot do this.
bool CreateAnonymous(int64_t folder, int64_t& handle);
// The path of the open directory `directoryHandle`, as the system knows it
// now.
bool DirectoryPath(int64_t directoryHandle, std::string& path);
// Gives the file without a name `handle` the name `name` in the directory
// `directoryHandle`. kTaken, with nothing changed, when the name is taken.
UniqueName::Claim Link(int64_t handle, int64_t directoryHandle, const std::string& name);

// The path of `name` in the folder `directory`, written as the platform
// writes it.
std::string InDirectory(const std::string& directory, const std::string& name);

// Transfers, at the handle's position, which they move by the bytes done.

enum class Transfer { kDone, kDeviceFull, kFailed };
// Writes the `length` bytes at `bytes`, going on after a partial write or an
// interruption: kDone when all were written; kDeviceFull when the device took
// no more without an error; kFailed on an error. `done` counts the bytes
// written in every case.
Transfer Write(int64_t handle, const unsigned char* bytes, uint32_t length, uint32_t& done);
// Reads up to `length` bytes into `bytes`, going on until they are all read
// or the file ends; `done` counts the bytes read, also on an error (false).
bool Read(int64_t handle, unsigned char* bytes, uint32_t length, uint32_t& done);

// Makes the file's data written so far durable, waiting for the device.
bool SyncData(int64_t handle);
// Makes the file's data and its status (times included) durable, waiting for
// the device.
bool SyncAll(int64_t handle);
// Starts the device's write-back of the `length` bytes (more than 0) from
// `offset` (the two within INT64_MAX) without waiting for it; does nothing
// where the platform cannot. A failure surfaces at the next SyncData.
void StartWriteBack(int64_t handle, uint64_t offset, uint64_t length);

// The open file's size in bytes, as the system has it.
bool Size(int64_t handle, uint64_t& size);
// The open file's size and change time.
bool Stamp(int64_t handle, OS::FileStamp& stamp);
// The open file's last write time, nanoseconds since the epoch; 0 for one
// before it.
bool WriteTime(int64_t handle, uint64_t& nanoseconds);
// Sets the open file's last write time to the first one after `nanoseconds`
// that the file system keeps.
bool SetWriteTimeAfter(int64_t handle, uint64_t nanoseconds);

// The system's position of `handle`.
bool Position(int64_t handle, uint64_t& position);
// Moves the system's position of `handle` to `position` (within INT64_MAX).
bool Seek(int64_t handle, uint64_t position);

// The size of the regular file at `path`; false for a missing file and for
// anything the platform does not count as a regular file.
bool SizeAt(const char* path, uint64_t& size);

}  // namespace Tarnel::FileBackend
