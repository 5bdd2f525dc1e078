/*
 * Answers questions about paths and creates, moves, deletes and lists what they name, using POSIX
 * calls. The exported functions resolve the caller's path first, take an empty result as failure,
 * and turn an exception into false. Admit lets an armed fault refuse an operation before it
 * touches the disk. Changes to a directory's entries are followed by a sync of the folder holding
 * them, which deletion does only on request. The two functions in FileInternal at the end catch
 * nothing themselves, so an exception thrown by a walk's callback reaches their caller.
 */
#include "host/tarnel/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/handles/posix.h"
#include "core/path_internal.h"
#include "core/unique_name.h"

namespace Tarnel::OS::FileSystem {

namespace {

using Fault::Admit;

// noFollow concerns the last component only; links earlier in the path are followed either way.
// `status` is meaningful only after true.
bool StatPath(const char* path, bool noFollow, struct stat& status) {
  if (!Admit(Testing::kStat)) {
    return false;
  }
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty()) {
    return false;
  }
  return (noFollow ? lstat(resolved.c_str(), &status) : stat(resolved.c_str(), &status)) == 0;
}

bool SyncDirectory(const std::string& directory) {
  const Posix::Descriptor descriptor(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return descriptor.IsValid() && FileInternal::SyncHeldDirectory(descriptor.Get());
}

// A time before 1970 becomes 0, since DateTime is unsigned: -1 s plus 500000000 ns is -500000000,
// hence 0, while 2 s plus 5 ns gives 2000000005.
DateTime ToDateTime(const timespec& time) {
  const int64_t nanoseconds = static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  return DateTime{nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds)};
}

using FileInternal::Enumeration;

// Walks one directory; false on an error that ends the enumeration. The
// stream is closed on every way out, the exception of a callback or of a name
// copy that ran out of memory included.
bool Walk(const std::string& directory, Enumeration& walk) {
  // Each level of recursion keeps its stream open while its subfolders are walked, so a deep tree
  // holds one descriptor per level.
  const Posix::DirectoryStream stream(opendir(directory.c_str()));
  if (!stream.IsValid()) {
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and calls
    // made for the previous entry may have left it set.
    errno = 0;
    const dirent* entry = readdir(stream.Get());
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = directory == "/" ? "/" + name : directory + "/" + name;
    struct stat status {};
    bool examined = lstat(path.c_str(), &status) == 0;
    const bool isLink = examined && S_ISLNK(status.st_mode);
    if (isLink && walk.skipSymbolicLinks) {
      continue;
    }
    if (isLink) {
      // From here size, times and type are those of the link's target, while isLink still
      // remembers the link. A dangling link fails here and counts as an entry that could not be
      // examined.
      examined = stat(path.c_str(), &status) == 0;
    }
    if (!examined) {
      if (walk.stopOnError) {
        ok = false;
        break;
      }
      continue;
    }
    const bool isDirectory = S_ISDIR(status.st_mode);
    // The filter only hides entries from the callback; folders it hides are still descended into.
    const bool reported = !walk.regularFilesOnly || S_ISREG(status.st_mode);
    if (reported) {
      const FileTimes times{ToDateTime(status.st_mtim), ToDateTime(status.st_atim),
                            ToDateTime(status.st_ctim)};
      if (!walk.callback(path.c_str(), name.c_str(), static_cast<uint64_t>(status.st_size),
                         isDirectory, times, walk.user)) {
        // Stopping is no error: this level still returns true, and the shared flag makes the
        // levels above end too.
        walk.stopped = true;
        break;
      }
    }
    // Only real directories are descended into, so a link cannot make a cycle.
    if (walk.recursive && isDirectory && !isLink) {
      if (!Walk(path, walk) && walk.stopOnError) {
        ok = false;
        break;
      }
      if (walk.stopped) {
        break;
      }
    }
  }
  return ok;
}

}  // namespace

bool DirectoryExists(const char* path, bool noFollow) {
  try {
    struct stat status {};
    return StatPath(path, noFollow, status) && S_ISDIR(status.st_mode);
  } catch (...) {
    return false;
  }
}

bool FileExists(const char* path, bool noFollow) {
  try {
    struct stat status {};
    return StatPath(path, noFollow, status) && S_ISREG(status.st_mode);
  } catch (...) {
    return false;
  }
}

// Unlike ToDateTime, a time before 1970 is refused rather than reported as 0. `*time` is written
// only on success.
bool GetLastWriteTime(const char* path, bool noFollow, DateTime* time) {
  try {
    struct stat status {};
    if (time == nullptr || !StatPath(path, noFollow, status) || !S_ISREG(status.st_mode) ||
        status.st_mtim.tv_sec < 0) {
      return false;
    }
    time->nanoseconds = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                        static_cast<uint64_t>(status.st_mtim.tv_nsec);
    return true;
  } catch (...) {
    return false;
  }
}

