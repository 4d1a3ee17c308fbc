// Text arrays from JSON; built once the JSON library is in the tree.
#if __has_include("platform/json.h")

#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"
#include "platform/text.h"

namespace {

struct parsed_t {
  json_item_t *root;
  explicit parsed_t(const std::string &text) : root(json_parse(text.c_str())) {}
  ~parsed_t() { json_delete(root); }
};

TEST(TextArray, BuildsFromStrings) {
  parsed_t doc(R"(["inactive", "", "active"])");
  ASSERT_NE(doc.root, nullptr);
  EXPECT_EQ(text_array_fr_json(doc.root, nullptr), 3);  // validate and count only
  text_array_t *a = nullptr;
  ASSERT_EQ(text_array_fr_json(doc.root, &a), 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(text_array_at(a, 3, 0), "inactive");
  EXPECT_EQ(text_array_at(a, 3, 1), "");
  EXPECT_EQ(text_array_at(a, 3, 2), "active");
  EXPECT_EQ(text_array_at(a, 3, 3), "");
  text_array_free(a);
}

TEST(TextArray, EmptyArrayStoresNoBlock) {
  parsed_t doc("[]");
  text_array_t *a = reinterpret_cast<text_array_t *>(&doc);  // any non-null value, never read
  EXPECT_EQ(text_array_fr_json(doc.root, &a), 0);
  EXPECT_EQ(a, nullptr);
}

TEST(TextArray, Errors) {
  struct {
    const char *json;
    int want;
    const char *line;
  } const cases[] = {
      {R"(["a", 1])", -1, "[ERROR]text_array_fr_json: item 1 is not a string\r\n"},
      {R"({"a": "b"})", -1, "[ERROR]text_array_fr_json: not a JSON Array\r\n"},
      {R"("a")", -1, "[ERROR]text_array_fr_json: not a JSON Array\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    parsed_t doc(c.json);
    text_array_t *a = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(text_array_fr_json(doc.root, &a), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(a, nullptr);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(text_array_fr_json(nullptr, nullptr), -22);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]text_array_fr_json: null argument\r\n");
}

TEST(TextArray, CharactersStayBelow65536) {
  // 65535 characters fit; one more overflows, also when only validating.
  const std::string a(40000, 'a'), b(25535, 'b');
  parsed_t fits("[\"" + a + "\", \"" + b + "\"]");
  text_array_t *arr = nullptr;
  ASSERT_EQ(text_array_fr_json(fits.root, &arr), 2);
  EXPECT_EQ(text_array_at(arr, 2, 1), b);
  text_array_free(arr);
  parsed_t over("[\"" + a + "\", \"" + b + "b\"]");
  testing::internal::CaptureStdout();
  EXPECT_EQ(text_array_fr_json(over.root, nullptr), -EOVERFLOW);
  EXPECT_EQ(text_array_fr_json(over.root, &arr), -EOVERFLOW);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]text_array_fr_json: overflow buffer\r\n[ERROR]text_array_fr_json: overflow buffer\r\n");
}

}  // namespace

#endif
