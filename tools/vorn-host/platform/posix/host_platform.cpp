/*
 * Answers the host's questions about files, owners, disks and signals with POSIX calls and Linux's
 * /proc, and writes the files and folders it needs. Most functions stand alone and tell failure by
 * their return value, some with a reason taken from errno. Reads go through ReadFileChunks, on
 * which the portable ReadTextFile is built, and the credentials of a process are read that way
 * too. The state shared between calls is the interrupt flag, which the handler set by
 * CatchInterrupt raises and Interrupted reads.
 */
#include "tools/vorn-host/platform/host_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>
#include <ctime>

#include "backup/scope_guard.h"
#include "core/handles/posix.h"

namespace Vorn::HostTool {

namespace {

// Reads errno, so it must be called right after the call that failed, before another one can
// change it.
std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes the whole of `text` to the file `descriptor`, going on after short
// writes and interruptions. False when the system refused a write.
bool WriteAll(int descriptor, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as refused too; going on after it could loop without end.
    if (written <= 0) {
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// A signal handler may write an object of this type; an ordinary bool gives no such promise.
volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int signal) {
  interrupted = 1;
  std::signal(signal, SIG_DFL);  // a second one ends the process
}

}  // namespace

// lstat describes a link itself, not what it leads to, so kLink can be told from the kind of its
// target. `stamp` is left alone on failure.
bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return false;
  }
  stamp.kind = S_ISREG(status.st_mode)   ? FileKind::kRegular
               : S_ISDIR(status.st_mode) ? FileKind::kFolder
               : S_ISLNK(status.st_mode) ? FileKind::kLink
                                         : FileKind::kOther;
  stamp.device = static_cast<uint64_t>(status.st_dev);
  stamp.file = static_cast<uint64_t>(status.st_ino);
  stamp.size = static_cast<uint64_t>(status.st_size);
  stamp.links = static_cast<uint64_t>(status.st_nlink);
  // Keeps the permission bits with set-user-id, set-group-id and sticky; the file type is dropped
  // here because `kind` holds it.
  stamp.mode = static_cast<uint32_t>(status.st_mode & 07777);
  stamp.owner = static_cast<uint32_t>(status.st_uid);
  // ctime is when the inode last changed (content, mode, owner, links), not when the file was
  // made.
  stamp.changedSeconds = static_cast<int64_t>(status.st_ctim.tv_sec);
  stamp.changedNanoseconds = static_cast<uint32_t>(status.st_ctim.tv_nsec);
  stamp.modifiedSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  stamp.modifiedNanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
  return true;
}

namespace {

// The effective user, group and further groups of process `processId`, from
// /proc; false when it cannot be read (the process is gone).
bool CredentialsOf(uint32_t processId, uid_t& user, std::vector<gid_t>& groups) {
  std::string status;
  bool missing = false;
  std::string error;
  if (!ReadTextFile("/proc/" + std::to_string(processId) + "/status", status, missing, error)) {
    return false;
  }
  // A line "Name:\tvalue value ...", its numbers.
  const auto field = [&status](const std::string& name) {
    std::vector<unsigned long> values;
    // The new line in front ties the name to the start of a line, so the same letters inside
    // another line are not taken for the field.
    const size_t at = status.find("\n" + name + ":");
    if (at != std::string::npos) {
      // Skips the new line, the name and the colon: for "Uid" that is 3 + 2 = 5 characters. The
      // stream then passes over the tabs between the numbers.
      std::istringstream line(
          status.substr(at + name.size() + 2, status.find('\n', at + 1) - at - name.size() - 2));
      for (unsigned long value = 0; line >> value;) {
        values.push_back(value);
      }
    }
    return values;
  };
  const std::vector<unsigned long> users = field("Uid");
  const std::vector<unsigned long> mainGroups = field("Gid");
  // Uid and Gid list the real id first and the effective one second, so at least two values are
  // needed.
  if (users.size() < 2 || mainGroups.size() < 2) {
    return false;
  }
  user = static_cast<uid_t>(users[1]);
  groups = {static_cast<gid_t>(mainGroups[1])};
  // The line may hold no numbers; then the effective group stands alone.
  for (const unsigned long group : field("Groups")) {
    groups.push_back(static_cast<gid_t>(group));
  }
  return true;
}

}  // namespace

