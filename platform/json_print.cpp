// JSON printing, compact and formatted with tabs, without recursion.
#include "platform/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct print_buf_t {
  char *data;
  size_t len;
  size_t cap;
  bool failed;
};

// Room for n more bytes and the NUL; the buffer grows to the next power of
// two that holds them.
bool _reserve(print_buf_t *b, size_t n) noexcept {
  if (b->failed) return false;
  if (n > SIZE_MAX - 1 - b->len) {
    b->failed = true;
    return false;
  }
  size_t need = b->len + n + 1;
  if (need <= b->cap) return true;
  size_t cap = 1;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      b->failed = true;
      return false;
    }
    cap <<= 1;
  }
  char *p = static_cast<char *>(realloc(b->data, cap));
  if (p == nullptr) {
    b->failed = true;
    return false;
  }
  b->data = p;
  b->cap = cap;
  return true;
}

void _put(print_buf_t *b, const char *s, size_t n) noexcept {
  if (!_reserve(b, n)) return;
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

void _puts(print_buf_t *b, const char *s) noexcept { _put(b, s, strlen(s)); }

void _put_repeat(print_buf_t *b, char c, size_t n) noexcept {
  if (!_reserve(b, n)) return;
  memset(b->data + b->len, c, n);
  b->len += n;
}

// Escaped length of one byte: 1, 2 (\" \\ \b \f \n \r \t) or 6 (\u00xx).
size_t _escaped_len(unsigned char c) noexcept {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
    return 2;
  return c < 32 ? 6 : 1;
}

void _put_string(print_buf_t *b, const char *s) noexcept {
  if (s == nullptr) s = "";
  size_t n = 2;
  for (const char *p = s; *p != '\0'; ++p) n += _escaped_len(static_cast<unsigned char>(*p));
  if (!_reserve(b, n)) return;
  char *o = b->data + b->len;
  *o++ = '"';
  for (const char *p = s; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (_escaped_len(c)) {
      case 1:
        *o++ = static_cast<char>(c);
        break;
      case 2:
        *o++ = '\\';
        *o++ = c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r'
             : c == '\t' ? 't' : static_cast<char>(c);
        break;
      default: {
        static constexpr char k_hex[] = "0123456789abcdef";
        memcpy(o, "\\u00", 4);
        o[4] = k_hex[c >> 4];
        o[5] = k_hex[c & 15];
        o += 6;
        break;
      }
    }
  }
  *o++ = '"';
  b->len = static_cast<size_t>(o - b->data);
}

void _put_number(print_buf_t *b, double x, bool nonfinite_null) noexcept {
  if (std::isnan(x)) {
    _puts(b, "null");
    return;
  }
  if (std::isinf(x)) {
    _puts(b, nonfinite_null ? "null" : x > 0 ? "1e309" : "-1e309");
    return;
  }
  char text[32];
  double r = std::round(x);
  int n;
  if (std::fabs(r) <= 9007199254740991.0 && std::fabs(x - r) < 2.2250738585072014e-308)
    n = snprintf(text, sizeof text, "%lld", static_cast<long long>(r));
  else
    n = snprintf(text, sizeof text, "%.15e", x);
  if (n > 0) _put(b, text, static_cast<size_t>(n));
}

// Before a child: the separator after an earlier sibling, then for an object
// member the line break, indentation and key. Object members always have a
// key and array elements never do, so the key tells the parent's kind.
void _put_prefix(print_buf_t *b, const json_item_t *n, bool first, size_t depth,
                 bool formatted) noexcept {
  bool member = n->key != nullptr;
  if (!first) _puts(b, member || !formatted ? "," : ", ");
  if (!member) return;
  if (formatted) {
    _put(b, "\n", 1);
    _put_repeat(b, '\t', depth);
  }
  _put_string(b, n->key);
  _puts(b, formatted ? ":\t" : ":");
}

char *_print(const json_item_t *root, size_t prebuffer, bool formatted,
             bool nonfinite_null) noexcept {
  if (root == nullptr) return nullptr;
  print_buf_t b{};
  b.cap = prebuffer > 0 ? prebuffer : 1;
  b.data = static_cast<char *>(malloc(b.cap));
  if (b.data == nullptr) return nullptr;
  const json_item_t *n = root;
  size_t depth = 0;  // open containers
  for (;;) {
    switch (n->type) {
      case json_type_t::False: _puts(&b, "false"); break;
      case json_type_t::True: _puts(&b, "true"); break;
      case json_type_t::Null: _puts(&b, "null"); break;
      case json_type_t::Number: _put_number(&b, n->number, nonfinite_null); break;
      case json_type_t::String: _put_string(&b, n->string); break;
      case json_type_t::Array:
      case json_type_t::Object:
        if (!json_has_children(n)) {
          _puts(&b, n->type == json_type_t::Array ? "[]" : "{}");
          break;
        }
        _puts(&b, n->type == json_type_t::Array ? "[" : "{");
        ++depth;
        n = n->child.first;
        _put_prefix(&b, n, true, depth, formatted);
        continue;
    }
    // n is complete: go on with its next sibling, closing finished parents.
    for (;;) {
      if (n == root) {
        if (b.failed) {
          free(b.data);
          return nullptr;
        }
        b.data[b.len] = '\0';
        return b.data;
      }
      if (const json_item_t *nx = json_next(n)) {
        n = nx;
        _put_prefix(&b, n, false, depth, formatted);
        break;
      }
      n = n->sibling.next;  // the last child's next is its parent
      if (n->type == json_type_t::Array) {
        _puts(&b, "]");
      } else {
        if (formatted) {
          _put(&b, "\n", 1);
          _put_repeat(&b, '\t', depth - 1);
        }
        _puts(&b, "}");
      }
      --depth;
    }
  }
}

}  // namespace

char *json_print_buffered(const json_item_t *node, int prebuffer, int formatted) noexcept {
  return _print(node, prebuffer > 0 ? static_cast<size_t>(prebuffer) : 1, formatted != 0, false);
}

char *json_print(const json_item_t *node) noexcept { return _print(node, 64, true, true); }
