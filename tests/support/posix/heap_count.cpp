#include "tests/support/heap_count.h"

#include <cstddef>

// The heap functions of this program count each block and hand the call on
// to the C library's own, which glibc offers under these names without a
// look-up that could itself allocate.
// A sanitizer keeps the heap functions for itself. gcc says so with macros,
// clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_HEAP_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_HEAP_SANITIZED
#endif
#endif

#if !defined(VORN_HEAP_SANITIZED)

namespace {
// Trivially initialised: no allocation on first use.
thread_local uint64_t blocksTaken = 0;
thread_local uint64_t failingBlock = 0;  // the count at which a request fails; 0 for none
thread_local bool failed = false;        // that request came since FailHeapBlock

// Counts one request; true when it is the one to fail.
bool TakeBlock() {
  if (++blocksTaken != failingBlock) {
    return false;
  }
  failed = true;
  return true;
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) { return TakeBlock() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return TakeBlock() ? nullptr : __libc_calloc(count, size);
}
// A failed realloc leaves the block as it was, as the C library's does.
void* realloc(void* block, std::size_t size) {
  return TakeBlock() ? nullptr : __libc_realloc(block, size);
}
}

namespace Vorn::Testing {
bool HeapCountAvailable() { return true; }
uint64_t HeapBlocksTaken() { return blocksTaken; }
void FailHeapBlock(uint64_t nth) {
  failingBlock = nth == 0 ? 0 : blocksTaken + nth;
  failed = false;
}
bool HeapBlockFailed() { return failed; }
}  // namespace Vorn::Testing

#else

namespace Vorn::Testing {
bool HeapCountAvailable() { return false; }
uint64_t HeapBlocksTaken() { return 0; }
void FailHeapBlock(uint64_t) {}
bool HeapBlockFailed() { return false; }
}  // namespace Vorn::Testing

#endif
