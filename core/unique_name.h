#pragma once

#include <string>

// The names that File::CreateUnique and File::LinkUnique draw, and the test
// that RemoveOwnTemporaries applies to them. Internal to the library.
namespace Tarnel::UniqueName {

// How often a name is drawn again when the one drawn is taken.
inline constexpr int kDraws = 16;

// `prefix` followed by 16 random lower-case hexadecimal digits; empty when the
// system has no randomness to give. May throw std::bad_alloc.
std::string Draw(const char* prefix);

// Whether `name` is `prefix` followed by exactly 16 lower-case hexadecimal
// digits, the form Draw gives.
bool IsDrawn(const char* name, const char* prefix);

// What making a file under one drawn name came to.
enum class Claim { kMade, kTaken, kFailed };

// Draws names with `prefix` and hands each to `make` (which returns a Claim)
// until one is made: true then. False when `make` fails for another reason
// than a taken name, when no name can be drawn, or when kDraws names in a row
// were taken. May throw what `make` throws, and std::bad_alloc.
template <typename Make>
bool ClaimName(const char* prefix, Make&& make) {
  for (int draw = 0; draw < kDraws; ++draw) {
    const std::string name = Draw(prefix);
    if (name.empty()) {
      return false;
    }
    switch (make(name)) {
      case Claim::kMade:
        return true;
      case Claim::kTaken:
        break;
      case Claim::kFailed:
        return false;
    }
  }
  return false;
}

}  // namespace Tarnel::UniqueName
