#pragma once

#include <cstdint>
#include <string>

#include "host/tarnel/string.h"

// Making a file under a drawn name (UniqueName::ClaimName) and naming a file
// that has none, once for File, which takes its folder by path, and for
// Directory, which holds it by handle. The callers have asked the fault
// control already. Internal to the library; may throw std::bad_alloc.
namespace Tarnel::DrawnFile {

// Creates a new regular file for writing under a name drawn with `prefix`
// (FileBackend::CreateNew): in the held folder `folder`, or with kNoHandle in
// the folder at the path `directory`. On success `handle` holds the file and
// `named` its name, written after `directory` unless that is empty; on
// failure nothing was created and both are unchanged.
bool Create(int64_t folder, const std::string& directory, const char* prefix, int64_t& handle,
            Utils::String& named);

// Gives the file without a name `handle` a name drawn with `prefix` in the
// held folder `folder` (FileBackend::Link). On success `named` holds the name,
// written after `directory` unless that is empty; on failure the file has no
// name and `named` is unchanged.
bool Link(int64_t handle, int64_t folder, const std::string& directory, const char* prefix,
          Utils::String& named);

}  // namespace Tarnel::DrawnFile
