#pragma once

#include <cstdint>
#include <string>

// What tests need of the platform beyond the core library, so that test code
// has no platform branches: tests/support/<platform>/platform.cpp supplies it.
// Paths and values are UTF-8.
namespace Vorn::Testing {

// Sets environment variable `name` of the process to `value`.
void SetEnvironment(const std::string& name, const std::string& value);
// Removes environment variable `name` from the process.
void UnsetEnvironment(const std::string& name);

// The environment variable that names the user's home folder (HOME on POSIX,
// USERPROFILE on Windows).
std::string HomeVariable();

// The id of the test process.
uint32_t CurrentProcessId();

// Creates one directory (the parent must exist), private to the user where the
// platform has such a mode. True when it was created.
bool MakeDirectory(const std::string& path);

// Sets the last-write (and last-access) time of the file at `path`. True on
// success.
bool SetFileTime(const std::string& path, int64_t seconds, uint32_t nanoseconds);

// Creates a symbolic link at `link` pointing to the file `target`, or to the
// directory `target` (MakeDirectoryLink). False when the platform or the
// user's rights do not allow it.
bool MakeFileLink(const std::string& target, const std::string& link);
bool MakeDirectoryLink(const std::string& target, const std::string& link);

// Creates a named pipe at `path`; false where the platform has none in its
// file system (Windows).
bool MakePipe(const std::string& path);

// Makes the file at `path` readable by its owner alone (POSIX mode 0600; on
// Windows files take the folder's access rules, and nothing changes).
bool MakePrivate(const std::string& path);

// Overwrites one byte of the existing file at `path` at `offset`, in place.
bool OverwriteByte(const std::string& path, uint64_t offset, char byte);

// The existing file at `path` mapped into memory and shared with it, so that a
// byte written through the mapping is the file's at once. The file system
// moves the file's times only at the first such write to a page (until the
// page is written back), so later writes leave the file's stamps as they were:
// a file rewritten in place that no change time tells.
class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Maps the whole file. False where the platform has no such mapping here
  // (Windows) or the file cannot be mapped.
  bool Open(const std::string& path);
  // Writes `byte` at `offset`, within the file.
  void Poke(uint64_t offset, char byte);

 private:
  char* bytes = nullptr;
  uint64_t size = 0;
};

// `path` with "/" written as the platform's own separator (a path as the core
// library's normalisation gives it back).
std::string NativePath(std::string path);

// Whether a file name may be any bytes (POSIX), rather than valid Unicode
// (Windows, whose names are UTF-16).
bool NamesMayBeAnyBytes();

// Whether paths follow the POSIX rules ("/" alone, homes in /home).
bool UsesPosixPathRules();

// The effective user id of the test process (0 where users have no number).
uint32_t CurrentUserId();

// Gives the file at `path` to user `user` (POSIX chown; false on Windows).
bool SetOwner(const std::string& path, uint32_t user);

// Makes the file at `path` readable and writable by every user (POSIX mode
// 0666; on Windows files take the folder's access rules, and nothing changes).
bool MakeOpenToAll(const std::string& path);

// Creates a second name `link` for the existing file `existing` (a hard link).
// False when the file system or the user's rights do not allow it.
bool MakeHardLink(const std::string& existing, const std::string& link);

// What stands at `path` itself (a link is not followed): its owner (0 where
// users have no number), its permission bits (POSIX mode & 0777, 0 on
// Windows) and its number of names.
struct FileFacts {
  uint32_t owner = 0;
  uint32_t permissions = 0;
  uint32_t links = 0;
};
// Fills `facts` for the file at `path`; false (and `facts` untouched) when
// nothing stands there.
bool ReadFileFacts(const std::string& path, FileFacts& facts);

// True when a symbolic link (a reparse point) stands at `path`.
bool IsLink(const std::string& path);

// True when a regular file, not a link, stands at `path`.
bool IsPlainFile(const std::string& path);

// True when a directory, not a link to one, stands at `path`.
bool IsPlainDirectory(const std::string& path);

}  // namespace Vorn::Testing
