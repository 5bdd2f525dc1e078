#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// Which contents a restore to some moment of the keep window may need: the
// content each file has now, and every content a file gave up (by a new
// version, or by going) less than the window ago. Learnt from the catalogue
// and kept up with what happens after. Not thread-safe.
class VersionNeeds {
 public:
  explicit VersionNeeds(int64_t window) : keepWindow(window) {}

  void Learn(const Catalogue& catalogue);

  // Whether a restore may need `digest` at `now`, when `replaced` (a path
  // whose content is about to change, or empty) has it no longer.
  bool Needed(const std::string& digest, const std::string& replaced, int64_t now) const;

  // `digest` is the content of `path`, a file of `owner`'s, from `time` on.
  void Took(const std::string& path, const std::string& digest, uint32_t owner, int64_t time);
  // `path` is gone since `time`.
  void Left(const std::string& path, int64_t time);
  // `digest` is held no more: no path has it.
  void Forget(const std::string& digest);

  // A path that has `digest` now, and its owner; false when none has.
  bool HolderOf(const std::string& digest, std::string& path, uint32_t& owner) const;

 private:
  struct Current {
    std::string digest;
    uint32_t owner;
  };

  const int64_t keepWindow;
  std::map<std::string, Current> current;           // path -> its content now
  std::multimap<std::string, std::string> holders;  // digest -> the paths that have it now
  std::map<std::string, int64_t> ended;             // digest -> when a path last gave it up
};

}  // namespace Vorn::HostTool
