#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tarnel/date_time.h"
#include "host/tarnel/export.h"
#include "host/tarnel/string.h"

namespace Tarnel::OS {

// The state of an open file at one moment: two stamps taken around a read of
// the file differ when it was written, or its status changed, in between.
struct FileStamp {
  uint64_t size;        // bytes
  uint64_t changeTime;  // last change of content or status, nanoseconds since the epoch

  bool operator==(const FileStamp&) const = default;
};
static_assert(offsetof(FileStamp, changeTime) == 8 && sizeof(FileStamp) == 16,
              "a stamp is two 64-bit values");

// A file opened for reading or for writing. Every operation returns true on
// success; a failed operation leaves the file open and its position where the
// failure left it. Not safe for concurrent use of one object.
class TARNEL_API IFile {
 public:
  IFile() = default;
  IFile(const IFile&) = delete;
  IFile& operator=(const IFile&) = delete;

  [[nodiscard]] virtual bool IsOpen() const = 0;
  // Reads up to `length` bytes at the current position. On success *count holds
  // the bytes read; fewer than `length` only at the end of the file.
  [[nodiscard]] virtual bool Read(void* buffer, uint32_t length, uint32_t* count) = 0;
  // Writes `length` bytes at the current position. On success *count holds the
  // bytes written; fewer than `length` only when the device took no more. Small
  // writes may be gathered in the object and handed on together, so an error of
  // the device can surface at a later call, and at the latest at Flush.
  [[nodiscard]] virtual bool Write(const void* data, uint32_t length, uint32_t* count) = 0;
  // The durable sync: makes everything written so far durable (it survives a
  // crash), gathered writes included. False also when any gathered write
  // failed since the file was opened. The only call of this class that waits
  // for the device.
  [[nodiscard]] virtual bool Flush() = 0;
  // The size of the file in bytes.
  [[nodiscard]] virtual bool GetSize(uint64_t* size) = 0;
  // The current position, or UINT64_MAX when it cannot be learnt.
  virtual uint64_t GetCurrentPos() = 0;
  // Moves the position to `position` bytes from the start; writing there later
  // fills any gap with zeros.
  [[nodiscard]] virtual bool SetCurrentPos(uint64_t position) = 0;
  // Closes the file; a closed file fails every operation.
  virtual void Close() = 0;
  // Hands every write gathered in the object to the system, without waiting
  // for the device: readers of the file see the bytes afterwards, but a crash
  // may lose them; only Flush makes them durable. False when the system
  // refused some, or when any gathered write failed since the file was opened.
  [[nodiscard]] virtual bool HandToSystem() = 0;
  // Starts the device's write-back of the `length` bytes from `offset`, which
  // were written before, and returns without waiting for it, so that a later
  // Flush waits only for what is left. Hands gathered writes to the system
  // first. Makes nothing durable by itself (a failure of the device surfaces
  // at Flush), and does nothing where the platform cannot start a write-back;
  // false only when the file is closed or the gathered writes were refused.
  [[nodiscard]] virtual bool StartWriteBack(uint64_t offset, uint64_t length) = 0;

  // A 32-bit value in little-endian byte order at the current position.
  [[nodiscard]] bool WriteUInt32(uint32_t value);
  [[nodiscard]] bool ReadUInt32(uint32_t* value);
  // Writes `length` bytes at absolute `offset` and returns to the position held
  // before. `written`, when given, receives the bytes written.
  [[nodiscard]] bool WriteBuffer(uint64_t offset, const void* data, uint32_t length,
                                 uint32_t* written);

 protected:
  ~IFile() = default;
};

// A file of the platform's file system. Closed when destroyed.
class TARNEL_API File final : public IFile {
 public:
  File();
  ~File();

