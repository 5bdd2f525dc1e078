/*
 * Loads the module's DLL, finds its two entry points and works out the default path beside the
 * running program. Paths are UTF-8 for callers and UTF-16 for Windows, converted at the boundary.
 * The object owns the library once Load succeeds, and its destructor unloads it, so neither entry
 * point may be called after that.
 */
#include "tools/vorn-host/module_loader.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <vector>

namespace Vorn::HostTool {

namespace {

// The first call measures, the second fills. The length excludes the terminator, so none ends up
// in the result; empty text gives an empty string.
std::wstring Wide(const std::string& text) {
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(needed > 0 ? static_cast<size_t>(needed) : 0, L'\0');
  if (needed > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  }
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int length = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr,
                                         nullptr);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
  }
  return text;
}

// Gives null when the export is absent. Copying the bytes avoids a cast between unrelated function
// pointer types, which needs both to have the same size.
template <typename Function>
Function Entry(HMODULE module, const char* name) {
  const FARPROC address = GetProcAddress(module, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

}  // namespace

LoadedModule::~LoadedModule() {
  if (handle != nullptr) {
    FreeLibrary(static_cast<HMODULE>(handle));
  }
}

bool LoadedModule::Load(const std::string& path, std::string& error) {
  // The module's own imports (vorn.dll) are looked for beside it.
  const HMODULE loaded =
      LoadLibraryExW(Wide(path).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loaded == nullptr) {
    error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const InitFunction initEntry = Entry<InitFunction>(loaded, "Init");
  const UninitFunction uninitEntry = Entry<UninitFunction>(loaded, "Uninit");
  if (initEntry == nullptr || uninitEntry == nullptr) {
    error = path + " does not export Init and Uninit";
    // The destructor cannot release this library, because `handle` is set only once both entries
    // are found.
    FreeLibrary(loaded);
    return false;
  }
  handle = loaded;
  init = initEntry;
  uninit = uninitEntry;
  return true;
}

std::string DefaultModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return "libvorn_backup.dll";
    }
    // A truncated path returns the full buffer size, so only a smaller length is complete: with
    // 260 characters of room, 259 fits, while 260 doubles the buffer to 520.
    if (length < buffer.size()) {
      const std::string program = Utf8(std::wstring(buffer.data(), length));
      const size_t separator = program.find_last_of("\\/");
      // C:\tools\host.exe gives C:\tools\libvorn_backup.dll; a name without a separator gives the
      // current directory.
      return (separator == std::string::npos ? std::string(".") : program.substr(0, separator)) +
             "\\libvorn_backup.dll";
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace Vorn::HostTool
