#pragma once

#include <cstdint>

namespace Vorn::Testing {

// The number of C++ exceptions created in this program so far, counted where
// the runtime allocates each one. Paths that must not throw (an exception is a
// block the host allocator never sees) compare it before and after.
uint64_t ExceptionsCreated();

}  // namespace Vorn::Testing
