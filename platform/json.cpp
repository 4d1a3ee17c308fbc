// JSON trees: construction, lookup, surgery, integer conversions and the
// parser. Every walk is iterative.
//
// A child list is circular with the container as its sentinel: a child's
// sibling.next/prev is either another child or the container. A neighbour is
// a sibling exactly when its own link points back at the node, so no parent
// pointer or marker is stored.
#include "platform/json.h"

#include <charconv>
#include <cinttypes>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// Where the calling thread's last parse failed.
thread_local const char *t_error_ptr;

constexpr double k_two63 = 9223372036854775808.0;
constexpr double k_two64 = 18446744073709551616.0;

bool _is_container(const json_item_t *n) noexcept {
  return n->type == json_type_t::Array || n->type == json_type_t::Object;
}

bool _linked(const json_item_t *n) noexcept { return n->sibling.next != nullptr; }

json_item_t *_new_item(json_type_t t) noexcept {
  json_item_t *n = new (std::nothrow) json_item_t{};
  if (n == nullptr) return nullptr;
  n->type = t;
  if (_is_container(n)) n->child = {n, n};
  return n;
}

void _drop_key(json_item_t *n) noexcept {
  if (n->const_key == 0) free(n->key);
  n->key = nullptr;
  n->const_key = 0;
}

void _free_one(json_item_t *n) noexcept {
  _drop_key(n);
  if (n->type == json_type_t::String) free(n->string);
  delete n;
}

// Frees an unlinked node and everything below it, without recursion.
void _free_tree(json_item_t *root) noexcept {
  json_item_t *cur = root;
  for (;;) {
    if (json_has_children(cur)) {
      cur = cur->child.first;
      continue;
    }
    // cur has no children left: free it and go on with its next sibling, or
    // with its parent, whose children are then all gone.
    for (;;) {
      if (cur == root) {
        _free_one(cur);
        return;
      }
      json_item_t *nx = cur->sibling.next;
      bool sibling = nx->sibling.prev == cur;
      _free_one(cur);
      cur = nx;
      if (sibling) break;
    }
  }
}

void _append(json_item_t *c, json_item_t *item) noexcept {
  json_item_t *last = c->child.last;
  item->sibling.next = c;
  item->sibling.prev = last;
  if (last == c) c->child.first = item;
  else last->sibling.next = item;
  c->child.last = item;
}

// Points the neighbours of `from` at `to` (or at each other when to is none).
void _relink(json_item_t *from, json_item_t *to) noexcept {
  json_item_t *prev = from->sibling.prev;
  json_item_t *next = from->sibling.next;
  bool prev_sibling = prev->sibling.next == from;
  bool next_sibling = next->sibling.prev == from;
  json_item_t *to_next = to ? to : next;
  json_item_t *to_prev = to ? to : prev;
  if (prev_sibling) prev->sibling.next = to_next;
  else prev->child.first = to_next;
  if (next_sibling) next->sibling.prev = to_prev;
  else next->child.last = to_prev;
  if (to) to->sibling = from->sibling;
  from->sibling = {nullptr, nullptr};
}

void _unlink(json_item_t *n) noexcept {
  if (_linked(n)) _relink(n, nullptr);
}

// Parent of a linked node: the node that ends its run of siblings.
json_item_t *_parent(const json_item_t *n) noexcept {
  if (!_linked(n)) return nullptr;
  const json_item_t *cur = n;
  json_item_t *nx = cur->sibling.next;
  while (nx->sibling.prev == cur) {
    cur = nx;
    nx = nx->sibling.next;
  }
  return nx;
}

// True when x is y or lies below y.
bool _inside(const json_item_t *x, const json_item_t *y) noexcept {
  for (const json_item_t *n = x; n != nullptr; n = _parent(n))
    if (n == y) return true;
  return false;
}

// An item may join container when it is unlinked and the link makes no cycle.
bool _can_add(const json_item_t *container, json_type_t type, const json_item_t *item) noexcept {
  if (container == nullptr || item == nullptr || container->type != type) return false;
  if (_linked(item) || item == container) return false;
  return !(json_has_children(item) && _inside(container, item));
}

bool _key_is(const json_item_t *n, const char *key) noexcept {
  return n->key != nullptr && strcmp(n->key, key) == 0;
}

