#pragma once

#include <string>

namespace Vorn::Backup {

// The store's form of a path: the core library's lexical normalisation
// (repeated separators, "." and ".." resolved, no trailing separator). When the
// normalisation fails the path is returned as it was given.
std::string NormalizeStorePath(const std::string& path);

// `base` joined with the one path component `component` by the core library;
// empty when the join fails (an empty base, or a component that is empty, "."
// or "..", or holds a "/").
std::string JoinPath(const std::string& base, const std::string& component);

// Deletes a file that the store no longer needs, where a failed deletion
// changes no outcome: what stays is found again, and removed, by a later load
// (a container or a temporary container) or by the next restore into that
// folder (a partial file). The one place where the store lets a failed
// deletion go.
void DeleteLeftover(const char* path);

}  // namespace Vorn::Backup
