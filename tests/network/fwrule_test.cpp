#include "network/expr.h"
#include "network/fwrule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bacnet_address_test_util.h"

namespace {

constexpr const char *k_xy[] = {"x", "y"};

struct compiled_t {
  expr_node_t *e;
  explicit compiled_t(const char *text, bool fold = true) : e(expr_compile(text, k_xy, 2, fold)) {}
  ~compiled_t() { expr_free(e); }
  compiled_t(const compiled_t &) = delete;
  compiled_t &operator=(const compiled_t &) = delete;
};

std::string compile_error(const char *text, const char *const *names = k_xy, int count = 2) {
  expr_node_t *e = expr_compile(text, names, count, true);
  EXPECT_EQ(e, nullptr) << text;
  expr_free(e);
  return expr_last_error();
}

} // namespace

TEST(Expr, CompileErrorsCarryTheirTextAndPlace) {
  struct row_t {
    std::string text;
    std::string error;
  } rows[] = {
      {"0x", "Invalid hexadecimal number"},
      {"x + 0xg", "Invalid hexadecimal number"},
      {"0b2", "Invalid binary number"},
      {"1e", "Invalid exponent in number"},
      {"1.5e+", "Invalid exponent in number"},
      {"9223372036854775808", "Number is out of range for 64-bit integer"},
      {"0x10000000000000000", "Number is out of range for 64-bit integer"},
      {"0b" + std::string(65, '1'), "Number is out of range for 64-bit integer"},
      {"01000000000000000000000", "Number is out of range for 64-bit integer"},
      {"1e19", "Floating-point number is out of range for 64-bit integer"},
      {"9223372036854775807.0", "Floating-point number is out of range for 64-bit integer"},
      {"1e999", "Floating-point number is out of range for 64-bit integer"},
      {"09", "Invalid octal number"},
      {"'\\q'", "Invalid escape sequence in character literal"},
      {"'a", "Unterminated character literal"},
      {"'", "Unterminated character literal"},
      {"'\\", "Unterminated character literal"},
      {"x $ 1", "Error at line 1, column 3: Unexpected character: $"},
      {"x = 1", "Error at line 1, column 3: Expected '=' after '='"},
      {"x ==", "Error at line 1, column 5: Expected expression"},
      {"+1", "Error at line 1, column 1: Expected expression"},
      {"", "Error at line 1, column 1: Expected expression"},
      {"(x", "Error at line 1, column 3: Expected ')' after expression"},
      {"x ? 1", "Error at line 1, column 6: Expected ':' in conditional expression"},
      {"x 1", "Error at line 1, column 3: Unexpected token after expression"},
      {"x == 12 &&\n\t foo == 1", "Error at line 2, column 3: Unknown variable: foo"},
      {"X", "Error at line 1, column 1: Unknown variable: X"},
  };
  for (const auto &r : rows) EXPECT_EQ(compile_error(r.text.c_str()), r.error) << r.text;
  EXPECT_EQ(compile_error(nullptr), "Null expression string");
  EXPECT_EQ(compile_error("x", nullptr, 2), "Null variable array with non-zero count");
  EXPECT_EQ(compile_error("x", nullptr, 0), "Error at line 1, column 1: Unknown variable: x");
  // The message is cut at 192 bytes, the whole text at 256.
  const std::string name(300, 'v');
  const std::string e = compile_error(name.c_str());
  EXPECT_EQ(e, "Error at line 1, column 1: Unknown variable: " + std::string(191 - 18, 'v'));
  // A success clears the last error.
  compiled_t ok("x");
  EXPECT_STREQ(expr_last_error(), "");
}

