#include "exclusions/canonical.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

// The canonical form of `text` before it is lower-cased, in `room` or
// `spill`; `text` itself when it has none or a step failed (logged).
std::string_view CanonicalizeInto(std::string_view text, char (&room)[kFormRoom],
                                  std::string& spill) {
  // An unset list item and an empty reported path have no form to find; the
  // core library would refuse to normalise them, which is no failure here.
  // Like the core library's strings, the text ends at its first NUL.
  if (text.empty()) {
    return text;
  }
  const std::string_view given = text.substr(0, text.find('\0'));
  if (given.empty()) {
    Log(LogPoint::kCanonicalNotNormalized);  // a text that begins with a NUL is an empty one
    return text;
  }
  if (given.size() > UINT32_MAX - 1) {
    Log(LogPoint::kCanonicalNotNormalized);
    return text;
  }
  const auto length = static_cast<uint32_t>(given.size());
  char* form = room;
  uint32_t capacity = kFormRoom - 1;
  for (;;) {
    uint32_t formLength = 0;
    switch (Tarnel::OS::Path::Canonicalize(given.data(), length, form, capacity, formLength)) {
      case 0:
        break;
      case 2:
        Log(LogPoint::kCanonicalNotAnonymized);
        return text;
      case 3:
        Log(LogPoint::kCanonicalNotExpanded);
        return text;
      default:
        Log(LogPoint::kCanonicalNotNormalized);
        return text;
    }
    if (formLength == 0) {
      return text;
    }
    if (formLength <= capacity) {
      return std::string_view(form, formLength);
    }
    // Longer than the room: again, into memory of the size it asked for.
    spill.assign(static_cast<size_t>(formLength) + 1, '\0');
    form = spill.data();
    capacity = formLength;
  }
}

// Whether tolower may change `byte`. It changes only a byte for which isupper
// holds, and below 0x80 every locale of the C libraries we run on keeps the
// classes of the portable characters, so that only A to Z are upper case
// there; bytes of 0x80 and above follow the locale. The other bytes of a path,
// mostly lower-case letters, digits and separators, are their own lower case
// and are passed over without a call into the C library.
bool MayChangeCase(unsigned char byte) {
  return static_cast<unsigned>(byte - 'A') <= 'Z' - 'A' || byte >= 0x80;
}

void LowerInPlace(char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (MayChangeCase(byte)) {
      text[i] = static_cast<char>(std::tolower(byte));
    }
  }
}

}  // namespace

std::string CanonicalizePath(std::string text) {
  char room[kFormRoom];
  std::string spill;
  return std::string(CanonicalizeInto(text, room, spill));
}

std::string ToLower(std::string text) {
  LowerInPlace(text.data(), text.size());
  return text;
}

std::string PathForm(std::string text) { return ToLower(CanonicalizePath(std::move(text))); }

std::string_view PathFormInto(std::string_view text, char (&room)[kFormRoom], std::string& spill) {
  std::string_view form = CanonicalizeInto(text, room, spill);
  if (form.data() == text.data()) {
    // The text as given, which is not ours to change.
    return LowerForm(form, room, spill);
  }
  LowerInPlace(const_cast<char*>(form.data()), form.size());
  return form;
}

std::string_view LowerForm(std::string_view text, char (&room)[kFormRoom], std::string& spill) {
  char* target = room;
  if (text.size() > sizeof room) {
    spill.assign(text);
    target = spill.data();
  } else if (!text.empty()) {
    std::memcpy(room, text.data(), text.size());
  }
  LowerInPlace(target, text.size());
  return std::string_view(target, text.size());
}

}  // namespace Vorn::Backup
