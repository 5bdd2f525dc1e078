#include "host/tarnel/string.h"

#include <cstdlib>
#include <cstring>

namespace Tarnel::Utils {

namespace {

// Room for `byteCount` bytes and the NUL, or null when it cannot be had.
char* AllocateText(uint32_t byteCount) {
  return static_cast<char*>(std::malloc(static_cast<size_t>(byteCount) + 1));
}

}  // namespace

String::String() : text(nullptr), length(0), capacity(0) {}

// Out of memory the string keeps no text, which is how the contract tells the
// caller: a constructor has no result to give.
String::String(const char* source, bool /*borrow*/) : String() {
  static_cast<void>(Assign(source));
}

String::~String() { std::free(text); }

bool String::Assign(const char* data, uint32_t byteCount) {
  if (data == nullptr) {
    if (byteCount != 0) {
      return false;
    }
    Clear();
    return true;
  }
  char* block = AllocateText(byteCount);
  if (block == nullptr) {
    return false;
  }
  std::memcpy(block, data, byteCount);
  block[byteCount] = '\0';
  std::free(text);
  text = block;
  length = byteCount;
  capacity = byteCount;
  return true;
}

bool String::Assign(const char* source) {
  if (source == nullptr) {
    Clear();
    return true;
  }
  const size_t byteCount = std::strlen(source);
  if (byteCount > UINT32_MAX - 1) {
    return false;
  }
  return Assign(source, static_cast<uint32_t>(byteCount));
}

bool String::Append(const char* data, uint32_t byteCount) {
  if (byteCount == 0) {
    return text != nullptr || Assign("", 0);
  }
  if (data == nullptr || byteCount > UINT32_MAX - 1 - length) {
    return false;
  }
  const uint32_t newLength = length + byteCount;
  if (text == nullptr || newLength > capacity) {
    // Grow geometrically so that a string built by many appends stays linear.
    uint64_t newCapacity = static_cast<uint64_t>(capacity) * 2;
    if (newCapacity < newLength) {
      newCapacity = newLength;
    }
    if (newCapacity > UINT32_MAX - 1) {
      newCapacity = UINT32_MAX - 1;
    }
    char* block = AllocateText(static_cast<uint32_t>(newCapacity));
    if (block == nullptr) {
      return false;
    }
    if (text != nullptr) {
      std::memcpy(block, text, length);
    }
    // `data` may point into the old text, so copy it before that goes.
    std::memcpy(block + length, data, byteCount);
    std::free(text);
    text = block;
    capacity = static_cast<uint32_t>(newCapacity);
  } else {
    std::memmove(text + length, data, byteCount);
  }
  length = newLength;
  text[length] = '\0';
  return true;
}

void String::Clear() {
  std::free(text);
  text = nullptr;
  length = 0;
  capacity = 0;
}

}  // namespace Tarnel::Utils
