#pragma once

#include <cstdint>

namespace Vorn::Host {

// The host's heap, handed to the module's Init. The table has two slots:
//   0 Allocate(size): a block of at least `size` bytes, or null.
//   1 Free(block, info): takes back a block that Allocate gave; `info` points to
//     a 64-bit value that the caller has set to 0.
// Both may be called from any thread that calls into the module.
// The host owns the object; it outlives every block it handed out.
class IHostAllocator {
 public:
  virtual void* Allocate(uint64_t size) = 0;
  virtual void Free(void* block, uint64_t* info) = 0;

 protected:
  ~IHostAllocator() = default;
};

// A host of any compiler sees the object as its table pointer alone.
static_assert(sizeof(IHostAllocator) == sizeof(void*), "IHostAllocator is one table pointer");

}  // namespace Vorn::Host
