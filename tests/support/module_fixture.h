#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/host_allocator.h"
#include "host/module_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/counting_allocator.h"
#include "tools/vorn-host/driver/event_builder.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_loader.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::Testing {

// The built module library, as the build passes it to the tests.
std::string ModulePath();

// Calls slot `slot` of the object's table of operations directly, the way a
// host compiled by any compiler does: through the table pointer, with the
// object as the first argument.
template <typename Result, typename... Arguments>
Result CallSlot(void* object, uint32_t slot, Arguments... arguments) {
  void* const* table = nullptr;
  std::memcpy(&table, object, sizeof table);
  using Function = Result (*)(void*, Arguments...);
  Function function = nullptr;
  void* entry = table[slot];
  std::memcpy(&function, &entry, sizeof function);
  return function(object, arguments...);
}

// The module loaded with dlopen, a counting host allocator, a host object and
// settings, and a store in a temporary product directory.
class ModuleFixture {
 public:
  ModuleFixture();
  ~ModuleFixture();

  // Init, Initialise, Start; false (with a test failure) when a step fails.
  void* CreateStarted();
  // Stop (when started), destroy with bit 0, Uninit; checks the balance.
  void DestroyAndUninit(void* object, bool started);

  HostTool::LoadedModule module;
  HostTool::CountingAllocator allocator;
  HostTool::HostServices host;
  HostTool::SettingsProvider settings;
  TempDir store;
  LogCapture log;
};

}  // namespace Vorn::Testing
