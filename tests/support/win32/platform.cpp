/*
 * Carries out the platform helpers with wide Win32 calls, passing UTF-8 names through Wide first.
 * Since Wide throws on invalid UTF-8, a helper that normally reports failure as false can also
 * throw. Helpers without a counterpart here give a fixed false or 0, which tells the caller to do
 * without them. The queries for links, plain files and plain directories share Attributes, and
 * both link makers confirm their work through IsLink.
 */
#include "tests/support/platform.h"

#include "tests/support/win32/windows_api.h"

#include <stdexcept>

namespace Vorn::Testing {

// Converts in two calls: the first, without a buffer, returns the number of UTF-16 units, and the
// second fills a string of that size. The length is passed explicitly, so no terminator is
// counted. A character of four UTF-8 bytes becomes two units.
std::wstring Wide(const std::string& text) {
  // MultiByteToWideChar fails on a length of zero, which would otherwise be reported below as
  // invalid UTF-8.
  if (text.empty()) {
    return std::wstring();
  }
  const int length = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    throw std::runtime_error("not UTF-8: " + text);
  }
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed);
  return wide;
}

namespace {

// Describes the name itself, not a link's target. On failure the result is
// INVALID_FILE_ATTRIBUTES, which has every bit set, so callers must rule it out before testing a
// flag: a missing path would otherwise pass as a directory.
DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

}  // namespace

void SetEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

void UnsetEnvironment(const std::string& name) {
  // A null value removes the variable; an empty string would not.
  SetEnvironmentVariableW(Wide(name).c_str(), nullptr);
}

std::string HomeVariable() { return "USERPROFILE"; }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool MakeDirectory(const std::string& path) {
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

bool SetFileTime(const std::string& path, int64_t seconds, uint32_t nanoseconds) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened as well as a file.
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // For 1 second and 250 nanoseconds this is 10000000 + 2 + 116444736000000000 =
  // 116444736010000002; the last 50 ns are dropped. Times before 1970 work too, because the
  // unsigned wrap of a negative product is undone by adding the offset.
  const uint64_t steps = static_cast<uint64_t>(seconds) * 10000000u + nanoseconds / 100u +
                         116444736000000000ull;  // 100 ns steps since 1601
  FILETIME time{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  // The `::` reaches the Win32 function rather than this one. The null argument leaves the
  // creation time alone.
  const bool set = ::SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  return set;
}

// Wine's CreateSymbolicLinkW says it succeeded and makes nothing: a link
// counts as made once it is there.
bool MakeFileLink(const std::string& target, const std::string& link) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  return CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), kUnprivileged) != 0 &&
         IsLink(link);
}

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '/') {
      // "/" is a single byte that never occurs inside a longer UTF-8 sequence, so replacing byte
      // by byte cannot damage other characters.
      c = '\\';
    }
  }
  return path;
}

bool NamesMayBeAnyBytes() { return false; }

bool UsesPosixPathRules() { return false; }

bool MakeDirectoryLink(const std::string& target, const std::string& link) {
  constexpr DWORD kDirectory = 0x1;     // SYMBOLIC_LINK_FLAG_DIRECTORY
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Windows records at creation whether a link leads to a directory, so the flag has to be given
  // here.
  return CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                             kDirectory | kUnprivileged) != 0 &&
         IsLink(link);
}

bool MakePipe(const std::string& /*path*/) { return false; }

// Changes nothing and only tells whether something stands at the path.
bool MakePrivate(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool OverwriteByte(const std::string& path, uint64_t offset, char byte) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // On a handle opened without FILE_FLAG_OVERLAPPED this structure just gives the position of the
  // write. The offset is split in halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  const bool done = WriteFile(file, &byte, 1, &written, &at) && written == 1;
  CloseHandle(file);
  return done;
}

// Whether a write through a view moves the file's stamps here is not known;
// the tests that need a rewrite no stamp tells skip.
SharedMapping::~SharedMapping() = default;

bool SharedMapping::Open(const std::string& /*path*/) { return false; }

void SharedMapping::Poke(uint64_t /*offset*/, char /*byte*/) {}

uint32_t CurrentUserId() { return 0; }

bool SetOwner(const std::string& /*path*/, uint32_t /*user*/) { return false; }

bool MakeOpenToAll(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool MakeHardLink(const std::string& existing, const std::string& link) {
  return CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr) != 0;
}

bool ReadFileFacts(const std::string& path, FileFacts& facts) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
  const HANDLE file =
      CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool read = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!read) {
    return false;
  }
  // Filled only after both calls have succeeded, so a failure leaves the caller's values as they
  // were.
  facts.owner = 0;
  facts.permissions = 0;
  facts.links = static_cast<uint32_t>(information.nNumberOfLinks);
  return true;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsPlainFile(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool IsPlainDirectory(const std::string& path) {
  const DWORD attributes = Attributes(path);
  // Both bits are masked but only the directory bit may remain: 0x10 passes, while 0x410, a
  // directory that is also a reparse point, does not.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
             FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace Vorn::Testing
