#pragma once

#include <string>

#include "host/host_allocator.h"
#include "host/module_interface.h"

namespace Vorn::HostTool {

// A module library loaded into the process with its two entry points.
class LoadedModule {
 public:
  using InitFunction = Module::Interface* (*)(Host::IHostAllocator* allocator);
  using UninitFunction = void (*)();

  LoadedModule() = default;
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Loads the library at `path` and finds Init and Uninit. On failure `error`
  // says why and nothing stays loaded.
  bool Load(const std::string& path, std::string& error);

  InitFunction Init() const { return init; }
  UninitFunction Uninit() const { return uninit; }

 private:
  void* handle = nullptr;
  InitFunction init = nullptr;
  UninitFunction uninit = nullptr;
};

// The default module path: on Linux libvorn_backup.so in the library folder
// of the running program's prefix (bin/vorn-host -> lib/, as installed and in
// the build tree), on Windows libvorn_backup.dll beside the program.
std::string DefaultModulePath();
// Where DefaultModulePath looks, in words for the usage text.
const char* DefaultModuleWhere();

}  // namespace Vorn::HostTool
