#include "tests/support/heap_count.h"

// Not counted on Windows: the core library is a DLL with its own import of the
// C runtime's heap, which no function of this program can stand in for, so a
// count here would miss the very blocks that matter.
namespace Vorn::Testing {
bool HeapCountAvailable() { return false; }
uint64_t HeapBlocksTaken() { return 0; }
void FailHeapBlock(uint64_t /*nth*/) {}
bool HeapBlockFailed() { return false; }
}  // namespace Vorn::Testing
