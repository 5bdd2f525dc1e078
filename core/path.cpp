#include "host/tarnel/path.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "core/path_internal.h"
#include "core/platform.h"

namespace Tarnel {

namespace {

constexpr std::string_view kProductPlaceholder = "${P}";
constexpr std::string_view kHomePlaceholder = "${HOME}";

// The product data directory and the host's choice of it. `directory` is empty
// until it has been chosen; once chosen it changes only in Init.
struct ProductDirectory {
  std::mutex mutex;
  std::string hostChoice;
  std::string directory;
};

ProductDirectory& Product() {
  static ProductDirectory* product = new ProductDirectory;  // never destroyed:
  return *product;  // paths may still be resolved while the process exits
}

std::string_view View(const Utils::String& text) {
  return text.text == nullptr ? std::string_view() : std::string_view(text.text, text.length);
}

bool Store(Utils::String& target, const std::string& value) {
  if (value.size() > UINT32_MAX - 1) {
    return false;
  }
  return target.Assign(value.data(), static_cast<uint32_t>(value.size()));
}

bool StartsWithComponent(std::string_view text, std::string_view prefix) {
  return Platform::SamePathText(text.substr(0, prefix.size()), prefix) &&
         (text.size() == prefix.size() || Platform::IsSeparator(text[prefix.size()]));
}

// Writes the normal form of `text`, which is not empty, to `out` and returns
// its length. The form is never longer than the text, and `out` needs room
// for only that many bytes: the root is copied with the platform's separator,
// each component written was read with the separator before it, and the
// one-byte form "." stands for a text of at least one byte. Takes no memory.
size_t NormalizeInto(std::string_view text, char* out) {
  // The root stays as written, but with the platform's separator: "C:/" and
  // "C:\\" are one root, "/" is "/".
  const size_t rootLength = Platform::RootLength(text);
  const char separator = Platform::SeparatorFor(std::string_view());
  for (size_t i = 0; i < rootLength; ++i) {
    out[i] = Platform::IsSeparator(text[i]) ? separator : text[i];
  }
  size_t written = rootLength;  // components are written as they come; ".." cuts the last one off
  size_t begin = rootLength;
  while (begin <= text.size()) {
    const size_t end = Platform::FindSeparator(text, begin);
    const std::string_view component = text.substr(begin, end - begin);
    if (component == "..") {
      size_t cut = written;
      while (cut > rootLength && out[cut - 1] != separator) {
        --cut;
      }
      written = cut > rootLength ? cut - 1 : rootLength;
    } else if (!component.empty() && component != ".") {
      if (written > rootLength) {
        out[written++] = separator;
      }
      std::memcpy(out + written, component.data(), component.size());
      written += component.size();
    }
    begin = end + 1;
  }
  if (written == 0) {
    out[written++] = '.';
  }
  return written;
}

std::string NormalizeText(std::string_view text) {
  std::string result(text.size(), '\0');
  result.resize(NormalizeInto(text, result.data()));
  return result;
}

std::string ChooseProductDirectory(const std::string& hostChoice) {
  std::string chosen = hostChoice;
  std::string value;
  if (chosen.empty() && Platform::GetEnvironmentVariable("VORN_STORE", value) && !value.empty()) {
    chosen = value;
  }
  if (chosen.empty()) {
    chosen = Platform::DefaultDataDirectory();
  }
  if (chosen.empty()) {
    return std::string();
  }
  if (!Platform::IsAbsolute(chosen)) {
    const std::string current = Platform::GetCurrentDirectory();
    chosen = current + Platform::SeparatorFor(current) + chosen;
  }
  return NormalizeText(chosen);
}

// The product directory, chosen on first use when Init has not run.
std::string CurrentProductDirectory() {
  ProductDirectory& product = Product();
  std::lock_guard lock(product.mutex);
  if (product.directory.empty()) {
    product.directory = ChooseProductDirectory(product.hostChoice);
  }
  return product.directory;
}

// The length of the home folder that `text` begins with, or 0 when it begins
// with none. The current user's home comes first, so that a home nested deeper
// inside a homes folder ("/home/staff/alice") is taken whole.
size_t HomePrefixLength(std::string_view text) {
  // The home folder is read into the stack; only one longer than that takes
  // memory.
  char room[256];
  std::string longHome;
  std::string_view home;
  const size_t length = Platform::CopyHomeDirectory(room, sizeof room);
  if (length <= sizeof room) {
    home = std::string_view(room, length);
  } else {
    longHome = Platform::GetHomeDirectory();
    home = longHome;
  }
  while (home.size() > 1 && Platform::IsSeparator(home.back())) {
    home.remove_suffix(1);
  }
  if (home.size() > 1 && !Platform::IsHomesFolder(home) && StartsWithComponent(text, home)) {
    return home.size();
  }
  if (StartsWithComponent(text, kHomePlaceholder)) {
    return kHomePlaceholder.size();
  }
  return Platform::AnyUserHomeLength(text);
}

}  // namespace

namespace PathInternal {

std::string Resolve(const char* path) {
  if (path == nullptr) {
    return std::string();
  }
  const std::string_view text(path);
  if (StartsWithComponent(text, kProductPlaceholder)) {
    return CurrentProductDirectory() + std::string(text.substr(kProductPlaceholder.size()));
  }
  return std::string(text);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace PathInternal

namespace OS::Path {

bool SetProductDirectory(const char* directory) {
  try {
    ProductDirectory& product = Product();
    std::lock_guard lock(product.mutex);
    product.hostChoice = directory == nullptr ? "" : directory;
    // A directory fixed by an earlier Init or use gives way to the new choice
    // at the next Init or use, so that "${P}" never names the old one.
    product.directory.clear();
    return true;
  } catch (...) {
    return false;
  }
}

bool Init(bool /*reload*/) {
  try {
    ProductDirectory& product = Product();
    std::lock_guard lock(product.mutex);
    product.directory = ChooseProductDirectory(product.hostChoice);
    if (product.directory.empty()) {
      // No home and no setting: a directory beside the working directory is
      // the only place left.
      const std::string current = Platform::GetCurrentDirectory();
      product.directory = NormalizeText(current + Platform::SeparatorFor(current) + "vorn");
      return false;
    }
    return Platform::CreateDirectories(product.directory);
  } catch (...) {
    return false;
  }
}

const char* GetProductDirectory() {
  try {
    ProductDirectory& product = Product();
    {
      std::lock_guard lock(product.mutex);
      if (!product.directory.empty()) {
        return product.directory.c_str();
      }
    }
    CurrentProductDirectory();
    std::lock_guard lock(product.mutex);
    return product.directory.c_str();
  } catch (...) {
    return "";
  }
}

bool Join(Utils::String& path, const char* component, bool /*nested*/) {
  try {
    if (component == nullptr || path.text == nullptr || path.length == 0) {
      return false;
    }
    const std::string_view name(component);
    if (name.empty() || name == "." || name == ".." ||
        Platform::FindSeparator(name, 0) != name.size() || !Platform::IsAcceptableName(name)) {
      return false;
    }
    std::string joined = PathInternal::Resolve(path.text);
    if (joined.empty()) {
      return false;
    }
    if (!Platform::IsSeparator(joined.back())) {
      joined += Platform::SeparatorFor(joined);
    }
    joined += name;
    return Store(path, joined);
  } catch (...) {
    return false;
  }
}

bool RemoveLast(Utils::String& path, bool /*keepSeparator*/) {
  try {
    if (path.text == nullptr || path.length == 0) {
      return false;
    }
    std::string text = PathInternal::Resolve(path.text);
    const size_t root = Platform::RootLength(text);
    while (text.size() > std::max<size_t>(root, 1) && Platform::IsSeparator(text.back())) {
      text.pop_back();
    }
    if (text.size() <= root) {
      return false;  // the root alone
    }
    const size_t separator = Platform::FindLastSeparator(text, root);
    if (separator == std::string_view::npos) {
      if (root == 0) {
        return false;  // one relative component: nothing before it
      }
      text.resize(root);  // "/a" gives "/", "C:\a" gives "C:\"
    } else {
      text.resize(separator);
    }
    return Store(path, text);
  } catch (...) {
    return false;
  }
}

const char* GetFileName(const char* path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::string_view text(path);
  const size_t separator = Platform::FindLastSeparator(text, 0);
  const char* name = separator == std::string_view::npos ? path : path + separator + 1;
  return *name == '\0' ? nullptr : name;
}

const char* GetExtension(const char* path, const char* fallback, bool /*withDot*/) {
  const char* name = GetFileName(path);
  if (name == nullptr) {
    return fallback;
  }
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || dot == name || dot[1] == '\0') {
    return fallback;
  }
  return dot + 1;
}

bool Normalize(Utils::String& path) {
  try {
    const std::string_view text = View(path);
    if (text.empty()) {
      return false;
    }
    return Store(path, NormalizeText(text));
  } catch (...) {
    return false;
  }
}

bool Anonymize(Utils::String& path) {
  try {
    const std::string_view text = View(path);
    const size_t prefix = HomePrefixLength(text);
    if (prefix == 0) {
      return true;
    }
    std::string result(Platform::AnonymousHome());
    result += text.substr(prefix);
    return Store(path, result);
  } catch (...) {
    return false;
  }
}

bool ApplyEnvironmentVariables(Utils::String& path) {
  try {
    const std::string_view text = View(path);
    const bool percent = Platform::ExpandsPercentNames();
    if (text.find("${") == std::string_view::npos &&
        (!percent || text.find('%') == std::string_view::npos)) {
      return true;
    }
    std::string result;
    result.reserve(text.size());
    size_t position = 0;
    while (position < text.size()) {
      const size_t brace = text.find("${", position);
      const size_t mark = percent ? text.find('%', position) : std::string_view::npos;
      const bool isBrace = brace <= mark;
      const size_t open = isBrace ? brace : mark;
      if (open == std::string_view::npos) {
        break;
      }
      const size_t nameBegin = open + (isBrace ? 2 : 1);
      const size_t close = text.find(isBrace ? '}' : '%', nameBegin);
      if (close == std::string_view::npos) {
        break;
      }
      result += text.substr(position, open - position);
      const std::string name(text.substr(nameBegin, close - nameBegin));
      std::string value;
      if (isBrace && name == "P") {
        result += CurrentProductDirectory();
      } else if (!name.empty() && Platform::GetEnvironmentVariable(name, value)) {
        result += value;
      } else if (!isBrace) {
        // "50% of %X%": an unknown name keeps its first "%", and the second may
        // open the next name.
        result += text.substr(open, close - open);
        position = close;
        continue;
      } else {
        result += text.substr(open, close + 1 - open);
      }
      position = close + 1;
    }
    result += text.substr(position);
    return Store(path, result);
  } catch (...) {
    return false;
  }
}

uint32_t Canonicalize(const char* path, uint32_t length, char* form, uint32_t capacity,
                      uint32_t& formLength) {
  constexpr uint32_t kNormalize = 1;
  constexpr uint32_t kAnonymize = 2;
  constexpr uint32_t kExpand = 3;
  if (path == nullptr || length == 0) {
    return kNormalize;  // Normalize refuses an empty text
  }
  const std::string_view text(path, length);
  uint32_t step = kNormalize;
  try {
    // The common case in the caller's memory: the form fits, and after the
    // home rule there is nothing to expand.
    if (form != nullptr && length <= capacity) {
      const size_t normal = NormalizeInto(text, form);
      step = kAnonymize;
      const size_t prefix = HomePrefixLength(std::string_view(form, normal));
      const std::string_view anonymousHome = Platform::AnonymousHome();
      const size_t total = prefix == 0 ? normal : normal - prefix + anonymousHome.size();
      if (total <= capacity) {
        if (prefix != 0) {
          std::memmove(form + anonymousHome.size(), form + prefix, normal - prefix);
          std::memcpy(form, anonymousHome.data(), anonymousHome.size());
        }
        if (std::string_view(form, total).find("${") == std::string_view::npos) {
          form[total] = '\0';
          formLength = static_cast<uint32_t>(total);
          return 0;
        }
      }
    }
    // Anything else through a String, as the three rewrites do it there.
    step = kNormalize;
    Utils::String rewritten;
    if (!rewritten.Assign(path, length) || !Normalize(rewritten)) {
      return kNormalize;
    }
    if (!Anonymize(rewritten)) {
      return kAnonymize;
    }
    if (!ApplyEnvironmentVariables(rewritten)) {
      return kExpand;
    }
    formLength = rewritten.length;
    if (form != nullptr && rewritten.length <= capacity) {
      if (rewritten.length != 0) {
        std::memcpy(form, rewritten.text, rewritten.length);
      }
      form[rewritten.length] = '\0';
    }
    return 0;
  } catch (...) {
    return step;
  }
}

}  // namespace OS::Path

}  // namespace Tarnel
