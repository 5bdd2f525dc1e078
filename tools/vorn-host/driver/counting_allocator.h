#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "host/host_allocator.h"

namespace Vorn::HostTool {

// A host allocator that hands out malloc blocks and keeps account of them. A
// Free of a block it did not hand out (or handed back already) is a fault of
// the module: it reports it on stderr and aborts the process. Thread-safe.
class CountingAllocator final : public Host::IHostAllocator {
 public:
  CountingAllocator() = default;
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;
  ~CountingAllocator() = default;

  void* Allocate(uint64_t size) override;
  void Free(void* block, uint64_t* info) override;

  // Blocks handed out and not yet returned.
  uint64_t LiveBlocks() const;
  uint64_t LiveBytes() const;
  // Calls of Allocate and of Free since construction.
  uint64_t Allocations() const;
  uint64_t Releases() const;

  // With a limit, Allocate returns null once `remaining` further blocks have
  // been handed out (the next call after that fails; -1 means no limit).
  void FailAfter(int64_t remaining);

  // Whether `block` is a live block of this allocator.
  bool Owns(const void* block) const;

 private:
  mutable std::mutex mutex;
  std::unordered_map<const void*, uint64_t> live;  // block -> size, the blocks out
  uint64_t liveBytes = 0;
  uint64_t allocations = 0;
  uint64_t releases = 0;
  int64_t failAfter = -1;  // blocks still granted before Allocate fails; -1: no limit
};

}  // namespace Vorn::HostTool
