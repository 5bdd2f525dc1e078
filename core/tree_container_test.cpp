#include "host/tarnel/tree_container.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Tarnel::Utils::String;
using Tarnel::Utils::TreeContainer;

std::string Json(const TreeContainer& tree) {
  String out;
  EXPECT_TRUE(tree.ToJsonString(out));
  return out.text == nullptr ? std::string() : std::string(out.text, out.length);
}

// The list report reaches the host only through this tree; a parser that took
// bad text, or reordered members, would hand the host another document.
TEST(TreeContainer, ParsesOneStrictDocument) {
  TreeContainer tree;
  EXPECT_FALSE(tree.HasTree());
  ASSERT_TRUE(tree.CreateFromJsonString(R"({"b":[1,{"z":2,"a":18446744073709551615}],"a":"x"})", -1,
                                        true, true));
  EXPECT_EQ(Json(tree), R"({"b":[1,{"z":2,"a":18446744073709551615}],"a":"x"})");

  const std::string cut = R"({"a":1}trailing)";
  EXPECT_TRUE(tree.CreateFromJsonString(cut.c_str(), 7, true, true));
  for (const char* bad : {"", "{", R"({"a":1} x)", "{\"a\":\"\xff\"}", "[1,]"}) {
    EXPECT_FALSE(tree.CreateFromJsonString(bad, -1, true, true)) << bad;
    EXPECT_FALSE(tree.HasTree());
  }
  String out;
  EXPECT_FALSE(tree.ToJsonString(out));
}

}  // namespace
