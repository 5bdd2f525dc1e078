#pragma once

#include <cstddef>
#include <new>

#include "module/base/allocator.h"

namespace Tarnel::Collections {

// A standard-library allocator over the module allocator, so that the
// automaton's working containers take their blocks where its nodes do, and an
// exhausted host heap surfaces as std::bad_alloc.
template <typename T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() noexcept = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_alloc();
    }
    void* block = Vorn::Module::AllocateBlock(count * sizeof(T));
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { Vorn::Module::FreeBlock(block); }

  template <typename U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A block of `size` bytes from the module allocator; std::bad_alloc when none.
inline void* AllocateOrThrow(std::size_t size) {
  void* block = Vorn::Module::AllocateBlock(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

}  // namespace Tarnel::Collections