// Puts back what was recorded as far as the system allows, and reports nothing. A `mode` or
// `modified` of 0 leaves that part as it is. The owner comes before the mode because a change of
// owner can clear the set-user-id and set-group-id bits, which the mode then sets again.
void ApplyRecordedStamp(const std::string& path, uint32_t mode, int64_t modified, uint32_t owner) {
  if (geteuid() == 0) {
    // A group of -1 tells lchown to keep the group.
    if (lchown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) {
      // Left as it is: the content is what counts.
    }
  }
  if (mode != 0 && fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & 07777), 0) != 0) {
    // Left as it is.
  }
  if (modified != 0) {
    // The first entry is the access time, which UTIME_OMIT leaves alone. The second splits the
    // nanoseconds: 1700000000123456789 becomes 1700000000 s and 123456789 ns.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(modified / 1000000000),
                                static_cast<long>(modified % 1000000000)}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      // Left as it is.
    }
  }
}

// Walks the path by hand, one component at a time, and returns the first link that belongs to
// neither root nor the effective user, with its owner in `owner`. `resolved` is the part walked so
// far, free of links; `rest` is what is still to be walked, including the targets of links met.
// The walk starts at "/", so `path` must be absolute. An empty result means that no such link was
// found before the walk ended; `owner` is then not set.
std::string LinkOfAnotherUserOnTheWay(const std::string& path, uint32_t& owner) {
  std::string resolved;
  std::string rest = path;
  // Counts links, not components, so a deep path is walked to its end while links that lead in a
  // circle stop after 64.
  for (int hops = 0; !rest.empty() && hops < 64;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
      break;
    }
    const size_t end = rest.find('/', start);
    const std::string component = rest.substr(start, end - start);
    // `rest` keeps its leading slash, so that a link's target can be put straight in front of it.
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (component == ".") {
      continue;
    }
    // Goes up from the resolved folder, as the kernel does: after a link to /x/y, ".." is /x and
    // not the folder that holds the link. At the root it stays there.
    if (component == "..") {
      const size_t slash = resolved.rfind('/');
      resolved = slash == std::string::npos ? std::string() : resolved.substr(0, slash);
      continue;
    }
    const std::string next = resolved + "/" + component;
    struct stat status {};
    if (lstat(next.c_str(), &status) != 0) {
      return std::string();  // the resolution below says what is missing
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = next;
      continue;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      owner = static_cast<uint32_t>(status.st_uid);
      return next;
    }
    char target[4096];
    const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      return std::string();
    }
    // readlink writes no ending NUL, so the length it returns marks the end of the target.
    const std::string to(target, static_cast<size_t>(length));
    // `resolved` does not yet hold the link's name, so a relative target goes on from the link's
    // own folder: for /a/l leading to "../b", with "/c" left, "../b/c" is walked from /a and gives
    // /b/c. An absolute target starts again from the root.
    rest = to + rest;
    if (to[0] == '/') {
      resolved.clear();
    }
    ++hops;
  }
  return std::string();
}

// getpwuid_r also returns 0 when the user has no entry, with `found` null; the number is then
// shown instead, as in "user 1000". The name lies in `room`, so it is copied out before the
// function returns.
std::string UserNameOf(uint32_t user) {
  passwd entry{};
  passwd* found = nullptr;
  char room[4096];
  if (getpwuid_r(static_cast<uid_t>(user), &entry, room, sizeof room, &found) == 0 &&
      found != nullptr) {
    return entry.pw_name;
  }
  return "user " + std::to_string(user);
}

