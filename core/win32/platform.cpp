/*
 * Supplies the Windows answers to the core's questions about its surroundings: environment
 * variables, the home and working directories, random bytes, the process id and the creation of
 * directory trees. Text crosses the boundary as UTF-8 on the caller's side and UTF-16 on the
 * system's, and a failed conversion counts as a failed call. The home lookups build on the
 * environment lookup, while directory creation first turns its path into the API form and then
 * works from the root downwards.
 */
#include "core/platform.h"

#include "core/fault_injection.h"

#include <vector>

#include "core/win32/wide.h"
#include "core/win32/windows_api.h"
// after windows.h, which it builds on
#include <bcrypt.h>

#include <climits>
#include <cstring>

namespace Tarnel::Platform {

// False means unset, an empty name or text that does not convert; a variable set to nothing gives
// true with an empty value, so callers that need content test for both.
bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  std::wstring wideName;
  if (name.empty() || !Win32::ToWide(name, wideName)) {
    return false;
  }
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // A length of zero is returned both for a missing variable and for an empty one. Only the last
    // error tells them apart, and it is cleared first so that a stale code cannot be read as "not
    // found".
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return false;
      }
      value.clear();  // set, but empty
      return true;
    }
    // On success the length leaves out the terminator, so it is below the buffer size; when the
    // buffer is too small it includes it. A value of 300 units returns 301, and the next round
    // fits. It loops because the value may grow between calls.
    if (length < buffer.size()) {
      return Win32::ToUtf8(std::wstring_view(buffer.data(), length), value);
    }
    buffer.resize(length);  // the size asked for, terminator included
  }
}

std::string GetHomeDirectory() {
  std::string home;
  if (GetEnvironmentVariable("USERPROFILE", home) && !home.empty()) {
    return home;
  }
  std::string drive;
  std::string path;
  // HOMEPATH carries no drive, so the two are simply joined: "C:" and "\Users\ann" give
  // "C:\Users\ann".
  if (GetEnvironmentVariable("HOMEDRIVE", drive) && GetEnvironmentVariable("HOMEPATH", path) &&
      !path.empty()) {
    return drive + path;
  }
  return std::string();
}

// Returns the length in bytes, without a terminator, and writes only if that fits: a result above
// capacity means the buffer was left untouched. Zero means no home was found.
size_t CopyHomeDirectory(char* buffer, size_t capacity) {
  // The profile path read into the stack, converted into the caller's buffer.
  wchar_t wide[1024];
  const DWORD units = GetEnvironmentVariableW(L"USERPROFILE", wide, 1024);
  if (units > 0 && units < 1024) {
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide,
                                           static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (length > 0) {
      if (static_cast<size_t>(length) <= capacity) {
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(units), buffer,
                            length, nullptr, nullptr);
      }
      return static_cast<size_t>(length);
    }
  }
  // Reached when the profile variable is unset, empty, too long for the stack buffer or not valid
  // UTF-16; this route allocates.
  const std::string home = GetHomeDirectory();
  if (!home.empty() && home.size() <= capacity) {
    std::memcpy(buffer, home.data(), home.size());
  }
  return home.size();
}

std::string GetCurrentDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      return std::string();
    }
    if (length < buffer.size()) {
      std::string directory;
      return Win32::ToUtf8(std::wstring_view(buffer.data(), length), directory) ? directory
                                                                                : std::string();
    }
    buffer.resize(length);
  }
}

bool RandomBytes(void* bytes, size_t length) {
  // The system call takes a 32-bit length, so a larger request is refused rather than cut short.
  // Negative status values are failures.
  return length <= ULONG_MAX &&
         BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

namespace {

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the first directory that may need creating begins: after "C:\", after
// "\\server\share\", after a leading separator.
size_t FirstCreatable(const std::wstring& path) {
  const auto separator = [](wchar_t unit) { return unit == L'\\' || unit == L'/'; };
  if (path.size() >= 2 && path[1] == L':') {
    return path.size() > 2 && separator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // "\\?\C:\..." and "\\server\share\...": skip the prefix and the share.
    size_t position = 2;
    int parts = path.compare(0, 4, L"\\\\?\\") == 0 ? 0 : 2;
    if (parts == 0) {
      position = 4;
      if (path.size() > 6 && path[5] == L':') {
        return separator(path[6]) ? 7 : 6;
      }
      parts = 2;  // \\?\UNC\server\share
    }
    // Each round skips one component and its separator: in "\\server\share\x" the position goes
    // from 2 to 9 to 15, where "x" starts. Without a trailing separator it ends one past the size,
    // so callers must compare before indexing.
    for (; parts > 0 && position < path.size(); --parts) {
      while (position < path.size() && !separator(path[position])) {
        ++position;
      }
      ++position;
    }
    return position;
  }
  return separator(path.empty() ? L'x' : path[0]) ? 1 : 0;
}

}  // namespace

bool CreateDirectories(const std::string& path) {
  std::wstring wide;
  if (!Win32::ToApiPath(path.c_str(), wide)) {
    return false;
  }
  if (IsDirectory(wide)) {
    return true;
  }
  for (size_t position = FirstCreatable(wide); position < wide.size(); ++position) {
    if (wide[position] != L'\\' && wide[position] != L'/') {
      continue;
    }
    const std::wstring parent = wide.substr(0, position);
    // An existing parent is no error, which also covers another process creating it at the same
    // moment.
    if (!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  // "Already exists" is also reported when a plain file has the name, so only this check proves
  // that a directory is there.
  return IsDirectory(wide);
}

}  // namespace Tarnel::Platform

namespace Tarnel::Fault {

// Sets the calling thread's last error, which Win32::LastError() reads.
void SetDeviceError() { SetLastError(ERROR_IO_DEVICE); }

}  // namespace Tarnel::Fault