// Deep text fails with a message; the compiler checks its depth before it
// recurses, and no tree walk goes deeper than the limit.
TEST(Expr, DeepNestingFailsToCompileInsteadOfOverflowing) {
  const std::string parens = std::string(100000, '(') + "x" + std::string(100000, ')');
  EXPECT_NE(compile_error(parens.c_str()).find("Expression is nested too deeply"), std::string::npos);
  std::string unary(100000, '~');
  unary += "x";
  EXPECT_NE(compile_error(unary.c_str()).find("Expression is nested too deeply"), std::string::npos);
  std::string chain = "x";
  for (int i = 0; i < 100000; ++i) chain += "+x";
  EXPECT_NE(compile_error(chain.c_str()).find("Expression is nested too deeply"), std::string::npos);
  std::string cond;
  for (int i = 0; i < 100000; ++i) cond += "x?1:";
  cond += "0";
  EXPECT_NE(compile_error(cond.c_str()).find("Expression is nested too deeply"), std::string::npos);
  // Up to the limit it compiles and evaluates.
  const std::string ok = std::string(EXPR_COMPILE_DEPTH_MAX - 2, '(') + "x" +
                         std::string(EXPR_COMPILE_DEPTH_MAX - 2, ')');
  compiled_t c(ok.c_str());
  ASSERT_NE(c.e, nullptr) << expr_last_error();
  const int64_t v[] = {7, 0};
  EXPECT_EQ(expr_eval(c.e, v, 0), 7);
  // A right-nested rule as deep as the network module allows, one pair of
  // parentheses per level, compiles: x + (x + (... (x)...)).
  std::string right = "x";
  for (int i = 1; i < FWRULE_MAX_DEPTH; ++i) right = "x + (" + right + ")";
  compiled_t deep(right.c_str(), false);
  ASSERT_NE(deep.e, nullptr) << expr_last_error();
  EXPECT_EQ(expr_depth(deep.e), FWRULE_MAX_DEPTH);
  EXPECT_EQ(expr_eval(deep.e, v, FWRULE_MAX_DEPTH), 7 * FWRULE_MAX_DEPTH);
}

