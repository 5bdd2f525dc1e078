// The module's global allocation and release operators. They are linked into
// the module only, together with a private copy of the C++ standard library, so
// that every block the module's code and its standard containers take comes
// from the module allocator. Test executables that link the store's code use
// the ordinary operators.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "module/base/allocator.h"

namespace {

using Vorn::Module::AllocateBlock;
using Vorn::Module::FreeBlock;

void* AllocateOrNull(std::size_t size) { return AllocateBlock(size == 0 ? 1 : size); }

void* AllocateOrThrow(std::size_t size) {
  void* block = AllocateOrNull(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

// Over-aligned blocks: the host allocator promises no alignment beyond the
// fundamental one, so take room for the alignment and remember the block's
// start just below the address handed out.
void* AllocateAlignedOrNull(std::size_t size, std::align_val_t alignment) {
  const std::size_t align = static_cast<std::size_t>(alignment);
  if (size > SIZE_MAX - align - sizeof(void*)) {
    return nullptr;
  }
  void* block = AllocateBlock(size + align + sizeof(void*));
  if (block == nullptr) {
    return nullptr;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  const std::uintptr_t aligned = (start + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &block, sizeof block);
  return reinterpret_cast<void*>(aligned);
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* block = AllocateAlignedOrNull(size, alignment);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void FreeAligned(void* pointer) {
  if (pointer == nullptr) {
    return;
  }
  void* block = nullptr;
  std::memcpy(&block, static_cast<char*>(pointer) - sizeof(void*), sizeof block);
  FreeBlock(block);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAlignedOrNull(size, alignment);
}

void operator delete(void* block) noexcept { FreeBlock(block); }
void operator delete[](void* block) noexcept { FreeBlock(block); }
void operator delete(void* block, std::size_t) noexcept { FreeBlock(block); }
void operator delete[](void* block, std::size_t) noexcept { FreeBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { FreeBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { FreeBlock(block); }
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
