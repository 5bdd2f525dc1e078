#include "tools/vorn-host/driver/module_loader.h"

#include "tools/vorn-host/platform/win32/win32_api.h"

#include <filesystem>

#include <cstring>
#include <vector>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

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
      LoadLibraryExW(FsPath(path).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loaded == nullptr) {
    error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const InitFunction initEntry = Entry<InitFunction>(loaded, "Init");
  const UninitFunction uninitEntry = Entry<UninitFunction>(loaded, "Uninit");
  if (initEntry == nullptr || uninitEntry == nullptr) {
    error = path + " does not export Init and Uninit";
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
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return "libvorn_backup.dll";
    }
    if (length < buffer.size()) {
      const std::string program =
          PathText(std::filesystem::path(std::wstring(buffer.data(), length)));
      const size_t separator = program.find_last_of("\\/");
      return (separator == std::string::npos ? std::string(".") : program.substr(0, separator)) +
             "\\libvorn_backup.dll";
    }
    buffer.resize(buffer.size() * 2);
  }
}

const char* DefaultModuleWhere() { return "libvorn_backup.dll beside this program"; }

}  // namespace Vorn::HostTool
