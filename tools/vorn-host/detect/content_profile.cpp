#include "tools/vorn-host/detect/content_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace Vorn::HostTool {

namespace {

using ByteCounts = std::array<uint32_t, 256>;

// Counts the bytes of `data` into `counts`. Four tables, one for each byte of
// a group of four: consecutive equal bytes (runs of zeros, of spaces) would
// otherwise wait on each other's increment of the same counter.
void CountBytes(const unsigned char* data, size_t length, ByteCounts& counts) {
  uint32_t tables[4][256] = {};
  size_t at = 0;
  for (; at + 4 <= length; at += 4) {
    ++tables[0][data[at]];
    ++tables[1][data[at + 1]];
    ++tables[2][data[at + 2]];
    ++tables[3][data[at + 3]];
  }
  for (; at < length; ++at) {
    ++tables[0][data[at]];
  }
  for (size_t value = 0; value < 256; ++value) {
    counts[value] += tables[0][value] + tables[1][value] + tables[2][value] + tables[3][value];
  }
}

// Counts every kSampleStride-th byte of `data`, four samples a step into four
// tables as CountBytes does.
void CountSampled(const unsigned char* data, size_t length, ByteCounts& counts) {
  uint32_t tables[4][256] = {};
  size_t at = 0;
  for (; at + 4 * kSampleStride <= length; at += 4 * kSampleStride) {
    ++tables[0][data[at]];
    ++tables[1][data[at + kSampleStride]];
    ++tables[2][data[at + 2 * kSampleStride]];
    ++tables[3][data[at + 3 * kSampleStride]];
  }
  for (; at < length; at += kSampleStride) {
    ++tables[0][data[at]];
  }
  for (size_t value = 0; value < 256; ++value) {
    counts[value] += tables[0][value] + tables[1][value] + tables[2][value] + tables[3][value];
  }
}

// Shannon entropy in bits per byte of `total` bytes counted in `counts`:
// log2(total) - sum(c * log2(c)) / total.
double EntropyOf(const ByteCounts& counts, size_t total) {
  if (total == 0) {
    return 0;
  }
  double sum = 0;
  for (const uint32_t count : counts) {
    if (count > 1) {
      sum += count * std::log2(static_cast<double>(count));
    }
  }
  const double entropy = std::log2(static_cast<double>(total)) - sum / static_cast<double>(total);
  return std::clamp(entropy, 0.0, 8.0);
}

bool StartsWith(const unsigned char* data, size_t length, const char* magic, size_t magicLength) {
  return length >= magicLength && std::memcmp(data, magic, magicLength) == 0;
}

ContentKind KindByMagic(const unsigned char* data, size_t length) {
  static constexpr struct {
    const char* magic;
    size_t length;
    ContentKind kind;
  } kMagics[] = {
      {"%PDF", 4, ContentKind::kPdf},
      {"PK\x03\x04", 4, ContentKind::kZip},
      {"PK\x05\x06", 4, ContentKind::kZip},  // an empty archive
      {"PK\x07\x08", 4, ContentKind::kZip},  // the first part of a spanned archive
      {"\xFF\xD8\xFF", 3, ContentKind::kJpeg},
      {"\x89PNG\r\n\x1A\n", 8, ContentKind::kPng},
      {"GIF87a", 6, ContentKind::kGif},
      {"GIF89a", 6, ContentKind::kGif},
      {"\x1F\x8B", 2, ContentKind::kGzip},
      {"SQLite format 3\0", 16, ContentKind::kSqlite},
      {"\x7F"
       "ELF",
       4, ContentKind::kElf},
      {"BZh", 3, ContentKind::kBzip2},
      {"\xFD"
       "7zXZ\0",
       6, ContentKind::kXz},
      {"\x28\xB5\x2F\xFD", 4, ContentKind::kZstd},
      {"7z\xBC\xAF\x27\x1C", 6, ContentKind::k7z},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, ContentKind::kCompoundDocument},
  };
  for (const auto& entry : kMagics) {
    if (StartsWith(data, length, entry.magic, entry.length)) {
      return entry.kind;
    }
  }
  return ContentKind::kUnknown;
}

