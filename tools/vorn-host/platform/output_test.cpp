// What vorn-host prints for people holds names that anyone who may create a
// file chose: a name must never break a line of the output in two or send the
// terminal a command, and every name that is plain text must read as it is.
#include "tools/vorn-host/platform/output.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Shown(test.text), test.shown) << test.name;
    // Shown twice is shown once: an escape is printable text itself.
    EXPECT_EQ(Shown(Shown(test.text)), test.shown) << test.name;
  }
}

}  // namespace
