#include "host/tarnel/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Tarnel::Hashes::SHA256;

std::string HexOf(const std::string& content) {
  SHA256 hash;
  EXPECT_TRUE(hash.Init());
  EXPECT_TRUE(hash.Update(content.data(), content.size()));
  EXPECT_TRUE(hash.Final());
  return hash.GetHexDigest(false);
}

// Containers are named by this text; a wrong digest or case would orphan every
// stored backup.
TEST(SHA256, MatchesKnownDigestsInLowerCase) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  SHA256 pieces;
  ASSERT_TRUE(pieces.Init());
  ASSERT_TRUE(pieces.Update("a", 1));
  ASSERT_TRUE(pieces.Update("bc", 2));
  ASSERT_TRUE(pieces.Final());
  EXPECT_EQ(std::string(pieces.GetHexDigest(true)),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(pieces.GetDigest()[0], 0xBA);
  EXPECT_FALSE(pieces.Update("x", 1));  // finished until the next Init

  SHA256 unused;
  EXPECT_STREQ(unused.GetHexDigest(false), "");
  EXPECT_FALSE(unused.Final());
}

}  // namespace
