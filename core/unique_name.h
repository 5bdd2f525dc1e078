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

}  // namespace Tarnel::UniqueName
