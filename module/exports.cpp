// The module's entry points. The host obtains the module object through Init
// and drives it through its table of operations; Uninit forgets the host
// allocator once the object is gone.
#include <new>

#include "host/host_allocator.h"
#include "module/base/allocator.h"
#include "module/backup_module.h"
#include "host/module_export.h"

// Typed as the host calls them: a call through a pointer of another function
// type (one returning Backup*, say) is undefined behaviour.
VORN_MODULE_EXPORT Vorn::Module::Interface* Init(Vorn::Host::IHostAllocator* allocator);
VORN_MODULE_EXPORT void Uninit();

Vorn::Module::Interface* Init(Vorn::Host::IHostAllocator* allocator) {
  Vorn::Module::SetHostAllocator(allocator);
  void* block = Vorn::Module::AllocateBlock(sizeof(Vorn::Module::Backup));
  if (block == nullptr) {
    return nullptr;
  }
  try {
    return new (block) Vorn::Module::Backup();
  } catch (...) {
    // Constructing the store ran out of memory; nothing else was made.
    Vorn::Module::FreeBlock(block);
    return nullptr;
  }
}

void Uninit() { Vorn::Module::SetHostAllocator(nullptr); }
