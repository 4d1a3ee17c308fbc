#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct tree_deleter {
  void operator()(json_item_t *n) const { json_delete(n); }
};
using tree_ptr = std::unique_ptr<json_item_t, tree_deleter>;

std::string print(const json_item_t *n, bool formatted = false) {
  char *t = json_print_buffered(n, 16, formatted ? 1 : 0);
  if (t == nullptr) return "<none>";
  std::string s(t);
  free(t);
  return s;
}

std::string print_tool(const json_item_t *n) {
  char *t = json_print(n);
  std::string s(t ? t : "<none>");
  free(t);
  return s;
}

tree_ptr parse(const std::string &text) { return tree_ptr(json_parse(text.c_str())); }
// As the tools parse: numbers beyond the double range are infinities.
tree_ptr parse_infinite(const std::string &text) {
  return tree_ptr(json_parse_opts(text.c_str(), nullptr, false, JSON_ITEM_LIMIT, true));
}

// Compact print of the parse, or "fail@offset".
std::string outcome(const std::string &text) {
  tree_ptr t = parse(text);
  if (t) return print(t.get());
  const char *at = json_get_error_ptr();
  return at ? "fail@" + std::to_string(at - text.c_str()) : "fail@none";
}

struct parse_case {
  const char *name;
  std::string text;
  std::string want;
};

