#pragma once

#include <string>
#include <string_view>

// Text at the edge of the Windows API. The core library takes and gives UTF-8
// byte strings; the API takes UTF-16. Internal to the Win32 backend.
namespace Tarnel::Win32 {

// `text` (UTF-8) as UTF-16; false when it is not valid UTF-8. May throw
// std::bad_alloc.
bool ToWide(std::string_view text, std::wstring& wide);

// `wide` (UTF-16) as UTF-8; false when it holds an unpaired surrogate. May
// throw std::bad_alloc.
bool ToUtf8(std::wstring_view wide, std::string& text);

// The path `path` (after resolving a leading "${P}") as the API takes it;
// false for an empty path or one that is not valid UTF-8. Absolute paths too
// long for the API's classic limit get the "\\?\" form, which takes them
// whole. May throw std::bad_alloc.
bool ToApiPath(const char* path, std::wstring& wide);

// The Win32 error of the last failed call, for error callbacks.
int LastError();

}  // namespace Tarnel::Win32
