#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the platform-neutral parts of the core library need from the platform
// backend (core/<platform>/platform.cpp). Internal to the library; the
// functions may throw std::bad_alloc, which the exported callers catch.
namespace Tarnel::Platform {

// The value of environment variable `name`; false when it is not set.
bool GetEnvironmentVariable(const std::string& name, std::string& value);

// The current user's home directory: $HOME, else the user database's entry.
// Empty when neither is known.
std::string GetHomeDirectory();

// The same home directory copied into `buffer`, which has room for `capacity`
// bytes (no NUL is added). Returns its length: 0 when it is unknown, more than
// `capacity` when it did not fit and nothing was copied. Takes no memory when
// the environment names it.
size_t CopyHomeDirectory(char* buffer, size_t capacity);

// The working directory of the process; empty when it cannot be learnt.
std::string GetCurrentDirectory();

// Fills `length` bytes at `bytes` from the system's source of randomness.
bool RandomBytes(void* bytes, size_t length);

// The id of the calling process.
uint32_t CurrentProcessId();

// Creates `path` and every missing parent (mode 0700), each made one synced
// into its parent where the platform needs it. True when `path` is a
// directory afterwards and every sync succeeded.
bool CreateDirectories(const std::string& path);

// Path rules. Paths are UTF-8 byte strings; these say where the platform puts
// separators, roots and home folders, so that core/path.cpp holds none of it.

// Whether `c` separates path components ("/"; on Windows "\" as well).
bool IsSeparator(char c);

// The position of the first separator of `path` at or after `from`, or
// path.size() when there is none.
size_t FindSeparator(std::string_view path, size_t from);

// The position of the last separator of `path` at or after `from`, or npos
// when there is none.
size_t FindLastSeparator(std::string_view path, size_t from);

// The separator to write after `path` when a component is appended: the
// platform's own, or on Windows the one `path` already uses.
char SeparatorFor(std::string_view path);

// The length of the root that `path` begins with ("/"; "C:\", "C:",
// "\\server\share\", "\" on Windows), 0 when it has none.
size_t RootLength(std::string_view path);

// Whether `path` names the same place from every working directory.
bool IsAbsolute(std::string_view path);

// Whether `name` may be a file name in a folder: not reserved by the platform
// (on Windows: no ":" or other reserved character, no device name such as
// "CON" or "COM1", no trailing dot or blank). Separators, "." and ".." are
// refused by the caller already.
bool IsAcceptableName(std::string_view name);

// The product data directory the environment suggests (before the working
// directory is taken into account): $XDG_DATA_HOME/vorn or
// ~/.local/share/vorn; %LOCALAPPDATA%\vorn on Windows. Empty when unknown.
std::string DefaultDataDirectory();

// The length of a leading home folder of any user ("/home/<name>";
// "<drive>:\Users\<name>" on Windows), 0 when `path` begins with none.
size_t AnyUserHomeLength(std::string_view path);

// Whether `path` is a folder whose every entry is some user's home ("/home";
// "<drive>:\Users" on Windows).
bool IsHomesFolder(std::string_view path);

// How every home folder is written once anonymised: as an entry of the homes
// folder ("/home/~"; "C:\Users\~" on Windows), so that an item naming that
// folder covers every home, the current user's included wherever it lies.
std::string_view AnonymousHome();

// Whether two spellings of a path prefix name the same folder for the
// platform's file system (byte for byte; on Windows ignoring the case of A to
// Z and the kind of separator).
bool SamePathText(std::string_view left, std::string_view right);

// Whether environment variables are also written as %NAME% (Windows).
bool ExpandsPercentNames();

}  // namespace Tarnel::Platform
