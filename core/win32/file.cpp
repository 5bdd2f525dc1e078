// File's system calls on Windows (core/file_backend.h).
#include <cstdint>
#include <string>

#include "core/file_backend.h"
#include "core/platform.h"
#include "core/win32/folder.h"
#include "core/win32/wide.h"
#include "core/win32/windows_api.h"

namespace Tarnel::FileBackend {

namespace {

HANDLE ToHandle(int64_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

int64_t FromHandle(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

// Other processes may read the file and rename or delete it while it is open
// (a rename over a container must not fail because someone reads it), but not
// write to it.
constexpr DWORD kShareForWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kShareForReading = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME-style counts of 100 ns since 1601-01-01.
constexpr int64_t kStepsFrom1601To1970 = 116444736000000000;

// A regular file: neither a directory, nor a reparse point (a symbolic link or
// a junction), nor a device; its size in `size`.
bool IsRegular(HANDLE file, uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    return false;
  }
  size = static_cast<uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
  return true;
}

// Opens the file at `path` for writing without following a reparse point at
// the last component: a new file is created where nothing stands, and what
// stands there is opened as itself and taken only when it is a regular file.
HANDLE OpenForWriting(const std::wstring& path, bool append) {
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareForWriting, nullptr, CREATE_NEW,
                            kFlags, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
    return file;
  }
  file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareForWriting, nullptr, OPEN_EXISTING, kFlags,
                     nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return file;
  }
  LARGE_INTEGER zero{};
  uint64_t size = 0;
  const bool placed =
      IsRegular(file, size) &&
      (append ? SetFilePointerEx(file, zero, nullptr, FILE_END) != 0 : SetEndOfFile(file) != 0);
  if (!placed) {
    CloseHandle(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Opens `path` (UTF-8) with CreateFileW's other arguments as given.
bool OpenPath(const char* path, DWORD access, DWORD share, DWORD flags, int64_t& handle) {
  std::wstring wide;
  if (!Win32::ToApiPath(path, wide)) {
    return false;
  }
  const HANDLE file =
      CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  handle = FromHandle(file);
  return true;
}

// FILETIME-style counts as nanoseconds since 1970.
uint64_t ToEpochNanoseconds(int64_t steps) {
  return steps < kStepsFrom1601To1970 ? 0
                                      : static_cast<uint64_t>(steps - kStepsFrom1601To1970) * 100;
}

}  // namespace

void Close(int64_t handle) noexcept { CloseHandle(ToHandle(handle)); }

bool Create(const char* path, bool append, int64_t& handle) {
  std::wstring wide;
  if (!Win32::ToApiPath(path, wide)) {
    return false;
  }
  const HANDLE file = OpenForWriting(wide, append);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  handle = FromHandle(file);
  return true;
}

bool OpenRead(const char* path, int64_t& handle) {
  return OpenPath(path, GENERIC_READ, kShareForReading, FILE_ATTRIBUTE_NORMAL, handle);
}

// A reparse point at the name is opened, not followed; the system cannot tell
// of one on the way. Opens here never wait for a pipe's writer.
bool OpenAsItself(const char* path, bool /*noLinkOnTheWay*/, int64_t& handle) {
  return OpenPath(path, GENERIC_READ, kShareForReading,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, handle);
}

bool LookRegular(int64_t handle, uint64_t& size) { return IsRegular(ToHandle(handle), size); }

// Reads of a file opened here always wait.
bool ReadsWait(int64_t /*handle*/) { return true; }

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder, and no reparse point: what a folder held may be.
bool IsPlainFolder(HANDLE folder) {
  const DWORD attributes = Win32::AttributesOf(folder);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
             FILE_ATTRIBUTE_DIRECTORY;
}

// What a folder is opened for: its entries listed and looked up in, its
// attributes read.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Opens the folder at `path` one component at a time, each as itself
// (FILE_FLAG_OPEN_REPARSE_POINT, its native twin below the root), each
// relative to the folder opened before it and refused when it is no folder or
// a reparse point, so that no link or junction put on the way is followed.
// The path is first made whole, as every Win32 call makes it ("." and ".."
// taken away by their text), so that what is walked is what a path lookup
// would walk.
HANDLE OpenFolderWalking(const char* path) {
  std::wstring wide;
  if (!Win32::ToApiPath(path, wide)) {
    return INVALID_HANDLE_VALUE;
  }
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD length =
      needed == 0 ? 0 : GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  std::string text;
  if (length == 0 || length >= needed ||
      !Win32::ToUtf8(std::wstring_view(full.data(), length), text)) {
    return INVALID_HANDLE_VALUE;
  }
  const size_t rootLength = Platform::RootLength(text);
  std::wstring root;
  if (rootLength == 0 || !Win32::ToWide(text.substr(0, rootLength), root)) {
    return INVALID_HANDLE_VALUE;
  }
  OwnedHandle folder(
      FromHandle(CreateFileW(root.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!folder.IsValid() || !IsPlainFolder(ToHandle(folder.Get()))) {
    return INVALID_HANDLE_VALUE;
  }
  for (size_t start = rootLength; start < text.size();) {
    const size_t end = Platform::FindSeparator(text, start);
    std::wstring component;
    if (end > start && !Win32::ToWide(text.substr(start, end - start), component)) {
      return INVALID_HANDLE_VALUE;
    }
    start = end + 1;
    if (component.empty()) {
      continue;
    }
    const HANDLE next =
        Win32::OpenInFolder(ToHandle(folder.Get()), component, kFolderAccess, kShareAll, FILE_OPEN,
                            FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (next == INVALID_HANDLE_VALUE) {
      return INVALID_HANDLE_VALUE;
    }
    folder.Reset(FromHandle(next));
    if (!IsPlainFolder(next)) {
      SetLastError(ERROR_CANT_ACCESS_FILE);
      return INVALID_HANDLE_VALUE;
    }
  }
  return ToHandle(folder.Release());
}

// Opens the entry `name` of `folder` as itself (a reparse point is not
// followed) and no folder.
HANDLE OpenEntry(int64_t folder, const std::string& name, DWORD access) {
  std::wstring wide;
  if (!Win32::ToWide(name, wide)) {
    return INVALID_HANDLE_VALUE;
  }
  return Win32::OpenInFolder(ToHandle(folder), wide, access, kShareAll, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
}

}  // namespace

bool OpenDirectory(const char* path, bool noLinkOnTheWay, int64_t& handle) {
  HANDLE folder = INVALID_HANDLE_VALUE;
  if (noLinkOnTheWay) {
    folder = OpenFolderWalking(path);
  } else {
    std::wstring wide;
    if (!Win32::ToApiPath(path, wide)) {
      return false;
    }
    folder = CreateFileW(wide.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE &&
        (Win32::AttributesOf(folder) & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      CloseHandle(folder);
      SetLastError(ERROR_DIRECTORY);
      folder = INVALID_HANDLE_VALUE;
    }
  }
  if (folder == INVALID_HANDLE_VALUE) {
    return false;
  }
  handle = FromHandle(folder);
  return true;
}

bool Rename(int64_t folder, const std::string& from, const std::string& to) {
  std::wstring target;
  if (!Win32::ToWide(to, target)) {
    return false;
  }
  // Writing to the file is asked for its flush: the rename is written through
  // as MoveFileExW's MOVEFILE_WRITE_THROUGH writes it, by flushing the file.
  const OwnedHandle file(FromHandle(OpenEntry(folder, from, DELETE | GENERIC_WRITE)));
  if (!file.IsValid()) {
    return false;
  }
  const auto targetAccess = [&](DWORD access) {
    return OwnedHandle(FromHandle(OpenEntry(folder, to, access)));
  };
  return Win32::ReplaceRetrying(
             [&] {
               return Win32::RenameIntoFolder(ToHandle(file.Get()), ToHandle(folder), target);
             },
             [&] {
               const OwnedHandle held = targetAccess(FILE_READ_ATTRIBUTES);
               return !held.IsValid() ? INVALID_FILE_ATTRIBUTES
                                      : Win32::AttributesOf(ToHandle(held.Get()));
             },
             [&](DWORD attributes) {
               const OwnedHandle held = targetAccess(FILE_WRITE_ATTRIBUTES);
               FILE_BASIC_INFO basic{};
               basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
               if (held.IsValid()) {
                 SetFileInformationByHandle(ToHandle(held.Get()), FileBasicInfo, &basic,
                                            sizeof basic);
               }
             }) &&
         FlushFileBuffers(ToHandle(file.Get())) != 0;
}

// Rename has written the move through already; the system keeps no other
// sync of a folder's names.
bool SyncDirectory(int64_t /*folder*/) { return true; }

bool IsRegularAt(int64_t folder, const std::string& name) {
  const OwnedHandle file(FromHandle(OpenEntry(folder, name, FILE_READ_ATTRIBUTES)));
  uint64_t size = 0;
  return file.IsValid() && IsRegular(ToHandle(file.Get()), size);
}

bool Unlink(int64_t folder, const std::string& name) noexcept {
  try {
    const OwnedHandle file(FromHandle(OpenEntry(folder, name, DELETE)));
    if (!file.IsValid()) {
      return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    }
    // Its one member is named by windows.h's DeleteFile macro: set it by
    // position.
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(ToHandle(file.Get()), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
  } catch (...) {
    return false;
  }
}

UniqueName::Claim CreateNew(int64_t folder, const std::string& name, int64_t& handle) {
  HANDLE file = INVALID_HANDLE_VALUE;
  if (folder == kNoHandle) {
    std::wstring wide;
    if (!Win32::ToApiPath(name.c_str(), wide)) {
      return UniqueName::Claim::kFailed;
    }
    // CREATE_NEW fails on anything that stands at the name, a link included.
    file = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareForWriting, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  } else {
    std::wstring wide;
    if (!Win32::ToWide(name, wide)) {
      return UniqueName::Claim::kFailed;
    }
    // Deleting is asked for too: the file is renamed through its folder.
    file = Win32::OpenInFolder(ToHandle(folder), wide, GENERIC_WRITE | DELETE, kShareForWriting,
                               FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  }
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS
               ? UniqueName::Claim::kTaken
               : UniqueName::Claim::kFailed;
  }
  handle = FromHandle(file);
  return UniqueName::Claim::kMade;
}

void Discard(int64_t handle, int64_t folder, const std::string& name) noexcept {
  CloseHandle(ToHandle(handle));
  try {
    std::wstring wide;
    if (folder != kNoHandle) {
      static_cast<void>(Unlink(folder, name));
    } else if (Win32::ToApiPath(name.c_str(), wide)) {
      DeleteFileW(wide.c_str());
    }
  } catch (...) {
    // Out of memory: the empty file stays, under a name a later
    // RemoveOwnTemporaries recognises.
  }
}

// Windows file systems have no files without a name; callers fall back to
// CreateUnique, and nothing reaches the calls below.
const bool kAnonymousFiles = false;

bool CreateAnonymous(int64_t /*folder*/, int64_t& /*handle*/) { return false; }

bool DirectoryPath(int64_t /*directoryHandle*/, std::string& /*path*/) { return false; }

UniqueName::Claim Link(int64_t /*handle*/, int64_t /*directoryHandle*/,
                       const std::string& /*name*/) {
  return UniqueName::Claim::kFailed;
}

std::string InDirectory(const std::string& directory, const std::string& name) {
  return Platform::IsSeparator(directory.back())
             ? directory + name
             : directory + Platform::SeparatorFor(directory) + name;
}

Transfer Write(int64_t handle, const unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), bytes + done, length - done, &put, nullptr)) {
      // A full disk is a short write, as the contract has it; anything else
      // fails.
      return GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL
                 ? Transfer::kDeviceFull
                 : Transfer::kFailed;
    }
    if (put == 0) {
      return Transfer::kDeviceFull;
    }
    done += put;
  }
  return Transfer::kDone;
}

bool Read(int64_t handle, unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), bytes + done, length - done, &got, nullptr)) {
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += got;
  }
  return true;
}

bool SyncData(int64_t handle) { return FlushFileBuffers(ToHandle(handle)) != 0; }

// The system's one flush writes the file's metadata too.
bool SyncAll(int64_t handle) { return SyncData(handle); }

// The system starts no write-back of a range on request; SyncData does it all.
void StartWriteBack(int64_t /*handle*/, uint64_t /*offset*/, uint64_t /*length*/) {}

bool Size(int64_t handle, uint64_t& size) {
  LARGE_INTEGER value{};
  if (!GetFileSizeEx(ToHandle(handle), &value) || value.QuadPart < 0) {
    return false;
  }
  size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool Stamp(int64_t handle, OS::FileStamp& stamp) {
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(ToHandle(handle), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileSizeEx(ToHandle(handle), &size) || size.QuadPart < 0) {
    return false;
  }
  // ChangeTime moves with the content and with the file's status.
  stamp = OS::FileStamp{static_cast<uint64_t>(size.QuadPart),
                        ToEpochNanoseconds(basic.ChangeTime.QuadPart)};
  return true;
}

bool WriteTime(int64_t handle, uint64_t& nanoseconds) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(ToHandle(handle), FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  nanoseconds = ToEpochNanoseconds(basic.LastWriteTime.QuadPart);
  return true;
}

bool SetWriteTimeAfter(int64_t handle, uint64_t nanoseconds) {
  // The next 100 ns step after `nanoseconds`.
  const uint64_t steps = nanoseconds / 100 + 1 + static_cast<uint64_t>(kStepsFrom1601To1970);
  FILETIME later{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  return SetFileTime(ToHandle(handle), nullptr, nullptr, &later) != 0;
}

bool Position(int64_t handle, uint64_t& position) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER found{};
  if (!SetFilePointerEx(ToHandle(handle), zero, &found, FILE_CURRENT) || found.QuadPart < 0) {
    return false;
  }
  position = static_cast<uint64_t>(found.QuadPart);
  return true;
}

bool Seek(int64_t handle, uint64_t position) {
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(position);
  return SetFilePointerEx(ToHandle(handle), target, nullptr, FILE_BEGIN) != 0;
}

bool SizeAt(const char* path, uint64_t& size) {
  std::wstring wide;
  if (!Win32::ToApiPath(path, wide)) {
    return false;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return true;
}

}  // namespace Tarnel::FileBackend
