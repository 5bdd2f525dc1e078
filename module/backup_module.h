#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "backup/manager.h"
#include "host/module_interface.h"

namespace Vorn::Module {

// The module object the host holds. It answers the host's life-cycle
// operations, serialises events with one mutex and routes them to the backup
// store. Created by Init through the module allocator and destroyed through
// slot 15; never by new or delete.
class Backup final : public Interface, public Comm::Interfaces::IBackup {
 public:
  Backup() = default;

  bool HandleEvent(const void* record) override;
  bool Start() override;
  bool Refresh() override;
  bool Stop() override;
  bool Reserved4() override;
  void Reserved5() override;
  bool Reserved6() override;
  const uint32_t* GetEventIds() override;
  void* QueryInterface(uint32_t id) override;
  bool Initialise(Host::IHostObject* host, Host::ISettingsProvider* settings) override;
  bool IsReady1() override;
  bool IsReady2() override;
  bool IsReady3() override;
  uint64_t Reserved13() override;
  void* Destroy(uint32_t flags) override;

 private:
  ~Backup() = default;

  bool Dispatch(const unsigned char* record);
  bool Ready() const { return initialised && started; }

  // Both flags are read before the event mutex is taken, so they are atomic;
  // they change only under the mutex.
  std::atomic<bool> initialised{false};  // Initialise succeeded, no Stop since
  std::atomic<bool> started{false};      // Start succeeded, no Stop since
  // Held for the whole of each event and of each life-cycle operation, so that
  // neither ever sees the store half-way through the other.
  std::mutex eventMutex;
  Host::IHostObject* hostObject = nullptr;  // not owned
  Vorn::Backup::Manager manager;
  // Calls of HandleEvent that have entered and not yet left the object: its
  // destruction waits for them, waiting for the mutex included.
  std::atomic<uint32_t> eventsInFlight{0};
};

}  // namespace Vorn::Module
