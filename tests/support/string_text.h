#pragma once

#include <string>

#include "host/tarnel/string.h"

namespace Vorn::Testing {

// The bytes a core library string holds, as a standard string (empty for a
// string without text).
inline std::string Text(const Tarnel::Utils::String& text) {
  return text.text == nullptr ? std::string() : std::string(text.text, text.length);
}

}  // namespace Vorn::Testing
