// Text arrays built from JSON arrays of strings (the state texts of objects).
#include "platform/text.h"

// Built once the JSON library is in the tree.
#if __has_include("platform/json.h")

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/json.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_TEXT
#define LOG_LEVEL_TEXT LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_TEXT;
constexpr size_t k_max_chars = 65535;  // offsets are u16
}  // namespace

int text_array_fr_json(const json_item_t *array, text_array_t **out) noexcept {
  if (!array) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_array(array)) {
    LOG_ERROR(k_log_level, "not a JSON Array");
    return -1;
  }
  int n = 0;
  for (const json_item_t *c = json_first_child(array); c; c = json_next(c), ++n) {
    if (!json_is_string(c)) {
      LOG_ERROR(k_log_level, "item %d is not a string", n);
      return -1;
    }
  }
  // A validating call also refuses what the building call would refuse.
  size_t total = 0;
  for (const json_item_t *c = json_first_child(array); c; c = json_next(c)) {
    total += strnlen(c->string, k_max_chars + 1);
    if (total > k_max_chars) {
      LOG_ERROR(k_log_level, "overflow buffer");
      return -EOVERFLOW;
    }
  }
  if (!out) return n;
  if (n == 0) {
    *out = nullptr;
    return 0;
  }
  const size_t offsets = 2 * static_cast<size_t>(n);
  void *mem = ::operator new(offsets + total, std::nothrow);
  if (!mem) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  auto *end = static_cast<uint16_t *>(mem);
  char *chars = static_cast<char *>(mem) + offsets;
  size_t at = 0;
  for (const json_item_t *c = json_first_child(array); c; c = json_next(c), ++end) {
    const size_t len = strlen(c->string);
    memcpy(chars + at, c->string, len);
    at += len;
    *end = static_cast<uint16_t>(at);
  }
  *out = static_cast<text_array_t *>(mem);
  return n;
}

#endif
