#include "host/tarnel/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/path_internal.h"
#include "core/handles/posix.h"
#include "core/unique_name.h"

namespace Tarnel::OS {

namespace {

int Descriptor(int64_t handle) { return static_cast<int>(handle); }

using Fault::Admit;
using Fault::AdmitTransfer;

}  // namespace

namespace {

// Writes smaller than half of this are gathered and handed on together: the
// content of a container starts at an odd offset, and many small writes that
// straddle pages cost the file system far more than a few large ones.
constexpr uint32_t kGatherSize = 256 * 1024;

enum class Transfer { kDone, kDeviceFull, kFailed };

// Writes `length` bytes at the descriptor's position; `done` counts those
// written.
Transfer WriteFully(int descriptor, const unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t put = write(descriptor, bytes + done, length - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Transfer::kFailed;
    }
    if (put == 0) {
      return Transfer::kDeviceFull;
    }
    done += static_cast<uint32_t>(put);
  }
  return Transfer::kDone;
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = open(path, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

FileStamp StampOf(const struct stat& status) {
  const int64_t nanoseconds =
      static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return FileStamp{static_cast<uint64_t>(status.st_size),
                   nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds)};
}

}  // namespace

File::File()
    : handle(-1), directoryHandle(-1), pending(nullptr), pendingSize(0), pendingFailed(false) {}

bool File::Drain() {
  if (pendingSize == 0) {
    return true;
  }
  uint32_t done = 0;
  const bool ok = Admit(Testing::kGatheredWrite) &&
                  WriteFully(Descriptor(handle), pending, pendingSize, done) == Transfer::kDone;
  pendingSize = 0;
  if (!ok) {
    pendingFailed = true;
  }
  return ok;
}

File::~File() { Close(); }

bool File::Create(const char* path, bool append) {
  Close();
  try {
    if (!Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(path);
    if (resolved.empty()) {
      return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    Posix::Descriptor opened(OpenRetrying(resolved.c_str(), flags, 0600));
    if (!opened.IsValid()) {
      return false;
    }
    struct stat status {};
    if (fstat(opened.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return false;
    }
    handle = opened.Release();
    return true;
  } catch (...) {
    return false;
  }
}

bool File::OpenRead(const char* path) {
  Close();
  try {
    if (!Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(path);
    if (resolved.empty()) {
      return false;
    }
    int descriptor;
    do {
      descriptor = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
      return false;
    }
    handle = descriptor;
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// Opens `path` for reading, as OpenRetrying does, but follows no link in any
// of its components where the kernel can tell (openat2, Linux 5.6 and later):
// a folder of the path swapped for a link would otherwise lead the open
// anywhere the caller may read. Elsewhere, and where the call is not
// available (an old kernel, a filter of system calls), only a link in the
// last component is refused.
int OpenFollowingNoLink(const char* path, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<unsigned int>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long descriptor;
  do {
    descriptor = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor >= 0 || (errno != ENOSYS && errno != EPERM)) {
    return static_cast<int>(descriptor);
  }
#endif
  return OpenRetrying(path, flags | O_NOFOLLOW, 0);
}

// Opens the regular file at `path` for reading without following a link in
// its last component (with `anyLink`, in none of them where the system can
// tell) and without waiting for a writer of a pipe, and takes one look at what
// was opened: -1 unless it is a regular file. `sizeLook` counts that look as a
// size query of the fault control.
int OpenRegular(const char* path, bool sizeLook, bool anyLink, struct stat& status) {
  if (!Admit(Testing::kOpen)) {
    return -1;
  }
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty()) {
    return -1;
  }
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  Posix::Descriptor opened(anyLink ? OpenFollowingNoLink(resolved.c_str(), kFlags)
                                   : OpenRetrying(resolved.c_str(), kFlags, 0));
  if (!opened.IsValid()) {
    return -1;
  }
  if ((sizeLook && !Admit(Testing::kSize)) || fstat(opened.Get(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return -1;
  }
  return opened.Release();
}

}  // namespace

bool File::OpenReadRegular(const char* path) {
  Close();
  try {
    struct stat status {};
    // The file a backup copies: a link anywhere on its way is refused.
    Posix::Descriptor opened(OpenRegular(path, false, true, status));
    if (!opened.IsValid()) {
      return false;
    }
    // Reads block again, as on any file opened for reading.
    const int flags = fcntl(opened.Get(), F_GETFL);
    if (flags < 0 || fcntl(opened.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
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
    struct stat status {};
    // The non-blocking mode is left as it is: reads of a regular file never
    // wait for a writer, and clearing it would cost two calls on every
    // container of a load.
    // A container of the store, whose folder may lie below a link the user
    // chose.
    const int descriptor = size == nullptr ? -1 : OpenRegular(path, true, false, status);
    if (descriptor < 0) {
      return false;
    }
    handle = descriptor;
    *size = static_cast<uint64_t>(status.st_size);
    return true;
  } catch (...) {
    return false;
  }
}

bool File::CreateAnonymous(const char* directory) {
  Close();
  try {
    if (!Admit(Testing::kAnonymousFile) || !Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(directory);
    if (resolved.empty()) {
      return false;
    }
    Posix::Descriptor folder(OpenRetrying(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder.IsValid()) {
      return false;
    }
    Posix::Descriptor created(
        OpenRetrying(resolved.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    if (!created.IsValid()) {
      return false;
    }
    handle = created.Release();
    directoryHandle = folder.Release();
    return true;
  } catch (...) {
    return false;
  }
}

bool File::LinkUnique(const char* prefix, Utils::String& path) {
  try {
    if (!IsOpen() || directoryHandle < 0 || !Flush() || !Admit(Testing::kMove)) {
      return false;
    }
    const int folder = Descriptor(directoryHandle);
    // The directory's path as the system knows it now, for the caller.
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    std::string directory(4096, '\0');
    const ssize_t length = readlink(self.c_str(), directory.data(), directory.size());
    if (length <= 0 || static_cast<size_t>(length) >= directory.size()) {
      return false;
    }
    directory.resize(static_cast<size_t>(length));
    const std::string source = "/proc/self/fd/" + std::to_string(Descriptor(handle));
    return UniqueName::ClaimName(prefix, [&](const std::string& name) {
      // A link fails on a name that is taken, so nothing that exists is
      // replaced; naming the open file through /proc needs no privilege.
      if (linkat(AT_FDCWD, source.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return errno == EEXIST ? UniqueName::Claim::kTaken : UniqueName::Claim::kFailed;
      }
      const std::string linked = FileInternal::InDirectory(directory, name);
      if (!path.Assign(linked.c_str())) {
        unlinkat(folder, name.c_str(), 0);
        return UniqueName::Claim::kFailed;
      }
      close(folder);
      directoryHandle = -1;
      return UniqueName::Claim::kMade;
    });
  } catch (...) {
    return false;
  }
}

bool File::GetStamp(FileStamp* stamp) {
  if (!IsOpen() || stamp == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  *stamp = StampOf(status);
  return true;
}

bool File::WriteTimeAfter(DateTime earlier) {
  if (!IsOpen() || !Drain() || !Admit(Testing::kSize)) {
    return false;
  }
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  const uint64_t current = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                           static_cast<uint64_t>(status.st_mtim.tv_nsec);
  if (status.st_mtim.tv_sec >= 0 && current > earlier.nanoseconds) {
    return true;
  }
  if (!Admit(Testing::kWrite)) {
    return false;
  }
  const uint64_t later = earlier.nanoseconds + 1;
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(later / 1000000000u), static_cast<long>(later % 1000000000u)},
  };
  return futimens(Descriptor(handle), times) == 0;
}

bool File::IsOpen() const { return handle >= 0; }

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
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t got = read(Descriptor(handle), bytes + done, length - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      *count = done;
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += static_cast<uint32_t>(got);
  }
  *count = done;
  return true;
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
  if (!Drain()) {
    return false;
  }
  uint32_t done = 0;
  const Transfer transfer = WriteFully(Descriptor(handle), bytes, length, done);
  *count = done;
  return transfer != Transfer::kFailed;
}

bool File::Flush() {
  if (!IsOpen() || !Admit(Testing::kFlush)) {
    return false;
  }
  if (!Drain() || pendingFailed) {
    return false;
  }
  int result;
  do {
    result = fdatasync(Descriptor(handle));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    return false;
  }
  Fault::FileSynced(handle);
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
  // error of the device is reported by the fdatasync of Flush.
  sync_file_range(Descriptor(handle), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
  return true;
}

bool File::GetSize(uint64_t* size) {
  if (!IsOpen() || size == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  struct stat status {};
  if (!Drain() || fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

uint64_t File::GetCurrentPos() {
  if (!IsOpen() || !Admit(Testing::kSeek)) {
    return UINT64_MAX;
  }
  const off_t position = lseek(Descriptor(handle), 0, SEEK_CUR);
  return position < 0 ? UINT64_MAX : static_cast<uint64_t>(position) + pendingSize;
}

bool File::SetCurrentPos(uint64_t position) {
  if (!IsOpen() || position > static_cast<uint64_t>(INT64_MAX) || !Admit(Testing::kSeek)) {
    return false;
  }
  return Drain() && lseek(Descriptor(handle), static_cast<off_t>(position), SEEK_SET) >= 0;
}

void File::Close() {
  if (handle >= 0) {
    // Gathered bytes are handed on even without a Flush; whether they made it
    // is known only to a caller that flushed.
    static_cast<void>(Drain());
    // The descriptor is released even when close reports an error, so it is
    // not retried; durability comes from Flush, not from close.
    close(Descriptor(handle));
    handle = -1;
  }
  if (directoryHandle >= 0) {
    close(Descriptor(directoryHandle));
    directoryHandle = -1;
  }
  std::free(pending);
  pending = nullptr;
  pendingSize = 0;
  pendingFailed = false;
}

uint64_t File::GetFileSize(const char* path) {
  try {
    if (!Admit(Testing::kSize)) {
      return 0;
    }
    const std::string resolved = PathInternal::Resolve(path);
    struct stat status {};
    if (resolved.empty() || stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return 0;
    }
    return static_cast<uint64_t>(status.st_size);
  } catch (...) {
    return 0;
  }
}

}  // namespace Tarnel::OS

namespace Tarnel::FileInternal {

std::string InDirectory(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

UniqueName::Claim CreateNew(const std::string& path, int64_t& handle) {
  const int created =
      OS::OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) {
    return errno == EEXIST ? UniqueName::Claim::kTaken : UniqueName::Claim::kFailed;
  }
  handle = created;
  return UniqueName::Claim::kMade;
}

void Discard(int64_t handle, const std::string& path) noexcept {
  unlink(path.c_str());
  close(static_cast<int>(handle));
}

}  // namespace Tarnel::FileInternal