// Deletes every member with key. The matches are unlinked first and freed
// afterwards, so a key that points into one of them stays valid while the
// members are compared.
int _delete_members(json_item_t *object, const char *key) noexcept {
  json_item_t *doomed = nullptr;
  for (json_item_t *c : json_children(object)) {
    if (!_key_is(c, key)) continue;
    _unlink(c);
    c->sibling.next = doomed;  // a private chain, walked below
    doomed = c;
  }
  int found = doomed != nullptr ? 1 : 0;
  while (doomed != nullptr) {
    json_item_t *nx = doomed->sibling.next;
    doomed->sibling.next = nullptr;
    _free_tree(doomed);
    doomed = nx;
  }
  return found;
}

json_item_t *_copy_one(const json_item_t *src, bool with_key) noexcept {
  json_item_t *n = _new_item(src->type);
  if (n == nullptr) return nullptr;
  if (src->type == json_type_t::Number) {
    n->number = src->number;
  } else if (src->type == json_type_t::String && src->string != nullptr) {
    n->string = strdup(src->string);
    if (n->string == nullptr) {
      delete n;
      return nullptr;
    }
  }
  if (with_key && src->key != nullptr) {
    if (src->const_key != 0) {
      n->key = src->key;
      n->const_key = 1;
    } else if ((n->key = strdup(src->key)) == nullptr) {
      _free_one(n);
      return nullptr;
    }
  }
  return n;
}

// Integer text: optional sign, then decimal, 0x hexadecimal or 0 octal.
const char *_parse_int_text(const char *s, bool *neg, uint64_t *mag) noexcept {
  const char *p = s;
  *neg = false;
  if (*p == '+' || *p == '-') *neg = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  if (*p == '\0') return "invalid value string";
  uint64_t v = 0;
  bool overflow = false;
  for (; *p != '\0'; ++p) {
    unsigned d;
    if (*p >= '0' && *p <= '9') d = static_cast<unsigned>(*p - '0');
    else if (*p >= 'a' && *p <= 'f') d = static_cast<unsigned>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F') d = static_cast<unsigned>(*p - 'A' + 10);
    else return "invalid value string";
    if (d >= base) return "invalid value string";
    if (v > (UINT64_MAX - d) / base) overflow = true;
    else v = v * base + d;
  }
  if (overflow) return "value out of range";
  *mag = v;
  return nullptr;
}

// ---- Parser

bool _is_space(char c) noexcept {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

const char *_skip(const char *p) noexcept {
  while (_is_space(*p)) ++p;
  return p;
}

bool _is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Four hexadecimal digits at p (all readable), or -1.
int _hex4(const char *p) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v << 4 | d;
  }
  return v;
}

char *_put_utf8(char *o, unsigned cp) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | cp >> 6);
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | cp >> 12);
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | cp >> 18);
    *o++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// The string whose opening quote is at p, decoded into a malloc'd text.
// Returns the position behind it, or none with *fail set.
const char *_parse_string(const char *p, char **out, const char **fail) noexcept {
  // Its extent first: up to the next unescaped quote or the text's end. A
  // backslash right before the end cuts an escape off.
  const char *s = p + 1;
  const char *q = s;
  while (*q != '\0' && *q != '"') {
    if (*q == '\\') {
      if (q[1] == '\0') {
        *fail = q;
        return nullptr;
      }
      q += 2;
    } else {
      ++q;
    }
  }
  bool at_text_end = *q == '\0';
  // Escapes only shrink: the decoded text fits in the escaped length.
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(q - s) + 1));
  if (buf == nullptr) {
    *fail = p;
    return nullptr;
  }
  char *o = buf;
  // Only JSON's escapes are read: anything else, a \u without four hex
  // digits and a surrogate half without its partner fail at their backslash.
  auto refuse = [&](const char *at) {
    free(buf);
    *fail = at;
    return nullptr;
  };
  for (const char *r = s; r < q;) {
    char c = *r++;
    if (c != '\\') {
      *o++ = c;
      continue;
    }
    const char *esc = r - 1;
    c = *r++;  // the scan above put it before q
    switch (c) {
      case 'b': *o++ = '\b'; continue;
      case 'f': *o++ = '\f'; continue;
      case 'n': *o++ = '\n'; continue;
      case 'r': *o++ = '\r'; continue;
      case 't': *o++ = '\t'; continue;
      case '"': case '\\': case '/': *o++ = c; continue;
      case 'u': break;
      default: return refuse(esc);
    }
    if (q - r < 4) return refuse(at_text_end ? r : esc);  // cut off by the end or the quote
    int cp = _hex4(r);
    r += 4;
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return refuse(esc);  // lone low half
    if (cp == 0) continue;  // a text cannot hold it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (q - r < 2 || r[0] != '\\' || r[1] != 'u') return refuse(esc);  // a high half alone
      if (q - r < 6) return refuse(at_text_end ? r + 2 : esc);
      const int lo = _hex4(r + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return refuse(esc);
      r += 6;
      o = _put_utf8(o, 0x10000u + (static_cast<unsigned>(cp - 0xD800) << 10) +
                           static_cast<unsigned>(lo - 0xDC00));
      continue;
    }
    o = _put_utf8(o, static_cast<unsigned>(cp));
  }
  *o = '\0';
  *out = buf;
  return at_text_end ? q : q + 1;
}

