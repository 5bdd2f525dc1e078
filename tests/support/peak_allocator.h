#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host_allocator.h"

namespace Vorn::Testing {

// A host allocator that records the most bytes it ever had out at once, so
// that a test or a benchmark can weigh what an operation needs at its peak
// against what it keeps. Each block carries its size in a header. One thread.
class PeakAllocator final : public Host::IHostAllocator {
 public:
  void* Allocate(uint64_t size) override {
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (block == nullptr) {
      return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    live += size;
    if (live > peak) {
      peak = live;
    }
    return block + kHeader;
  }
  void Free(void* block, uint64_t*) override {
    if (block == nullptr) {
      return;
    }
    unsigned char* start = static_cast<unsigned char*>(block) - kHeader;
    uint64_t size;
    std::memcpy(&size, start, sizeof size);
    live -= size;
    std::free(start);
  }

  uint64_t LiveBytes() const { return live; }
  uint64_t PeakBytes() const { return peak; }
  // Starts a new measurement from what is out now.
  void ResetPeak() { peak = live; }

 private:
  static constexpr uint64_t kHeader = 16;  // keeps blocks aligned as malloc's are
  uint64_t live = 0;
  uint64_t peak = 0;
};

}  // namespace Vorn::Testing
