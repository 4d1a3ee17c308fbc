#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, NewHoldsUpTo255Characters) {
  text_t *t = text_new("state");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(text_view(t), "state");
  text_free(t);
  const std::string s255(255, 'x'), s256(256, 'x');
  t = text_new(s255.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->length, 255);
  EXPECT_EQ(text_view(t), s255);
  text_free(t);
  EXPECT_EQ(text_new(s256.c_str()), nullptr);
  EXPECT_EQ(text_new(nullptr), nullptr);
  t = text_new("");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->length, 0);
  text_free(t);
}

TEST(Text, SetRespectsTheCapacity) {
  text_space_t<4> dst{};
  EXPECT_TRUE(text_set(&dst.text, "abcd", 4));
  EXPECT_EQ(text_view(&dst.text), "abcd");
  EXPECT_FALSE(text_set(&dst.text, "abcde", 4));
  EXPECT_EQ(text_view(&dst.text), "abcd");  // nothing written
  EXPECT_TRUE(text_set(&dst.text, "", 4));
  EXPECT_EQ(dst.text.length, 0);
  EXPECT_FALSE(text_set(&dst.text, nullptr, 4));
  // A capacity beyond what a length byte holds still stops at 255.
  text_space_t<255> big{};
  EXPECT_TRUE(text_set(&big.text, std::string(255, 'y').c_str(), SIZE_MAX));
  EXPECT_FALSE(text_set(&big.text, std::string(256, 'y').c_str(), SIZE_MAX));
  EXPECT_EQ(big.text.length, 255);
}

TEST(Text, ArrayAccessorOnMissingArray) {
  EXPECT_TRUE(text_array_at(nullptr, 2, 0).empty());
}

}  // namespace
