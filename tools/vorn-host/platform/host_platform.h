#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What vorn-host needs of the platform beyond the core library, so that the
// commands have no platform branches: tools/vorn-host/<platform>/host_platform.cpp
// supplies it. Paths are UTF-8 (any bytes on POSIX).
namespace Vorn::HostTool {

enum class FileKind { kRegular, kFolder, kLink, kOther };

// What stands at a path, the path's last component itself (a link is not
// followed): which file it is, what kind, and when it last changed.
struct FileStamp {
  FileKind kind = FileKind::kOther;
  uint64_t device = 0;  // the volume (st_dev; the volume serial number on Windows)
  uint64_t file = 0;    // the file on it (st_ino; the file index on Windows)
  uint64_t size = 0;
  uint64_t links = 1;          // the names the file has (hard links)
  uint32_t mode = 0;           // its permission bits (0 on Windows)
  uint32_t owner = 0;          // its owner's user id (0 on Windows)
  int64_t changedSeconds = 0;  // its last change of content or status
  uint32_t changedNanoseconds = 0;
  int64_t modifiedSeconds = 0;  // its last change of content
  uint32_t modifiedNanoseconds = 0;

  bool SameFile(const FileStamp& other) const {
    return device == other.device && file == other.file;
  }
};

// Fills `stamp` for what stands at `path`; false (and `stamp` untouched) when
// nothing can be found there.
bool ReadFileStamp(const std::string& path, FileStamp& stamp);

// Whether the user behind process `processId` may read the file at `path`,
// as its owner, group and mode say; for an unknown process (0) the owner of
// the folder that holds `path`, whose folder it is. `who` names that user.
// True where the platform cannot tell (Windows), and for a privileged user.
bool UserMayRead(const std::string& path, uint32_t processId, std::string& who);

// True when nothing at all stands at `path` (rather than something that cannot
// be looked at).
bool PathMissing(const std::string& path);

// Reads the file at `path` from its start to its end and hands each chunk to `consume`, which may end the
// read early by returning false. False with `missing` set when there is no
// such file, else with `error` holding the system's reason, when the file
// cannot be opened or read.
bool ReadFileChunks(const std::string& path,
                    const std::function<bool(const char*, size_t)>& consume, bool& missing,
                    std::string& error);

// The whole of the file at `path` into `text`. False with `missing` set when
// there is no such file, else with `error` saying why.
bool ReadTextFile(const std::string& path, std::string& text, bool& missing, std::string& error);

// Replaces the file at `path` with one that holds `text` and is private to its
// owner (mode 0600; on Windows the folder's access rules), so that a crash
// leaves the old file or the new one whole, never a mix: `text` goes to a new
// file under a name of its own beside `path` (two writers never share one),
// which is synced and moved over `path`, and the move is made durable (the
// folder synced; written through on Windows). False with `error` saying why;
// the old file is then untouched and nothing is left beside it.
bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error);

// Whether this process may create files in the folder `path`; false with the
// system's reason in `reason` when it may not. Windows says so only when a
// file is made, so there it is always true.
bool DirectoryWritable(const std::string& path, std::string& reason);

// The bytes that the calling user may still write on the file system that
// holds `path` into `bytes`. False when the system cannot tell.
bool FreeSpace(const std::string& path, uint64_t& bytes);

// The size of the file system that holds `path`, in bytes, into `bytes`.
// False when the system cannot tell.
bool DiskSize(const std::string& path, uint64_t& bytes);

// Whether `name` is one that ReplacePrivateFile gives the new file beside a
// file named `base`, in the same folder, while it writes it.
bool IsReplacementName(const std::string& name, const std::string& base);

// The characters that separate the folders of an original path: "/", and "\"
// as well on Windows.
const char* FolderSeparators();

// Makes `component` of an original path (`first`: at its start) the name of
// its folder below a restore's root; on Windows a drive "C:" becomes "C".
// False when no folder may be named so: "." or "..", which would climb out,
// and on Windows a stream, wildcard or device name or a trailing dot or blank.
bool FolderNameOf(std::string& component, bool first);

