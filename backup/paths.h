#pragma once

#include <string>

namespace Vorn::Backup {

// The store's form of a path: the core library's lexical normalisation
// (repeated separators, "." and ".." resolved, no trailing separator). When the
// normalisation fails the path is returned as it was given.
std::string NormalizeStorePath(const std::string& path);

}  // namespace Vorn::Backup
