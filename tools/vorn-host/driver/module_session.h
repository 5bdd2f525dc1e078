#pragma once

#include <functional>
#include <shared_mutex>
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

  // Delivers one event; the module's result. Waits while the module is
  // closed for Pause.
  bool Deliver(const EventRecord& record);

  // Closes the module once no event is under way, runs `whileClosed` (the
  // module holds nothing of the store then), and opens it again, so that it
  // loads the store anew. Events wait meanwhile. Never from a thread that
  // answers what the module's own file accesses wait for. False with `error`
  // when the module could not be opened again: every event fails from then on.
  bool Pause(const std::function<void()>& whileClosed, std::string& error);

  // Stops and destroys the module object and calls Uninit. False with `error`
  // when a step failed or the module left blocks with the allocator.
  bool Close(std::string& error);

 private:
  LoadedModule module;
  CountingAllocator allocator;
  HostServices host;
  SettingsProvider settings;
  std::string path;  // of the module
  // Held shared by each event, alone by a pause.
  std::shared_mutex gate;
  Module::Interface* object = nullptr;
  bool started = false;
};

}  // namespace Vorn::HostTool