// Whether the digits from first (through the integer part up to int_end,
// then the fraction) are at most those of the largest double as the printer
// writes it, 1.797693134862316e+308, which lies just beyond the range: such a
// number is read as the largest double, so every printed number reads back.
bool _printed_max(const char *first, const char *int_end, const char *frac,
                  const char *frac_end) noexcept {
  static constexpr char k_max[] = "1797693134862316";
  size_t i = 0;
  for (const char *d = first; d < frac_end; ++d) {
    if (d == int_end) d = frac;  // over the point
    if (d == frac_end) break;
    const char want = i < sizeof k_max - 1 ? k_max[i] : '0';
    ++i;
    if (*d != want) return *d < want;
  }
  return true;
}

// The number at p (a minus sign or a digit). The text is validated here and
// converted with correct rounding by from_chars, so no digit count or
// exponent can overflow or turn into NaN; a value beyond the double range
// fails at p (or, allowed, is an infinity of its sign), one below it is a
// zero of its sign.
const char *_parse_number(const char *p, double *out, const char **fail,
                          bool allow_infinite) noexcept {
  const char *s = p;
  bool neg = *s == '-';
  if (neg) ++s;
  const char *int_start = s;
  if (*s == '0') {
    ++s;
  } else if (*s >= '1' && *s <= '9') {
    while (_is_digit(*s)) ++s;
  } else {
    *fail = s;
    return nullptr;
  }
  const char *int_end = s;
  const char *frac = s;
  const char *frac_end = s;
  if (*s == '.' && _is_digit(s[1])) {
    frac = ++s;
    while (_is_digit(*s)) ++s;
    frac_end = s;
  }
  long long exp = 0;
  if (*s == 'e' || *s == 'E') {
    ++s;
    bool eneg = false;
    if (*s == '+' || *s == '-') eneg = *s++ == '-';
    if (!_is_digit(*s)) {
      *fail = s;
      return nullptr;
    }
    for (; _is_digit(*s); ++s)
      if (exp < 1000000000) exp = exp * 10 + (*s - '0');
    if (eneg) exp = -exp;
  }
  double v = 0;
  auto r = std::from_chars(p, s, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal magnitude: the value is 0.d... x 10^(m + exp).
    long long m = 0;
    bool zero = false;
    const char *first = int_start;  // the first significant digit
    if (*int_start != '0') {
      m = int_end - int_start;
    } else {
      const char *z = frac;
      while (z < frac_end && *z == '0') ++z;
      zero = z == frac_end;
      m = -(z - frac);
      first = z;
    }
    const bool huge = !zero && m + exp > 0;
    if (huge && m + exp == DBL_MAX_10_EXP + 1 && _printed_max(first, int_end, frac, frac_end)) {
      v = DBL_MAX;  // the largest double as printed: it reads back as itself
    } else if (huge && !allow_infinite) {  // no number a reader of ours could print back
      *fail = p;
      return nullptr;
    } else {
      v = huge ? HUGE_VAL : 0.0;
    }
    if (neg) v = -v;
  } else if (r.ec != std::errc() || r.ptr != s) {
    *fail = p;
    return nullptr;
  }
  *out = v;
  return s;
}

enum class parse_step_t : uint8_t { value, after_value, member };

}  // namespace

// ---- Construction

json_item_t *json_create_null() noexcept { return _new_item(json_type_t::Null); }
json_item_t *json_create_true() noexcept { return _new_item(json_type_t::True); }
json_item_t *json_create_false() noexcept { return _new_item(json_type_t::False); }

json_item_t *json_create_bool(int b) noexcept {
  return _new_item(b != 0 ? json_type_t::True : json_type_t::False);
}

json_item_t *json_create_number(double v) noexcept {
  json_item_t *n = _new_item(json_type_t::Number);
  if (n != nullptr) n->number = v;
  return n;
}

