#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_settings.h"

namespace Vorn::HostTool {

// The programs the watch never stops, however many files they rewrite.
struct TrustList {
  // Each trusted while the file at its path has its digest.
  std::vector<AllowedExecutable> allowed;
  // Programs no digest of is known in advance, trusted while the file at the
  // path is owned by `builtinOwner` and no one else may write it: a path, or a
  // folder followed by "/*" for every program directly in it.
  std::vector<std::string> builtins;
  uint32_t builtinOwner = 0;  // root
};

// The trust list of `settings`: its allowed executables, and with
// builtin_allowed the package managers and this vorn-host's own program.
TrustList TrustListOf(const StoreSettings& settings);

// Whether the program at `executable` (an absolute path, as the system tells
// a process's program) is trusted by `list`; `why` says why, or why not, in a
// few words for an alert or a log. The digest of a file is computed once for
// as long as its device, inode, size and times stay the same, so that a
// program that writes many files is not read again for each. Any thread may
// call it.
bool Trusted(const std::string& executable, const TrustList& list, std::string& why);

// Whether every allowed executable of `settings` names a program file: false
// with `error` naming the first entry whose path names no file, a link or
// something other than a file.
bool CheckAllowedExecutables(const StoreSettings& settings, std::string& error);

}  // namespace Vorn::HostTool
