#pragma once

#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::Utils {

// A byte string owned by the core runtime library. Its memory is taken and
// released inside the library (every member that touches it is defined out of
// line there), so a String may be created, changed and destroyed by a caller
// that uses another heap.
//
// `text` and `length` are read directly by callers: `text` is null while the
// string holds no text, and otherwise points to `length` bytes followed by a
// NUL. Callers never write them; they change only through the members below.
class TARNEL_API String {
 public:
  // No text: `text` is null and `length` 0.
  String();
  // Copies the NUL-terminated `source` (null gives no text). `borrow` is
  // accepted for compatibility and must be false: the text is always copied.
  // Out of memory, the string holds no text: a caller that passed a text finds
  // `text` null, and every path function fails on it.
  String(const char* source, bool borrow);
  // No copies: a copy can run out of memory and a constructor cannot say so.
  // Assign(other.text, other.length) copies and reports.
  String(const String& other) = delete;
  String& operator=(const String& other) = delete;
  ~String();

  // Replaces the text with `length` bytes from `data`. On success `text` holds
  // a copy of them followed by a NUL; on failure (out of memory) the string is
  // unchanged and false is returned.
  [[nodiscard]] bool Assign(const char* data, uint32_t byteCount);
  // As Assign, for a NUL-terminated text; null clears the string.
  [[nodiscard]] bool Assign(const char* source);
  // Appends `byteCount` bytes; the string is unchanged on failure.
  [[nodiscard]] bool Append(const char* data, uint32_t byteCount);
  // Drops the text; afterwards `text` is null and `length` 0.
  void Clear();

  char* text;
  uint32_t length;

 private:
  uint32_t capacity;  // bytes usable in `text` before the NUL; 0 without text
};

// Callers read `text` and `length` in place: the pointer first, then the
// length, then the library's own word.
static_assert(sizeof(String) == sizeof(char*) + 2 * sizeof(uint32_t),
              "a String is its text pointer, its length and its capacity");

}  // namespace Tarnel::Utils
