// File's system calls on POSIX (core/file_backend.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "core/file_backend.h"
#include "core/handles/posix.h"
#include "core/path_internal.h"

namespace Tarnel::FileBackend {

namespace {

int Descriptor(int64_t handle) { return static_cast<int>(handle); }

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = open(path, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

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

// The path of the open descriptor `descriptor`, for the calls that take one.
std::string ProcPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

}  // namespace

void Close(int64_t handle) noexcept { close(Descriptor(handle)); }

bool Create(const char* path, bool append, int64_t& handle) {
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
}

bool OpenRead(const char* path, int64_t& handle) {
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty()) {
    return false;
  }
  const int descriptor = OpenRetrying(resolved.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (descriptor < 0) {
    return false;
  }
  handle = descriptor;
  return true;
}

bool OpenAsItself(const char* path, bool noLinkOnTheWay, int64_t& handle) {
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty()) {
    return false;
  }
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const int descriptor = noLinkOnTheWay ? OpenFollowingNoLink(resolved.c_str(), kFlags)
                                        : OpenRetrying(resolved.c_str(), kFlags, 0);
  if (descriptor < 0) {
    return false;
  }
  handle = descriptor;
  return true;
}

bool LookRegular(int64_t handle, uint64_t& size) {
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool ReadsWait(int64_t handle) {
  const int flags = fcntl(Descriptor(handle), F_GETFL);
  return flags >= 0 && fcntl(Descriptor(handle), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

UniqueName::Claim CreateNew(const std::string& path, int64_t& handle) {
  const int created =
      OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) {
    return errno == EEXIST ? UniqueName::Claim::kTaken : UniqueName::Claim::kFailed;
  }
  handle = created;
  return UniqueName::Claim::kMade;
}

void Discard(int64_t handle, const std::string& path) noexcept {
  unlink(path.c_str());
  close(Descriptor(handle));
}

const bool kAnonymousFiles = true;

bool CreateAnonymous(const char* directory, int64_t& handle, int64_t& directoryHandle) {
  const std::string resolved = PathInternal::Resolve(directory);
  if (resolved.empty()) {
    return false;
  }
  Posix::Descriptor folder(OpenRetrying(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.IsValid()) {
    return false;
  }
  Posix::Descriptor created(OpenRetrying(resolved.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (!created.IsValid()) {
    return false;
  }
  handle = created.Release();
  directoryHandle = folder.Release();
  return true;
}

bool DirectoryPath(int64_t directoryHandle, std::string& path) {
  std::string found(4096, '\0');
  const ssize_t length =
      readlink(ProcPath(Descriptor(directoryHandle)).c_str(), found.data(), found.size());
  if (length <= 0 || static_cast<size_t>(length) >= found.size()) {
    return false;
  }
  found.resize(static_cast<size_t>(length));
  path = std::move(found);
  return true;
}

UniqueName::Claim Link(int64_t handle, int64_t directoryHandle, const std::string& name) {
  // A link fails on a name that is taken, so nothing that exists is replaced;
  // naming the open file through /proc needs no privilege.
  if (linkat(AT_FDCWD, ProcPath(Descriptor(handle)).c_str(), Descriptor(directoryHandle),
             name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return errno == EEXIST ? UniqueName::Claim::kTaken : UniqueName::Claim::kFailed;
  }
  return UniqueName::Claim::kMade;
}

void Unlink(int64_t directoryHandle, const std::string& name) noexcept {
  unlinkat(Descriptor(directoryHandle), name.c_str(), 0);
}

std::string InDirectory(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

Transfer Write(int64_t handle, const unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t put = write(Descriptor(handle), bytes + done, length - done);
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

bool Read(int64_t handle, unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t got = read(Descriptor(handle), bytes + done, length - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += static_cast<uint32_t>(got);
  }
  return true;
}

bool SyncData(int64_t handle) {
  int result;
  do {
    result = fdatasync(Descriptor(handle));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void StartWriteBack(int64_t handle, uint64_t offset, uint64_t length) {
  sync_file_range(Descriptor(handle), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

bool Size(int64_t handle, uint64_t& size) {
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool Stamp(int64_t handle, OS::FileStamp& stamp) {
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  const int64_t nanoseconds =
      static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  stamp = OS::FileStamp{static_cast<uint64_t>(status.st_size),
                        nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds)};
  return true;
}

bool WriteTime(int64_t handle, uint64_t& nanoseconds) {
  struct stat status {};
  if (fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  nanoseconds = status.st_mtim.tv_sec < 0
                    ? 0
                    : static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(status.st_mtim.tv_nsec);
  return true;
}

bool SetWriteTimeAfter(int64_t handle, uint64_t nanoseconds) {
  const uint64_t later = nanoseconds + 1;
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(later / 1000000000u), static_cast<long>(later % 1000000000u)},
  };
  return futimens(Descriptor(handle), times) == 0;
}

bool Position(int64_t handle, uint64_t& position) {
  const off_t found = lseek(Descriptor(handle), 0, SEEK_CUR);
  if (found < 0) {
    return false;
  }
  position = static_cast<uint64_t>(found);
  return true;
}

bool Seek(int64_t handle, uint64_t position) {
  return lseek(Descriptor(handle), static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool SizeAt(const char* path, uint64_t& size) {
  const std::string resolved = PathInternal::Resolve(path);
  struct stat status {};
  if (resolved.empty() || stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

}  // namespace Tarnel::FileBackend