json_item_t *json_create_string(const char *text) noexcept {
  if (text == nullptr) return nullptr;
  json_item_t *n = _new_item(json_type_t::String);
  if (n == nullptr) return nullptr;
  n->string = strdup(text);
  if (n->string == nullptr) {
    delete n;
    return nullptr;
  }
  return n;
}

json_item_t *json_create_array() noexcept { return _new_item(json_type_t::Array); }
json_item_t *json_create_object() noexcept { return _new_item(json_type_t::Object); }

json_item_t *json_create_int64(int64_t v) noexcept {
  constexpr int64_t lim = int64_t{1} << 53;
  if (v >= -lim && v <= lim) return json_create_number(static_cast<double>(v));
  char text[24];
  snprintf(text, sizeof text, "%" PRId64, v);
  return json_create_string(text);
}

json_item_t *json_create_uint64(uint64_t v) noexcept {
  if (v <= uint64_t{1} << 53) return json_create_number(static_cast<double>(v));
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, v);
  return json_create_string(text);
}

// ---- Lookup and walking

json_item_t *json_get_object_item(const json_item_t *object, const char *key) noexcept {
  if (!json_is_object(object) || key == nullptr) return nullptr;
  for (json_item_t *c = object->child.last; c != object; c = c->sibling.prev)
    if (_key_is(c, key)) return c;
  return nullptr;
}

bool json_has_children(const json_item_t *node) noexcept {
  return node != nullptr && _is_container(node) && node->child.first != node;
}

json_item_t *json_first_child(const json_item_t *node) noexcept {
  return json_has_children(node) ? node->child.first : nullptr;
}

json_item_t *json_last_child(const json_item_t *node) noexcept {
  return json_has_children(node) ? node->child.last : nullptr;
}

json_item_t *json_next(const json_item_t *item) noexcept {
  if (item == nullptr || !_linked(item)) return nullptr;
  json_item_t *nx = item->sibling.next;
  return nx->sibling.prev == item ? nx : nullptr;
}

json_item_t *json_prev(const json_item_t *item) noexcept {
  if (item == nullptr || !_linked(item)) return nullptr;
  json_item_t *pv = item->sibling.prev;
  return pv->sibling.next == item ? pv : nullptr;
}

size_t json_child_count(const json_item_t *node) noexcept {
  size_t n = 0;
  for (json_item_t *c = json_first_child(node); c != nullptr; c = json_next(c)) ++n;
  return n;
}

json_item_t *json_get_array_item(const json_item_t *array, size_t index) noexcept {
  json_item_t *c = json_first_child(array);
  for (; c != nullptr && index > 0; --index) c = json_next(c);
  return c;
}

// ---- Conversions

int json_get_int(const json_item_t *number) noexcept {
  if (!json_is_number(number) || std::isnan(number->number)) return 0;
  double x = number->number;
  if (x >= 2147483647.0) return INT_MAX;
  if (x <= -2147483648.0) return INT_MIN;
  return static_cast<int>(x);
}

const char *json_get_int64(const json_item_t *node, int64_t *out) noexcept {
  if (node == nullptr) return "null argument\r\n";
  int64_t v;
  if (node->type == json_type_t::Number) {
    double x = node->number;
    if (!(x >= -k_two63 && x < k_two63)) return "value out of range";  // NaN too
    v = static_cast<int64_t>(x);
  } else if (node->type == json_type_t::String) {
    if (node->string == nullptr) return "invalid value string";
    bool neg;
    uint64_t mag;
    const char *err = _parse_int_text(node->string, &neg, &mag);
    if (err != nullptr) return err;
    if (neg ? mag > uint64_t{1} << 63 : mag > uint64_t{INT64_MAX}) return "value out of range";
    v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  } else {
    return "invalid json type";
  }
  if (out != nullptr) *out = v;
  return nullptr;
}

const char *json_get_uint64(const json_item_t *node, uint64_t *out) noexcept {
  if (node == nullptr) return "null argument\r\n";
  uint64_t v;
  if (node->type == json_type_t::Number) {
    double x = node->number;
    if (!(x >= 0 && x < k_two64)) return "value out of range";
    v = static_cast<uint64_t>(x);
  } else if (node->type == json_type_t::String) {
    if (node->string == nullptr) return "invalid value string";
    bool neg;
    const char *err = _parse_int_text(node->string, &neg, &v);
    if (err != nullptr) return err;
    if (neg && v != 0) return "value out of range";
  } else {
    return "invalid json type";
  }
  if (out != nullptr) *out = v;
  return nullptr;
}

