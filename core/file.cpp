// File's contract, once for every platform: the argument checks, the fault
// control's admissions, the gathering of small writes and the position it
// implies. The system calls are core/<platform>/file.cpp's (core/file_backend.h).
#include "host/tarnel/file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/drawn_file.h"
#include "core/fault_injection.h"
#include "core/file_backend.h"
#include "core/path_internal.h"

namespace Tarnel::OS {

// The low byte goes first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
bool IFile::WriteUInt32(uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                  static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24)};
  uint32_t written = 0;
  return Write(bytes, sizeof bytes, &written) && written == sizeof bytes;
}

bool IFile::ReadUInt32(uint32_t* value) {
  unsigned char bytes[4] = {};
  uint32_t count = 0;
  if (value == nullptr || !Read(bytes, sizeof bytes, &count) || count != sizeof bytes) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool IFile::WriteBuffer(uint64_t offset, const void* data, uint32_t length, uint32_t* written) {
  uint32_t done = 0;
  if (written != nullptr) {
    *written = 0;
  }
  // UINT64_MAX is the position query's failure value; without a known position to return to,
  // nothing is written.
  const uint64_t before = GetCurrentPos();
  if (before == UINT64_MAX || !SetCurrentPos(offset)) {
    return false;
  }
  const bool wrote = Write(data, length, &done);
  // Restored even after a failed write, so the caller's sequential position survives.
  const bool returned = SetCurrentPos(before);
  if (written != nullptr) {
    *written = done;
  }
  return wrote && done == length && returned;
}

namespace {

using Fault::Admit;
using Fault::AdmitTransfer;
using FileBackend::kNoHandle;
using FileBackend::OwnedHandle;
using FileBackend::Transfer;

// Writes smaller than half of this are gathered and handed on together: the
// content of a container starts at an odd offset, and many small writes that
// straddle pages cost the file system far more than a few large ones.
constexpr uint32_t kGatherSize = 256 * 1024;

// Opens the regular file at `path` for reading as itself
// (FileBackend::OpenAsItself) and takes one look at what was opened:
// kNoHandle unless it is a regular file, whose size is then in `size`.
// `sizeLook` counts that look as a size query of the fault control; it comes
// after the open, so a test can change the file between the two.
int64_t OpenRegular(const char* path, bool noLinkOnTheWay, bool sizeLook, uint64_t& size) {
  int64_t handle = kNoHandle;
  if (!Admit(Testing::kOpen) || !FileBackend::OpenAsItself(path, noLinkOnTheWay, handle)) {
    return kNoHandle;
  }
  OwnedHandle opened(handle);
  if ((sizeLook && !Admit(Testing::kSize)) || !FileBackend::LookRegular(opened.Get(), size)) {
    return kNoHandle;
  }
  return opened.Release();
}

}  // namespace

File::File()
    : handle(kNoHandle),
      directoryHandle(kNoHandle),
      pending(nullptr),
      pendingSize(0),
      pendingFailed(false),
      timeSet(false) {}

File::~File() { Close(); }

bool File::Drain() {
  if (pendingSize == 0) {
    return true;
  }
  uint32_t done = 0;
  const bool ok = Admit(Testing::kGatheredWrite) &&
                  FileBackend::Write(handle, pending, pendingSize, done) == Transfer::kDone;
  pendingSize = 0;
  if (!ok) {
    pendingFailed = true;
  }
  return ok;
}

bool File::Create(const char* path, bool append) {
  Close();
  try {
    return Admit(Testing::kOpen) && FileBackend::Create(path, append, handle);
  } catch (...) {
    return false;
  }
}

bool File::OpenRead(const char* path) {
  Close();
  try {
    return Admit(Testing::kOpen) && FileBackend::OpenRead(path, handle);
  } catch (...) {
    return false;
  }
}

bool File::OpenReadRegular(const char* path) {
  Close();
  try {
    uint64_t size = 0;
    // The file a backup copies: a link anywhere on its way is refused.
    OwnedHandle opened(OpenRegular(path, true, false, size));
    if (!opened.IsValid() || !FileBackend::ReadsWait(opened.Get())) {
      return false;
    }
    handle = opened.Release();
    return true;
  } catch (...) {
    return false;
  }
}

bool File::OpenReadRegularSized(const char* path, uint64_t* size) {
  Close();
  try {
    // Reads are left as the open made them: a read of a regular file never
    // waits for a writer, and ReadsWait would cost two calls on every
    // container of a load.
    // A container of the store, whose folder may lie below a link the user
    // chose.
    uint64_t found = 0;
    const int64_t opened = size == nullptr ? kNoHandle : OpenRegular(path, false, true, found);
    if (opened == kNoHandle) {
      return false;
    }
    handle = opened;
    *size = found;
    return true;
  } catch (...) {
    return false;
  }
}

bool File::CreateUnique(const char* directory, const char* prefix, Utils::String& path) {
  Close();
  try {
    if (!Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(directory);
    return !resolved.empty() && DrawnFile::Create(kNoHandle, resolved, prefix, handle, path);
  } catch (...) {
    return false;
  }
}

bool File::CreateAnonymous(const char* directory) {
  Close();
  try {
    // Where the platform has no such files, callers fall back to CreateUnique
    // and nothing is counted here.
    if (!FileBackend::kAnonymousFiles || !Admit(Testing::kAnonymousFile) ||
        !Admit(Testing::kOpen)) {
      return false;
    }
    int64_t opened = kNoHandle;
    if (!FileBackend::OpenDirectory(directory, false, opened)) {
      return false;
    }
    OwnedHandle folder(opened);
    if (!FileBackend::CreateAnonymous(folder.Get(), handle)) {
      return false;
    }
    directoryHandle = folder.Release();
    return true;
  } catch (...) {
    return false;
  }
}

bool File::LinkUnique(const char* prefix, Utils::String& path) {
  try {
    if (!IsOpen() || directoryHandle == kNoHandle || !Flush() || !Admit(Testing::kMove)) {
      return false;
    }
    // The directory's path as the system knows it now, for the caller.
    std::string directory;
    if (!FileBackend::DirectoryPath(directoryHandle, directory) ||
        !DrawnFile::Link(handle, directoryHandle, directory, prefix, path)) {
      return false;
    }
    FileBackend::Close(directoryHandle);
    directoryHandle = kNoHandle;
    return true;
  } catch (...) {
    return false;
  }
}

bool File::GetStamp(FileStamp* stamp) {
  if (!IsOpen() || stamp == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  return FileBackend::Stamp(handle, *stamp);
}

bool File::WriteTimeAfter(DateTime earlier) {
  if (!IsOpen() || !Drain() || !Admit(Testing::kSize)) {
    return false;
  }
  uint64_t current = 0;
  if (!FileBackend::WriteTime(handle, current)) {
    return false;
  }
  if (current > earlier.nanoseconds) {
    return true;
  }
  if (!Admit(Testing::kWrite) || !FileBackend::SetWriteTimeAfter(handle, earlier.nanoseconds)) {
    return false;
  }
  timeSet = true;
  return true;
}

bool File::IsOpen() const { return handle != kNoHandle; }

bool File::Read(void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || buffer == nullptr || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kRead, length) || !Drain()) {
    return false;
  }
  uint32_t done = 0;
  const bool read = FileBackend::Read(handle, static_cast<unsigned char*>(buffer), length, done);
  *count = done;
  return read;
}

bool File::Write(const void* data, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || (data == nullptr && length != 0) || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kWrite, length)) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length < kGatherSize / 2) {
    if (pending == nullptr) {
      pending = static_cast<unsigned char*>(std::malloc(kGatherSize));
    }
    // Without the buffer the write goes to the system as it is.
    if (pending != nullptr) {
      if (pendingSize + length > kGatherSize && !Drain()) {
        return false;
      }
      std::memcpy(pending + pendingSize, bytes, length);
      pendingSize += length;
      *count = length;
      return true;
    }
  }
  // A large write goes to the system as it is, after what was gathered
  // before it.
  if (!Drain()) {
    return false;
  }
  uint32_t done = 0;
  const Transfer transfer = FileBackend::Write(handle, bytes, length, done);
  *count = done;
  return transfer != Transfer::kFailed;
}

