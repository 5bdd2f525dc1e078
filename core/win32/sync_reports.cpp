// Where the syncs that the core library reports (core/fault_injection.h) go in
// the test build on Windows: nowhere. The power-loss model that follows them
// (core/testing/power_loss.h) tells files apart by device and inode and is
// POSIX's alone; the reports are made all the same, by the code that every
// platform shares.
#include "core/fault_injection.h"

namespace Tarnel::Fault {

void FileSynced(int64_t /*handle*/, bool /*withStatus*/) {}

void DirectorySynced(const char* /*path*/) {}

}  // namespace Tarnel::Fault
