#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/tarnel/path.h"

namespace Vorn::Fuzz {

// A temporary product directory for the whole run of a fuzzer, made the core
// library's product directory; removed when the fuzzer exits normally, left
// for a look when it stops at a finding.
inline const std::string& Sandbox() {
  // Never destroyed, so that the exit handler below can still read it.
  static const std::string* const path = new std::string([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Sandbox(), ignored);
    });
    if (!Tarnel::OS::Path::SetProductDirectory(pattern.c_str()) || !Tarnel::OS::Path::Init(false)) {
      abort();
    }
    return pattern;
  }());
  return *path;
}

}  // namespace Vorn::Fuzz