// Values of literals, operators and precedence; each text compiled with and
// without folding gives the same value.
TEST(Expr, EvaluatesEveryOperatorWithDefinedResults) {
  constexpr int64_t min = INT64_MIN, max = INT64_MAX;
  struct row_t {
    const char *text;
    int64_t x, y, want;
  } rows[] = {
      {"1.5", 0, 0, 2},
      {"-1.5", 0, 0, -2},
      {"2.5", 0, 0, 3},
      {"0.49", 0, 0, 0},
      {"1e3", 0, 0, 1000},
      {"1.e2", 0, 0, 100},
      {"25e-1", 0, 0, 3},
      {"1e-400", 0, 0, 0},
      {"'\\n'", 0, 0, 10},
      {"'a'", 0, 0, 97},
      {"'\\''", 0, 0, 39},
      {"'\\\\'", 0, 0, 92},
      {"'\\0' + '\\t' + '\\r'", 0, 0, 22},
      {"0xFFFFFFFFFFFFFFFF", 0, 0, -1},
      {"0x7fffffffffffffff", 0, 0, max},
      {"9223372036854775807", 0, 0, max},
      {"0b101", 0, 0, 5},
      {"017", 0, 0, 15},
      {"0", 0, 0, 0},
      {"x + y", max, 1, min},
      {"x - y", min, 1, max},
      {"x * y", max, 2, -2},
      {"-x", min, 0, min},
      {"x / y", -7, 2, -3},
      {"x % y", -7, 2, -1},
      {"x / y", 5, 0, 0},
      {"x % y", 5, 0, 0},
      {"x / y", min, -1, min},
      {"x % y", min, -1, 0},
      {"x & y", 12, 10, 8},
      {"x | y", 12, 10, 14},
      {"x ^ y", 12, 10, 6},
      {"x << y", 1, 63, min},
      {"x << y", 1, 64, 0},
      {"x << y", 1, -1, 0},
      {"x >> y", -8, 1, -4},
      {"x >> y", -8, 64, -1},
      {"x >> y", 8, 70, 0},
      {"x >> y", 8, -1, 0},
      {"x && y", 2, 3, 1},
      {"x && y", 2, 0, 0},
      {"x || y", 0, 0, 0},
      {"x || y", 0, -5, 1},
      {"x == y", 3, 3, 1},
      {"x != y", 3, 3, 0},
      {"x < y", -1, 1, 1},
      {"x > y", -1, 1, 0},
      {"x <= y", 1, 1, 1},
      {"x >= y", 0, 1, 0},
      {"~x", 0, 0, -1},
      {"!x", 5, 0, 0},
      {"!x", 0, 0, 1},
      {"- -x", 3, 0, 3},
      {"x ? y : 9", 1, 4, 4},
      {"x ? y : 9", 0, 4, 9},
      {"1 + 2 * 3", 0, 0, 7},
      {"1 << 2 + 1", 0, 0, 8},
      {"1 | 2 ^ 3 & 4", 0, 0, 3},
      {"1 == 2 < 3", 0, 0, 1},
      {"x & 3 == 3", 7, 0, 1},
      {"0 || 1 && 0", 0, 0, 0},
      {"10 - 3 - 2", 0, 0, 5},
      {"100 / 10 / 5", 0, 0, 2},
      {"x - 1 - 1", 5, 0, 3},
      {"1 ? 2 : 0 ? 3 : 4", 0, 0, 2},
      {"0 ? 2 : 0 ? 3 : 4", 0, 0, 4},
      {"x ? y ? 1 : 2 : 3", 1, 0, 2},
      {"2 == (2 == x)", 1, 0, 0},
      {"1 + (2 + x)", 3, 0, 6},
      {"x + 1 + 2", 3, 0, 6},
      {"2 * (3 * x) * 4", 1, 0, 24},
      {"1 && (0 && x)", 1, 0, 0},
      {"(-9223372036854775807 - 1) / -1", 0, 0, min},
      {"(-9223372036854775807 - 1) % -1", 0, 0, 0},
      {"1 << 64", 0, 0, 0},
      {"-1 >> 100", 0, 0, -1},
      {"9223372036854775807 + 1", 0, 0, min},
      {"7 / 0 + 7 % 0", 0, 0, 0},
      {"x\t+\r\ny", 1, 2, 3},
  };
  for (const auto &r : rows) {
    const int64_t v[] = {r.x, r.y};
    for (bool fold : {false, true}) {
      compiled_t c(r.text, fold);
      ASSERT_NE(c.e, nullptr) << r.text << ": " << expr_last_error();
      EXPECT_EQ(expr_eval(c.e, v, 0), r.want) << r.text << (fold ? " folded" : "");
    }
  }
  // A character is its byte read as signed.
  compiled_t high("'\xC8'");
  ASSERT_NE(high.e, nullptr);
  EXPECT_EQ(expr_eval(high.e, nullptr, 0), -56);
}

TEST(Expr, FoldingShrinksConstantParts) {
  struct row_t {
    const char *text;
    int unfolded, folded;
  } rows[] = {
      {"1 + 2 * 3", 3, 1},
      {"x + 1 + 2", 3, 2},       // (x + 1) + 2 -> 3 + x
      {"1 + (2 + x)", 3, 2},
      {"1 ? x : y", 2, 1},
      {"0 ? x : y + 1", 3, 2},
      {"2 == (2 == x)", 3, 3},   // == is not associative
      {"x - 1 - 1", 3, 3},       // nor is -
      {"x * 0", 2, 2},
      {"-(1 + 2)", 3, 1},
      {"-x", 2, 2},
  };
  for (const auto &r : rows) {
    compiled_t plain(r.text, false), folded(r.text, true);
    ASSERT_NE(plain.e, nullptr);
    ASSERT_NE(folded.e, nullptr);
    EXPECT_EQ(expr_depth(plain.e), r.unfolded) << r.text;
    EXPECT_EQ(expr_depth(folded.e), r.folded) << r.text;
  }
}

TEST(Expr, EvaluationEdges) {
  EXPECT_EQ(expr_eval(nullptr, nullptr, 0), 0);
  EXPECT_EQ(expr_depth(nullptr), 0);
  expr_free(nullptr);
  compiled_t c("x + 1 + y * 2", false); // depth 3
  ASSERT_NE(c.e, nullptr);
  EXPECT_EQ(expr_eval(c.e, nullptr, 0), 1); // no values: every variable is 0
  const int64_t v[] = {4, 5};
  EXPECT_EQ(expr_eval(c.e, v, 3), 15);
  EXPECT_EQ(expr_eval(c.e, v, 2), 0); // deeper than allowed: not evaluated
  EXPECT_EQ(expr_eval(c.e, v, -1), 15);
}

