#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Vorn::Module {

// Reads of the host's event records. Fields may lie at any address, so they are
// copied out byte by byte rather than read through a cast.

inline uint32_t ReadUInt32At(const unsigned char* record, size_t offset) {
  uint32_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

inline uint16_t ReadUInt16At(const unsigned char* record, size_t offset) {
  uint16_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The NUL-terminated text that begins at `offset`.
inline std::string_view TextAt(const unsigned char* record, size_t offset) {
  return std::string_view(reinterpret_cast<const char*>(record + offset));
}

// The text whose 16-bit offset is stored at `fieldOffset`.
inline std::string_view TextByOffsetAt(const unsigned char* record, size_t fieldOffset) {
  return TextAt(record, ReadUInt16At(record, fieldOffset));
}

}  // namespace Vorn::Module
