#pragma once

#include <cstdint>

namespace Vorn::Testing {

// Whether this program counts the blocks it takes from the C heap: not under
// a sanitizer, which keeps the heap functions for itself, nor on Windows,
// where the core library's DLL takes its blocks past this program.
bool HeapCountAvailable();

// Blocks taken from the C heap (malloc, calloc, realloc; operator new and the
// core library's strings go through them) by the calling thread so far.
uint64_t HeapBlocksTaken();

// Makes the calling thread's `nth` request to the C heap from now on (1 is the
// next) fail as out of memory, in the manner of counting down to each
// allocation in turn; 0 stops failing. Only while HeapCountAvailable().
void FailHeapBlock(uint64_t nth);

// Whether the request chosen by the last FailHeapBlock has come (and failed).
bool HeapBlockFailed();

}  // namespace Vorn::Testing
