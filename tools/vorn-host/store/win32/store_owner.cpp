#include "tools/vorn-host/store/store_owner.h"

namespace Vorn::HostTool {

// Checks nothing. A Windows store lies in the user's profile and takes the
// access rules of the folders above it; a file there has no owner and mode
// bits to compare with the process's user, and what decides who may write it
// is its access list, which this host neither reads nor sets. No watch or
// control socket runs on Windows, so no other user's process can answer for
// the store.
bool StoreIsOwn(const std::string& /*storeDirectory*/, std::string& /*error*/) { return true; }

}  // namespace Vorn::HostTool
