#include "platform/namechain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Restores the default separator, whatever a test set.
struct NameChain : testing::Test {
  void TearDown() override { namechain_set_separator('|'); }
};

std::string render(const namechain_t *c) {
  std::string s(namechain_length(c), '?');
  EXPECT_EQ(namechain_write(s.data() + s.size(), c), s.data());
  return s;
}

bool match(const namechain_t *c, const std::string &text) {
  return namechain_match(c, text.data(), text.data() + text.size());
}

TEST_F(NameChain, RendersWithTheSeparator) {
  namechain_t *view = namechain_new(nullptr, "view", true);
  namechain_t *point = namechain_new(view, "point", true);
  ASSERT_TRUE(view && point);
  EXPECT_EQ(render(point), "view|point");
  EXPECT_STREQ(namechain_to_text(point), "view|point");
  EXPECT_STREQ(namechain_to_text(view), "view");
  EXPECT_STREQ(namechain_to_text(nullptr), "");
  namechain_set_separator('.');
  EXPECT_EQ(render(point), "view.point");
  namechain_free(point);
  namechain_free(view);
}

TEST_F(NameChain, StrictRules) {
  namechain_t *top = namechain_new(nullptr, "a", true);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(namechain_new(top, "x|y", true), nullptr);
  namechain_t *loose = namechain_new(top, "x|y", false);
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(render(loose), "a|x|y");
  EXPECT_EQ(namechain_new(top, "", true), nullptr);
  namechain_t *empty = namechain_new(top, "", false);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(namechain_new(nullptr, nullptr, false), nullptr);
  // Shorter than 256 bytes in either mode.
  const std::string s255(255, 'n'), s256(256, 'n');
  namechain_t *long_seg = namechain_new(nullptr, s255.c_str(), false);
  EXPECT_NE(long_seg, nullptr);
  EXPECT_EQ(namechain_new(nullptr, s256.c_str(), false), nullptr);
  // "a" + "|" + 254 characters = 256 accepted; 255 characters make 257.
  namechain_t *full = namechain_new(top, std::string(254, 'b').c_str(), true);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(namechain_length(full), 256u);
  EXPECT_EQ(namechain_new(top, s255.c_str(), true), nullptr);
  // A rendering of 256 characters does not fit a ring block.
  EXPECT_STREQ(namechain_to_text(full), "");
  namechain_t *fits = namechain_new(top, std::string(253, 'b').c_str(), true);
  EXPECT_EQ(strlen(namechain_to_text(fits)), 255u);
  for (namechain_t *c : {fits, full, long_seg, empty, loose, top}) namechain_free(c);
}

TEST_F(NameChain, MatchIsASuffixMatchBoundedByTheText) {
  namechain_t *v = namechain_new(nullptr, "view", true);
  namechain_t *p = namechain_new(v, "point", true);
  struct {
    const char *text;
    bool want;
  } const cases[] = {
      {"view|point", true},  {"x|view|point", true}, {"viewxpoint", false}, {"view|poinT", false},
      {"iew|point", false},  {"|point", false},      {"point", false},      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match(p, c.text), c.want);
  }
  // The bytes before begin are never read, even when they would match.
  const std::string buf = "view|point";
  EXPECT_FALSE(namechain_match(p, buf.data() + 1, buf.data() + buf.size()));
  EXPECT_FALSE(namechain_match(nullptr, buf.data(), buf.data() + buf.size()));
  EXPECT_FALSE(namechain_match(p, nullptr, nullptr));
  namechain_free(p);
  namechain_free(v);
}

}  // namespace