TEST(Fwrule, BindsAddressesAsBigEndianNumbers) {
  int64_t out[3];
  const bacnet_address_t bip = bacnet_addr(7, {192, 168, 1, 2, 0xBA, 0xC0});
  fwrule_bind_address(&bip, out);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(out[2], 0xC0A80102BAC0);
  const bacnet_address_t seven = bacnet_addr(65534, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  fwrule_bind_address(&seven, out);
  EXPECT_EQ(out[2], 0xFFFFFFFFFFFFFF);
  const bacnet_address_t bcast = bacnet_addr(0, {});
  fwrule_bind_address(&bcast, out);
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

// Each variable of both rules reads the field it names.
TEST(Fwrule, RulesSeeTheFieldsTheyName) {
  const bacnet_address_t src = bacnet_addr(3, {0x21});
  const bacnet_address_t dst = bacnet_addr(5, {0x0A, 0x0B});
  struct row_t {
    const char *relay, *gb;
  } rows[] = {
      {"inport == 2", "inport == 2"},  {"outport == 4", nullptr},
      {"svc == 12", "svc == 12"},      {"snet == 3", "snet == 3"},
      {"smaclen == 1", "smaclen == 1"}, {"smac == 0x21", "smac == 0x21"},
      {"dnet == 5", nullptr},          {"dmaclen == 2", nullptr},
      {"dmac == 0x0A0B", nullptr},
  };
  for (const auto &r : rows) {
    fwrule_relay_t relay{};
    relay.expr = expr_compile(r.relay, fwrule_relay_names, FWRULE_RELAY_VARS, true);
    ASSERT_NE(relay.expr, nullptr) << expr_last_error();
    EXPECT_EQ(fwrule_relay_check(&relay, 2, 4, &src, &dst, 12, 0), 0) << r.relay;
    EXPECT_EQ(fwrule_relay_check(&relay, 1, 3, &dst, &src, 13, 0), 1) << r.relay;
    expr_free(relay.expr);
    if (!r.gb) continue;
    fwrule_gb_t gb{};
    gb.expr = expr_compile((std::string("(") + r.gb + ") << 3").c_str(), fwrule_gb_names,
                           FWRULE_GB_VARS, true);
    ASSERT_NE(gb.expr, nullptr) << expr_last_error();
    EXPECT_EQ(fwrule_gb_check(&gb, 2, &src, 12, 16, 0), 8) << r.gb;
    EXPECT_EQ(fwrule_gb_check(&gb, 1, &dst, 13, 16, 0), 0) << r.gb;
    expr_free(gb.expr);
  }
  EXPECT_EQ(compile_error("outport", fwrule_gb_names, FWRULE_GB_VARS),
            "Error at line 1, column 1: Unknown variable: outport");
}

TEST(Fwrule, RelayRuleDropsAndLogsItsHits) {
  fwrule_relay_t rule{};
  rule.expr = expr_compile("svc == 12 && dnet == 5", fwrule_relay_names, FWRULE_RELAY_VARS, true);
  ASSERT_NE(rule.expr, nullptr);
  const bacnet_address_t src = bacnet_addr(3, {0x21});
  const bacnet_address_t net5 = bacnet_addr(5, {0x0A});
  const bacnet_address_t net6 = bacnet_addr(6, {0x0A});
  EXPECT_EQ(fwrule_relay_check(&rule, 0, 1, &src, &net5, 12, 100), 0);
  EXPECT_EQ(fwrule_relay_check(&rule, 0, 1, &src, &net6, 12, 101), 1);
  EXPECT_EQ(fwrule_relay_check(&rule, 0, 1, &src, &net5, 1000, 102), 1); // I-Am passes
  EXPECT_EQ(rule.count, 1u);
  const relay_log_t *hit = fwrule_relay_log_at(&rule, 0);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->time, 100u);
  EXPECT_TRUE(bacnet_address_equal(&hit->src, &src));
  EXPECT_TRUE(bacnet_address_equal(&hit->dst, &net5));
  EXPECT_EQ(hit->in_port, 0);
  EXPECT_EQ(hit->out_port, 1);
  EXPECT_EQ(hit->service, 12);
  EXPECT_EQ(fwrule_relay_log_at(&rule, 1), nullptr);
  // The ring keeps the 16 newest, newest first.
  for (uint32_t t = 1; t <= 20; ++t) EXPECT_EQ(fwrule_relay_check(&rule, 0, 1, &src, &net5, 12, 1000 + t), 0);
  EXPECT_EQ(rule.count, 21u);
  for (unsigned i = 0; i < FWRULE_LOG_SLOTS; ++i) EXPECT_EQ(fwrule_relay_log_at(&rule, i)->time, 1020 - i);
  EXPECT_EQ(fwrule_relay_log_at(&rule, FWRULE_LOG_SLOTS), nullptr);
  rule.count = 0;
  EXPECT_EQ(fwrule_relay_log_at(&rule, 0), nullptr);
  expr_free(rule.expr);
}

TEST(Fwrule, ServiceCodesOutsideRequestsPassUnchecked) {
  fwrule_relay_t relay{};
  relay.expr = expr_compile("1", fwrule_relay_names, FWRULE_RELAY_VARS, true);
  fwrule_gb_t gb{};
  gb.expr = expr_compile("-1", fwrule_gb_names, FWRULE_GB_VARS, true);
  const bacnet_address_t a = bacnet_addr(3, {0x21});
  EXPECT_EQ(fwrule_relay_check(&relay, 0, 1, &a, &a, 10000, 0), 1);
  EXPECT_EQ(fwrule_relay_check(&relay, 0, 1, &a, &a, 1999, 0), 0);
  EXPECT_EQ(fwrule_relay_check(&relay, 0, 1, &a, &a, -1, 0), -1);
  EXPECT_EQ(fwrule_relay_check(&relay, 0, 1, nullptr, &a, 1, 0), -EINVAL);
  EXPECT_EQ(fwrule_gb_check(&gb, 0, &a, 10000, 4, 0), 0);
  EXPECT_EQ(fwrule_gb_check(&gb, 0, &a, -1, 4, 0), -1);
  EXPECT_EQ(fwrule_gb_check(&gb, 0, nullptr, 1, 4, 0), -1);
  EXPECT_EQ(gb.count, 0u);
  expr_free(relay.expr);
  expr_free(gb.expr);
  fwrule_relay_t none{};
  EXPECT_EQ(fwrule_relay_check(&none, 0, 1, &a, &a, 12, 0), 1);
}

TEST(Fwrule, GlobalBroadcastMaskSparesTheInPortAndAbsentPorts) {
  fwrule_gb_t rule{};
  rule.expr = expr_compile("0xFF", fwrule_gb_names, FWRULE_GB_VARS, true);
  ASSERT_NE(rule.expr, nullptr);
  const bacnet_address_t src = bacnet_addr(3, {0x21});
  EXPECT_EQ(fwrule_gb_check(&rule, 1, &src, 1008, 3, 50), 5);
  ASSERT_EQ(rule.count, 1u);
  const gb_log_t *hit = fwrule_gb_log_at(&rule, 0);
  EXPECT_EQ(hit->mask, 5u);
  EXPECT_EQ(hit->in_port, 1);
  EXPECT_EQ(hit->service, 1008);
  EXPECT_EQ(hit->time, 50u);
  EXPECT_TRUE(bacnet_address_equal(&hit->src, &src));
  // Only the in-port's bit: nothing to log.
  expr_free(rule.expr);
  rule.expr = expr_compile("1 << inport", fwrule_gb_names, FWRULE_GB_VARS, true);
  EXPECT_EQ(fwrule_gb_check(&rule, 2, &src, 1008, 3, 51), 0);
  EXPECT_EQ(rule.count, 1u);
  expr_free(rule.expr);
}