TEST(JsonParse, MalformedAndEdgeInputs) {
  const std::string digits400(400, '1');
  const parse_case cases[] = {
      {"trailing comma in array", "[1,2,]", "[1,2]"},
      {"trailing comma in object", "{\"a\":1,}", "{\"a\":1}"},
      {"words behind the root", "{} more words", "{}"},
      {"spaces are bytes 1..32", "\x01[\x1f" "1\x20]", "[1]"},
      {"empty text", "", "fail@0"},
      {"only spaces", "  \t", "fail@3"},
      {"lone comma in array", "[,]", "fail@1"},
      {"lone comma in object", "{,}", "fail@1"},
      {"two commas", "[1,,2]", "fail@3"},
      {"missing comma", "[1 2]", "fail@3"},
      {"missing colon", "{\"a\" 1}", "fail@5"},
      {"missing member value", "{\"a\":}", "fail@5"},
      {"key not a string", "{a:1}", "fail@1"},
      {"unclosed array", "[1", "fail@2"},
      {"unclosed object", "{\"a\":1", "fail@6"},
      {"bad word", "[nul]", "fail@1"},
      {"only the letters are compared", "[nullx]", "fail@5"},
      {"root word followed by letters", "truex", "true"},
      {"minus without digit", "-x", "fail@1"},
      {"minus at the end", "-", "fail@1"},
      {"exponent without digit", "1e", "fail@2"},
      {"signed exponent without digit", "[1E+]", "fail@4"},
      {"point without digit is not part", "[1.]", "fail@2"},
      {"leading zero ends the number", "[01]", "fail@2"},
      {"negative zero", "-0", "0"},
      {"fraction and exponent", "[-1.5e2,2.5E-1,1e+2]", "[-150,2.500000000000000e-01,100]"},
      // Beyond the double range: no number that could be printed back.
      {"overflow fails", "[1e999]", "fail@1"},
      {"negative overflow fails", "{\"a\":-1e999}", "fail@5"},
      {"underflow is zero", "1e-999", "0"},
      {"huge exponent", "[1e-99999999999999999999,1e99999999999999999999]", "fail@25"},
      {"zero with huge exponent", "0e99999999999", "0"},
      {"400 digit mantissa", digits400, "fail@0"},
      // The largest double prints as 1.797693134862316e+308, just beyond the
      // range; that text (and nothing above it) reads back as the largest double.
      {"largest double", "[1.7976931348623157e308]", "[1.797693134862316e+308]"},
      {"largest double as printed", "[-1.797693134862316e+308,17976931348623160e292]",
       "[-1.797693134862316e+308,1.797693134862316e+308]"},
      {"just above the largest as printed", "[1.7976931348623161e308]", "fail@1"},
      {"below 1e309 but far above", "[9e308]", "fail@1"},
      {"400 digit mantissa scaled down", digits400 + "e-400", "1.111111111111111e-01"},
      {"leading fraction zeros", "0." + std::string(400, '0') + "1e400", "1.000000000000000e-01"},
      {"unterminated root string", "\"abc", "\"abc\""},
      {"unterminated member string", "{\"abc", "fail@5"},
      {"backslash at the end", "\"ab\\", "fail@3"},
      {"\\u cut off by the end", "\"\\u12", "fail@3"},
      // Only JSON's escapes: a bad one fails at its backslash.
      {"\\u cut off by the quote", "[\"\\u12\",1]", "fail@2"},
      {"\\u with a non-hex digit", "\"a\\u12G4b\"", "fail@2"},
      {"\\u with no hex digit", "[\"\\uZZZZ\"]", "fail@2"},
      {"unknown escape", "\"a\\qb\"", "fail@2"},
      {"\\u0000 gives nothing", "\"a\\u0000b\"", "\"ab\""},
      {"two and three byte forms", "\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"high surrogate alone", "\"\\uD83D\"", "fail@1"},
      {"high surrogate then a letter", "\"\\uDBFFx\"", "fail@1"},
      {"low surrogate alone", "\"\\uDE00x\"", "fail@1"},
      {"high surrogate then other escape", "\"x\\uD83D\\u0041\"", "fail@2"},
      {"two high surrogates", "\"\\uD800\\uD800\"", "fail@1"},
      {"low half cut off by the end", "\"\\uD83D\\uDE0", "fail@9"},
      {"simple escapes", "\"\\b\\f\\n\\r\\t\\/\\\"\\\\q\"", "\"\\b\\f\\n\\r\\t/\\\"\\\\q\""},
      {"duplicate keys stay in order", "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST(JsonParse, ToolsReadNumbersBeyondTheRangeAsInfinities) {
  tree_ptr t = parse_infinite("[1e999,-1e999," + std::string(400, '9') + ",1e-999]");
  ASSERT_TRUE(t);
  EXPECT_EQ(print(t.get()), "[1e309,-1e309,1e309,0]");
}

TEST(JsonParse, RequireEndAndEndPosition) {
  const char *text = "{}  x";
  const char *end = nullptr;
  tree_ptr t(json_parse_opts(text, &end, false, JSON_ITEM_LIMIT));
  ASSERT_TRUE(t);
  EXPECT_EQ(end, text + 2);
  EXPECT_EQ(json_parse_opts(text, &end, true, JSON_ITEM_LIMIT), nullptr);
  EXPECT_EQ(json_get_error_ptr(), text + 4);
  tree_ptr ok(json_parse_opts("[1] \r\n", nullptr, true, JSON_ITEM_LIMIT));
  EXPECT_TRUE(ok);
  EXPECT_EQ(json_get_error_ptr(), nullptr);  // reset by every parse
}

TEST(JsonParse, ItemLimitCountsEveryNode) {
  // An array of n - 1 zeros is n nodes with its root.
  auto array_of = [](int nodes) {
    std::string s = "[";
    for (int i = 1; i < nodes; ++i) s += i > 1 ? ",0" : "0";
    return s + "]";
  };
  std::string at_limit = array_of(65536);
  std::string over = array_of(65537);
  EXPECT_TRUE(parse(at_limit));
  EXPECT_FALSE(parse(over));
  // The failing node is the value being read: the last zero.
  EXPECT_EQ(json_get_error_ptr(), over.c_str() + over.size() - 2);
  tree_ptr all(json_parse_opts(over.c_str(), nullptr, false, JSON_NO_ITEM_LIMIT));
  EXPECT_EQ(json_child_count(all.get()), 65536u);
  EXPECT_EQ(json_parse_opts("1", nullptr, false, 0), nullptr);
  EXPECT_EQ(json_parse_opts("{\"a\":1}", nullptr, false, 1), nullptr);
}

TEST(JsonParse, DeepNestingUsesNoStack) {
  constexpr size_t depth = 300000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(parse(text));  // over the daemon's item limit
  tree_ptr t(json_parse_opts(text.c_str(), nullptr, true, JSON_NO_ITEM_LIMIT));
  ASSERT_TRUE(t);
  EXPECT_EQ(print(t.get()), text);
  tree_ptr copy(json_duplicate(t.get()));
  EXPECT_EQ(print(copy.get()), text);
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  tree_ptr o(json_parse_opts(objects.c_str(), nullptr, true, JSON_NO_ITEM_LIMIT));
  ASSERT_TRUE(o);
  EXPECT_EQ(print(o.get()), objects);
}

TEST(JsonPrint, NumbersAndStrings) {
  struct num_case {
    double v;
    const char *want;
  };
  const num_case nums[] = {
      {1.0, "1"},
      {0.5, "5.000000000000000e-01"},
      {-3, "-3"},
      {-0.0, "0"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e-310, "0"},  // below the smallest normal: prints as its nearest integer
      {0.1, "1.000000000000000e-01"},
      {HUGE_VAL, "1e309"},
      {-HUGE_VAL, "-1e309"},
      {NAN, "null"},
  };
  for (const num_case &c : nums) {
    SCOPED_TRACE(c.want);
    tree_ptr n(json_create_number(c.v));
    EXPECT_EQ(print(n.get()), c.want);
  }
  tree_ptr s(json_create_string("q\"b\\ \b\f\n\r\t \x01\x1f\x7f/\xC3\xA9"));
  EXPECT_EQ(print(s.get()), "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f/\xC3\xA9\"");
}

TEST(JsonPrint, FormattedForm) {
  tree_ptr t = parse("{\"a\":[1,2],\"b\":{}}");
  EXPECT_EQ(print(t.get(), true), "{\n\t\"a\":\t[1, 2],\n\t\"b\":\t{}\n}");
  EXPECT_EQ(print(t.get()), "{\"a\":[1,2],\"b\":{}}");
  tree_ptr nested = parse("[{\"k\":[{\"x\":null}]},[],true]");
  EXPECT_EQ(print(nested.get(), true),
            "[{\n\t\t\"k\":\t[{\n\t\t\t\t\"x\":\tnull\n\t\t\t}]\n\t}, [], true]");
  // The tools' print turns non-finite numbers into null.
  tree_ptr inf = parse_infinite("{\"x\":1e999,\"y\":[-1e999]}");
  EXPECT_EQ(print_tool(inf.get()), "{\n\t\"x\":\tnull,\n\t\"y\":\t[null]\n}");
  // A member printed on its own prints without its key.
  EXPECT_EQ(print(json_get_object_item(t.get(), "a")), "[1,2]");
}

TEST(JsonPrint, RoundTripsAndGrowsFromATinyBuffer) {
  const char *doc =
      "{\"port\":[{\"enable\":true,\"net_num\":1,\"name\":\"a\\tb\\u0001\"},{\"x\":null,"
      "\"y\":false}],\"e\":{},\"f\":[],\"n\":-2.500000000000000e-01,\"\xC3\xA9\":\"/\"}";
  tree_ptr t = parse(doc);
  ASSERT_TRUE(t);
  EXPECT_EQ(print(t.get()), doc);
  for (bool formatted : {false, true}) {
    char *once = json_print_buffered(t.get(), 1, formatted);
    ASSERT_NE(once, nullptr);
    tree_ptr again(json_parse(once));
    EXPECT_EQ(print(again.get()), doc);
    free(once);
  }
}

TEST(JsonTree, LookupDuplicatesAndDelete) {
  tree_ptr t = parse("{\"a\":1,\"b\":2,\"a\":3}");
  EXPECT_EQ(json_get_int(json_get_object_item(t.get(), "a")), 3);
  EXPECT_EQ(json_get_object_item(t.get(), "A"), nullptr);
  EXPECT_EQ(json_get_object_item(t.get(), nullptr), nullptr);
  EXPECT_EQ(json_get_object_item(nullptr, "a"), nullptr);
  EXPECT_EQ(json_delete_item_from_object(t.get(), "a"), 1);
  EXPECT_EQ(print(t.get()), "{\"b\":2}");
  EXPECT_EQ(json_delete_item_from_object(t.get(), "a"), 0);
  // The key may be a member's own: it stays valid while members are compared.
  tree_ptr u = parse("{\"k\":1,\"k\":2,\"j\":3}");
  EXPECT_EQ(json_delete_item_from_object(u.get(), json_first_child(u.get())->key), 1);
  EXPECT_EQ(print(u.get()), "{\"j\":3}");
}

TEST(JsonTree, WalkAndDeleteWhileWalking) {
  tree_ptr t = parse("[1,2,3,4]");
  EXPECT_EQ(json_child_count(t.get()), 4u);
  EXPECT_EQ(json_get_int(json_get_array_item(t.get(), 2)), 3);
  EXPECT_EQ(json_get_array_item(t.get(), 4), nullptr);
  EXPECT_EQ(json_prev(json_first_child(t.get())), nullptr);
  EXPECT_EQ(json_next(json_last_child(t.get())), nullptr);
  for (json_item_t *c : json_children(t.get()))
    if (json_get_int(c) % 2 == 0) json_delete(c);
  EXPECT_EQ(print(t.get()), "[1,3]");
  EXPECT_FALSE(json_has_children(parse("[]").get()));
  EXPECT_EQ(json_first_child(parse("\"s\"").get()), nullptr);
}

TEST(JsonTree, AddRefusesLinkedItemsWrongContainersAndCycles) {
  tree_ptr a = parse("{\"m\":[1]}");
  tree_ptr b(json_create_array());
  json_item_t *m = json_get_object_item(a.get(), "m");
  EXPECT_FALSE(json_add_item_to_array(b.get(), m));  // still a member of a
  EXPECT_EQ(print(a.get()), "{\"m\":[1]}");
  EXPECT_EQ(print(b.get()), "[]");
  tree_ptr n(json_create_null());
  EXPECT_FALSE(json_add_item_to_object(b.get(), "k", n.get()));  // not an object
  EXPECT_FALSE(json_add_item_to_array(b.get(), b.get()));         // itself
  // A root must not go below one of its own descendants.
  EXPECT_FALSE(json_add_item_to_array(m, a.get()));
  tree_ptr o(json_create_object());
  EXPECT_FALSE(json_add_item_to_object(o.get(), nullptr, n.get()));  // no key
  EXPECT_TRUE(json_add_item_to_array(b.get(), n.release()));
  static const char k_const[] = "c";
  EXPECT_TRUE(json_add_item_to_object_cs(a.get(), k_const, json_create_int64(int64_t{1} << 60)));
  EXPECT_EQ(json_get_object_item(a.get(), "c")->key, k_const);
  EXPECT_EQ(print(a.get()), "{\"m\":[1],\"c\":\"1152921504606846976\"}");
  EXPECT_EQ(print(b.get()), "[null]");
}

TEST(JsonTree, DetachReplaceMove) {
  tree_ptr t = parse("{\"a\":1,\"b\":2,\"c\":3}");
  tree_ptr b(json_detach_item_from_object(t.get(), "b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->key, nullptr);
  EXPECT_EQ(json_next(b.get()), nullptr);
  EXPECT_EQ(print(t.get()), "{\"a\":1,\"c\":3}");
  EXPECT_EQ(json_replace_item_in_object(t.get(), "a", b.get()), 1);
  b.release();
  EXPECT_EQ(print(t.get()), "{\"a\":2,\"c\":3}");
  tree_ptr x(json_create_true());
  EXPECT_EQ(json_replace_item_in_object(t.get(), "zz", x.get()), 0);

  tree_ptr src = parse("{\"c\":[9],\"d\":4}");
  EXPECT_EQ(json_move_item(t.get(), src.get(), "c"), 1);  // replaces, in place
  EXPECT_EQ(json_move_item(t.get(), src.get(), "d"), 0);  // appends
  EXPECT_EQ(json_move_item(t.get(), src.get(), "q"), 0);
  EXPECT_EQ(print(t.get()), "{\"a\":2,\"c\":[9],\"d\":4}");
  EXPECT_EQ(print(src.get()), "{}");
  // A member that holds the destination cannot move into it.
  tree_ptr outer = parse("{\"in\":{\"x\":1}}");
  json_item_t *in = json_get_object_item(outer.get(), "in");
  EXPECT_EQ(json_move_item(in, outer.get(), "in"), 0);
  EXPECT_EQ(json_move_item(outer.get(), outer.get(), "in"), 0);
  EXPECT_EQ(print(outer.get()), "{\"in\":{\"x\":1}}");
}

TEST(JsonTree, Merge) {
  tree_ptr dst = parse("{\"a\":1,\"b\":2,\"a\":3}");
  tree_ptr src = parse("{\"a\":9,\"c\":8}");
  EXPECT_EQ(json_merge_object(dst.get(), src.get(), 0), 1);
  EXPECT_EQ(print(dst.get()), "{\"b\":2,\"a\":9,\"c\":8}");
  EXPECT_EQ(print(src.get()), "{}");
  tree_ptr src2 = parse("{\"b\":7}");
  EXPECT_EQ(json_merge_object(dst.get(), src2.get(), 1), 1);
  EXPECT_EQ(print(dst.get()), "{\"b\":2,\"a\":9,\"c\":8,\"b\":7}");
  EXPECT_EQ(json_get_int(json_get_object_item(dst.get(), "b")), 7);
  // Into itself, or with one inside the other: refused.
  EXPECT_EQ(json_merge_object(dst.get(), dst.get(), 0), 0);
  tree_ptr nest = parse("{\"a\":{\"a\":1}}");
  json_item_t *inner = json_get_object_item(nest.get(), "a");
  EXPECT_EQ(json_merge_object(nest.get(), inner, 0), 0);
  EXPECT_EQ(json_merge_object(inner, nest.get(), 0), 0);
  EXPECT_EQ(print(nest.get()), "{\"a\":{\"a\":1}}");
  EXPECT_EQ(json_merge_object(dst.get(), nullptr, 0), 0);
}

TEST(JsonTree, DuplicateIsDeepAndSharesConstantKeys) {
  tree_ptr t = parse("{\"a\":[1,{\"b\":\"s\"}],\"e\":{}}");
  static const char k_const[] = "k";
  json_add_item_to_object_cs(t.get(), k_const, json_create_string("v"));
  tree_ptr c(json_duplicate(json_get_object_item(t.get(), "a")));
  EXPECT_EQ(c->key, nullptr);
  EXPECT_EQ(print(c.get()), "[1,{\"b\":\"s\"}]");
  tree_ptr all(json_duplicate(t.get()));
  EXPECT_EQ(print(all.get()), print(t.get()));
  EXPECT_EQ(json_get_object_item(all.get(), "k")->key, k_const);
  json_item_t *orig_b = json_get_object_item(json_get_array_item(json_get_object_item(t.get(), "a"), 1), "b");
  json_item_t *copy_b = json_get_object_item(json_get_array_item(json_get_object_item(all.get(), "a"), 1), "b");
  EXPECT_NE(orig_b->string, copy_b->string);
  EXPECT_NE(orig_b->key, copy_b->key);
  EXPECT_EQ(json_duplicate(nullptr), nullptr);
}

TEST(JsonConvert, IntegerReadings) {
  struct int_case {
    double v;
    int want;
  };
  const int_case ints[] = {{-2.7, -2}, {2.7, 2}, {1e10, INT_MAX}, {-1e10, INT_MIN},
                           {2147483647.5, INT_MAX}, {-2147483648.5, INT_MIN}, {NAN, 0},
                           {HUGE_VAL, INT_MAX}};
  for (const int_case &c : ints) {
    tree_ptr n(json_create_number(c.v));
    EXPECT_EQ(json_get_int(n.get()), c.want) << c.v;
  }

  struct i64_case {
    const char *json;
    const char *err;
    int64_t want;
  };
  const i64_case i64[] = {
      {"\"0x10\"", nullptr, 16},
      {"\"-0X1f\"", nullptr, -31},
      {"\"010\"", nullptr, 8},
      {"\"0\"", nullptr, 0},
      {"\"+5\"", nullptr, 5},
      {"\"-9223372036854775808\"", nullptr, INT64_MIN},
      {"\"0x8000000000000000\"", "value out of range", 0},
      {"\"99999999999999999999\"", "value out of range", 0},
      {"\"12ab\"", "invalid value string", 0},
      {"\"08\"", "invalid value string", 0},
      {"\"0x\"", "invalid value string", 0},
      {"\"\"", "invalid value string", 0},
      {"\" 1\"", "invalid value string", 0},
      {"\"-\"", "invalid value string", 0},
      {"-12.9", nullptr, -12},
      {"-9223372036854775808", nullptr, INT64_MIN},
      {"9.3e18", "value out of range", 0},
      {"9223372036854775808", "value out of range", 0},
      {"1e999", "value out of range", 0},
      {"true", "invalid json type", 0},
  };
  for (const i64_case &c : i64) {
    SCOPED_TRACE(c.json);
    tree_ptr n = parse_infinite(c.json);
    ASSERT_TRUE(n);
    int64_t v = 0;
    const char *err = json_get_int64(n.get(), &v);
    if (c.err == nullptr) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(v, c.want);
    } else {
      EXPECT_STREQ(err, c.err);
    }
    EXPECT_EQ(json_get_int64(n.get(), nullptr) == nullptr, c.err == nullptr);
  }
  EXPECT_STREQ(json_get_int64(nullptr, nullptr), "null argument\r\n");
  tree_ptr nan(json_create_number(NAN));
  EXPECT_STREQ(json_get_int64(nan.get(), nullptr), "value out of range");
  EXPECT_STREQ(json_get_uint64(nan.get(), nullptr), "value out of range");

  struct u64_case {
    const char *json;
    const char *err;
    uint64_t want;
  };
  const u64_case u64[] = {
      {"\"18446744073709551615\"", nullptr, UINT64_MAX},
      {"\"0xffffffffffffffff\"", nullptr, UINT64_MAX},
      {"\"18446744073709551616\"", "value out of range", 0},
      {"\"-1\"", "value out of range", 0},
      {"\"-0\"", nullptr, 0},
      {"-0.5", "value out of range", 0},
      {"18446744073709551616", "value out of range", 0},
      {"1.8446744073709550e19", nullptr, 18446744073709549568ull},
      {"null", "invalid json type", 0},
  };
  for (const u64_case &c : u64) {
    SCOPED_TRACE(c.json);
    tree_ptr n = parse(c.json);
    uint64_t v = 0;
    const char *err = json_get_uint64(n.get(), &v);
    if (c.err == nullptr) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(v, c.want);
    } else {
      EXPECT_STREQ(err, c.err);
    }
  }
}

TEST(JsonConvert, WideIntegersBecomeTextBeyondTwoTo53) {
  constexpr int64_t lim = int64_t{1} << 53;
  EXPECT_EQ(print(tree_ptr(json_create_int64(lim)).get()), "9.007199254740992e+15");
  EXPECT_EQ(print(tree_ptr(json_create_int64(lim + 1)).get()), "\"9007199254740993\"");
  EXPECT_EQ(print(tree_ptr(json_create_int64(-lim - 1)).get()), "\"-9007199254740993\"");
  EXPECT_EQ(print(tree_ptr(json_create_uint64(UINT64_MAX)).get()), "\"18446744073709551615\"");
  tree_ptr back(json_create_int64(INT64_MIN));
  int64_t v = 0;
  EXPECT_EQ(json_get_int64(back.get(), &v), nullptr);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(json_create_string(nullptr), nullptr);
  EXPECT_TRUE(json_is_true(tree_ptr(json_create_bool(7)).get()));
  EXPECT_TRUE(json_is_false(tree_ptr(json_create_bool(0)).get()));
}

// The add helpers take the item in every case: what cannot be added is freed
// (the leak checker sees one that is not), so a chain of adds needs no cleanup.
TEST(JsonTree, AddOrFreeTakesTheItemEitherWay) {
  tree_ptr obj(json_create_object());
  EXPECT_TRUE(json_add_number(obj.get(), "n", 5));
  EXPECT_TRUE(json_add_bool(obj.get(), "b", true));
  EXPECT_FALSE(json_add_or_free(obj.get(), "none", nullptr));
  tree_ptr arr(json_create_array());
  EXPECT_FALSE(json_add_number(arr.get(), "n", 1));  // not an object: freed
  EXPECT_EQ(json_get_int(json_get_object_item(obj.get(), "n")), 5);
  EXPECT_TRUE(json_is_true(json_get_object_item(obj.get(), "b")));
  EXPECT_EQ(json_get_array_item(arr.get(), 0), nullptr);
}

}  // namespace
