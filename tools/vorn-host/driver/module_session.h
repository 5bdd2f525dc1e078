#pragma once

#include <string>

#include "host/module_interface.h"
#include "tools/vorn-host/driver/counting_allocator.h"
#include "tools/vorn-host/driver/event_builder.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_loader.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// One run of a module, from loading to Uninit, the way a host drives it:
// Init with a counting allocator, Initialise, Start, events, Stop, the
// destructor, Uninit. Events may be delivered from several threads.
class ModuleSession {
 public:
  ModuleSession() = default;
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // The settings the module reads at Initialise; fill before Open.
  SettingsProvider& Settings() { return settings; }
  HostServices& Host() { return host; }
  CountingAllocator& Allocator() { return allocator; }

  // Loads the module at `modulePath`, creates the module object, initialises
  // and starts it. On failure `error` says which step failed and everything
  // done so far is undone.
  bool Open(const std::string& modulePath, std::string& error);

  // Delivers one event; the module's result.
  bool Deliver(const EventRecord& record);

  // Stops and destroys the module object and calls Uninit. False with `error`
  // when a step failed or the module left blocks with the allocator.
  bool Close(std::string& error);

 private:
  LoadedModule module;
  CountingAllocator allocator;
  HostServices host;
  SettingsProvider settings;
  Module::Interface* object = nullptr;
  bool started = false;
};

}  // namespace Vorn::HostTool