bool IsAsciiWord(const unsigned char* data) {
  uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// Whether `data` is UTF-8 throughout; a sequence cut off at the end counts
// as valid when `cut` (the bytes are the head of a longer file). Overlong
// forms, surrogates and code points beyond U+10FFFF are not valid.
bool IsUtf8(const unsigned char* data, size_t length, bool cut) {
  size_t at = 0;
  while (at < length) {
    // Eight bytes of ASCII at once: most text is.
    if (at + 8 <= length && IsAsciiWord(data + at)) {
      at += 8;
      continue;
    }
    const unsigned char lead = data[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    for (size_t next = 1; next <= extra; ++next) {
      if (at + next >= length) {
        return cut;
      }
      const unsigned char byte = data[at + next];
      if (next == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) {
        return false;
      }
    }
    at += extra + 1;
  }
  return true;
}

// Text: no NUL, at most one control byte in 64 (tab, line feed, carriage
// return, form feed and escape, which logs colour with, are not counted), and
// valid UTF-8. The counts answer most contents without a second pass: a NUL
// or a byte that never occurs in UTF-8 rules text out, and bytes below 0x80
// alone are valid.
bool IsText(const unsigned char* data, size_t length, bool cut, const ByteCounts& counts) {
  if (counts[0] != 0) {
    return false;
  }
  size_t controls = counts[0x7F];
  for (unsigned char value = 1; value < 0x20; ++value) {
    if (value != '\t' && value != '\n' && value != '\r' && value != '\f' && value != 0x1B) {
      controls += counts[value];
    }
  }
  if (controls * 64 > length) {
    return false;
  }
  size_t high = 0;
  for (size_t value = 0x80; value < 256; ++value) {
    high += counts[value];
  }
  if (high == 0) {
    return true;
  }
  if (counts[0xC0] + counts[0xC1] != 0) {
    return false;
  }
  for (size_t value = 0xF5; value < 256; ++value) {
    if (counts[value] != 0) {
      return false;
    }
  }
  return IsUtf8(data, length, cut);
}

}  // namespace

ContentProfile ProfileOf(const char* data, size_t length, uint64_t size) {
  ContentProfile profile;
  profile.size = size;
  if (size == 0) {
    profile.known = true;
    profile.kind = ContentKind::kEmpty;
    return profile;
  }
  length = std::min<uint64_t>({length, kProfileBytes, size});
  if (length == 0) {
    return profile;
  }
  profile.known = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  ByteCounts counts{};
  const size_t head = std::min(length, kHeadBytes);
  CountBytes(bytes, head, counts);
  profile.headEntropy = EntropyOf(counts, head);
  const ByteCounts headCounts = counts;
  if (length > head) {
    CountSampled(bytes + head, length - head, counts);
    const size_t sampled = head + (length - head + kSampleStride - 1) / kSampleStride;
    profile.entropy = EntropyOf(counts, sampled);
  } else {
    profile.entropy = profile.headEntropy;
  }
  profile.kind = KindByMagic(bytes, length);
  if (profile.kind == ContentKind::kUnknown && counts[0] == 0 &&
      IsText(bytes, head, head < size, headCounts)) {
    profile.kind = ContentKind::kText;
  }
  return profile;
}

void ProfileBuilder::Add(const char* data, size_t length) {
  const size_t room = kProfileBytes - head.size();
  head.append(data, std::min(length, room));
}

ContentProfile ProfileBuilder::Finish(uint64_t size) const {
  return ProfileOf(head.data(), head.size(), size);
}

bool IsRecognisedKind(ContentKind kind) {
  return kind != ContentKind::kUnknown && kind != ContentKind::kEmpty;
}

const char* ContentKindName(ContentKind kind) {
  switch (kind) {
    case ContentKind::kUnknown:
      return "unknown";
    case ContentKind::kText:
      return "text";
    case ContentKind::kPdf:
      return "pdf";
    case ContentKind::kZip:
      return "zip";
    case ContentKind::kJpeg:
      return "jpeg";
    case ContentKind::kPng:
      return "png";
    case ContentKind::kGif:
      return "gif";
    case ContentKind::kGzip:
      return "gzip";
    case ContentKind::kSqlite:
      return "sqlite";
    case ContentKind::kElf:
      return "elf";
    case ContentKind::kEmpty:
      return "empty";
    case ContentKind::kBzip2:
      return "bzip2";
    case ContentKind::kXz:
      return "xz";
    case ContentKind::kZstd:
      return "zstd";
    case ContentKind::k7z:
      return "7z";
    case ContentKind::kCompoundDocument:
      return "compound document";
  }
  return "unknown";
}

}  // namespace Vorn::HostTool
