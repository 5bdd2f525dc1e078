#include "exclusions/canonical.h"

#include <cctype>

#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/log_point.h"

namespace Vorn::Backup {

namespace {

constexpr uint32_t kFileId = 0xC9E9E428;
constexpr uint32_t kFunction = 0x929F24C5;

constexpr LogPoint kNotNormalized{kLogFailure, kFileId, kFunction, 0xC11AE2BC, 19, 0xDE3783E5};
constexpr LogPoint kNotAnonymized{kLogFailure, kFileId, kFunction, 0xCD20F60F, 20, 0x30ED29C2};
constexpr LogPoint kNotExpanded{kLogFailure, kFileId, kFunction, 0xC5E99EC3, 21, 0xCCDA605D};

}  // namespace

std::string CanonicalizePath(std::string text) {
  // An unset list item and an empty reported path have no form to find; the
  // core library would refuse to normalise them, which is no failure here.
  if (text.empty()) {
    return text;
  }
  Tarnel::Utils::String path(text.c_str(), false);
  if (!Tarnel::OS::Path::Normalize(path)) {
    Log(kNotNormalized);
    return text;
  }
  if (!Tarnel::OS::Path::Anonymize(path)) {
    Log(kNotAnonymized);
    return text;
  }
  if (!Tarnel::OS::Path::ApplyEnvironmentVariables(path)) {
    Log(kNotExpanded);
    return text;
  }
  if (path.length != 0 && path.text != nullptr) {
    return std::string(path.text);
  }
  return text;
}

std::string ToLower(std::string text) {
  for (char& byte : text) {
    byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
  }
  return text;
}

std::string PathForm(std::string text) { return ToLower(CanonicalizePath(std::move(text))); }

}  // namespace Vorn::Backup
