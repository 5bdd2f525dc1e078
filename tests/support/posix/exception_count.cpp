#include "tests/support/exception_count.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

std::atomic<uint64_t> created{0};

}  // namespace

// Stands in front of the runtime's own allocation of an exception object, which
// every throw goes through, and hands the call on to it.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t);
  static const Allocate next =
      reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  if (next == nullptr) {
    std::abort();
  }
  created.fetch_add(1, std::memory_order_relaxed);
  return next(size);
}

namespace Vorn::Testing {

uint64_t ExceptionsCreated() { return created.load(std::memory_order_relaxed); }

}  // namespace Vorn::Testing
