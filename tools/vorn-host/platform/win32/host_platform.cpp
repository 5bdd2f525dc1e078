#include "tools/vorn-host/platform/host_platform.h"

#include "tools/vorn-host/platform/win32/win32_api.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "backup/scope_guard.h"

namespace Vorn::HostTool {

namespace {

std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": Windows error " + std::to_string(GetLastError());
}

// 100 ns steps since 1601 as seconds and nanoseconds since 1970.
void SplitTime(int64_t steps, int64_t& seconds, uint32_t& nanoseconds) {
  constexpr int64_t kStepsTo1970 = 116444736000000000;
  const int64_t since1970 = steps - kStepsTo1970;
  seconds = since1970 / 10000000;
  int64_t rest = since1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  nanoseconds = static_cast<uint32_t>(rest * 100);
}

std::atomic<bool> interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  // The first one is taken here; a second one goes to the default handler,
  // which ends the process.
  return interrupted.exchange(true) ? FALSE : TRUE;
}

// A device name that the file system takes for a device in every folder.
bool IsDeviceName(const std::string& component) {
  std::string stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.pop_back();
  }
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// Whether `component` may name a folder of its own: no "." or "..", nothing
// the file system takes otherwise (a stream ':', wildcards, a device) and no
// trailing dot or space, which Windows drops.
bool UsableFolderName(const std::string& component) {
  if (component == "." || component == "..") {
    return false;
  }
  if (component.find_first_of(":*?\"<>|") != std::string::npos ||
      std::any_of(component.begin(), component.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return false;
  }
  if (component.back() == '.' || component.back() == ' ') {
    return false;
  }
  return !IsDeviceName(component);
}

}  // namespace

bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
  const HANDLE file =
      CreateFileW(FsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  Backup::ScopeGuard closeFile([file] { CloseHandle(file); });
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file, &information) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  const DWORD attributes = information.dwFileAttributes;
  stamp.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::kLink
               : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::kFolder
               : (attributes & FILE_ATTRIBUTE_DEVICE) != 0      ? FileKind::kOther
                                                                : FileKind::kRegular;
  stamp.device = information.dwVolumeSerialNumber;
  stamp.file =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  stamp.size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  stamp.links = information.nNumberOfLinks;
  SplitTime(basic.ChangeTime.QuadPart, stamp.changedSeconds, stamp.changedNanoseconds);
  SplitTime(basic.LastWriteTime.QuadPart, stamp.modifiedSeconds, stamp.modifiedNanoseconds);
  return true;
}

bool DirectoryWritable(const std::string& /*path*/, std::string& /*reason*/) { return true; }

std::string ExecutableOf(uint32_t /*processId*/) { return std::string(); }

std::string UserNameOf(uint32_t user) { return "user " + std::to_string(user); }

// A reparse point is refused on the way of a restore by the core itself.
std::string LinkOfAnotherUserOnTheWay(const std::string& /*path*/, uint32_t& /*owner*/) {
  return std::string();
}

// Windows keeps no such mode; the restored file's time is that of the restore.
void ApplyRecordedStamp(const std::string& /*path*/, uint32_t /*mode*/, int64_t /*modified*/,
                        uint32_t /*owner*/) {}

// Windows' access rules are lists, not a mode: the backup reads what its
// process may read, and no host runs as another user's writer here.
bool UserMayRead(const std::string& /*path*/, uint32_t /*processId*/, std::string& /*who*/) {
  return true;
}

bool PathMissing(const std::string& path) {
  if (GetFileAttributesW(FsPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const DWORD reason = GetLastError();
  return reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND;
}

bool ReadFileChunks(const std::string& path,
                    const std::function<bool(const char*, size_t)>& consume, bool& missing,
                    std::string& error) {
  missing = false;
  const HANDLE file = CreateFileW(FsPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD reason = GetLastError();
    missing = reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND;
    error = "Windows error " + std::to_string(reason);
    return false;
  }
  Backup::ScopeGuard closeFile([file] { CloseHandle(file); });
  char buffer[1 << 16];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr)) {
      error = "Windows error " + std::to_string(GetLastError());
      return false;
    }
    if (count == 0 || !consume(buffer, count)) {
      return true;
    }
  }
}

bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error) {
  // A new name beside the file, created so that nothing existing is opened;
  // the folder's access rules make it the owner's, as the file it replaces.
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = FsPath(path).wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(attempt);
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || attempt == 99)) {
      error = Reason("cannot create a file beside", path);
      return false;
    }
  }
  Backup::ScopeGuard removeTemporary([&temporary] { DeleteFileW(temporary.c_str()); });
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    written = WriteFile(file, text.data() + done, chunk, &count, nullptr) && count == chunk;
    done += count;
  }
  written = written && FlushFileBuffers(file);
  CloseHandle(file);
  if (!written) {
    error = Reason("cannot write beside", path);
    return false;
  }
  if (!MoveFileExW(temporary.c_str(), FsPath(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = Reason("cannot replace", path);
    return false;
  }
  removeTemporary.Cancel();
  return true;
}

bool FreeSpace(const std::string& path, uint64_t& bytes) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(FsPath(path).c_str(), &available, nullptr, nullptr)) {
    return false;
  }
  bytes = available.QuadPart;
  return true;
}

bool DiskSize(const std::string& path, uint64_t& bytes) {
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(FsPath(path).c_str(), nullptr, &total, nullptr)) {
    return false;
  }
  bytes = total.QuadPart;
  return true;
}

bool IsReplacementName(const std::string& name, const std::string& base) {
  // The writer's process id and its attempt, in decimal: "<base>.<id>-<n>".
  if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return false;
  }
  const std::string rest = name.substr(base.size() + 1);
  const size_t dash = rest.find('-');
  const auto digits = [](const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

const char* FolderSeparators() { return "/\\"; }

bool FolderNameOf(std::string& component, bool first) {
  if (first && component.size() == 2 && component[1] == ':' &&
      ((component[0] >= 'A' && component[0] <= 'Z') ||
       (component[0] >= 'a' && component[0] <= 'z'))) {
    component.pop_back();
  }
  return UsableFolderName(component);
}

std::string MakeTreeFolder(const std::string& root, const std::vector<std::string>& relative,
                           std::string& error) {
  // Each folder is held open, unshared for deletion, from its check to the
  // end of the walk, and checked to be a folder and no reparse point (a link
  // or a junction), so that nothing put in the way is followed. After the
  // walk the module's restore opens the path again, refusing a reparse point
  // anywhere on the way, and holds the folder to the end.
  std::vector<HANDLE> held;
  Backup::ScopeGuard closeFolders([&held] {
    for (const HANDLE folder : held) {
      CloseHandle(folder);
    }
  });
  const auto hold = [&held](const std::filesystem::path& folder) {
    const HANDLE handle =
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return false;
    }
    held.push_back(handle);
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
  };
  std::filesystem::path path = FsPath(root);
  if (!hold(path)) {
    error = "the directory " + root + " cannot be opened";
    return std::string();
  }
  for (const std::string& component : relative) {
    const std::filesystem::path inner = path / FsPath(component);
    if (!CreateDirectoryW(inner.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = Reason("cannot make", PathText(inner));
      return std::string();
    }
    if (!hold(inner)) {
      error = PathText(inner) + " is in the way (a link or a file, not a folder)";
      return std::string();
    }
    path = inner;
  }
  return PathText(path);
}

bool ResolveSymbolicLink(const std::string& path, std::string& target) {
  const std::filesystem::path link = FsPath(path);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // Opened through the link: the handle is of what it finally points to.
  const HANDLE file = CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  Backup::ScopeGuard closeFile([file] { CloseHandle(file); });
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), 0);
    if (length == 0) {
      return false;
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length + 1);
  }
  // "\\?\C:\x" as people write it, "C:\x"; "\\?\UNC\srv\share" as "\\srv\share".
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    name = L"\\" + name.substr(7);
  } else if (name.rfind(L"\\\\?\\", 0) == 0) {
    name = name.substr(4);
  }
  target = PathText(std::filesystem::path(name));
  return true;
}

std::filesystem::path FsPath(const std::string& text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

uint32_t ParentProcessId() {
  const DWORD self = GetCurrentProcessId();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  Backup::ScopeGuard closeSnapshot([snapshot] { CloseHandle(snapshot); });
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      return static_cast<uint32_t>(entry.th32ParentProcessID);
    }
  }
  return 0;
}

// The C runtime of Windows has no line buffering (_IOLBF is full buffering
// there): standard output is written through at once instead.
void SetUpStandardOutput() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return interrupted.load(); }

tm LocalTimeOf(int64_t seconds) {
  const auto time = static_cast<time_t>(seconds);
  tm local{};
  localtime_s(&local, &time);
  return local;
}

void PrepareWatchProcess(bool /*holdsWriters*/) {}

}  // namespace Vorn::HostTool
