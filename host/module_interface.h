#pragma once

#include <cstdint>

#include "host/host_object.h"
#include "host/settings_provider.h"

namespace Vorn::Module {

// The host's contract with a module: a table of exactly 16 operations, in this
// slot order. Every operation takes the object as its first argument. The slots
// are frozen: none is ever reordered or overloaded (an overload would move slots
// under some compilers), and the destructor is the ordinary operation of slot
// 15, not a C++ virtual destructor (which takes two slots under some ABIs).
// Nothing ever throws out of an operation.
class Interface {
 public:
  // Slot 0: handles one event record (see event_records.h). True on success.
  virtual bool HandleEvent(const void* record) = 0;
  // Slot 1: starts the module after its initialisation.
  virtual bool Start() = 0;
  // Slot 2: true while the module is initialised and started.
  virtual bool Refresh() = 0;
  // Slot 3: stops the module; it may be initialised again afterwards.
  virtual bool Stop() = 0;
  // Slots 4 to 6: reserved by the host; a module answers true, nothing, true.
  virtual bool Reserved4() = 0;
  virtual void Reserved5() = 0;
  virtual bool Reserved6() = 0;
  // Slot 7: the ids of the events the module wants, ended by 0xFFFFFFFF.
  virtual const uint32_t* GetEventIds() = 0;
  // Slot 8: the address of the interface with `id` that the object offers, or
  // null.
  virtual void* QueryInterface(uint32_t id) = 0;
  // Slot 9: hands the module the host object and the settings provider, which
  // stay the host's and must outlive the initialisation.
  virtual bool Initialise(Host::IHostObject* hostObject, Host::ISettingsProvider* settings) = 0;
  // Slots 10 to 12: readiness checks of the host.
  virtual bool IsReady1();
  virtual bool IsReady2();
  virtual bool IsReady3();
  // Slot 13: reserved by the host; a module answers 0.
  virtual uint64_t Reserved13() = 0;
  // Slot 14: reserved by the host; answers false.
  virtual bool Reserved14();
  // Slot 15: destroys the object's members and leaves the interface's own
  // table in their place; when bit 0 of `flags` is set, it also releases the
  // object's memory through the module allocator. Returns the object's address.
  // After a call with bit 0 clear, the memory still belongs to the host, and
  // slot 15 may be called once more to release it: the interface's own slot 15
  // destroys nothing further. The interface's table answers the failure value
  // of every slot it leaves abstract.
  virtual void* Destroy(uint32_t flags);

 protected:
  Interface() = default;
  ~Interface() = default;

  // Gives `storage`, the memory of an object whose members have all been
  // destroyed, the interface's own table.
  static void ResetTable(void* storage);
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
};

inline constexpr uint32_t kOperationCount = 16;
static_assert(sizeof(Interface) == sizeof(void*), "the interface is its table pointer alone");

}  // namespace Vorn::Module

namespace Vorn::Comm::Interfaces {

// The backup interface that QueryInterface(kId) hands out. It has no operations
// of its own; its one word keeps its address distinct from the object's.
struct IBackup {
  static constexpr uint32_t kId = 29;
  const void* reserved = nullptr;
};
static_assert(sizeof(IBackup) == sizeof(void*), "IBackup is one word");

}  // namespace Vorn::Comm::Interfaces
