#include "host/module_interface.h"

#include <new>

#include "module/base/allocator.h"

namespace Vorn::Module {

namespace {

// The interface's own table: its defaults for slots 10, 11, 12, 14 and 15, and
// the failure value for each slot it leaves abstract, so that a host calling
// into an object that has been destroyed neither reaches destroyed members nor
// ends its process.
class DestroyedObject final : public Interface {
 public:
  bool HandleEvent(const void* /*record*/) override { return false; }
  bool Start() override { return false; }
  bool Refresh() override { return false; }
  bool Stop() override { return false; }
  bool Reserved4() override { return false; }
  void Reserved5() override {}
  bool Reserved6() override { return false; }
  const uint32_t* GetEventIds() override { return kNoEvents; }
  void* QueryInterface(uint32_t /*id*/) override { return nullptr; }
  bool Initialise(Host::IHostObject* /*host*/, Host::ISettingsProvider* /*settings*/) override {
    return false;
  }
  uint64_t Reserved13() override { return 0; }

 private:
  static constexpr uint32_t kNoEvents[] = {0xFFFFFFFF};
};

static_assert(sizeof(DestroyedObject) == sizeof(Interface), "only the table pointer is written");

}  // namespace

bool Interface::IsReady1() { return true; }

bool Interface::IsReady2() { return false; }

bool Interface::IsReady3() { return false; }

bool Interface::Reserved14() { return false; }

void* Interface::Destroy(uint32_t flags) {
  // The interface holds nothing but its table; what a derived module owns is
  // that module's slot 15 to destroy. Qualified, so that it names this class's
  // destructor alone.
  void* const storage = this;
  this->Interface::~Interface();
  ResetTable(storage);
  if ((flags & 1u) != 0) {
    FreeBlock(storage);
  }
  return storage;
}

void Interface::ResetTable(void* storage) { ::new (storage) DestroyedObject; }

}  // namespace Vorn::Module
