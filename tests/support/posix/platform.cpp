/*
 * Carries out the platform helpers with direct POSIX calls, turning a failed file operation into
 * false and leaving the reason in errno unreported. Queries about what stands at a path use lstat,
 * so a symbolic link is judged as itself and not as its target. SharedMapping alone keeps state
 * between calls: Open records the mapped range, Poke writes within it, and the destructor unmaps
 * it.
 */
#include "tests/support/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Vorn::Testing {

void SetEnvironment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }

std::string HomeVariable() { return "HOME"; }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool SetFileTime(const std::string& path, int64_t seconds, uint32_t nanoseconds) {
  // The first entry is the access time and the second the write time; both get the same value.
  const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                             {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  // With flags 0 a symbolic link is followed, so the times of its target change.
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool MakeFileLink(const std::string& target, const std::string& link) {
  // The target is stored as text and not looked up, so a link to a missing file also succeeds.
  return symlink(target.c_str(), link.c_str()) == 0;
}

std::string NativePath(std::string path) { return path; }

bool NamesMayBeAnyBytes() { return true; }

bool UsesPosixPathRules() { return true; }

bool MakeDirectoryLink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool MakePipe(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool MakePrivate(const std::string& path) { return chmod(path.c_str(), 0600) == 0; }

bool OverwriteByte(const std::string& path, uint64_t offset, char byte) {
  // Without O_CREAT and O_TRUNC a missing file is an error and the other bytes stay as they are.
  const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const bool written = pwrite(descriptor, &byte, 1, static_cast<off_t>(offset)) == 1;
  close(descriptor);
  return written;
}

SharedMapping::~SharedMapping() {
  if (bytes != nullptr) {
    munmap(bytes, size);
  }
}

bool SharedMapping::Open(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  struct stat status {};
  void* mapped = MAP_FAILED;
  // mmap refuses a length of zero, so an empty file leaves `mapped` at MAP_FAILED and Open returns
  // false.
  if (fstat(descriptor, &status) == 0 && status.st_size > 0) {
    // MAP_SHARED makes writes reach the file; MAP_PRIVATE would keep them in this process's copy.
    mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                  descriptor, 0);
  }
  close(descriptor);  // the mapping keeps the file
  if (mapped == MAP_FAILED) {
    return false;
  }
  bytes = static_cast<char*>(mapped);
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

void SharedMapping::Poke(uint64_t offset, char byte) {
  // An offset past the end is ignored: a file of 10 bytes takes offsets 0 to 9.
  if (offset < size) {
    bytes[offset] = byte;
  }
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(geteuid()); }

bool SetOwner(const std::string& path, uint32_t user) {
  // The group is set to the same number as the user.
  return chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) == 0;
}

bool MakeOpenToAll(const std::string& path) { return chmod(path.c_str(), 0666) == 0; }

bool MakeHardLink(const std::string& existing, const std::string& link) {
  // The parameter `link` hides the function of that name, hence the `::`.
  return ::link(existing.c_str(), link.c_str()) == 0;
}

bool ReadFileFacts(const std::string& path, FileFacts& facts) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return false;
  }
  facts.owner = static_cast<uint32_t>(status.st_uid);
  // The mask drops the file type and the set-id and sticky bits: a mode of 0100644 becomes 0644.
  facts.permissions = static_cast<uint32_t>(status.st_mode & 0777);
  facts.links = static_cast<uint32_t>(status.st_nlink);
  return true;
}

bool IsLink(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool IsPlainFile(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsPlainDirectory(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace Vorn::Testing
