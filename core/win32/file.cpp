#include "host/tarnel/file.h"

#include <cstdint>
#include <string>

#include "core/fault_injection.h"
#include "core/file_internal.h"
#include "core/path_internal.h"
#include "core/platform.h"
#include "core/unique_name.h"
#include "core/win32/wide.h"
#include "core/win32/windows_api.h"

namespace Tarnel::OS {

namespace {

HANDLE ToHandle(int64_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

int64_t FromHandle(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

using Fault::Admit;
using Fault::AdmitTransfer;

// Other processes may read the file and rename or delete it while it is open
// (a rename over a container must not fail because someone reads it), but not
// write to it.
constexpr DWORD kShareForWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kShareForReading = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A regular file: neither a directory, nor a reparse point (a symbolic link or
// a junction), nor a device.
bool IsRegular(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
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
  const bool placed =
      IsRegular(file) &&
      (append ? SetFilePointerEx(file, zero, nullptr, FILE_END) != 0 : SetEndOfFile(file) != 0);
  if (!placed) {
    CloseHandle(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// FILETIME-style counts of 100 ns since 1601-01-01, as nanoseconds since 1970.
uint64_t ToEpochNanoseconds(int64_t steps) {
  constexpr int64_t kStepsFrom1601To1970 = 116444736000000000;
  return steps < kStepsFrom1601To1970 ? 0
                                      : static_cast<uint64_t>(steps - kStepsFrom1601To1970) * 100;
}

}  // namespace

// Writes go to the system as they come: its cache gathers small writes, and
// Flush makes them durable.
File::File()
    : handle(-1), directoryHandle(-1), pending(nullptr), pendingSize(0), pendingFailed(false) {}

File::~File() { Close(); }

bool File::Drain() { return !pendingFailed; }

bool File::Create(const char* path, bool append) {
  Close();
  try {
    std::wstring wide;
    if (!Admit(Testing::kOpen) || !Win32::ToApiPath(path, wide)) {
      return false;
    }
    const HANDLE file = OpenForWriting(wide, append);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    handle = FromHandle(file);
    return true;
  } catch (...) {
    return false;
  }
}

bool File::OpenRead(const char* path) {
  Close();
  try {
    std::wstring wide;
    if (!Admit(Testing::kOpen) || !Win32::ToApiPath(path, wide)) {
      return false;
    }
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, kShareForReading, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    handle = FromHandle(file);
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// Opens the file at `path` for reading as itself (a reparse point at the name
// is opened, not followed) and takes one look at the open handle: invalid
// unless it is a regular file. `sizeLook` counts that look as a size query of
// the fault control.
HANDLE OpenRegularForReading(const char* path, bool sizeLook,
                             BY_HANDLE_FILE_INFORMATION& information) {
  std::wstring wide;
  if (!Admit(Testing::kOpen) || !Win32::ToApiPath(path, wide)) {
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, kShareForReading, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return file;
  }
  if ((sizeLook && !Admit(Testing::kSize)) || GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

bool File::OpenReadRegular(const char* path) {
  Close();
  try {
    BY_HANDLE_FILE_INFORMATION information{};
    const HANDLE file = OpenRegularForReading(path, false, information);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    handle = FromHandle(file);
    return true;
  } catch (...) {
    return false;
  }
}

bool File::OpenReadRegularSized(const char* path, uint64_t* size) {
  Close();
  try {
    BY_HANDLE_FILE_INFORMATION information{};
    const HANDLE file =
        size == nullptr ? INVALID_HANDLE_VALUE : OpenRegularForReading(path, true, information);
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    handle = FromHandle(file);
    *size = static_cast<uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    return true;
  } catch (...) {
    return false;
  }
}

// Windows file systems have no files without a name; callers fall back to
// CreateUnique.
bool File::CreateAnonymous(const char* /*directory*/) {
  Close();
  return false;
}

bool File::LinkUnique(const char* /*prefix*/, Utils::String& /*path*/) { return false; }

bool File::GetStamp(FileStamp* stamp) {
  if (!IsOpen() || stamp == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(ToHandle(handle), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileSizeEx(ToHandle(handle), &size) || size.QuadPart < 0) {
    return false;
  }
  // ChangeTime moves with the content and with the file's status.
  *stamp = FileStamp{static_cast<uint64_t>(size.QuadPart),
                     ToEpochNanoseconds(basic.ChangeTime.QuadPart)};
  return true;
}

bool File::WriteTimeAfter(DateTime earlier) {
  if (!IsOpen() || !Drain() || !Admit(Testing::kSize)) {
    return false;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(ToHandle(handle), FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  if (ToEpochNanoseconds(basic.LastWriteTime.QuadPart) > earlier.nanoseconds) {
    return true;
  }
  if (!Admit(Testing::kWrite)) {
    return false;
  }
  // The next 100 ns step after `earlier`.
  constexpr uint64_t kStepsFrom1601To1970 = 116444736000000000ull;
  const uint64_t steps = earlier.nanoseconds / 100 + 1 + kStepsFrom1601To1970;
  FILETIME later{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  return SetFileTime(ToHandle(handle), nullptr, nullptr, &later) != 0;
}

bool File::IsOpen() const { return handle != -1; }

bool File::Read(void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || buffer == nullptr || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kRead, length)) {
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), bytes + done, length - done, &got, nullptr)) {
      *count = done;
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += got;
  }
  *count = done;
  return true;
}

bool File::Write(const void* data, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || (data == nullptr && length != 0) || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kWrite, length)) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t done = 0;
  while (done < length) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), bytes + done, length - done, &put, nullptr)) {
      *count = done;
      // A full disk is a short write, as the contract has it; anything else
      // fails.
      return GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL;
    }
    if (put == 0) {
      break;
    }
    done += put;
  }
  *count = done;
  return true;
}

bool File::Flush() {
  if (!IsOpen() || !Admit(Testing::kFlush)) {
    return false;
  }
  return FlushFileBuffers(ToHandle(handle)) != 0;
}

bool File::GetSize(uint64_t* size) {
  if (!IsOpen() || size == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  LARGE_INTEGER value{};
  if (!GetFileSizeEx(ToHandle(handle), &value) || value.QuadPart < 0) {
    return false;
  }
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

uint64_t File::GetCurrentPos() {
  if (!IsOpen() || !Admit(Testing::kSeek)) {
    return UINT64_MAX;
  }
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(ToHandle(handle), zero, &position, FILE_CURRENT) || position.QuadPart < 0) {
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(position.QuadPart);
}

bool File::SetCurrentPos(uint64_t position) {
  if (!IsOpen() || position > static_cast<uint64_t>(INT64_MAX) || !Admit(Testing::kSeek)) {
    return false;
  }
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(position);
  return SetFilePointerEx(ToHandle(handle), target, nullptr, FILE_BEGIN) != 0;
}

void File::Close() {
  if (IsOpen()) {
    // Durability comes from Flush, not from closing.
    CloseHandle(ToHandle(handle));
    handle = -1;
  }
  pendingFailed = false;
}

// Nothing is gathered in the object here: every write is with the system
// already.
bool File::HandToSystem() { return IsOpen() && !pendingFailed; }

// The system starts no write-back of a range on request; Flush does it all.
bool File::StartWriteBack(uint64_t /*offset*/, uint64_t /*length*/) { return IsOpen(); }

uint64_t File::GetFileSize(const char* path) {
  try {
    std::wstring wide;
    if (!Admit(Testing::kSize) || !Win32::ToApiPath(path, wide)) {
      return 0;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return 0;
    }
    return static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  } catch (...) {
    return 0;
  }
}

}  // namespace Tarnel::OS

namespace Tarnel::FileInternal {

std::string InDirectory(const std::string& directory, const std::string& name) {
  return Platform::IsSeparator(directory.back())
             ? directory + name
             : directory + Platform::SeparatorFor(directory) + name;
}

UniqueName::Claim CreateNew(const std::string& path, int64_t& handle) {
  std::wstring wide;
  if (!Win32::ToApiPath(path.c_str(), wide)) {
    return UniqueName::Claim::kFailed;
  }
  // CREATE_NEW fails on anything that stands at the name, a link included.
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_WRITE, OS::kShareForWriting, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS
               ? UniqueName::Claim::kTaken
               : UniqueName::Claim::kFailed;
  }
  handle = OS::FromHandle(file);
  return UniqueName::Claim::kMade;
}

void Discard(int64_t handle, const std::string& path) noexcept {
  CloseHandle(OS::ToHandle(handle));
  try {
    std::wstring wide;
    if (Win32::ToApiPath(path.c_str(), wide)) {
      DeleteFileW(wide.c_str());
    }
  } catch (...) {
    // Out of memory: the empty file stays, under a name a later
    // RemoveOwnTemporaries recognises.
  }
}

}  // namespace Tarnel::FileInternal
