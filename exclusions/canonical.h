#pragma once

#include <string>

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

}  // namespace Vorn::Backup
