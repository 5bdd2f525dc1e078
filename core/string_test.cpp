#include "host/tarnel/string.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/string_text.h"

namespace {

using Tarnel::Utils::String;
using Vorn::Testing::Text;

// Callers read `text` and `length` directly, so both must agree after every
// change, including appends of the string's own bytes that move its storage.
TEST(String, KeepsTextAndLengthInStep) {
  String empty;
  EXPECT_EQ(empty.text, nullptr);
  EXPECT_EQ(empty.length, 0u);

  String nothing(nullptr, false);
  EXPECT_EQ(nothing.text, nullptr);

  String text("abc", false);
  EXPECT_EQ(Text(text), "abc");
  EXPECT_EQ(text.text[3], '\0');

  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(text.Append(text.text, text.length));  // doubles, moving the storage
  }
  EXPECT_EQ(text.length, 3u * 64);
  EXPECT_EQ(Text(text).substr(0, 6), "abcabc");
  EXPECT_EQ(text.text[text.length], '\0');

  String copy;
  ASSERT_TRUE(copy.Assign(text.text, text.length));
  EXPECT_NE(copy.text, text.text);
  EXPECT_EQ(Text(copy), Text(text));
  ASSERT_TRUE(copy.Assign(empty.text, empty.length));
  EXPECT_EQ(copy.text, nullptr);

  const char bytes[] = {'a', '\0', 'b'};
  ASSERT_TRUE(text.Assign(bytes, 3));
  EXPECT_EQ(text.length, 3u);
  text.Clear();
  EXPECT_EQ(text.text, nullptr);
  EXPECT_EQ(text.length, 0u);
  ASSERT_TRUE(text.Append("", 0));
  ASSERT_NE(text.text, nullptr);
  EXPECT_EQ(text.length, 0u);
}

}  // namespace
