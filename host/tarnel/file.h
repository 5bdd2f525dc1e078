#pragma once

#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::OS {

// A file opened for reading or for writing. Every operation returns true on
// success; a failed operation leaves the file open and its position where the
// failure left it. Not safe for concurrent use of one object.
class TARNEL_API IFile {
 public:
  IFile() = default;
  IFile(const IFile&) = delete;
  IFile& operator=(const IFile&) = delete;

  virtual bool IsOpen() const = 0;
  // Reads up to `length` bytes at the current position. On success *count holds
  // the bytes read; fewer than `length` only at the end of the file.
  virtual bool Read(void* buffer, uint32_t length, uint32_t* count) = 0;
  // Writes `length` bytes at the current position. On success *count holds the
  // bytes written; fewer than `length` only when the device took no more. Small
  // writes may be gathered in the object and handed on together, so an error of
  // the device can surface at a later call, and at the latest at Flush.
  virtual bool Write(const void* data, uint32_t length, uint32_t* count) = 0;
  // Makes everything written so far durable (it survives a crash). False also
  // when any gathered write failed since the file was opened.
  virtual bool Flush() = 0;
  // The size of the file in bytes.
  virtual bool GetSize(uint64_t* size) = 0;
  // The current position, or UINT64_MAX when it cannot be learnt.
  virtual uint64_t GetCurrentPos() = 0;
  // Moves the position to `position` bytes from the start; writing there later
  // fills any gap with zeros.
  virtual bool SetCurrentPos(uint64_t position) = 0;
  // Closes the file; a closed file fails every operation.
  virtual void Close() = 0;

  // A 32-bit value in little-endian byte order at the current position.
  bool WriteUInt32(uint32_t value);
  bool ReadUInt32(uint32_t* value);
  // Writes `length` bytes at absolute `offset` and returns to the position held
  // before. `written`, when given, receives the bytes written.
  bool WriteBuffer(uint64_t offset, const void* data, uint32_t length, uint32_t* written);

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
  bool Create(const char* path, bool append);
  // Opens the file at `path` for reading. Closes a file opened before.
  bool OpenRead(const char* path);

  bool IsOpen() const override;
  bool Read(void* buffer, uint32_t length, uint32_t* count) override;
  bool Write(const void* data, uint32_t length, uint32_t* count) override;
  bool Flush() override;
  bool GetSize(uint64_t* size) override;
  uint64_t GetCurrentPos() override;
  bool SetCurrentPos(uint64_t position) override;
  void Close() override;

  // The size of the regular file at `path`; 0 for a missing, empty or
  // unreadable file.
  static uint64_t GetFileSize(const char* path);

 private:
  // Hands the bytes gathered in `pending` to the platform; false when it
  // refused some (they are dropped, and the next Flush fails).
  bool Drain();

  int64_t handle;          // the platform's descriptor; -1 while closed
  unsigned char* pending;  // small writes gathered for one larger one; null until needed
  uint32_t pendingSize;    // bytes in `pending`, which belong at the descriptor's position
  bool pendingFailed;      // a drain failed since the file was opened
};

}  // namespace Tarnel::OS