// ---- Tree surgery

bool json_add_item_to_array(json_item_t *array, json_item_t *item) noexcept {
  if (!_can_add(array, json_type_t::Array, item)) return false;
  _drop_key(item);  // array elements carry no key
  _append(array, item);
  return true;
}

bool json_add_item_to_object(json_item_t *object, const char *key, json_item_t *item) noexcept {
  if (key == nullptr || !_can_add(object, json_type_t::Object, item)) return false;
  char *copy = strdup(key);
  if (copy == nullptr) return false;
  _drop_key(item);
  item->key = copy;
  _append(object, item);
  return true;
}

bool json_add_item_to_object_cs(json_item_t *object, const char *key, json_item_t *item) noexcept {
  if (key == nullptr || !_can_add(object, json_type_t::Object, item)) return false;
  _drop_key(item);
  item->key = const_cast<char *>(key);
  item->const_key = 1;
  _append(object, item);
  return true;
}

bool json_add_or_free(json_item_t *object, const char *key, json_item_t *item) noexcept {
  if (item == nullptr) return false;
  if (json_add_item_to_object_cs(object, key, item)) return true;
  json_delete(item);
  return false;
}

bool json_add_number(json_item_t *object, const char *key, double value) noexcept {
  return json_add_or_free(object, key, json_create_number(value));
}

bool json_add_bool(json_item_t *object, const char *key, bool value) noexcept {
  return json_add_or_free(object, key, json_create_bool(value));
}

json_item_t *json_detach_item(json_item_t *item) noexcept {
  if (item == nullptr) return nullptr;
  _unlink(item);
  _drop_key(item);
  return item;
}

json_item_t *json_detach_item_from_object(json_item_t *object, const char *key) noexcept {
  return json_detach_item(json_get_object_item(object, key));
}

int json_delete_item_from_object(json_item_t *object, const char *key) noexcept {
  if (!json_is_object(object) || key == nullptr) return 0;
  return _delete_members(object, key);
}

namespace {

// item (unlinked) takes old's place and key; old is freed.
void _replace(json_item_t *old, json_item_t *item) noexcept {
  _relink(old, item);
  _drop_key(item);
  item->key = old->key;
  item->const_key = old->const_key;
  old->key = nullptr;
  old->const_key = 0;
  _free_tree(old);
}

}  // namespace

int json_replace_item_in_object(json_item_t *object, const char *key, json_item_t *item) noexcept {
  if (key == nullptr || !_can_add(object, json_type_t::Object, item)) return 0;
  json_item_t *old = json_get_object_item(object, key);
  if (old == nullptr) return 0;
  _replace(old, item);
  return 1;
}

int json_move_item(json_item_t *destination, json_item_t *source, const char *key) noexcept {
  if (!json_is_object(destination) || !json_is_object(source) || key == nullptr ||
      destination == source)
    return 0;
  json_item_t *m = json_get_object_item(source, key);
  if (m == nullptr || _inside(destination, m)) return 0;
  json_item_t *old = json_get_object_item(destination, key);
  if (old != nullptr) {
    if (_inside(source, old)) return 0;  // replacing old would free source
    _unlink(m);
    _replace(old, m);
    return 1;
  }
  // Copy the key before the detach: it may be m's own.
  char *copy = strdup(key);
  if (copy == nullptr) return 0;
  json_detach_item(m);
  m->key = copy;
  _append(destination, m);
  return 0;
}

int json_merge_object(json_item_t *destination, json_item_t *source, int keep) noexcept {
  if (!json_is_object(destination) || !json_is_object(source)) return 0;
  // A member of source holding destination would make a cycle, and a member
  // of destination holding source could be deleted under us.
  if (_inside(destination, source) || _inside(source, destination)) return 0;
  while (json_item_t *m = json_first_child(source)) {
    _unlink(m);  // keeps its key
    if (keep == 0 && m->key != nullptr) _delete_members(destination, m->key);
    _append(destination, m);
  }
  return 1;
}

json_item_t *json_duplicate(const json_item_t *node) noexcept {
  if (node == nullptr) return nullptr;
  json_item_t *root = _copy_one(node, false);
  if (root == nullptr) return nullptr;
  const json_item_t *s = node;
  json_item_t *d = root;  // the copy of s; appended last, so its next is its parent
  for (;;) {
    json_item_t *parent;
    if (json_has_children(s)) {
      parent = d;
      s = s->child.first;
    } else {
      for (;;) {
        if (s == node) return root;
        const json_item_t *nx = json_next(s);
        if (nx != nullptr) {
          s = nx;
          parent = d->sibling.next;
          break;
        }
        s = s->sibling.next;
        d = d->sibling.next;
      }
    }
    json_item_t *c = _copy_one(s, true);
    if (c == nullptr) {
      _free_tree(root);
      return nullptr;
    }
    _append(parent, c);
    d = c;
  }
}

