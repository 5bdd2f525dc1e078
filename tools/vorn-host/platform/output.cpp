#include "tools/vorn-host/platform/output.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Vorn::HostTool {

namespace {

// Checked like printf at every caller, which hands its own format on.
__attribute__((format(VORN_PRINTF_ARCHETYPE, 2, 0))) void Append(std::string& target,
                                                                 const char* format,
                                                                 va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) {
    return;
  }
  const size_t start = target.size();
  target.resize(start + static_cast<size_t>(size) + 1);
  std::vsnprintf(target.data() + start, static_cast<size_t>(size) + 1, format, arguments);
  target.resize(start + static_cast<size_t>(size));
}

}  // namespace

void Output::Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(out, format, arguments);
  va_end(arguments);
}

void Output::PrintError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(err, format, arguments);
  va_end(arguments);
}

std::string Shown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&shown](unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xF];
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\\') {
        // Single only where what follows cannot read as an escape: the end,
        // or a printable ASCII character that begins none.
        const auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : ' ');
        const bool plain = next >= 0x20 && next < 0x7F && next != 'x' && next != 'n' &&
                           next != 't' && next != 'r' && next != '\\';
        shown += plain ? "\\" : "\\\\";
      } else if (byte == '\n') {
        shown += "\\n";
      } else if (byte == '\t') {
        shown += "\\t";
      } else if (byte == '\r') {
        shown += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        escape(byte);
      } else {
        shown += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the first byte, then continuation
    // bytes, no overlong form, no surrogate and nothing beyond U+10FFFF.
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    uint32_t point = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0Fu : byte & 0x1Fu;
    bool valid = length != 0 && byte <= 0xF4 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = point << 6 | (next & 0x3Fu);
    }
    valid = valid && !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
            !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
    if (!valid || (point >= 0x80 && point <= 0x9F)) {
      // A byte of no sequence, or a C1 control (U+0080..U+009F).
      const size_t count = valid ? length : 1;
      for (size_t k = 0; k < count; ++k) {
        escape(static_cast<unsigned char>(text[i + k]));
      }
      i += count;
      continue;
    }
    shown.append(text.substr(i, length));
    i += length;
  }
  return shown;
}

}  // namespace Vorn::HostTool
