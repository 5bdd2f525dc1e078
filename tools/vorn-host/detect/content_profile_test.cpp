// A profile that took an encrypted file for a document, or a document for
// random bytes, would blind the detector or make it stop a user's editor:
// each kind must be told by its magic and not by a byte less, text by valid
// UTF-8 alone, and the entropy must be that of the bytes profiled.
#include "tools/vorn-host/detect/content_profile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Vorn::HostTool::ContentKind;
using Vorn::HostTool::ContentKindName;
using Vorn::HostTool::ContentProfile;
using Vorn::HostTool::kHeadBytes;
using Vorn::HostTool::kProfileBytes;
using Vorn::HostTool::ProfileBuilder;
using Vorn::HostTool::ProfileOf;

// A fixed seed makes the bytes the same on each run, since the standard defines the sequence of
// mt19937. Each byte takes the low eight bits of one draw, so NULs and bytes above 0x7F occur as
// often as others.
std::string RandomBytesOf(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Passes the string's length as the file size too, so nothing counts as cut off unless the content
// is longer than kHeadBytes.
ContentProfile ProfileOfString(const std::string& bytes) {
  return ProfileOf(bytes.data(), bytes.size(), bytes.size());
}

// Near misses must come out as unknown, not as text: "%PD" alone would be valid ASCII, so a random
// tail follows each head to rule text out.
TEST(ContentProfile, TellsEachKindByItsMagicAndNotByAByteLess) {
  const std::string tail = RandomBytesOf(1000, 1);
  const struct {
    // A head with a NUL inside needs its length spelled out, or the string would end at the NUL.
    // SQLite's magic has 16 bytes counting its final NUL; the near miss has a space there.
    std::string head;
    ContentKind kind;
  } cases[] = {
      {"%PDF-1.7\n", ContentKind::kPdf},
      {"%PD", ContentKind::kUnknown},
      {std::string("PK\x03\x04", 4), ContentKind::kZip},
      {std::string("PK\x05\x06", 4), ContentKind::kZip},
      {std::string("PK\x07\x08", 4), ContentKind::kZip},
      {std::string("PK\x03\x05", 4), ContentKind::kUnknown},
      {"\xFF\xD8\xFF\xE0", ContentKind::kJpeg},
      {"\xFF\xD8\xFE", ContentKind::kUnknown},
      {"\x89PNG\r\n\x1A\n", ContentKind::kPng},
      {"\x89PNG\r\n\x1A", ContentKind::kUnknown},
      {"GIF87a", ContentKind::kGif},
      {"GIF89a", ContentKind::kGif},
      {"GIF88a", ContentKind::kUnknown},
      {"\x1F\x8B", ContentKind::kGzip},
      {std::string("SQLite format 3\0", 16), ContentKind::kSqlite},
      {"SQLite format 3 ", ContentKind::kUnknown},
      {"\x7F"
       "ELF",
       ContentKind::kElf},
      {"BZh9", ContentKind::kBzip2},
      {std::string("\xFD"
                   "7zXZ\0",
                   6),
       ContentKind::kXz},
      {"\x28\xB5\x2F\xFD", ContentKind::kZstd},
      {"7z\xBC\xAF\x27\x1C", ContentKind::k7z},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", ContentKind::kCompoundDocument},
  };
  for (const auto& test : cases) {
    const ContentProfile profile = ProfileOfString(test.head + tail);
    EXPECT_TRUE(profile.known);
    EXPECT_EQ(profile.kind, test.kind) << ContentKindName(profile.kind);
  }
}

TEST(ContentProfile, TakesTextForValidUtf8WithFewControlBytes) {
  const std::string prose = "Grüße aus Köln — 東京 🙂\tcolumns\r\n";
  std::string many;
  // Ends at 8041 bytes, 187 copies of 43, which is past kHeadBytes: only the first 4096 are
  // checked as UTF-8, the rest is merely sampled for NULs.
  while (many.size() < 8000) {
    many += prose;
  }
  const struct {
    const char* name;
    std::string bytes;
    bool head;  // the bytes are the head of a longer file
    ContentKind kind;
  } cases[] = {
      {"UTF-8 prose", many, false, ContentKind::kText},
      {"ASCII with escapes of a coloured log", "\x1B[31merror\x1B[0m\n", false, ContentKind::kText},
      {"a NUL", std::string("text\0text", 9), false, ContentKind::kUnknown},
      {"a control byte in 10",
       "ab\x01"
       "defghij\n",
       false, ContentKind::kUnknown},
      {"an overlong slash", "path\xC0\xAF", false, ContentKind::kUnknown},
      {"an overlong form of three bytes", "x\xE0\x80\xAF", false, ContentKind::kUnknown},
      {"a surrogate", "x\xED\xA0\x80", false, ContentKind::kUnknown},
      {"beyond U+10FFFF", "x\xF4\x90\x80\x80", false, ContentKind::kUnknown},
      {"a lone continuation byte", "x\x80y", false, ContentKind::kUnknown},
      {"Latin-1", "caf\xE9 au lait", false, ContentKind::kUnknown},
      {"a sequence cut at the end of a head", "text \xE6\x9D", true, ContentKind::kText},
      {"the same at the end of the whole file", "text \xE6\x9D", false, ContentKind::kUnknown},
  };
  for (const auto& test : cases) {
    // The extra 4000 bytes of size tell ProfileOf that the file goes on, so a sequence broken off
    // at the end is accepted. The last two cases have the same seven bytes and differ in this
    // alone.
    const ContentProfile profile =
        ProfileOf(test.bytes.data(), test.bytes.size(), test.bytes.size() + (test.head ? 4000 : 0));
    EXPECT_EQ(profile.kind, test.kind) << test.name;
  }
}

TEST(ContentProfile, MeasuresTheEntropyOfTheBytesProfiled) {
  // Exactly kHeadBytes long, so each byte is counted. Beyond the head, a stride of 4 would meet
  // just one of two alternating values.
  const std::string twoValues = [] {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
      bytes += i % 2 == 0 ? 'a' : 'b';
    }
    return bytes;
  }();
  const std::string everyValue = [] {
    std::string bytes;
    for (int i = 0; i < 256 * 16; ++i) {
      bytes += static_cast<char>(i & 0xFF);
    }
    return bytes;
  }();
  EXPECT_DOUBLE_EQ(ProfileOfString(std::string(5000, 'x')).entropy, 0);
  // 2048 of each value: log2(4096) - 2 * 2048 * 11 / 4096 = 12 - 11 = 1.
  EXPECT_DOUBLE_EQ(ProfileOfString(twoValues).entropy, 1);
  // 16 of each of the 256 values: 12 - 256 * 16 * 4 / 4096 = 12 - 4 = 8.
  EXPECT_DOUBLE_EQ(ProfileOfString(everyValue).entropy, 8);
  // Of 64 KiB, 4096 + 15360 = 19456 bytes are counted, for which random data gives about 7.99, not
  // quite 8.
  EXPECT_GT(ProfileOfString(RandomBytesOf(kProfileBytes, 2)).entropy, 7.98);

  // What lies beyond the profiled head changes nothing but the size.
  const std::string head = RandomBytesOf(kProfileBytes, 3);
  const ContentProfile whole = ProfileOf(head.data(), head.size(), head.size() + 100);
  // Zeros would pull the entropy down at once if they were counted.
  const std::string longer = head + std::string(100000, '\0');
  const ContentProfile more = ProfileOf(longer.data(), longer.size(), longer.size());
  EXPECT_EQ(more.entropy, whole.entropy);
  EXPECT_EQ(more.kind, whole.kind);
  EXPECT_EQ(more.size, longer.size());

  // A file encrypted at its start alone: its head random, the rest text.
  std::string partial = RandomBytesOf(kHeadBytes, 4) + std::string(60000, 'e');
  const ContentProfile encryptedHead = ProfileOfString(partial);
  EXPECT_GT(encryptedHead.headEntropy, 7.9);
  // 4096 random bytes among 19096 counted, the others all 'e', come to about 2.5 bits.
  EXPECT_LT(encryptedHead.entropy, 3);
  EXPECT_EQ(encryptedHead.kind, ContentKind::kUnknown);
}

