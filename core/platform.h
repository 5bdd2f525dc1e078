#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the platform-neutral parts of the core library need from the platform
// backend (core/<platform>/platform.cpp). Internal to the library; the
// functions may throw std::bad_alloc, which the exported callers catch.
namespace Tarnel::Platform {

// The value of environment variable `name`; false when it is not set.
bool GetEnvironmentVariable(const std::string& name, std::string& value);

// The current user's home directory: $HOME, else the user database's entry.
// Empty when neither is known.
std::string GetHomeDirectory();

// The same home directory copied into `buffer`, which has room for `capacity`
// bytes (no NUL is added). Returns its length: 0 when it is unknown, more than
// `capacity` when it did not fit and nothing was copied. Takes no memory when
// the environment names it.
size_t CopyHomeDirectory(char* buffer, size_t capacity);

// The working directory of the process; empty when it cannot be learnt.
std::string GetCurrentDirectory();

// The id of the calling process.
uint32_t CurrentProcessId();

// Creates `path` and every missing parent (mode 0700). True when `path` is a
// directory afterwards.
bool CreateDirectories(const std::string& path);

}  // namespace Tarnel::Platform
