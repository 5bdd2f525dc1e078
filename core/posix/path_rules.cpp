// The path rules of POSIX systems: "/" alone separates, "/" alone is the
// root, homes lie in /home, data in $XDG_DATA_HOME or ~/.local/share.
#include "core/platform.h"

namespace Tarnel::Platform {

bool IsSeparator(char c) { return c == '/'; }

// Gives path.size() when no separator follows, so the result can end a substring without a test:
// "a/b" from 2 gives 3.
size_t FindSeparator(std::string_view path, size_t from) {
  const size_t found = path.find('/', from);
  return found == std::string_view::npos ? path.size() : found;
}

// Since rfind yields the rightmost slash of the whole path, a hit before `from` proves there is
// none at or after it: "/ab" from 1 gives npos.
size_t FindLastSeparator(std::string_view path, size_t from) {
  const size_t found = path.rfind('/');
  return found == std::string_view::npos || found < from ? std::string_view::npos : found;
}

char SeparatorFor(std::string_view /*path*/) { return '/'; }

size_t RootLength(std::string_view path) { return !path.empty() && path.front() == '/' ? 1 : 0; }

bool IsAbsolute(std::string_view path) { return RootLength(path) != 0; }

bool IsAcceptableName(std::string_view /*name*/) { return true; }

// A variable that is set but empty counts as unset. The result is empty only when no home
// directory is found either.
std::string DefaultDataDirectory() {
  std::string value;
  if (GetEnvironmentVariable("XDG_DATA_HOME", value) && !value.empty()) {
    return value + "/vorn";
  }
  const std::string home = GetHomeDirectory();
  return home.empty() ? std::string() : home + "/.local/share/vorn";
}

// Measures the leading "/home/<name>" without the slash after it: "/home/u/docs" and "/home/u"
// both give 7. Any other path gives 0.
size_t AnyUserHomeLength(std::string_view path) {
  constexpr std::string_view kHomes = "/home/";
  if (path.substr(0, kHomes.size()) != kHomes) {
    return 0;
  }
  const size_t end = path.find('/', kHomes.size());
  const size_t length = end == std::string_view::npos ? path.size() : end;
  return length == kHomes.size() ? 0 : length;  // "/home/" alone, or "/home//x": no name
}

bool IsHomesFolder(std::string_view path) { return path == "/home"; }

std::string_view AnonymousHome() { return "/home/~"; }

bool SamePathText(std::string_view left, std::string_view right) { return left == right; }

bool ExpandsPercentNames() { return false; }

}  // namespace Tarnel::Platform
