#pragma once

#include <cstddef>

#include "host/host_allocator.h"

namespace Vorn::Module {

// The module allocator: every heap block of the module comes from here. While
// a host allocator is set, blocks come from it; otherwise from malloc. The
// pointer is written only by Init and Uninit; any thread may allocate.

// Makes `allocator` (null allowed) the source of every later block.
void SetHostAllocator(Host::IHostAllocator* allocator);
Host::IHostAllocator* GetHostAllocator();

// A block of at least `size` bytes, or null. Null is passed on as it comes;
// only the automaton and the allocation operators test for it.
void* AllocateBlock(size_t size);
// Returns `block` (null allowed) to the allocator that is current now.
void FreeBlock(void* block);

}  // namespace Vorn::Module
