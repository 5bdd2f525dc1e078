#pragma once

#include <string>

// Helpers shared by the core library's path, file-system and file code.
// Internal to the library.
namespace Tarnel::PathInternal {

// `path` with a leading "${P}" (followed by "/" or ending the text) replaced by
// the product data directory. Null gives the empty text. May throw
// std::bad_alloc.
std::string Resolve(const char* path);

// The directory part of `path`: everything before its last "/" ("/" for a file
// in the root, "." for a bare name).
std::string DirectoryOf(const std::string& path);

}  // namespace Tarnel::PathInternal
