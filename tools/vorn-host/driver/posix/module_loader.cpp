#include "tools/vorn-host/driver/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

namespace Vorn::HostTool {

LoadedModule::~LoadedModule() {
  if (handle != nullptr) {
    dlclose(handle);
  }
}

bool LoadedModule::Load(const std::string& path, std::string& error) {
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load " + path;
    return false;
  }
  void* initSymbol = dlsym(loaded, "Init");
  void* uninitSymbol = dlsym(loaded, "Uninit");
  if (initSymbol == nullptr || uninitSymbol == nullptr) {
    error = path + " does not export Init and Uninit";
    dlclose(loaded);
    return false;
  }
  handle = loaded;
  init = reinterpret_cast<InitFunction>(initSymbol);
  uninit = reinterpret_cast<UninitFunction>(uninitSymbol);
  return true;
}

std::string DefaultModulePath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) {
    return "libvorn_backup.so";
  }
  std::string program(buffer.data(), static_cast<size_t>(length));
  const size_t slash = program.rfind('/');
  const std::string binDirectory = slash == std::string::npos ? "." : program.substr(0, slash);
  // Installed, the module lies in the folder the build chose for it
  // (VORN_MODULE_DIR_FROM_BIN, as seen from the program's folder, e.g.
  // ../lib/x86_64-linux-gnu); in the build tree, in lib/ beside bin/.
  const std::string installed = binDirectory + "/" VORN_MODULE_DIR_FROM_BIN "/libvorn_backup.so";
  const std::string built = binDirectory + "/../lib/libvorn_backup.so";
  return access(installed.c_str(), F_OK) == 0 || access(built.c_str(), F_OK) != 0 ? installed
                                                                                  : built;
}

const char* DefaultModuleWhere() {
  return "libvorn_backup.so in the library\n"
         "                   folder beside this program's, ../lib";
}

}  // namespace Vorn::HostTool
