#include "host/tarnel/file_system.h"

#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/path_internal.h"
#include "core/platform.h"
#include "core/unique_name.h"
#include "core/win32/folder.h"
#include "core/win32/wide.h"
#include "core/win32/windows_api.h"
// after windows.h, which they build on
#include <aclapi.h>

namespace Tarnel::OS::FileSystem {

namespace {

using Fault::Admit;

constexpr DWORD kLinkOrDirectory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// What stands at a path: its attributes, size and times, of the entry itself
// (`noFollow`) or of what a reparse point leads to.
struct Entry {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME lastWrite{};
  FILETIME lastAccess{};
};

bool Examine(const std::wstring& path, bool noFollow, Entry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  if (noFollow || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    entry = Entry{data.dwFileAttributes,
                  static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow,
                  data.ftLastWriteTime, data.ftLastAccessTime};
    return true;
  }
  // A reparse point, to be followed: ask the entry it leads to.
  const HANDLE target =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(target, &information) != 0;
  CloseHandle(target);
  if (!known) {
    return false;
  }
  entry = Entry{information.dwFileAttributes,
                static_cast<uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow,
                information.ftLastWriteTime, information.ftLastAccessTime};
  return true;
}

bool ExaminePath(const char* path, bool noFollow, Entry& entry) {
  std::wstring wide;
  return Admit(Testing::kStat) && Win32::ToApiPath(path, wide) && Examine(wide, noFollow, entry);
}

// FILETIME counts 100 ns steps since 1601-01-01.
DateTime ToDateTime(const FILETIME& time) {
  constexpr uint64_t kStepsFrom1601To1970 = 116444736000000000ull;
  const uint64_t steps = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return DateTime{steps < kStepsFrom1601To1970 ? 0 : (steps - kStepsFrom1601To1970) * 100};
}

// Replaces `target` by `source` (Win32::ReplaceRetrying).
bool Replace(const std::wstring& source, const std::wstring& target) {
  return Win32::ReplaceRetrying(
      [&] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      },
      [&] { return GetFileAttributesW(target.c_str()); },
      [&](DWORD attributes) { SetFileAttributesW(target.c_str(), attributes); });
}

using FileInternal::Enumeration;

// Closes a search handle on every way out of Walk.
struct SearchHandle {
  HANDLE handle;
  ~SearchHandle() {
    if (handle != INVALID_HANDLE_VALUE) {
      FindClose(handle);
    }
  }
};

// Walks one directory (UTF-8, as reported); false on an error that ends the
// enumeration.
bool Walk(const std::string& directory, Enumeration& walk) {
  std::wstring pattern;
  if (!Win32::ToApiPath(directory.c_str(), pattern)) {
    return false;
  }
  const bool endsInSeparator = !directory.empty() && Platform::IsSeparator(directory.back());
  const std::string separator =
      endsInSeparator ? "" : std::string(1, Platform::SeparatorFor(directory));
  pattern += endsInSeparator ? L"*" : L"\\*";
  WIN32_FIND_DATAW found{};
  SearchHandle search{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (search.handle == INVALID_HANDLE_VALUE) {
    // An empty directory still has "." and ".."; only a root may report none.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  for (bool more = true; more; more = FindNextFileW(search.handle, &found) != 0) {
    const std::wstring_view wideName(found.cFileName);
    if (wideName == L"." || wideName == L"..") {
      continue;
    }
    std::string name;
    if (!Win32::ToUtf8(wideName, name)) {
      if (walk.stopOnError) {
        return false;
      }
      continue;
    }
    const std::string path = directory + separator + name;
    const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (isLink && walk.skipSymbolicLinks) {
      continue;
    }
    Entry entry{found.dwFileAttributes,
                static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow,
                found.ftLastWriteTime, found.ftLastAccessTime};
    if (isLink) {
      std::wstring widePath;
      if (!Win32::ToApiPath(path.c_str(), widePath) || !Examine(widePath, false, entry)) {
        if (walk.stopOnError) {
          return false;
        }
        continue;
      }
    }
    const bool isDirectory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool isRegular = (entry.attributes & kLinkOrDirectory) == 0 || (isLink && !isDirectory);
    if (!walk.regularFilesOnly || isRegular) {
      // The system keeps no status-change time; the last write stands in.
      const FileTimes times{ToDateTime(entry.lastWrite), ToDateTime(entry.lastAccess),
                            ToDateTime(entry.lastWrite)};
      if (!walk.callback(path.c_str(), name.c_str(), entry.size, isDirectory, times, walk.user)) {
        walk.stopped = true;
        return true;
      }
    }
    // Only real directories are descended into, so a link cannot make a cycle.
    if (walk.recursive && isDirectory && !isLink) {
      if (!Walk(path, walk) && walk.stopOnError) {
        return false;
      }
      if (walk.stopped) {
        return true;
      }
    }
  }
  return GetLastError() == ERROR_NO_MORE_FILES;
}

}  // namespace

bool DirectoryExists(const char* path, bool noFollow) {
  try {
    Entry entry;
    return ExaminePath(path, noFollow, entry) &&
           (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (!noFollow || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
  } catch (...) {
    return false;
  }
}

bool FileExists(const char* path, bool noFollow) {
  try {
    Entry entry;
    return ExaminePath(path, noFollow, entry) && (entry.attributes & kLinkOrDirectory) == 0;
  } catch (...) {
    return false;
  }
}

bool GetLastWriteTime(const char* path, bool noFollow, DateTime* time) {
  try {
    Entry entry;
    if (time == nullptr || !ExaminePath(path, noFollow, entry) ||
        (entry.attributes & kLinkOrDirectory) != 0) {
      return false;
    }
    *time = ToDateTime(entry.lastWrite);
    return true;
  } catch (...) {
    return false;
  }
}

bool CreateDirectory(const char* path) {
  try {
    std::wstring wide;
    return Admit(Testing::kCreateDirectory) && Win32::ToApiPath(path, wide) &&
           CreateDirectoryW(wide.c_str(), nullptr) != 0;
  } catch (...) {
    return false;
  }
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk, so there
// is no separate directory sync to fail afterwards.
bool MoveFile(const char* from, const char* to) {
  try {
    std::wstring source;
    std::wstring target;
    return Admit(Testing::kMove) && Win32::ToApiPath(from, source) &&
           Win32::ToApiPath(to, target) && Replace(source, target);
  } catch (...) {
    return false;
  }
}

bool DeleteFile(const char* path, bool /*syncDirectory*/, DeleteErrorCallback onError) {
  try {
    std::wstring wide;
    int error = 0;
    if (!Admit(Testing::kDelete)) {
      error = ERROR_IO_DEVICE;
    } else if (!Win32::ToApiPath(path, wide)) {
      error = ERROR_INVALID_NAME;
    } else if (!DeleteFileW(wide.c_str())) {
      const DWORD reason = GetLastError();
      if (reason != ERROR_FILE_NOT_FOUND && reason != ERROR_PATH_NOT_FOUND) {
        error = static_cast<int>(reason);
      }
    }
    if (error != 0) {
      if (onError != nullptr) {
        onError(path == nullptr ? "" : path, error);
      }
      return false;
    }
    // A deletion is recorded in the directory by the system itself; there is
    // no directory to sync on this platform.
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// The calling user's security identifier, in a buffer of the caller's.
bool CurrentUser(std::string& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, '\0');
  const bool known = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return known;
}

bool OwnedBy(HANDLE file, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool same = owner != nullptr && EqualSid(owner, user);
  LocalFree(descriptor);
  return same;
}

uint64_t Steps(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

}  // namespace Tarnel::OS::FileSystem

namespace Tarnel::FileInternal {

bool WalkTree(std::string top, Enumeration& walk) { return OS::FileSystem::Walk(top, walk); }

void RemoveStaleOwnFiles(int64_t folder, const char* prefix, uint64_t minimumAgeSeconds) {
  using OS::FileSystem::kLinkOrDirectory;
  std::string user;
  if (!OS::FileSystem::CurrentUser(user)) {
    return;
  }
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const HANDLE entries = reinterpret_cast<HANDLE>(static_cast<intptr_t>(folder));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The entries are read from the folder held, a batch at a time.
  alignas(8) unsigned char batch[16384];
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(entries, kind, batch, sizeof batch);
       kind = FileIdBothDirectoryInfo) {
    for (size_t at = 0;;) {
      const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(batch + at);
      const std::wstring wideName(found->FileName, found->FileNameLength / sizeof(wchar_t));
      std::string name;
      if (Win32::ToUtf8(wideName, name) && UniqueName::IsDrawn(name.c_str(), prefix)) {
        // Examined on the open entry itself, never through a link, and
        // removed through the same handle, so the entry examined is the
        // entry removed.
        const HANDLE file =
            Win32::OpenInFolder(entries, wideName, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
        if (file != INVALID_HANDLE_VALUE) {
          BY_HANDLE_FILE_INFORMATION information{};
          const bool removable =
              GetFileInformationByHandle(file, &information) &&
              (information.dwFileAttributes & kLinkOrDirectory) == 0 &&
              information.nNumberOfLinks == 1 && OS::FileSystem::OwnedBy(file, self) &&
              OS::FileSystem::Steps(now) >= OS::FileSystem::Steps(information.ftLastWriteTime) +
                                                minimumAgeSeconds * 10000000u;
          if (removable && Fault::Admit(Testing::kDelete)) {
            // Its one member is named by windows.h's DeleteFile macro: set it
            // by position.
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
          }
          CloseHandle(file);
        }
      }
      if (found->NextEntryOffset == 0) {
        break;
      }
      at += found->NextEntryOffset;
    }
  }
}

}  // namespace Tarnel::FileInternal
