#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Vorn::Backup {

// The canonical form of a path before it is lower-cased: the core library's
// Normalize, Anonymize and ApplyEnvironmentVariables, in that order, on one
// string. When a step fails the text is returned as it was given, and the
// failure is logged. The empty text stays empty, and nothing is logged.
std::string CanonicalizePath(std::string text);

// `text` with every byte passed through the C library's tolower. The module
// never changes the locale, so only A to Z change in the default one.
std::string ToLower(std::string text);

// The path form used by the exclusion lists: ToLower(CanonicalizePath(text)).
std::string PathForm(std::string text);

// Room on the stack for the forms of a decision; a path whose form is longer
// takes memory.
inline constexpr size_t kFormRoom = 1024;

// PathForm of `text` written to `room` when it fits there, else to `spill`;
// the view points into one of them. On the common path, a path that fits and
// whose canonical form needs no expansion, nothing is allocated.
std::string_view PathFormInto(std::string_view text, char (&room)[kFormRoom], std::string& spill);

// ToLower of `text` in `room` when it fits, else in `spill`, as above.
std::string_view LowerForm(std::string_view text, char (&room)[kFormRoom], std::string& spill);

}  // namespace Vorn::Backup
