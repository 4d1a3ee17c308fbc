// Short texts and the text-array layout.
#include "platform/text.h"

#include <cstring>
#include <new>

text_t *text_new(const char *s) noexcept {
  if (!s) return nullptr;
  const size_t len = strnlen(s, TEXT_MAX + 1);
  if (len > TEXT_MAX) return nullptr;
  void *mem = ::operator new(sizeof(text_t) + len, std::nothrow);
  if (!mem) return nullptr;
  auto *t = new (mem) text_t{static_cast<uint8_t>(len)};
  memcpy(text_chars(t), s, len);
  return t;
}

void text_free(text_t *t) noexcept { ::operator delete(t); }

bool text_set(text_t *dst, const char *s, size_t capacity) noexcept {
  if (!dst || !s) return false;
  const size_t limit = capacity < TEXT_MAX ? capacity : TEXT_MAX;
  const size_t len = strnlen(s, limit + 1);
  if (len > limit) return false;
  dst->length = static_cast<uint8_t>(len);
  memcpy(text_chars(dst), s, len);
  return true;
}

std::string_view text_array_at(const text_array_t *a, uint32_t n, uint32_t i) noexcept {
  if (!a || i >= n) return {};
  const auto *end = reinterpret_cast<const uint16_t *>(a);
  const char *chars = reinterpret_cast<const char *>(end + n);
  const uint16_t from = i ? end[i - 1] : 0;
  return std::string_view(chars + from, static_cast<size_t>(end[i] - from));
}

void text_array_free(text_array_t *a) noexcept { ::operator delete(a); }
