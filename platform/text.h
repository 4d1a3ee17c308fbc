// Short texts and text arrays: compact storage for state texts and other
// small strings of objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct json_item_t;

// A length byte followed by that many characters, no NUL; at most 255.
struct text_t {
  uint8_t length;
};

inline constexpr size_t TEXT_MAX = 255;

inline const char *text_chars(const text_t *t) noexcept { return reinterpret_cast<const char *>(t + 1); }
inline char *text_chars(text_t *t) noexcept { return reinterpret_cast<char *>(t + 1); }
inline std::string_view text_view(const text_t *t) noexcept {
  return t ? std::string_view(text_chars(t), t->length) : std::string_view();
}

// A text_t with room for `Capacity` characters, for records that embed one.
template <size_t Capacity>
struct text_space_t {
  static_assert(Capacity <= TEXT_MAX);
  text_t text;
  char room[Capacity];
};
static_assert(offsetof(text_space_t<1>, room) == sizeof(text_t));

// New text holding the C string, or nullptr for no text, one of 256 bytes or
// more, or no memory. Free with text_free.
text_t *text_new(const char *s) noexcept;
void text_free(text_t *t) noexcept;
// Copies s into dst when its length is at most capacity (and at most 255):
// true; else false and nothing written. dst holds capacity characters.
bool text_set(text_t *dst, const char *s, size_t capacity) noexcept;

// n u16 cumulative end offsets followed by the characters of the n texts, in
// one allocation; the owner keeps n. Text i runs from end[i - 1] (0 for i = 0)
// to end[i], counted from the first character. Characters total below 65536.
struct text_array_t;

// Text i of an array of n texts; empty for no array or i >= n.
std::string_view text_array_at(const text_array_t *a, uint32_t n, uint32_t i) noexcept;
// Builds a text array from a JSON array of strings into *out (nullptr for an
// empty array); with out nullptr it only validates and counts. Returns n, or
// -22 (no array node), -1 (not an array, item not a string), -EOVERFLOW (the
// characters reach 65536), -12 (no memory), each with an error line.
int text_array_fr_json(const json_item_t *array, text_array_t **out) noexcept;
// Frees an array from text_array_fr_json; nullptr is ignored.
void text_array_free(text_array_t *a) noexcept;
