// The path rules of Windows: "\" and "/" both separate; "C:\", "\\server\share\"
// and "\\?\" paths are absolute; homes lie in <drive>:\Users; file names are
// compared without regard to the case of A to Z.
#include <array>

#include "core/platform.h"

namespace Tarnel::Platform {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EqualFolded(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (Lower(left[i]) != Lower(right[i])) {
      return false;
    }
  }
  return true;
}

bool HasDrive(std::string_view path) {
  return path.size() >= 2 && IsLetter(path[0]) && path[1] == ':';
}

// The end of the component that starts at `from`, just before its separator.
size_t ComponentEnd(std::string_view path, size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) {
    ++from;
  }
  return from;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

size_t FindSeparator(std::string_view path, size_t from) {
  const size_t found = path.find_first_of("\\/", from);
  return found == std::string_view::npos ? path.size() : found;
}

size_t FindLastSeparator(std::string_view path, size_t from) {
  const size_t found = path.find_last_of("\\/");
  return found == std::string_view::npos || found < from ? std::string_view::npos : found;
}

char SeparatorFor(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) {
      return path[i - 1];
    }
  }
  return '\\';
}

size_t RootLength(std::string_view path) {
  if (HasDrive(path)) {
    return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\?\C:\" and "\\.\C:\": the prefix and the drive.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
      const std::string_view rest = path.substr(4);
      return 4 + (HasDrive(rest) ? RootLength(rest) : 0);
    }
    // "\\server\share\": the server and the share make the root.
    const size_t server = ComponentEnd(path, 2);
    if (server == 2 || server >= path.size()) {
      return path.size();
    }
    const size_t share = ComponentEnd(path, server + 1);
    return share < path.size() ? share + 1 : share;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

bool IsAbsolute(std::string_view path) {
  const size_t root = RootLength(path);
  // "C:x" is relative to the drive's working directory, "\x" to the current
  // drive.
  return (root >= 2 && IsSeparator(path[root - 1])) || (root > 2 && !HasDrive(path));
}

bool IsAcceptableName(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') {
    return false;
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Device names are reserved with any extension, in any case: "con.txt"
  // opens the console.
  const std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (const std::string_view device : kDevices) {
    if (EqualFolded(stem, device)) {
      return false;
    }
  }
  if (stem.size() == 4 &&
      (EqualFolded(stem.substr(0, 3), "com") || EqualFolded(stem.substr(0, 3), "lpt")) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

std::string DefaultDataDirectory() {
  std::string value;
  if (GetEnvironmentVariable("LOCALAPPDATA", value) && !value.empty()) {
    return value + "\\vorn";
  }
  const std::string home = GetHomeDirectory();
  return home.empty() ? std::string() : home + "\\AppData\\Local\\vorn";
}

size_t AnyUserHomeLength(std::string_view path) {
  if (!HasDrive(path) || path.size() < 3 || !IsSeparator(path[2])) {
    return 0;
  }
  const size_t usersEnd = ComponentEnd(path, 3);
  if (!EqualFolded(path.substr(3, usersEnd - 3), "users") || usersEnd >= path.size()) {
    return 0;
  }
  const size_t nameEnd = ComponentEnd(path, usersEnd + 1);
  return nameEnd == usersEnd + 1 ? 0 : nameEnd;  // "C:\Users\" alone: no name
}

bool IsHomesFolder(std::string_view path) {
  return HasDrive(path) && path.size() == 8 && IsSeparator(path[2]) &&
         EqualFolded(path.substr(3), "users");
}

std::string_view AnonymousHome() { return "C:\\Users\\~"; }

bool SamePathText(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (size_t i = 0; i < left.size(); ++i) {
    const bool bothSeparators = IsSeparator(left[i]) && IsSeparator(right[i]);
    if (!bothSeparators && Lower(left[i]) != Lower(right[i])) {
      return false;
    }
  }
  return true;
}

bool ExpandsPercentNames() { return true; }

}  // namespace Tarnel::Platform
