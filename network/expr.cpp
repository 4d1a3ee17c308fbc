// Integer expression language: lexer, precedence-climbing parser, constant
// folding and an evaluator over an explicit stack.
#include "network/expr.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>

namespace {

constexpr size_t k_error_size = 256;
constexpr size_t k_message_size = 192;

struct expr_state_t {
  char last_error[k_error_size];
};
expr_state_t s_expr;

enum class tok : uint8_t {
  end = 0, number = 1, ident = 2, plus = 3, minus = 4, star = 5, slash = 6, percent = 7,
  amp = 8, pipe = 9, caret = 10, tilde = 11, shl = 12, shr = 13, and_and = 14, or_or = 15,
  bang = 16, eq = 17, ne = 18, lt = 19, gt = 20, le = 21, ge = 22, question = 23, colon = 24,
  lparen = 25, rparen = 26,
};

struct token_t {
  tok kind;
  int64_t value;  // number
  size_t start;   // offset of the token's first character in the text
  size_t length;  // identifier: its characters start at text + start
};

struct compiler_t {
  const char *text;
  size_t pos;             // lexer cursor
  bool lex_error;         // the lexer failed: the rest reads as end of text
  bool failed;            // an error text has been written for this compile
  const char *const *names;
  int count;
  int nest;               // parser recursion levels in use
  token_t tok;
};

// -- errors ------------------------------------------------------------------

// The first error of a compile is the one reported: once the lexer fails the
// parser sees the end of the text and would otherwise bury the cause under
// "Expected expression".
void _error_plain(compiler_t *c, const char *message) noexcept {
  if (c && c->failed) return;
  if (c) c->failed = true;
  snprintf(s_expr.last_error, sizeof s_expr.last_error, "%s", message);
}

__attribute__((format(printf, 3, 4)))
void _error_at(compiler_t *c, size_t place, const char *fmt, ...) noexcept {
  if (c->failed) return;
  c->failed = true;
  char message[k_message_size];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < place; ++i) {
    if (c->text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  snprintf(s_expr.last_error, sizeof s_expr.last_error, "Error at line %d, column %d: %s", line,
           static_cast<int>(place - line_start + 1), message);
}

// -- lexer -------------------------------------------------------------------

bool _is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }
bool _is_alpha(char ch) noexcept {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}
int _hex_value(char ch) noexcept {
  if (_is_digit(ch)) return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// After a lexer error the rest of the text reads as its end.
void _lex_stop(compiler_t *c) noexcept {
  c->lex_error = true;
  c->tok = token_t{tok::end, 0, c->pos, 0};
}

void _lex_fail(compiler_t *c, const char *message) noexcept {
  _error_plain(c, message);
  _lex_stop(c);
}

constexpr const char *k_range_error = "Number is out of range for 64-bit integer";
constexpr double k_two_pow_63 = 9223372036854775808.0;

// Digits of base 2, 8 or 16 from text[q] on as an unsigned 64-bit pattern.
// Returns false on overflow; q ends behind the digits.
bool _read_unsigned(const char *t, size_t &q, unsigned shift, uint64_t *out) noexcept {
  const int base = 1 << shift;
  uint64_t v = 0;
  bool overflow = false;
  for (int d; (d = _hex_value(t[q])) >= 0 && d < base; ++q) {
    if (v >> (64 - shift)) overflow = true;
    v = v << shift | static_cast<unsigned>(d);
  }
  *out = v;
  return !overflow;
}

// Decimal literal with a fraction or exponent: read as a double, rounded half
// away from zero. text[start, end) holds digits [. digits] [e [sign] digits].
bool _read_float(const char *t, size_t start, size_t end, int64_t *out) noexcept {
  double d = 0;
  const auto res = std::from_chars(t + start, t + end, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large, or so small that it rounds to 0.
    if (std::fabs(strtod(t + start, nullptr)) >= 1) return false;
    d = 0;
  } else if (res.ec != std::errc{} || res.ptr != t + end) {
    return false;
  }
  d = std::round(d);
  if (!(d < k_two_pow_63)) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

void _lex_number(compiler_t *c) noexcept {
  const char *t = c->text;
  const size_t start = c->pos;
  size_t q = start;
  int64_t value = 0;
  if (t[q] == '0' && (t[q + 1] == 'x' || t[q + 1] == 'X' || t[q + 1] == 'b' || t[q + 1] == 'B')) {
    const bool hex = t[q + 1] == 'x' || t[q + 1] == 'X';
    q += 2;
    const int first = _hex_value(t[q]);
    if (first < 0 || (!hex && first > 1)) {
      return _lex_fail(c, hex ? "Invalid hexadecimal number" : "Invalid binary number");
    }
    uint64_t v = 0;
    if (!_read_unsigned(t, q, hex ? 4 : 1, &v)) return _lex_fail(c, k_range_error);
    value = static_cast<int64_t>(v);
  } else {
    while (_is_digit(t[q])) ++q;
    const size_t int_end = q;
    bool real = false;
    if (t[q] == '.') {
      real = true;
      for (++q; _is_digit(t[q]); ++q) {}
    }
    if (t[q] == 'e' || t[q] == 'E') {
      real = true;
      ++q;
      if (t[q] == '+' || t[q] == '-') ++q;
      if (!_is_digit(t[q])) return _lex_fail(c, "Invalid exponent in number");
      while (_is_digit(t[q])) ++q;
    }
    if (real) {
      if (!_read_float(t, start, q, &value)) {
        return _lex_fail(c, "Floating-point number is out of range for 64-bit integer");
      }
    } else if (t[start] == '0' && int_end - start > 1) {
      uint64_t v = 0;
      size_t r = start;
      if (!_read_unsigned(t, r, 3, &v) || v > INT64_MAX) return _lex_fail(c, k_range_error);
      // 8 and 9 have no place in an octal literal.
      if (r != int_end) return _lex_fail(c, "Invalid octal number");
      value = static_cast<int64_t>(v);
    } else {
      uint64_t v = 0;
      for (size_t r = start; r < int_end; ++r) {
        const unsigned d = static_cast<unsigned>(t[r] - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return _lex_fail(c, k_range_error);
        v = v * 10 + d;
      }
      value = static_cast<int64_t>(v);
    }
  }
  c->tok = token_t{tok::number, value, start, q - start};
  c->pos = q;
}

void _lex_char(compiler_t *c) noexcept {
  const char *t = c->text;
  const size_t start = c->pos;
  size_t q = start + 1;
  char ch = t[q];
  if (ch == '\0') return _lex_fail(c, "Unterminated character literal");
  if (ch == '\\') {
    switch (t[q + 1]) {
    case '\\': ch = '\\'; break;
    case '\'': ch = '\''; break;
    case '0': ch = '\0'; break;
    case 'n': ch = '\n'; break;
    case 't': ch = '\t'; break;
    case 'r': ch = '\r'; break;
    case '\0': return _lex_fail(c, "Unterminated character literal");
    default: return _lex_fail(c, "Invalid escape sequence in character literal");
    }
    q += 2;
  } else {
    q += 1;
  }
  if (t[q] != '\'') return _lex_fail(c, "Unterminated character literal");
  c->tok = token_t{tok::number, static_cast<int8_t>(ch), start, q + 1 - start};
  c->pos = q + 1;
}

struct op_text_t {
  char text[3];
  tok kind;
};

// Operators, the two-character ones first so they match greedily.
constexpr op_text_t k_operators[] = {
    {"<<", tok::shl},   {"<=", tok::le},    {">>", tok::shr},    {">=", tok::ge},
    {"&&", tok::and_and}, {"||", tok::or_or}, {"!=", tok::ne},     {"==", tok::eq},
    {"+", tok::plus},   {"-", tok::minus},  {"*", tok::star},    {"/", tok::slash},
    {"%", tok::percent}, {"&", tok::amp},   {"|", tok::pipe},    {"^", tok::caret},
    {"~", tok::tilde},  {"!", tok::bang},   {"<", tok::lt},      {">", tok::gt},
    {"?", tok::question}, {":", tok::colon}, {"(", tok::lparen}, {")", tok::rparen},
};
static_assert(std::size(k_operators) == 24);

void _lex_next(compiler_t *c) noexcept {
  const char *t = c->text;
  if (c->lex_error) {
    c->tok = token_t{tok::end, 0, c->pos, 0};
    return;
  }
  while (t[c->pos] == ' ' || t[c->pos] == '\t' || t[c->pos] == '\n' || t[c->pos] == '\r') ++c->pos;
  const size_t start = c->pos;
  const char ch = t[start];
  if (ch == '\0') {
    c->tok = token_t{tok::end, 0, start, 0};
    return;
  }
  if (_is_alpha(ch)) {
    size_t q = start + 1;
    while (_is_alpha(t[q]) || _is_digit(t[q])) ++q;
    c->tok = token_t{tok::ident, 0, start, q - start};
    c->pos = q;
    return;
  }
  if (_is_digit(ch)) return _lex_number(c);
  if (ch == '\'') return _lex_char(c);
  for (const op_text_t &op : k_operators) {
    const size_t len = op.text[1] ? 2 : 1;
    if (ch == op.text[0] && (len == 1 || t[start + 1] == op.text[1])) {
      c->tok = token_t{op.kind, 0, start, len};
      c->pos = start + len;
      return;
    }
  }
  if (ch == '=') _error_at(c, start, "Expected '=' after '='");
  else _error_at(c, start, "Unexpected character: %c", ch);
  _lex_stop(c);
}

// -- arithmetic shared by folding and evaluation -------------------------------

int64_t _wrap(uint64_t v) noexcept { return static_cast<int64_t>(v); }

int64_t _apply_unary(uint8_t op, int64_t v) noexcept {
  switch (static_cast<expr_unop>(op)) {
  case expr_unop::bit_not: return ~v;
  case expr_unop::log_not: return v == 0;
  }
  return 0;
}

int64_t _apply_binary(uint8_t op, int64_t a, int64_t b) noexcept {
  const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
  switch (static_cast<expr_binop>(op)) {
  case expr_binop::add: return _wrap(ua + ub);
  case expr_binop::sub: return _wrap(ua - ub);
  case expr_binop::mul: return _wrap(ua * ub);
  case expr_binop::div:
    if (b == 0) return 0;
    if (b == -1) return _wrap(0 - ua); // INT64_MIN / -1 wraps to INT64_MIN
    return a / b;
  case expr_binop::mod:
    if (b == 0 || b == -1) return 0;
    return a % b;
  case expr_binop::bit_and: return a & b;
  case expr_binop::bit_or: return a | b;
  case expr_binop::bit_xor: return a ^ b;
  case expr_binop::shl: return ub >= 64 ? 0 : _wrap(ua << ub);
  case expr_binop::shr: return ub >= 64 ? (a < 0 ? -1 : 0) : a >> ub;
  case expr_binop::log_and: return a != 0 && b != 0;
  case expr_binop::log_or: return a != 0 || b != 0;
  case expr_binop::eq: return a == b;
  case expr_binop::ne: return a != b;
  case expr_binop::lt: return a < b;
  case expr_binop::gt: return a > b;
  case expr_binop::le: return a <= b;
  case expr_binop::ge: return a >= b;
  }
  return 0;
}

// -- tree ----------------------------------------------------------------------

uint16_t _height_of(const expr_node_t *n) noexcept {
  int h = 0;
  for (const expr_node_t *k : n->kid)
    if (k && k->height > h) h = k->height;
  return static_cast<uint16_t>(h + 1);
}

bool _is_const(const expr_node_t *n) noexcept { return n->kind == expr_kind::constant; }

expr_node_t *_new_node(compiler_t *c, expr_kind kind) noexcept {
  auto *n = new (std::nothrow) expr_node_t{};
  if (!n) {
    _error_plain(c, "Memory allocation failed");
    return nullptr;
  }
  n->kind = kind;
  n->height = 1;
  return n;
}

expr_node_t *_new_constant(compiler_t *c, int64_t value) noexcept {
  expr_node_t *n = _new_node(c, expr_kind::constant);
  if (n) n->value = value;
  return n;
}

// Joins operands under a new node; on failure the operands are freed.
expr_node_t *_new_inner(compiler_t *c, expr_kind kind, uint8_t op, size_t place, expr_node_t *a,
                        expr_node_t *b, expr_node_t *d = nullptr) noexcept {
  expr_node_t probe{};
  probe.kid[0] = a;
  probe.kid[1] = b;
  probe.kid[2] = d;
  expr_node_t *n = nullptr;
  if (_height_of(&probe) > EXPR_COMPILE_DEPTH_MAX) {
    _error_at(c, place, "Expression is nested too deeply");
  } else {
    n = _new_node(c, kind);
  }
  if (!n) {
    expr_free(a);
    expr_free(b);
    expr_free(d);
    return nullptr;
  }
  n->op = op;
  n->kid[0] = a;
  n->kid[1] = b;
  n->kid[2] = d;
  n->height = _height_of(n);
  return n;
}

void _to_constant(expr_node_t *n, int64_t value) noexcept {
  for (expr_node_t *&k : n->kid) {
    expr_free(k);
    k = nullptr;
  }
  n->kind = expr_kind::constant;
  n->op = 0;
  n->value = value;
  n->height = 1;
}

bool _commutative(expr_binop op) noexcept {
  switch (op) {
  case expr_binop::add: case expr_binop::mul: case expr_binop::bit_and: case expr_binop::bit_or:
  case expr_binop::bit_xor: case expr_binop::log_and: case expr_binop::log_or:
  case expr_binop::eq: case expr_binop::ne:
    return true;
  case expr_binop::sub: case expr_binop::div: case expr_binop::mod: case expr_binop::shl:
  case expr_binop::shr: case expr_binop::lt: case expr_binop::gt: case expr_binop::le:
  case expr_binop::ge:
    return false;
  }
  return false;
}

bool _associative(expr_binop op) noexcept {
  return _commutative(op) && op != expr_binop::eq && op != expr_binop::ne;
}

// Bottom-up folding; returns the node that takes n's place. Recursion is
// bounded by the compile depth limit.
expr_node_t *_fold(expr_node_t *n) noexcept {
  switch (n->kind) {
  case expr_kind::constant:
  case expr_kind::variable:
    return n;
  case expr_kind::unary:
    n->kid[0] = _fold(n->kid[0]);
    if (_is_const(n->kid[0])) _to_constant(n, _apply_unary(n->op, n->kid[0]->value));
    break;
  case expr_kind::binary: {
    n->kid[0] = _fold(n->kid[0]);
    n->kid[1] = _fold(n->kid[1]);
    const auto op = static_cast<expr_binop>(n->op);
    if (_commutative(op) && _is_const(n->kid[1]) && !_is_const(n->kid[0])) {
      expr_node_t *t = n->kid[0];
      n->kid[0] = n->kid[1];
      n->kid[1] = t;
    }
    expr_node_t *inner = n->kid[1];
    // c1 op (c2 op x) -> (c1 op c2) op x
    if (_associative(op) && _is_const(n->kid[0]) && inner->kind == expr_kind::binary &&
        inner->op == n->op && _is_const(inner->kid[0])) {
      n->kid[0]->value = _apply_binary(n->op, n->kid[0]->value, inner->kid[0]->value);
      n->kid[1] = inner->kid[1];
      inner->kid[1] = nullptr;
      expr_free(inner);
    }
    if (_is_const(n->kid[0]) && _is_const(n->kid[1]))
      _to_constant(n, _apply_binary(n->op, n->kid[0]->value, n->kid[1]->value));
    break;
  }
  case expr_kind::conditional:
    n->kid[0] = _fold(n->kid[0]);
    if (_is_const(n->kid[0])) {
      const int pick = n->kid[0]->value ? 1 : 2;
      expr_node_t *branch = n->kid[pick];
      n->kid[pick] = nullptr;
      expr_free(n);
      return _fold(branch);
    }
    n->kid[1] = _fold(n->kid[1]);
    n->kid[2] = _fold(n->kid[2]);
    break;
  }
  n->height = _height_of(n);
  return n;
}

// -- parser ----------------------------------------------------------------------

// Binding power of a binary operator token (0: not one) and its operator.
struct binop_info_t {
  uint8_t power;
  expr_binop op;
};

binop_info_t _binop_of(tok kind) noexcept {
  switch (kind) {
  case tok::or_or: return {1, expr_binop::log_or};
  case tok::and_and: return {2, expr_binop::log_and};
  case tok::pipe: return {3, expr_binop::bit_or};
  case tok::caret: return {4, expr_binop::bit_xor};
  case tok::amp: return {5, expr_binop::bit_and};
  case tok::eq: return {6, expr_binop::eq};
  case tok::ne: return {6, expr_binop::ne};
  case tok::lt: return {7, expr_binop::lt};
  case tok::gt: return {7, expr_binop::gt};
  case tok::le: return {7, expr_binop::le};
  case tok::ge: return {7, expr_binop::ge};
  case tok::shl: return {8, expr_binop::shl};
  case tok::shr: return {8, expr_binop::shr};
  case tok::plus: return {9, expr_binop::add};
  case tok::minus: return {9, expr_binop::sub};
  case tok::star: return {10, expr_binop::mul};
  case tok::slash: return {10, expr_binop::div};
  case tok::percent: return {10, expr_binop::mod};
  case tok::end: case tok::number: case tok::ident: case tok::tilde: case tok::bang:
  case tok::question: case tok::colon: case tok::lparen: case tok::rparen:
    return {0, expr_binop::add};
  }
  return {0, expr_binop::add};
}

expr_node_t *_parse_conditional(compiler_t *c) noexcept;

// Guards the recursion of the parser: checked before going one level deeper.
struct nest_guard_t {
  compiler_t *c;
  bool ok;
  explicit nest_guard_t(compiler_t *cc) noexcept : c(cc), ok(++cc->nest <= EXPR_COMPILE_NEST_MAX) {
    if (!ok) _error_at(c, c->tok.start, "Expression is nested too deeply");
  }
  ~nest_guard_t() { --c->nest; }
  nest_guard_t(const nest_guard_t &) = delete;
  nest_guard_t &operator=(const nest_guard_t &) = delete;
};

expr_node_t *_parse_primary(compiler_t *c) noexcept {
  const token_t t = c->tok;
  switch (t.kind) {
  case tok::number:
    _lex_next(c);
    return _new_constant(c, t.value);
  case tok::ident: {
    const char *name = c->text + t.start;
    for (int i = 0; i < c->count; ++i) {
      const char *v = c->names[i];
      if (v && strlen(v) == t.length && memcmp(v, name, t.length) == 0) {
        expr_node_t *n = _new_node(c, expr_kind::variable);
        if (n) n->var = static_cast<uint32_t>(i);
        _lex_next(c);
        return n;
      }
    }
    _error_at(c, t.start, "Unknown variable: %.*s", static_cast<int>(t.length), name);
    return nullptr;
  }
  case tok::lparen: {
    _lex_next(c);
    expr_node_t *e = _parse_conditional(c);
    if (!e) return nullptr;
    if (c->tok.kind != tok::rparen) {
      _error_at(c, c->tok.start, "Expected ')' after expression");
      expr_free(e);
      return nullptr;
    }
    _lex_next(c);
    return e;
  }
  case tok::end: case tok::plus: case tok::minus: case tok::star: case tok::slash:
  case tok::percent: case tok::amp: case tok::pipe: case tok::caret: case tok::tilde:
  case tok::shl: case tok::shr: case tok::and_and: case tok::or_or: case tok::bang:
  case tok::eq: case tok::ne: case tok::lt: case tok::gt: case tok::le: case tok::ge:
  case tok::question: case tok::colon: case tok::rparen:
    break;
  }
  _error_at(c, t.start, "Expected expression");
  return nullptr;
}

expr_node_t *_parse_unary(compiler_t *c) noexcept {
  const token_t t = c->tok;
  if (t.kind != tok::tilde && t.kind != tok::bang && t.kind != tok::minus) return _parse_primary(c);
  nest_guard_t guard(c);
  if (!guard.ok) return nullptr;
  _lex_next(c);
  expr_node_t *operand = _parse_unary(c);
  if (!operand) return nullptr;
  if (t.kind == tok::minus) {
    if (_is_const(operand)) {
      operand->value = _wrap(0 - static_cast<uint64_t>(operand->value));
      return operand;
    }
    expr_node_t *zero = _new_constant(c, 0);
    if (!zero) {
      expr_free(operand);
      return nullptr;
    }
    return _new_inner(c, expr_kind::binary, static_cast<uint8_t>(expr_binop::sub), t.start, zero,
                      operand);
  }
  const expr_unop op = t.kind == tok::tilde ? expr_unop::bit_not : expr_unop::log_not;
  return _new_inner(c, expr_kind::unary, static_cast<uint8_t>(op), t.start, operand, nullptr);
}

// Left-associative binary levels by precedence climbing: operands bind
// operators of at least min_power.
expr_node_t *_parse_binary(compiler_t *c, int min_power) noexcept {
  expr_node_t *left = _parse_unary(c);
  while (left) {
    const binop_info_t b = _binop_of(c->tok.kind);
    if (b.power == 0 || b.power < min_power) break;
    const size_t place = c->tok.start;
    _lex_next(c);
    expr_node_t *right = nullptr;
    {
      nest_guard_t guard(c);
      if (guard.ok) right = _parse_binary(c, b.power + 1);
    }
    if (!right) {
      expr_free(left);
      return nullptr;
    }
    left = _new_inner(c, expr_kind::binary, static_cast<uint8_t>(b.op), place, left, right);
  }
  return left;
}

expr_node_t *_parse_conditional(compiler_t *c) noexcept {
  nest_guard_t guard(c);
  if (!guard.ok) return nullptr;
  expr_node_t *cond = _parse_binary(c, 1);
  if (!cond || c->tok.kind != tok::question) return cond;
  const size_t place = c->tok.start;
  _lex_next(c);
  expr_node_t *then_branch = _parse_conditional(c);
  if (!then_branch) {
    expr_free(cond);
    return nullptr;
  }
  if (c->tok.kind != tok::colon) {
    _error_at(c, c->tok.start, "Expected ':' in conditional expression");
    expr_free(cond);
    expr_free(then_branch);
    return nullptr;
  }
  _lex_next(c);
  expr_node_t *else_branch = _parse_conditional(c);
  if (!else_branch) {
    expr_free(cond);
    expr_free(then_branch);
    return nullptr;
  }
  return _new_inner(c, expr_kind::conditional, 0, place, cond, then_branch, else_branch);
}

} // namespace

const char *expr_last_error() noexcept { return s_expr.last_error; }

expr_node_t *expr_compile(const char *text, const char *const *names, int count,
                          bool fold) noexcept {
  s_expr.last_error[0] = '\0';
  if (!text) {
    _error_plain(nullptr, "Null expression string");
    return nullptr;
  }
  if (!names && count > 0) {
    _error_plain(nullptr, "Null variable array with non-zero count");
    return nullptr;
  }
  compiler_t c{};
  c.text = text;
  c.names = names;
  c.count = names ? count : 0;
  _lex_next(&c);
  expr_node_t *root = _parse_conditional(&c);
  if (root && c.tok.kind != tok::end) _error_at(&c, c.tok.start, "Unexpected token after expression");
  if (c.failed || c.lex_error) {
    expr_free(root);
    return nullptr;
  }
  return fold ? _fold(root) : root;
}

namespace {

bool _leaf_value(const expr_node_t *n, const int64_t *values, int64_t *out) noexcept {
  if (n->kind == expr_kind::constant) {
    *out = n->value;
    return true;
  }
  if (n->kind == expr_kind::variable) {
    *out = values ? values[n->var] : 0;
    return true;
  }
  return false;
}

// Value of a node that needs no frame of its own: a leaf, or an operator
// whose operands are leaves (most comparisons in a rule).
bool _direct_value(const expr_node_t *n, const int64_t *values, int64_t *out) noexcept {
  int64_t a = 0, b = 0;
  switch (n->kind) {
  case expr_kind::constant:
  case expr_kind::variable:
    return _leaf_value(n, values, out);
  case expr_kind::unary:
    if (!_leaf_value(n->kid[0], values, &a)) return false;
    *out = _apply_unary(n->op, a);
    return true;
  case expr_kind::binary:
    if (!_leaf_value(n->kid[0], values, &a) || !_leaf_value(n->kid[1], values, &b)) return false;
    *out = _apply_binary(n->op, a, b);
    return true;
  case expr_kind::conditional:
    return false;
  }
  return false;
}

} // namespace

int64_t expr_eval(const expr_node_t *expr, const int64_t *values, int max_depth) noexcept {
  if (!expr) return 0;
  if (max_depth <= 0) max_depth = EXPR_EVAL_DEPTH_DEFAULT;
  if (expr->height > max_depth || expr->height > EXPR_COMPILE_DEPTH_MAX) return 0;
  int64_t r = 0;
  if (_direct_value(expr, values, &r)) return r;
  // One frame per node on the current path that has a non-direct operand; a
  // child is always lower than its parent, so the stack never holds more
  // frames than the root's height.
  struct frame_t {
    const expr_node_t *n;
    int64_t left;
    uint8_t stage; // operands done
  };
  frame_t stack[EXPR_COMPILE_DEPTH_MAX];
  int sp = 0;
  stack[sp++] = frame_t{expr, 0, 0};
  while (sp > 0) {
    frame_t &f = stack[sp - 1];
    const expr_node_t *n = f.n;
    const expr_node_t *next = nullptr;
    // Puts an operand's value in r, or names it as the next frame (true).
    auto descend = [&](const expr_node_t *kid) noexcept {
      if (_direct_value(kid, values, &r)) return false;
      next = kid;
      return true;
    };
    // r holds the value of the operand that has just been evaluated.
    switch (n->kind) {
    case expr_kind::constant:
    case expr_kind::variable:
      break; // never framed
    case expr_kind::unary:
      if (f.stage++ != 0 || !descend(n->kid[0])) r = _apply_unary(n->op, r);
      break;
    case expr_kind::binary:
      if (f.stage == 0) {
        f.stage = 1;
        if (descend(n->kid[0])) break;
      }
      if (f.stage == 1) {
        f.stage = 2;
        f.left = r;
        if (descend(n->kid[1])) break;
      }
      r = _apply_binary(n->op, f.left, r);
      break;
    case expr_kind::conditional:
      if (f.stage == 0) {
        f.stage = 1;
        if (descend(n->kid[0])) break;
      }
      if (f.stage == 1) {
        f.stage = 2;
        (void)descend(n->kid[r ? 1 : 2]);
      }
      break;
    }
    if (next) stack[sp++] = frame_t{next, 0, 0};
    else --sp;
  }
  return r;
}

int expr_depth(const expr_node_t *expr) noexcept { return expr ? expr->height : 0; }

void expr_free(expr_node_t *expr) noexcept {
  if (!expr) return;
  for (expr_node_t *k : expr->kid) expr_free(k);
  delete expr;
}
