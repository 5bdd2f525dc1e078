#pragma once

// The Windows API for the test support's Win32 files, and UTF-8 made UTF-16
// at its edge.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace Vorn::Testing {

// `text` (UTF-8) as UTF-16; throws std::runtime_error when it is not UTF-8.
std::wstring Wide(const std::string& text);

}  // namespace Vorn::Testing