// Makes the folders of `relative` (components of an original folder path)
// below `root`, each checked to be a folder and not a link, so that nothing a
// restore writes there can lie outside `root`. The folder on success; empty
// with `error` on failure.
std::string MakeTreeFolder(const std::string& root, const std::vector<std::string>& relative,
                           std::string& error);

// When a symbolic link stands at `path` (on POSIX systems also: when one of
// the folders on its way is one) and what it finally points to exists: true
// with that file's path, free of links, in `target`. False for anything else,
// a dangling link included.
bool ResolveSymbolicLink(const std::string& path, std::string& target);

// The UTF-8 path `text` as the standard library takes it, and back: narrow
// strings are taken in the ANSI code page on Windows.
std::filesystem::path FsPath(const std::string& text);
std::string PathText(const std::filesystem::path& path);

// `path` made absolute against the working directory, lexically normalised.
std::string Absolute(const std::string& path);

// Nanoseconds since 1970 (the real-time clock), now.
int64_t NowNanoseconds();

// `nanoseconds` since 1970 as ISO 8601 in UTC to the nanosecond, as --at
// takes it back: "2026-12-31T15:04:05.123456789Z".
std::string IsoTimeText(int64_t nanoseconds);

// `seconds` since 1970 in the local time zone, and as text:
// "2026-12-31 17:05:00".
tm LocalTimeOf(int64_t seconds);
std::string LocalTimeText(int64_t seconds);

// The seconds since 1970 of a civil time, read as UTC or, without `utc`, in
// the local time zone. False when it names no time (Feb 30th, say).
bool SecondsOfCivilTime(int year, int month, int day, int hour, int minute, int second, bool utc,
                        int64_t& seconds);

// Gives the file at `path` the permission bits `mode` and the time of its
// last change `modified` (nanoseconds since 1970), each where it is not 0,
// and, when this process may, the owner `owner`; without following a link.
// What cannot be set is left as it is.
void ApplyRecordedStamp(const std::string& path, uint32_t mode, int64_t modified, uint32_t owner);

// The first symbolic link on the way to `path` (absolute), the last component
// included, whose owner is neither root nor this process's user, with that
// owner in `owner`; empty when there is none. Followed as the kernel follows
// it, so a link that leads on to another one is judged too. Whoever owns such
// a link decides where the path leads.
std::string LinkOfAnotherUserOnTheWay(const std::string& path, uint32_t& owner);

// The name of the user `user`, or "user N" when it has none.
std::string UserNameOf(uint32_t user);

// The program that process `processId` runs, as a path; empty when it cannot
// be told (the process is gone, or the platform does not say).
std::string ExecutableOf(uint32_t processId);

// The id of the process that started this one (the shell a command was typed
// in): the acting process of a backup, by default.
uint32_t ParentProcessId();

// Makes standard output line buffered, so that each line of a long command
// shows as it is done, and standard output and error end lines with "\n" alone
// (Windows' C runtime would write "\r\n").
void SetUpStandardOutput();

// From now on the first interrupt (Ctrl-C: SIGINT, or the console's Ctrl-C or
// Ctrl-Break on Windows) only sets Interrupted(), so that a command ends after
// the event under way and closes the module; a second one ends the process at
// once.
void CatchInterrupt();
// Whether an interrupt came since CatchInterrupt.
bool Interrupted();

// Sets up the process for a watch, before any thread is started: SIGINT and
// SIGTERM are blocked in every thread, to be taken by the watch's own signal
// thread alone, so that no other is interrupted half way through an event.
// With `holdsWriters` (writers wait for the watch), the terminal's stop
// signals are ignored, since a stopped watch would stop every writer on the
// marked file systems, and the limit of open files is raised to its maximum,
// since every held writer keeps a descriptor open until it is answered. On
// Windows, where there is no watch, nothing.
void PrepareWatchProcess(bool holdsWriters);

}  // namespace Vorn::HostTool