// Size decides first: 0 is a known empty file whatever the data pointer, while no bytes of a
// larger file leave the profile unknown but keep its size.
TEST(ContentProfile, KnowsAnEmptyFileButNotOneWhoseBytesWereNotRead) {
  const ContentProfile empty = ProfileOf(nullptr, 0, 0);
  EXPECT_TRUE(empty.known);
  EXPECT_EQ(empty.kind, ContentKind::kEmpty);
  const ContentProfile unread = ProfileOf(nullptr, 0, 4096);
  EXPECT_FALSE(unread.known);
  EXPECT_EQ(unread.size, 4096u);
}

// The builder sees the bytes in the chunks the digest pass reads; any split
// must give the profile of the whole.
TEST(ContentProfile, BuilderInChunksGivesTheProfileOfTheWhole) {
  std::mt19937 generator(5);
  // Two contents outgrow kProfileBytes, so the builder has to drop bytes; the third is shorter
  // than the head, so nothing is sampled.
  for (const std::string& content :
       {RandomBytesOf(200000, 6), std::string("%PDF-1.4\n") + std::string(70000, 'p'),
        std::string(3000, 'z')}) {
    for (int round = 0; round < 5; ++round) {
      ProfileBuilder builder;
      size_t at = 0;
      while (at < content.size()) {
        // At least 1, so the loop always advances, and never past the end of the content.
        const size_t chunk = std::min<size_t>(content.size() - at, 1 + generator() % 20000);
        builder.Add(content.data() + at, chunk);
        at += chunk;
      }
      // The builder keeps no more than kProfileBytes, so the full size has to be passed in.
      const ContentProfile built = builder.Finish(content.size());
      const ContentProfile whole = ProfileOfString(content);
      EXPECT_EQ(built.kind, whole.kind);
      // Exact equality holds because sampling runs once over the joined bytes in Finish, not chunk
      // by chunk.
      EXPECT_EQ(built.entropy, whole.entropy);
      EXPECT_EQ(built.headEntropy, whole.headEntropy);
      EXPECT_EQ(built.size, whole.size);
    }
  }
}

}  // namespace
