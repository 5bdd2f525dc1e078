#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vorn::HostTool {

// What a file's content looks like from its first bytes: the kind its magic
// (or its text) says it is, and how random its bytes are. The detector
// compares a file's profile before and after a change: a document that no
// longer looks like one, and whose bytes turned random, was likely encrypted.
enum class ContentKind {
  kUnknown,  // nothing recognised
  kText,     // valid UTF-8 with few control bytes and no NUL (see ContentProfile)
  kPdf,
  kZip,  // also the office formats built on ZIP (docx, odt, xlsx, ...)
  kJpeg,
  kPng,
  kGif,
  kGzip,
  kSqlite,
  kElf,
  kEmpty,
  // Compressed and container formats whose bytes look random too: a file
  // turned into one of these was packed by a known tool, not encrypted.
  kBzip2,
  kXz,
  kZstd,
  k7z,
  kCompoundDocument,  // the older office formats (doc, xls, ppt, msi)
};

// How many leading bytes a profile reads.
inline constexpr size_t kProfileBytes = 64 * 1024;
// The head of those, profiled byte by byte: its entropy is also taken alone
// (a file encrypted only at its start stays mostly what it was, but its head
// turns random), and text is told by it.
inline constexpr size_t kHeadBytes = 4 * 1024;
// Beyond the head, every kSampleStride-th byte is profiled: the entropy of
// the sample is that of the whole within a few hundredths of a bit, at a
// quarter of the cost, which keeps the profile a small part of the watch's
// work on a file.
inline constexpr size_t kSampleStride = 4;

struct ContentProfile {
  bool known = false;  // false: the content was not read
  // By the magic at the start; text when the head is valid UTF-8 with few
  // control bytes, and no NUL is among the bytes profiled.
  ContentKind kind = ContentKind::kUnknown;
  double entropy = 0;      // bits per byte of the bytes profiled, 0 to 8
  double headEntropy = 0;  // the same of the head alone
  uint64_t size = 0;       // of the whole file
};

// The profile of a content whose first bytes (at most kProfileBytes; more are
// ignored) are `data`, of a file of `size` bytes. With no bytes of a file
// that is not empty, the profile is not known.
ContentProfile ProfileOf(const char* data, size_t length, uint64_t size);

// Builds a profile from a file's bytes as they are read in chunks, from the
// start: what the host's digest pass reads anyway, so no second read.
class ProfileBuilder {
 public:
  // Keeps what is still within the first kProfileBytes of the chunks so far.
  void Add(const char* data, size_t length);
  // The profile of the bytes added, of a file of `size` bytes.
  ContentProfile Finish(uint64_t size) const;

 private:
  std::string head;  // the first kProfileBytes
};

// Whether `kind` is a recognised format (neither unknown nor empty).
bool IsRecognisedKind(ContentKind kind);

// "text", "pdf", "zip", ... for the incident's report.
const char* ContentKindName(ContentKind kind);

}  // namespace Vorn::HostTool