// Fails when the name exists already or the parent is missing. False can also mean that the folder
// was made but its parent could not be synced.
bool CreateDirectory(const char* path) {
  try {
    if (!Admit(Testing::kCreateDirectory)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(path);
    if (resolved.empty() || mkdir(resolved.c_str(), 0700) != 0) {
      return false;
    }
    // The new name lasts a power failure only once its parent is synced: until
    // then a file system that writes directories apart may lose the folder
    // with every file made durable inside it.
    return SyncDirectory(PathInternal::DirectoryOf(resolved));
  } catch (...) {
    return false;
  }
}

// An existing target file is replaced in one step; a move between file systems fails. False after
// a completed rename means that a sync failed, so the caller cannot assume the source is still
// there.
bool MoveFile(const char* from, const char* to) {
  try {
    if (!Admit(Testing::kMove)) {
      return false;
    }
    const std::string source = PathInternal::Resolve(from);
    const std::string target = PathInternal::Resolve(to);
    if (source.empty() || target.empty() || rename(source.c_str(), target.c_str()) != 0) {
      return false;
    }
    const std::string targetDirectory = PathInternal::DirectoryOf(target);
    const std::string sourceDirectory = PathInternal::DirectoryOf(source);
    bool synced = SyncDirectory(targetDirectory);
    if (sourceDirectory != targetDirectory) {
      // The call stands before `&& synced` so that the source folder is synced even when the
      // target's sync failed.
      synced = SyncDirectory(sourceDirectory) && synced;
    }
    return synced;
  } catch (...) {
    return false;
  }
}

// A file already gone counts as deleted, but a path that resolves to nothing is reported as
// ENOENT. A failed directory sync returns false without calling onError.
bool DeleteFile(const char* path, bool syncDirectory, DeleteErrorCallback onError) {
  try {
    const std::string resolved = PathInternal::Resolve(path);
    int error = 0;
    if (!Admit(Testing::kDelete)) {
      error = EIO;
    } else if (resolved.empty()) {
      error = ENOENT;
    } else if (unlink(resolved.c_str()) != 0 && errno != ENOENT) {
      error = errno;
    }
    if (error != 0) {
      if (onError != nullptr) {
        onError(resolved.c_str(), error);
      }
      return false;
    }
    return !syncDirectory || SyncDirectory(PathInternal::DirectoryOf(resolved));
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::OS::FileSystem

namespace Tarnel::FileInternal {

// Trailing separators go so that reported paths hold no doubled one: "/data//" becomes "/data",
// while "/" keeps its only character.
bool WalkTree(std::string top, Enumeration& walk) {
  while (top.size() > 1 && top.back() == '/') {
    top.pop_back();
  }
  return OS::FileSystem::Walk(top, walk);
}

void RemoveStaleOwnFiles(int64_t folder, const char* prefix, uint64_t minimumAgeSeconds) {
  // A descriptor of its own, so that the stream's reading leaves the held
  // one's position alone.
  Posix::Descriptor opened(
      openat(static_cast<int>(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.IsValid()) {
    return;
  }
  const int entries = opened.Get();
  // On success the stream owns the descriptor and closes it with itself.
  const Posix::DirectoryStream stream(fdopendir(entries));
  if (!stream.IsValid()) {
    return;
  }
  // Given up only once the stream has taken over; otherwise the descriptor would be closed twice.
  // `entries` stays usable as long as the stream lives.
  opened.Release();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uid_t user = geteuid();
  for (const dirent* entry = readdir(stream.Get()); entry != nullptr;
       entry = readdir(stream.Get())) {
    if (!UniqueName::IsDrawn(entry->d_name, prefix)) {
      continue;
    }
    // Examined without following a link, relative to the directory already
    // open, so the name examined is the name removed.
    struct stat status {};
    // A second hard link means the file is also known by another name, so it is kept. The age is
    // added to the write time instead of subtracting the times, as a time in the future would wrap
    // to a huge age. With a minimum of 600, a file written at 1000 goes from 1600 on.
    if (fstatat(entries, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != user || status.st_nlink != 1 ||
        static_cast<uint64_t>(now.tv_sec) <
            static_cast<uint64_t>(status.st_mtim.tv_sec) + minimumAgeSeconds) {
      continue;
    }
    // Best effort: a refused or failed removal leaves the file in place and the loop goes on.
    if (Fault::Admit(Testing::kDelete)) {
      unlinkat(entries, entry->d_name, 0);
    }
  }
}

}  // namespace Tarnel::FileInternal
