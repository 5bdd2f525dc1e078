#include "core/win32/wide.h"

#include <climits>

#include "core/path_internal.h"
#include "core/win32/windows_api.h"

namespace Tarnel::Win32 {

namespace {

// The classic path limit of the API, less room for a file name appended by
// the API itself (CreateDirectoryW allows 248).
constexpr size_t kClassicPathLimit = 240;

}  // namespace

bool ToWide(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) {
    return true;
  }
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  const int length = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    return false;
  }
  wide.resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                             needed) == needed;
}

bool ToUtf8(std::wstring_view wide, std::string& text) {
  text.clear();
  if (wide.empty()) {
    return true;
  }
  if (wide.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  const int length = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length,
                                         nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return false;
  }
  text.resize(static_cast<size_t>(needed));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, text.data(),
                             needed, nullptr, nullptr) == needed;
}

bool ToApiPath(const char* path, std::wstring& wide) {
  const std::string resolved = PathInternal::Resolve(path);
  if (resolved.empty() || !ToWide(resolved, wide)) {
    return false;
  }
  const bool drivePath =
      wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
  if (drivePath && wide.size() > kClassicPathLimit) {
    // The long form is taken literally: only "\" separates, and "." or ".."
    // would be names. Callers hand over normalised paths.
    for (wchar_t& unit : wide) {
      if (unit == L'/') {
        unit = L'\\';
      }
    }
    wide.insert(0, L"\\\\?\\");
  }
  return true;
}

int LastError() { return static_cast<int>(GetLastError()); }

}  // namespace Tarnel::Win32
