/*
 * Turns eight random bytes into a hexadecimal suffix for a prefix, and recognises such names later
 * by their form alone, so both functions must agree on digit set and length.
 */
#include "core/unique_name.h"

#include <cstdint>
#include <cstring>

#include "core/platform.h"

namespace Tarnel::UniqueName {

std::string Draw(const char* prefix) {
  unsigned char bytes[8];
  if (!Platform::RandomBytes(bytes, sizeof bytes)) {
    return std::string();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(prefix == nullptr ? "" : prefix);
  for (const unsigned char byte : bytes) {
    // High half first: byte 0x3f adds "3f", so the 8 bytes give the 16 digits IsDrawn counts.
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0x0F];
  }
  return name;
}

bool IsDrawn(const char* name, const char* prefix) {
  const size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefixLength) != 0 || std::strlen(name) != prefixLength + 16) {
    return false;
  }
  for (const char* c = name + prefixLength; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Tarnel::UniqueName
