#include "tests/support/exception_count.h"

#include <atomic>
#include <cstddef>

namespace {

std::atomic<uint64_t> created{0};

}  // namespace

// The program is linked with --wrap=__cxa_allocate_exception (a static
// runtime has no later definition to look up at run time): every throw in the
// program comes here, and the call goes on to the runtime's own.
extern "C" void* __real___cxa_allocate_exception(std::size_t size) noexcept;

extern "C" void* __wrap___cxa_allocate_exception(std::size_t size) noexcept {
  created.fetch_add(1, std::memory_order_relaxed);
  return __real___cxa_allocate_exception(size);
}

namespace Vorn::Testing {

uint64_t ExceptionsCreated() { return created.load(std::memory_order_relaxed); }

}  // namespace Vorn::Testing