bool File::Flush() {
  if (!IsOpen() || !Admit(Testing::kFlush)) {
    return false;
  }
  // A data sync need not keep a time set by hand: only the full one
  // promises the file's status too.
  if (!Drain() || pendingFailed ||
      !(timeSet ? FileBackend::SyncAll(handle) : FileBackend::SyncData(handle))) {
    return false;
  }
  Fault::FileSynced(handle, timeSet);
  return true;
}

bool File::HandToSystem() {
  // Not counted as a flush: it waits for nothing, and its one way to fail,
  // the gathered write, is an operation of its own.
  if (!IsOpen()) {
    return false;
  }
  return Drain() && !pendingFailed;
}

bool File::StartWriteBack(uint64_t offset, uint64_t length) {
  if (!IsOpen() || !Drain()) {
    return false;
  }
  if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
      length > static_cast<uint64_t>(INT64_MAX) - offset) {
    return true;
  }
  // Only a hint: the pages go to the device while the caller goes on; an
  // error of the device is reported by the sync of Flush.
  FileBackend::StartWriteBack(handle, offset, length);
  return true;
}

bool File::GetSize(uint64_t* size) {
  if (!IsOpen() || size == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  return Drain() && FileBackend::Size(handle, *size);
}

uint64_t File::GetCurrentPos() {
  if (!IsOpen() || !Admit(Testing::kSeek)) {
    return UINT64_MAX;
  }
  // The gathered bytes belong at the system's position.
  uint64_t position = 0;
  return FileBackend::Position(handle, position) ? position + pendingSize : UINT64_MAX;
}

bool File::SetCurrentPos(uint64_t position) {
  if (!IsOpen() || position > static_cast<uint64_t>(INT64_MAX) || !Admit(Testing::kSeek)) {
    return false;
  }
  return Drain() && FileBackend::Seek(handle, position);
}

void File::Close() {
  if (IsOpen()) {
    // Gathered bytes are handed on even without a Flush; whether they made it
    // is known only to a caller that flushed.
    static_cast<void>(Drain());
    // Durability comes from Flush, not from closing.
    FileBackend::Close(handle);
    handle = kNoHandle;
  }
  if (directoryHandle != kNoHandle) {
    FileBackend::Close(directoryHandle);
    directoryHandle = kNoHandle;
  }
  std::free(pending);
  pending = nullptr;
  pendingSize = 0;
  pendingFailed = false;
  timeSet = false;
}

uint64_t File::GetFileSize(const char* path) {
  try {
    uint64_t size = 0;
    return Admit(Testing::kSize) && FileBackend::SizeAt(path, size) ? size : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace Tarnel::OS
