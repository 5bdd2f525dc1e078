#include "backup/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using Record = Vorn::Backup::Manager::FileMetadata;

// The report as the JSON library writes a document of the records: the form
// the host and the debug log have always been given.
std::string LibraryReport(const std::deque<Record>& entries, int indent) {
  nlohmann::json document = nlohmann::json::object();
  document["event_name"] = "list";
  if (!entries.empty()) {
    nlohmann::json body = nlohmann::json::array();
    for (const Record& record : entries) {
      body.push_back({{"original_path", record.originalPath},
                      {"original_name", record.originalName},
                      {"size", record.size},
                      {"SHA256", record.sha256}});
    }
    document["body"] = std::move(body);
  }
  return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The report is written as text without a document; a byte escaped, kept or
// replaced otherwise than the library does it (a quote, a control byte, an
// invalid or overlong UTF-8 sequence), or a blank out of place, hands the host
// another document.
TEST(ListReportText, IsWhatTheJsonLibraryWrites) {
  const char* const texts[] = {
      "",
      "/home/user/report.docx",
      "quote\" backslash\\ slash/",
      "\x01\x08\t\n\x0b\x0c\r\x1f\x7f",
      "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // 2, 3 and 4 bytes
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",  // range ends
      "\xc0\xaf",                                                                  // overlong
      "\xc1\xbf",                                                                  // overlong
      "\xe0\x80\xaf",                                                              // overlong
      "\xf0\x80\x80\xaf",                                                          // overlong
      "\xed\xa0\x80",                                                              // surrogate
      "\xf4\x90\x80\x80",                                                          // above U+10FFFF
      "\xf5\x80\x80\x80",  // no such lead byte
      "\xff\xfe.txt",
      "a\xc3",            // cut short at the end
      "ok\xe2\x82 more",  // cut short inside
      "\x80\xbf",         // continuations alone
      "\xe2\x28\xa1",     // bad second byte
  };
  std::deque<Record> entries;
  EXPECT_EQ(Vorn::Backup::ListReportJson(entries, -1), LibraryReport(entries, -1));
  EXPECT_EQ(Vorn::Backup::ListReportJson(entries, 4), LibraryReport(entries, 4));
  uint64_t size = 0;
  for (const char* text : texts) {
    entries.push_back({std::string("/d/") + text, text, size, text});
    size = size * 7 + 1;
  }
  entries.push_back({"/d/largest", "largest", UINT64_MAX, "ff"});
  for (const int indent : {-1, 0, 4}) {
    EXPECT_EQ(Vorn::Backup::ListReportJson(entries, indent), LibraryReport(entries, indent))
        << "indent " << indent;
  }

  // Random bytes, mostly near the edges of the UTF-8 ranges.
  std::mt19937 engine(3);
  const unsigned char interesting[] = {0x00, 0x1f, 0x20, 0x22, 0x5c, 0x7f, 0x80, 0xbf, 0xc0, 0xc1,
                                       0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (uint32_t i = static_cast<uint32_t>(engine() % 12); i > 0; --i) {
      text += static_cast<char>(engine() % 2 == 0 ? interesting[engine() % sizeof interesting]
                                                  : engine() % 256);
    }
    const std::deque<Record> one{{"/p/" + text, text, 1, "aa"}};
    ASSERT_EQ(Vorn::Backup::ListReportJson(one, -1), LibraryReport(one, -1)) << round;
  }
}

}  // namespace