  // Creates the regular file at `path` for writing (mode 0600), truncating an
  // existing one, or appending to it with `append`. A symbolic link at the last
  // component is not followed: Create fails on it. Closes a file opened before.
  [[nodiscard]] bool Create(const char* path, bool append);
  // Opens the file at `path` for reading. Closes a file opened before.
  [[nodiscard]] bool OpenRead(const char* path);
  // Opens the regular file at `path` for reading without following a symbolic
  // link in its last component. Fails on such a link and on anything that is
  // no regular file (a directory, a device, a pipe), as found on the opened
  // file itself, so a name swapped after a check cannot pass. Closes a file
  // opened before.
  [[nodiscard]] bool OpenReadRegular(const char* path);
  // Opens the regular file at `path` for reading as OpenReadRegular does (no
  // link followed in the last component, nothing but a regular file) and
  // stores its size in *size, both learnt in one look at the opened file, so
  // that a reader that keeps the size and its own position needs no further
  // query. On failure nothing is open and *size is unchanged. The open does
  // not wait for a writer of a pipe swapped in for the file, and the file may
  // stay in the platform's non-blocking mode, which reads of a regular file
  // ignore. Closes a file opened before.
  [[nodiscard]] bool OpenReadRegularSized(const char* path, uint64_t* size);

  // Creates a new regular file for writing in `directory` under a name that
  // nothing held: `prefix` followed by 16 lower-case hexadecimal digits drawn
  // at random. Nothing that exists is opened, truncated or followed; a name
  // that is taken is drawn again. Mode 0600, owned by the calling user. On
  // success `path` holds the new file's path; on failure nothing was created
  // and `path` is unchanged. Closes a file opened before.
  [[nodiscard]] bool CreateUnique(const char* directory, const char* prefix, Utils::String& path);
  // Creates a regular file for writing in `directory` that has no name, so no
  // one else can open it and it vanishes with the process unless LinkUnique
  // names it. Mode 0600. False where the file system cannot do this; nothing
  // is created then. Closes a file opened before.
  [[nodiscard]] bool CreateAnonymous(const char* directory);
  // Gives the file made by CreateAnonymous a name in its directory, drawn as
  // by CreateUnique, after making its content durable. On success `path`
  // holds that name's path and the file stays open; on failure it stays
  // without a name and `path` is unchanged.
  [[nodiscard]] bool LinkUnique(const char* prefix, Utils::String& path);

  [[nodiscard]] bool IsOpen() const override;
  [[nodiscard]] bool Read(void* buffer, uint32_t length, uint32_t* count) override;
  [[nodiscard]] bool Write(const void* data, uint32_t length, uint32_t* count) override;
  [[nodiscard]] bool Flush() override;
  [[nodiscard]] bool GetSize(uint64_t* size) override;
  uint64_t GetCurrentPos() override;
  [[nodiscard]] bool SetCurrentPos(uint64_t position) override;
  void Close() override;
  [[nodiscard]] bool HandToSystem() override;
  [[nodiscard]] bool StartWriteBack(uint64_t offset, uint64_t length) override;

  // The open file's size and change time, taken from the file itself.
  [[nodiscard]] bool GetStamp(FileStamp* stamp);

  // Makes the open file's last write time later than `earlier` when it is
  // not so already, by the smallest step the file system keeps; bytes still
  // gathered are handed to the system first, so that no later write of them
  // moves the time again. Files written in quick succession may otherwise
  // share one time, as the file system's clock advances in coarse ticks. A
  // time set here is made durable by the next Flush, with the data.
  [[nodiscard]] bool WriteTimeAfter(DateTime earlier);

  // The size of the regular file at `path`; 0 for a missing, empty or
  // unreadable file.
  static uint64_t GetFileSize(const char* path);

 private:
  // Makes and names files in the folder it holds.
  friend class Directory;

  // Hands the bytes gathered in `pending` to the platform; false when it
  // refused some (they are dropped, and the next Flush fails).
  [[nodiscard]] bool Drain();

  int64_t handle;           // the platform's descriptor; -1 while closed
  int64_t directoryHandle;  // the directory of a file without a name; -1 otherwise
  unsigned char* pending;   // small writes gathered for one larger one; null until needed
  uint32_t pendingSize;     // bytes in `pending`, which belong at the descriptor's position
  bool pendingFailed;       // a drain failed since the file was opened
  bool timeSet;             // WriteTimeAfter set the time: Flush syncs it as well as the data
};

// Callers hold File objects in their own memory: the size is part of the
// interface (the table pointer, two handles, the gathering buffer and its
// count and two marks).
static_assert(sizeof(File) == 5 * 8, "the File object's size is fixed");

}  // namespace Tarnel::OS
