// Integer expression language of the forwarding rules: a C-like expression
// over variables named by the caller, compiled to a tree (optionally constant
// folded) and evaluated without recursion over an explicit stack.
#pragma once

#include <cstdint>

enum class expr_kind : uint8_t { constant = 0, variable = 1, unary = 2, binary = 3, conditional = 4 };

enum class expr_unop : uint8_t { bit_not = 0, log_not = 1 };

enum class expr_binop : uint8_t {
  add = 0, sub = 1, mul = 2, div = 3, mod = 4, bit_and = 5, bit_or = 6, bit_xor = 7,
  shl = 8, shr = 9, log_and = 10, log_or = 11, eq = 12, ne = 13, lt = 14, gt = 15,
  le = 16, ge = 17,
};

// Height of the tree the compiler builds (before folding), and the nesting of
// parentheses, unary operators and conditional branches it accepts. Deeper
// text fails to compile with a message instead of exhausting the stack.
inline constexpr int EXPR_COMPILE_DEPTH_MAX = 128;
// Parser recursion levels: a parenthesised right operand takes two per level
// of the tree, so every tree of the largest height can be written out.
inline constexpr int EXPR_COMPILE_NEST_MAX = 2 * EXPR_COMPILE_DEPTH_MAX;
// Evaluation depth used when the caller gives 0 or less.
inline constexpr int EXPR_EVAL_DEPTH_DEFAULT = 100;

// One node; a compiled expression is its root.
struct expr_node_t {
  expr_kind kind;
  uint8_t op;       // expr_unop or expr_binop
  uint16_t height;  // nodes on the longest path from here down (a leaf is 1)
  uint32_t var;     // variable: index into the caller's value array
  int64_t value;    // constant
  expr_node_t *kid[3]; // unary: operand; binary: left, right; conditional: cond, then, else
};

// Compiles text over the variables names[0..count-1] (exact, case-sensitive).
// With fold the tree is constant-folded. The caller frees the result with
// expr_free. nullptr on any error; expr_last_error() then tells why.
[[nodiscard]] expr_node_t *expr_compile(const char *text, const char *const *names, int count,
                                        bool fold) noexcept;

// Text of the last compile error ("" after a successful compile); shared by
// all compilations, written only while compiling.
[[nodiscard]] const char *expr_last_error() noexcept;

// Value of the expression in signed 64-bit two's complement with wrap-around.
// values[var] for each variable, 0 for all without an array. max_depth <= 0
// means EXPR_EVAL_DEPTH_DEFAULT. An absent expression, or one deeper than
// max_depth, gives 0 without being evaluated.
// x / 0 and x % 0 give 0; INT64_MIN / -1 gives INT64_MIN and INT64_MIN % -1
// gives 0; a shift count outside 0..63 (negative ones included) shifts every
// bit out: x << n is 0, x >> n is 0 or -1 by the sign of x.
[[nodiscard]] int64_t expr_eval(const expr_node_t *expr, const int64_t *values,
                                int max_depth) noexcept;

// Nodes on the longest path from the root (a leaf counts 1); 0 for none.
[[nodiscard]] int expr_depth(const expr_node_t *expr) noexcept;

// Frees the tree; nullptr is allowed.
void expr_free(expr_node_t *expr) noexcept;