void json_delete(json_item_t *node) noexcept {
  if (node == nullptr) return;
  _unlink(node);
  _free_tree(node);
}

// ---- Parsing

json_item_t *json_parse_opts(const char *text, const char **end, bool require_end,
                             int item_limit, bool allow_infinite) noexcept {
  t_error_ptr = nullptr;
  if (text == nullptr) return nullptr;
  const char *pos = text;
  const char *fail = nullptr;
  json_item_t *root = nullptr;
  json_item_t *cur = nullptr;  // the open container; always its parent's last child
  char *key = nullptr;         // member name waiting for its value
  int left = item_limit;
  parse_step_t step = parse_step_t::value;
  for (;;) {
    if (step == parse_step_t::value) {
      pos = _skip(pos);
      if (left <= 0) {
        fail = pos;
        break;
      }
      --left;
      const char *at = pos;
      json_item_t *n = nullptr;
      char c = *pos;
      if (c == 'n' && strncmp(pos, "null", 4) == 0) {
        n = _new_item(json_type_t::Null);
        pos += 4;
      } else if (c == 'f' && strncmp(pos, "false", 5) == 0) {
        n = _new_item(json_type_t::False);
        pos += 5;
      } else if (c == 't' && strncmp(pos, "true", 4) == 0) {
        n = _new_item(json_type_t::True);
        pos += 4;
      } else if (c == '"') {
        char *s = nullptr;
        const char *np = _parse_string(pos, &s, &fail);
        if (np == nullptr) break;
        n = _new_item(json_type_t::String);
        if (n != nullptr) n->string = s;
        else free(s);
        pos = np;
      } else if (c == '-' || _is_digit(c)) {
        double v;
        const char *np = _parse_number(pos, &v, &fail, allow_infinite);
        if (np == nullptr) break;
        n = json_create_number(v);
        pos = np;
      } else if (c == '[') {
        n = _new_item(json_type_t::Array);
        ++pos;
      } else if (c == '{') {
        n = _new_item(json_type_t::Object);
        ++pos;
      } else {
        fail = pos;
        break;
      }
      if (n == nullptr) {
        fail = at;
        break;
      }
      if (cur == nullptr) {
        root = n;
      } else {
        n->key = key;
        key = nullptr;
        _append(cur, n);
      }
      step = parse_step_t::after_value;
      if (_is_container(n)) {
        char close = n->type == json_type_t::Array ? ']' : '}';
        pos = _skip(pos);
        if (*pos == close) {
          ++pos;
        } else {
          cur = n;
          step = n->type == json_type_t::Array ? parse_step_t::value : parse_step_t::member;
        }
      }
    } else if (step == parse_step_t::after_value) {
      if (cur == nullptr) break;  // the root is complete
      char close = cur->type == json_type_t::Array ? ']' : '}';
      pos = _skip(pos);
      bool comma = *pos == ',';
      if (comma) pos = _skip(pos + 1);
      if (*pos == close) {  // also after a trailing comma
        ++pos;
        cur = cur == root ? nullptr : cur->sibling.next;
      } else if (comma) {
        step = cur->type == json_type_t::Array ? parse_step_t::value : parse_step_t::member;
      } else {
        fail = pos;
        break;
      }
    } else {
      pos = _skip(pos);
      if (*pos != '"') {
        fail = pos;
        break;
      }
      const char *np = _parse_string(pos, &key, &fail);
      if (np == nullptr) break;
      pos = _skip(np);
      if (*pos != ':') {
        fail = pos;
        break;
      }
      ++pos;
      step = parse_step_t::value;
    }
  }
  if (fail == nullptr && require_end && *_skip(pos) != '\0') fail = _skip(pos);
  if (fail != nullptr) {
    free(key);
    json_delete(root);
    t_error_ptr = fail;
    if (end != nullptr) *end = fail;
    return nullptr;
  }
  if (end != nullptr) *end = pos;
  return root;
}

json_item_t *json_parse(const char *text) noexcept {
  return json_parse_opts(text, nullptr, false, JSON_ITEM_LIMIT);
}

const char *json_get_error_ptr() noexcept { return t_error_ptr; }
