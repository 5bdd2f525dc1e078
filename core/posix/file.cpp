// File's system calls on POSIX (core/file_backend.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/file_backend.h"
#include "core/handles/posix.h"
#include "core/path_internal.h"

namespace Tarnel::FileBackend {

namespace {

int Descriptor(int64_t handle) { return static_cast<int>(handle); }

int OpenAtRetrying(int folder, const char* name, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = openat(folder, name, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  return OpenAtRetrying(AT_FDCWD, path, flags, mode);
}

// The folders on the way are opened only to look up the next name in them;
// where the system can, without the right to read them, as a path lookup
// itself needs none.
#if defined(O_PATH)
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWayFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Opens `path` one component at a time, each relative to the folder opened
// before it and none followed when it is a link, the last with `flags`.
int OpenWalkingNoLink(const char* path, int flags) {
  const std::string text(path);
  std::vector<std::string> components;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('/', start), text.size());
    if (end > start) {
      components.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  if (components.empty()) {
    components.push_back(".");  // the root itself
  }
  Posix::Descriptor folder;
  if (!text.empty() && text.front() == '/') {
    folder.Reset(OpenRetrying("/", kWayFlags, 0));
    if (!folder.IsValid()) {
      return -1;
    }
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const int base = folder.IsValid() ? folder.Get() : AT_FDCWD;
    const bool last = i + 1 == components.size();
    const int opened =
        OpenAtRetrying(base, components[i].c_str(), last ? flags | O_NOFOLLOW : kWayFlags, 0);
    if (opened < 0 || last) {
      return opened;
    }
    folder.Reset(opened);
  }
  return -1;
}

// Opens `path` as OpenRetrying does, but follows no link in any of its
// components: a folder of the path swapped for a link would otherwise lead
// the open anywhere the caller may go. One call where the kernel has one
// (openat2, Linux 5.6 and later); elsewhere, and where that call is not
// available (an old kernel, a filter of system calls), one component at a
// time.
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
  return OpenWalkingNoLink(path, flags);
}

// Opens `path`, its "${P}" resolved, with `flags`: with `noLinkOnTheWay` as
// OpenFollowingNoLink does, otherwise as OpenRetrying does.
bool OpenResolved(const char* path, int flags, bool noLinkOnTheWay, int64_t& handle) {
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty()) {
    return false;
  }
  const int descriptor = noLinkOnTheWay ? OpenFollowingNoLink(resolved.c_str(), flags)
                                        : OpenRetrying(resolved.c_str(), flags, 0);
  if (descriptor < 0) {
    return false;
  }
  handle = descriptor;
  return true;
}

// Runs the sync `sync` of `descriptor` again while a signal interrupts it.
bool SyncRetrying(int (*sync)(int), int descriptor) {
  int result;
  do {
    result = sync(descriptor);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The folder a call relative to `folder` starts from.
int Base(int64_t folder) { return folder == kNoHandle ? AT_FDCWD : static_cast<int>(folder); }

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
  return OpenResolved(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, noLinkOnTheWay, handle);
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

bool OpenDirectory(const char* path, bool noLinkOnTheWay, int64_t& handle) {
  return OpenResolved(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, noLinkOnTheWay, handle);
}

bool Rename(int64_t folder, const std::string& from, const std::string& to) {
  return renameat(Descriptor(folder), from.c_str(), Descriptor(folder), to.c_str()) == 0;
}

bool SyncDirectory(int64_t folder) { return SyncRetrying(fsync, Descriptor(folder)); }

bool IsRegularAt(int64_t folder, const std::string& name) {
  struct stat status {};
  return fstatat(Descriptor(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

bool Unlink(int64_t folder, const std::string& name) noexcept {
  return unlinkat(Descriptor(folder), name.c_str(), 0) == 0 || errno == ENOENT;
}

UniqueName::Claim CreateNew(int64_t folder, const std::string& name, int64_t& handle) {
  const int created = OpenAtRetrying(Base(folder), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) {
    return errno == EEXIST ? UniqueName::Claim::kTaken : UniqueName::Claim::kFailed;
  }
  handle = created;
  return UniqueName::Claim::kMade;
}

void Discard(int64_t handle, int64_t folder, const std::string& name) noexcept {
  unlinkat(Base(folder), name.c_str(), 0);
  close(Descriptor(handle));
}

const bool kAnonymousFiles = true;

bool CreateAnonymous(int64_t folder, int64_t& handle) {
  // Made in the folder held, not in whatever its path names by now.
  const int created =
      OpenAtRetrying(Descriptor(folder), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (created < 0) {
    return false;
  }
  handle = created;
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

bool SyncData(int64_t handle) { return SyncRetrying(fdatasync, Descriptor(handle)); }

bool SyncAll(int64_t handle) { return SyncRetrying(fsync, Descriptor(handle)); }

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
