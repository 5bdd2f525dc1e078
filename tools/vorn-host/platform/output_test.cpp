// What vorn-host prints for people holds names that anyone who may create a
// file chose: a name must never break a line of the output in two or send the
// terminal a command, and every name that is plain text must read as it is.
#include "tools/vorn-host/platform/output.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Vorn::HostTool::Shown;

TEST(Shown, EscapesWhatCouldBreakALineOrCommandTheTerminal) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "/home/ann/report 2024.txt", "/home/ann/report 2024.txt"},
      {"UTF-8 letters and signs", "Grüße/日本/😀.txt", "Grüße/日本/😀.txt"},
      {"Windows separators", "C:\\Users\\ann\\a.txt", "C:\\Users\\ann\\a.txt"},
      {"a new line", "a\nbacked up   0000  b", "a\\nbacked up   0000  b"},
      {"tab and return", "a\tb\rc", "a\\tb\\rc"},
      {"an escape sequence", "a\x1b[31mred", "a\\x1b[31mred"},
      {"a NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"the C1 control CSI as UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"a lone byte of no sequence",
       "a\xff\x9b"
       "b",
       "a\\xff\\x9bb"},
      {"a sequence cut short", "a\xe2\x82", "a\\xe2\\x82"},
      {"an overlong slash", "a\xc0\xaf", "a\\xc0\\xaf"},
      {"a surrogate", "a\xed\xa0\x80", "a\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80", "a\\xf4\\x90\\x80\\x80"},
      {"the last code point", "a\xf4\x8f\xbf\xbf", "a\xf4\x8f\xbf\xbf"},
      {"a backslash that reads as an escape", "esc\\x1b[2J", "esc\\\\x1b[2J"},
      {"a backslash before a backslash", "a\\\\n", "a\\\\\\\\n"},
      {"Windows separators before other letters", "C:\\Users\\ann", "C:\\Users\\ann"},
      {"a folder whose name begins with n", "C:\\new", "C:\\\\new"},
      {"a backslash at the end", "a\\", "a\\"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Shown(test.text), test.shown) << test.name;
  }
}

// A file really named "esc\x1b[2J" (a backslash, then "x1b") was shown
// exactly like one whose name holds an ESC byte. No two names may be shown
// alike: every text of up to five characters from those that escapes are
// made of is shown differently from every other.
TEST(Shown, NoTwoNamesAreShownAlike) {
  const std::string alphabet = {'\\', 'x', 'n', '1', 'b', '\x1b', '\n', '\xc2'};
  std::map<std::string, std::string> seen;  // shown -> the text shown so
  std::vector<std::string> texts = {""};
  for (size_t length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      for (const char c : alphabet) {
        longer.push_back(text + c);
      }
    }
    for (const std::string& text : longer) {
      const auto [known, added] = seen.emplace(Shown(text), text);
      ASSERT_TRUE(added) << "\"" << known->second << "\" and \"" << text << "\" are both shown as "
                         << known->first;
    }
    texts = std::move(longer);
  }
}

}  // namespace
