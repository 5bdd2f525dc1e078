#include "tools/vorn-host/store/store_lock.h"

#include "tools/vorn-host/platform/win32/win32_api.h"

#include <filesystem>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The locked byte: far past the holder's line, which stays readable to the
// commands that ask who holds the store (a lock on Windows keeps others from
// reading what it covers). Locks may lie past the end of a file.
constexpr DWORD kLockedByteHigh = 0x7FFFFFFF;

HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

StoreLock::~StoreLock() {
  if (handle != -1) {
    // Closing the file releases its lock.
    CloseHandle(HandleOf(handle));
  }
}

StoreLock::Outcome StoreLock::TryTake(const std::string& storeDirectory, const std::string& role,
                                      std::string& error) {
  std::error_code created;
  std::filesystem::create_directories(FsPath(storeDirectory), created);
  const std::string path = LockPath(storeDirectory);
  // Shared for reading and writing: every vorn-host opens the file and races
  // for the lock on it, not for the file.
  const HANDLE file = CreateFileW(FsPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open " + path + ": Windows error " + std::to_string(GetLastError());
    return Outcome::kFailed;
  }
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = kLockedByteHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD reason = GetLastError();
    CloseHandle(file);
    if (reason == ERROR_LOCK_VIOLATION || reason == ERROR_IO_PENDING) {
      return Outcome::kHeldElsewhere;
    }
    error = "cannot lock " + path + ": Windows error " + std::to_string(reason);
    return Outcome::kFailed;
  }
  const std::string holder = HolderLine(role);
  DWORD written = 0;
  if (!SetEndOfFile(file) ||
      !WriteFile(file, holder.data(), static_cast<DWORD>(holder.size()), &written, nullptr)) {
    // The claim holds all the same; only the name of its holder is missing.
  }
  handle = reinterpret_cast<std::intptr_t>(file);
  return Outcome::kTaken;
}

}  // namespace Vorn::HostTool
