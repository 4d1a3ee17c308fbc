// Parses arbitrary text as a management request would be parsed, then checks
// that printing, reparsing and duplicating keep the tree's shape.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/json.h"

namespace {

// Walks both trees in step; numbers need only agree roughly, since the
// printed form keeps 16 digits.
bool _same_shape(const json_item_t *a, const json_item_t *b) {
  const json_item_t *ra = a;
  for (;;) {
    if (a->type != b->type) return false;
    if ((a->key == nullptr) != (b->key == nullptr)) return false;
    if (a != ra && a->key != nullptr && strcmp(a->key, b->key) != 0) return false;
    if (a->type == json_type_t::String && strcmp(a->string, b->string) != 0) return false;
    if (a->type == json_type_t::Number && std::isfinite(a->number) &&
        !(std::fabs(a->number - b->number) <= 1e-14 * std::fabs(a->number) + 1e-300))
      return false;
    if (json_has_children(a) != json_has_children(b)) return false;
    if (json_has_children(a)) {
      a = json_first_child(a);
      b = json_first_child(b);
      continue;
    }
    for (;;) {
      if (a == ra) return true;
      const json_item_t *na = json_next(a);
      const json_item_t *nb = json_next(b);
      if ((na == nullptr) != (nb == nullptr)) return false;
      if (na != nullptr) {
        a = na;
        b = nb;
        break;
      }
      a = a->sibling.next;
      b = b->sibling.next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  const char *end = nullptr;
  json_item_t *root = json_parse_opts(text, &end, size % 2 == 1, 4096);
  if (root == nullptr) {
    const char *at = json_get_error_ptr();
    if (at == nullptr || at < text || at > text + size) abort();
    free(text);
    return 0;
  }
  if (end < text || end > text + size) abort();
  for (int formatted = 0; formatted < 2; ++formatted) {
    char *out = json_print_buffered(root, 8, formatted);
    if (out == nullptr) abort();
    json_item_t *again = json_parse_opts(out, nullptr, true, 4096);
    if (again == nullptr || !_same_shape(root, again)) abort();
    json_delete(again);
    free(out);
  }
  json_item_t *copy = json_duplicate(root);
  if (copy == nullptr || !_same_shape(root, copy)) abort();
  json_delete(copy);
  free(json_print(root));
  json_delete(root);
  free(text);
  return 0;
}
