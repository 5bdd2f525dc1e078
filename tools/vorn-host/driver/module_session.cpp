/*
 * Drives a module object through its life: Open creates, initialises and starts it, Deliver hands
 * it events, and Close takes it down. Events hold the gate shared, while Pause holds it alone
 * around Close, the callback and Open. Open and Close take no lock themselves, because Pause calls
 * them with the gate already held and a shared_mutex cannot be locked twice by one thread.
 */
#include "tools/vorn-host/driver/module_session.h"

namespace Vorn::HostTool {

ModuleSession::~ModuleSession() {
  std::string ignored;
  Close(ignored);
}

bool ModuleSession::Open(const std::string& modulePath, std::string& error) {
  path = modulePath;
  if (!module.Load(modulePath, error)) {
    return false;
  }
  object = module.Init()(&allocator);
  if (object == nullptr) {
    error = "the module's Init returned no object";
    module.Uninit()();
    return false;
  }
  if (!object->Initialise(&host, &settings)) {
    std::string ignored;  // the step that failed is the news, not the clean-up
    Close(ignored);
    error = "the module could not be initialised";
    return false;
  }
  if (!object->Start()) {
    std::string ignored;  // the step that failed is the news, not the clean-up
    Close(ignored);
    error = "the module could not be started";
    return false;
  }
  started = true;
  return true;
}

bool ModuleSession::Deliver(const EventRecord& record) {
  const std::shared_lock delivering(gate);
  // After a Pause that could not open the module again, object is null and the event is answered
  // with false.
  return object != nullptr && !record.empty() && object->HandleEvent(record.data());
}

bool ModuleSession::Pause(const std::function<void()>& whileClosed, std::string& error) {
  const std::unique_lock alone(gate);
  if (object == nullptr) {
    whileClosed();
    return true;
  }
  std::string closing;
  const bool closed = Close(closing);
  whileClosed();
  if (!Open(path, error)) {
    return false;
  }
  if (!closed) {
    error = closing;  // open again all the same; the fault is told
  }
  return closed;
}

bool ModuleSession::Close(std::string& error) {
  if (object == nullptr) {
    return true;
  }
  bool ok = true;
  // Stop is owed only after a successful Start; Open also comes here when Initialise or Start
  // failed.
  if (started && !object->Stop()) {
    error = "the module could not be stopped";
    ok = false;
  }
  started = false;
  object->Destroy(1);
  object = nullptr;
  module.Uninit()();
  // Counted after Destroy and Uninit, as both may still free blocks; this message replaces one
  // from Stop.
  if (allocator.LiveBlocks() != 0) {
    error = "the module left " + std::to_string(allocator.LiveBlocks()) + " blocks (" +
            std::to_string(allocator.LiveBytes()) + " bytes) with the host allocator";
    ok = false;
  }
  return ok;
}

}  // namespace Vorn::HostTool