// Reads where /proc/PID/exe leads. The result is empty for process 0, for one that has ended and
// for one whose link may not be read. Linux adds " (deleted)" to the path when the program's file
// has been removed.
std::string ExecutableOf(uint32_t processId) {
  if (processId == 0) {
    return std::string();
  }
  char target[4096];
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  return length <= 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Judges by the permission bits whether the user of process `processId` may read the file. When
// the process is 0 or its credentials cannot be read, the owner and group of the file's folder
// stand in for it. `who` is set once a user is settled; the earlier returns leave it as it was.
bool UserMayRead(const std::string& path, uint32_t processId, std::string& who) {
  struct stat file {};
  if (lstat(path.c_str(), &file) != 0) {
    return true;  // nothing to judge: the backup says what became of it
  }
  uid_t user = 0;
  std::vector<gid_t> groups;
  if (processId == 0 || !CredentialsOf(processId, user, groups)) {
    struct stat folder {};
    const std::string parent = PathText(FsPath(path).parent_path());
    if (stat(parent.c_str(), &folder) != 0) {
      return true;
    }
    user = folder.st_uid;
    groups = {folder.st_gid};
  }
  who = "user " + std::to_string(user);
  // Root reads a file whatever its permission bits say.
  if (user == 0) {
    return true;
  }
  // The first class that fits decides alone, as in the kernel: the owner of a file with mode 0044
  // is refused although group and others may read it.
  if (file.st_uid == user) {
    return (file.st_mode & S_IRUSR) != 0;
  }
  if (std::find(groups.begin(), groups.end(), file.st_gid) != groups.end()) {
    return (file.st_mode & S_IRGRP) != 0;
  }
  return (file.st_mode & S_IROTH) != 0;
}

// Making or removing an entry in a folder takes both the right to write and the right to search
// it, so both are asked for.
bool DirectoryWritable(const std::string& path, std::string& reason) {
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

// A link that leads nowhere is still there, since lstat does not follow it. Any error but ENOENT,
// such as a folder that may not be searched, does not count as missing.
bool PathMissing(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Hands the file to `consume` in pieces of up to 64 KiB, in order. `consume` can end the reading
// early by returning false, which still counts as success. `missing` is set when the open fails
// with ENOENT; an error in the middle of the file comes after some pieces have already been
// consumed.
bool ReadFileChunks(const std::string& path,
                    const std::function<bool(const char*, size_t)>& consume, bool& missing,
                    std::string& error) {
  missing = false;
  const Tarnel::Posix::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsValid()) {
    missing = errno == ENOENT;
    error = std::strerror(errno);
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (count == 0 || !consume(buffer, static_cast<size_t>(count))) {
      return true;
    }
  }
}

// Writes a new file beside the old one and renames it over `path`, so a reader finds the whole old
// text or the whole new one. It must lie in the same folder because rename does not work across
// file systems.
bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error) {
  std::string pattern = path + ".XXXXXX";
  // mkostemp writes the name it chose over the X's, so it needs an array it may change, ended by a
  // NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file for its owner only (mode 0600), never opening
  // one that exists.
  const Tarnel::Posix::Descriptor file(mkostemp(name.data(), O_CLOEXEC));
  if (!file.IsValid()) {
    error = Reason("cannot create a file beside", path);
    return false;
  }
  const std::string temporary(name.data());
  // Removes the new file on each failing return below. The error text is built before the guard
  // runs, so errno still tells of the call that failed.
  Backup::ScopeGuard removeTemporary([&temporary] { unlink(temporary.c_str()); });
  // fchmod in case an ACL of the folder widened the mode.
  if (!WriteAll(file.Get(), text) || fchmod(file.Get(), 0600) != 0 || fsync(file.Get()) != 0) {
    error = Reason("cannot write", temporary);
    return false;
  }
  // The fsync above must come first: otherwise a crash could leave the new name with content that
  // never reached the disk.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("cannot replace", path);
    return false;
  }
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  removeTemporary.Cancel();
  // A path without a folder, such as "state", gives an empty parent, which stands for the current
  // one.
  const std::string folder = FsPath(path).parent_path().string();
  const Tarnel::Posix::Descriptor directory(
      open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.IsValid()) {
    fsync(directory.Get());  // the rename is in place either way; this makes it last
  }
  return true;
}

bool FreeSpace(const std::string& path, uint64_t& bytes) {
  struct statvfs status {};
  if (statvfs(path.c_str(), &status) != 0) {
    return false;
  }
  // Root may also fill the blocks the file system keeps for it.
  const uint64_t blocks = geteuid() == 0 ? status.f_bfree : status.f_bavail;
  // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  bytes = blocks * status.f_frsize;
  return true;
}

