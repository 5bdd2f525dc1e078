#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vorn::Backup {

// The 64-bit FNV-1a hash of a text's bytes.
constexpr uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Hasher of the index's digest set. Transparent: with std::equal_to<> a
// digest is looked up as it comes, without a copy.
struct Fnv1aHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return static_cast<size_t>(Fnv1a64(text));
  }
};

}  // namespace Vorn::Backup
