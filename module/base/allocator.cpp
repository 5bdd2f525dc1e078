#include "module/base/allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace Vorn::Module {

namespace {

// Written by Init and Uninit only; atomic so that a thread that allocates while
// the host sets it reads one whole pointer.
std::atomic<Host::IHostAllocator*> hostAllocator{nullptr};

}  // namespace

void SetHostAllocator(Host::IHostAllocator* allocator) {
  hostAllocator.store(allocator, std::memory_order_release);
}

Host::IHostAllocator* GetHostAllocator() { return hostAllocator.load(std::memory_order_acquire); }

void* AllocateBlock(size_t size) {
  Host::IHostAllocator* allocator = GetHostAllocator();
  return allocator != nullptr ? allocator->Allocate(size) : std::malloc(size);
}

void FreeBlock(void* block) {
  if (block == nullptr) {
    return;
  }
  Host::IHostAllocator* allocator = GetHostAllocator();
  if (allocator != nullptr) {
    uint64_t zero = 0;
    allocator->Free(block, &zero);
  } else {
    std::free(block);
  }
}

}  // namespace Vorn::Module