bool DiskSize(const std::string& path, uint64_t& bytes) {
  struct statvfs status {};
  if (statvfs(path.c_str(), &status) != 0) {
    return false;
  }
  // The size of the whole file system, used blocks included. The cast comes first so that the
  // product is worked out in 64 bits.
  bytes = static_cast<uint64_t>(status.f_blocks) * status.f_frsize;
  return true;
}

// Tells the names ReplacePrivateFile gives its temporary files, so that one left behind can be
// recognised. For the base "state", "state.a1B2c3" fits (5 + 1 + 6 characters) and "state.json"
// does not. The length is compared first, which keeps the look at the dot inside the name.
bool IsReplacementName(const std::string& name, const std::string& base) {
  // mkostemp's six characters from A-Z, a-z and 0-9.
  constexpr size_t kRandom = 6;
  if (name.size() != base.size() + 1 + kRandom || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

const char* FolderSeparators() { return "/"; }

bool FolderNameOf(std::string& component, bool /*first*/) {
  return component != "." && component != "..";
}

// Makes the folders of `relative` one inside the other below `root`, which must exist, and returns
// the path of the last. An empty result means failure; the folders made until then stay.
std::string MakeTreeFolder(const std::string& root, const std::vector<std::string>& relative,
                           std::string& error) {
  // Each folder is opened without following links, relative to the one
  // before it, so that a link put in the way is refused, not followed. The
  // path returned is looked up again by the module's restore, which holds
  // the folder from then on and refuses a link anywhere on the way: a folder
  // swapped for a link after this walk fails that restore.
  Tarnel::Posix::Descriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsValid()) {
    error = "the directory " + root + " cannot be opened: " + std::strerror(errno);
    return std::string();
  }
  std::string path = root;
  for (const std::string& component : relative) {
    // The root "/" ends in its separator already.
    const std::string next = path + (path.empty() || path.back() != '/' ? "/" : "") + component;
    // A name that exists already is no failure here: the open that follows decides whether it is a
    // real folder. New folders are for their owner only.
    if (mkdirat(folder.Get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot make " + next + ": " + std::strerror(errno);
      return std::string();
    }
    // The argument is worked out before Reset runs, so the parent is still open while its child is
    // being opened.
    folder.Reset(
        openat(folder.Get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsValid()) {
      error = next + " is in the way (a link or a file, not a folder)";
      return std::string();
    }
    path = next;
  }
  return path;
}

bool ResolveSymbolicLink(const std::string& path, std::string& target) {
  // The path without links, where it leads to something: it differs from the
  // path (made absolute and plain) exactly when a link is on the way.
  std::error_code error;
  // canonical needs the whole path to exist; a link that leads nowhere therefore gives false.
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  // `error` is tested twice because the call to absolute in between sets it anew. With /a/l
  // leading to /a/b, /a/l/f resolves to /a/b/f, which differs, so the path has a link on the way.
  if (error ||
      resolved ==
          std::filesystem::absolute(std::filesystem::path(path), error).lexically_normal() ||
      error) {
    return false;
  }
  target = resolved.string();
  return true;
}

std::filesystem::path FsPath(const std::string& text) { return std::filesystem::path(text); }

std::string PathText(const std::filesystem::path& path) { return path.string(); }

uint32_t ParentProcessId() { return static_cast<uint32_t>(getppid()); }

// Buffers by line even when the output is a pipe or a file, so that a reader gets each line as it
// ends. It must be called before anything is printed.
void SetUpStandardOutput() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

bool Interrupted() { return interrupted != 0; }

// localtime_r fills the caller's own tm, where localtime would share one among all threads.
tm LocalTimeOf(int64_t seconds) {
  const auto time = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&time, &local);
  return local;
}

// Threads inherit the signal mask of the one that starts them, so this must run before others are
// started; a thread that exists already keeps its own mask. A blocked SIGINT or SIGTERM stays
// pending instead of ending the process.
void PrepareWatchProcess(bool holdsWriters) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (!holdsWriters) {
    return;
  }
  // Ctrl-Z, or use of the terminal from the background, would otherwise stop this process in the
  // middle of its work.
  std::signal(SIGTSTP, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges. When that fails, the
  // old limit stays in force.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace Vorn::HostTool
