/*
 * Hands out malloc blocks while keeping a table of live blocks and running counts, so a test
 * driver can check what the module allocated and returned. Allocate enters a block in the table,
 * Free looks it up and removes it, and the queries read the same state. One mutex covers all of
 * it.
 */
#include "tools/vorn-host/driver/counting_allocator.h"

#include <cstdio>
#include <cstdlib>

namespace Vorn::HostTool {

void* CountingAllocator::Allocate(uint64_t size) {
  std::lock_guard lock(mutex);
  ++allocations;
  // FailAfter(2) lets two calls succeed, counting 2 to 1 to 0, and the third lands here. Refused
  // calls still count in Allocations.
  if (failAfter == 0) {
    return nullptr;
  }
  // A zero-size request still gets a real block to track, recorded with size 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    return nullptr;
  }
  if (failAfter > 0) {
    --failAfter;
  }
  live.emplace(block, size);
  liveBytes += size;
  return block;
}

void CountingAllocator::Free(void* block, uint64_t* info) {
  std::lock_guard lock(mutex);
  ++releases;
  if (info == nullptr || *info != 0) {
    std::fprintf(stderr, "vorn-host: fatal: the module freed block %p without a zeroed info word\n",
                 block);
    std::abort();
  }
  const auto found = live.find(block);
  if (found == live.end()) {
    std::fprintf(stderr,
                 "vorn-host: fatal: the module freed block %p, which the host never "
                 "handed out or took back already\n",
                 block);
    std::abort();
  }
  liveBytes -= found->second;
  live.erase(found);
  std::free(block);
}

uint64_t CountingAllocator::LiveBlocks() const {
  std::lock_guard lock(mutex);
  return live.size();
}

uint64_t CountingAllocator::LiveBytes() const {
  std::lock_guard lock(mutex);
  return liveBytes;
}

uint64_t CountingAllocator::Allocations() const {
  std::lock_guard lock(mutex);
  return allocations;
}

uint64_t CountingAllocator::Releases() const {
  std::lock_guard lock(mutex);
  return releases;
}

void CountingAllocator::FailAfter(int64_t remaining) {
  std::lock_guard lock(mutex);
  failAfter = remaining;
}

bool CountingAllocator::Owns(const void* block) const {
  std::lock_guard lock(mutex);
  return live.count(block) != 0;
}

}  // namespace Vorn::HostTool
