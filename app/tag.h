// BACnet tag codec: the tagged primitive encodings of application and context
// tags on flat byte arrays. Stateless, allocates nothing.
//
// Encoders write at the front of `out` and return the octets written, or
// -EMSGSIZE (nothing useful written) when `out` is too small.
// Decoders read at the front of `in` and return the octets consumed (> 0), or
// TAG_BAD when the octets are not what was asked for (wrong tag, bad form,
// non-minimal encoding), or TAG_SHORT when `in` ends before the tag's header
// or its declared content does. No decoder reads outside `in`.
// Views (bit, character and octet strings) point into `in` and copy nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Decoder results besides a positive count.
inline constexpr int TAG_BAD = -1;    // not the tag or form asked for
inline constexpr int TAG_SHORT = -2;  // the input ends too early

// Application tag numbers.
enum class app_tag : uint8_t {
  null = 0,
  boolean = 1,
  unsigned_int = 2,
  signed_int = 3,
  real = 4,
  double_real = 5,
  octet_string = 6,
  character_string = 7,
  bit_string = 8,
  enumerated = 9,
  date = 10,
  time = 11,
  object_id = 12,
};

// Largest tag header: extended tag number and a 32-bit extended length.
inline constexpr size_t TAG_HEADER_MAX = 7;
// Declared lengths must stay below this (so that header + length fits an int).
inline constexpr uint32_t TAG_LENGTH_LIMIT = 0x7FFFF478;
// Maximum nesting inside the outer tag of an enclosed value.
inline constexpr unsigned TAG_NESTING_MAX = 15;

// One decoded tag header.
enum class tag_kind : uint8_t { value, opening, closing };
struct tag_header_t {
  uint8_t number;   // tag number 0..254
  bool context;     // context class (else application)
  tag_kind kind;    // opening and closing only for context tags
  uint8_t size;     // header octets, 1..7
  uint32_t lvt;     // length; for an application boolean its value
};

// Bit string view: bit 0 is 0x80 of byte 0.
struct bitstring_t {
  const uint8_t *bytes;  // content octets, not owned
  uint32_t nbytes;       // number of content octets
  uint8_t unused;        // unused bits of the last octet, 0..7
};

// Character string view into an APDU (or any caller-owned text).
struct charstring_t {
  const char *chars;  // not NUL-terminated, not owned
  uint32_t length;    // octets of characters
  uint8_t charset;    // 0 = ANSI X3.4 / UTF-8
};

// Octet string view into an APDU.
struct octetstring_t {
  const uint8_t *bytes;
  uint16_t length;
};

// BACnet Time, copied field by field; 255 = unspecified.
struct bacnet_time_t {
  uint8_t hour, minute, second, hundredths;
};
// BACnet Date; year = encoded year octet + 1900 (255 -> 2155 = unspecified).
struct bacnet_date_t {
  uint16_t year;
  uint8_t month, day, wday;
};

// Object identifier helpers: type << 22 | instance.
inline constexpr uint32_t OBJECT_INSTANCE_MAX = 0x3FFFFF;  // 4194303: unset
inline constexpr uint32_t object_id(uint32_t type, uint32_t instance) noexcept {
  return (type << 22) | (instance & OBJECT_INSTANCE_MAX);
}
inline constexpr uint32_t object_id_type(uint32_t id) noexcept { return id >> 22; }
inline constexpr uint32_t object_id_instance(uint32_t id) noexcept { return id & OBJECT_INSTANCE_MAX; }

// ---- encoders ------------------------------------------------------------------

// Tag header; number < 15 for an application tag (else -EINVAL), any 0..254 for context.
[[nodiscard]] int encode_tag(std::span<uint8_t> out, uint8_t number, bool context, uint32_t lvt) noexcept;
[[nodiscard]] int encode_opening_tag(std::span<uint8_t> out, uint8_t number) noexcept;
[[nodiscard]] int encode_closing_tag(std::span<uint8_t> out, uint8_t number) noexcept;

// Content octets only: v big-endian in the fewest octets (0 is one octet 0x00).
[[nodiscard]] int encode_unsigned(std::span<uint8_t> out, uint32_t v) noexcept;
[[nodiscard]] int encode_unsigned64(std::span<uint8_t> out, uint64_t v) noexcept;
// Two's complement in the fewest octets that keep the sign.
[[nodiscard]] int encode_signed(std::span<uint8_t> out, int32_t v) noexcept;
[[nodiscard]] int encode_signed64(std::span<uint8_t> out, int64_t v) noexcept;

[[nodiscard]] int encode_application_null(std::span<uint8_t> out) noexcept;
[[nodiscard]] int encode_application_boolean(std::span<uint8_t> out, bool b) noexcept;
[[nodiscard]] int encode_context_boolean(std::span<uint8_t> out, uint8_t n, bool b) noexcept;
[[nodiscard]] int encode_application_unsigned(std::span<uint8_t> out, uint32_t v) noexcept;
[[nodiscard]] int encode_application_unsigned64(std::span<uint8_t> out, uint64_t v) noexcept;
[[nodiscard]] int encode_context_unsigned(std::span<uint8_t> out, uint8_t n, uint32_t v) noexcept;
[[nodiscard]] int encode_application_enumerated(std::span<uint8_t> out, uint32_t v) noexcept;
[[nodiscard]] int encode_context_enumerated(std::span<uint8_t> out, uint8_t n, uint32_t v) noexcept;
[[nodiscard]] int encode_application_signed(std::span<uint8_t> out, int32_t v) noexcept;
[[nodiscard]] int encode_application_signed64(std::span<uint8_t> out, int64_t v) noexcept;
[[nodiscard]] int encode_context_signed(std::span<uint8_t> out, uint8_t n, int32_t v) noexcept;
[[nodiscard]] int encode_application_real(std::span<uint8_t> out, float f) noexcept;
[[nodiscard]] int encode_context_real(std::span<uint8_t> out, uint8_t n, float f) noexcept;
[[nodiscard]] int encode_application_double(std::span<uint8_t> out, double d) noexcept;
[[nodiscard]] int encode_context_double(std::span<uint8_t> out, uint8_t n, double d) noexcept;
[[nodiscard]] int encode_application_octet_string(std::span<uint8_t> out, std::span<const uint8_t> bytes) noexcept;
[[nodiscard]] int encode_context_octet_string(std::span<uint8_t> out, uint8_t n, std::span<const uint8_t> bytes) noexcept;

// Character set octet and the characters (no tag).
[[nodiscard]] int encode_character_string(std::span<uint8_t> out, const charstring_t *s) noexcept;
[[nodiscard]] int encode_application_character_string(std::span<uint8_t> out, const charstring_t *s) noexcept;
[[nodiscard]] int encode_context_character_string(std::span<uint8_t> out, uint8_t n, const charstring_t *s) noexcept;
// Tag 7 header with length n + 1 and character set 0, for a caller that copies
// the n characters itself.
[[nodiscard]] int encode_application_text_header(std::span<uint8_t> out, uint32_t n) noexcept;
// A whole application character string with character set 0.
[[nodiscard]] int encode_application_text(std::span<uint8_t> out, std::string_view text) noexcept;
[[nodiscard]] int encode_context_text(std::span<uint8_t> out, uint8_t n, std::string_view text) noexcept;

// Unused-bits octet and the content octets (no tag).
[[nodiscard]] int encode_bitstring(std::span<uint8_t> out, const bitstring_t *bits) noexcept;
[[nodiscard]] int encode_application_bitstring(std::span<uint8_t> out, const bitstring_t *bits) noexcept;
[[nodiscard]] int encode_context_bitstring(std::span<uint8_t> out, uint8_t n, const bitstring_t *bits) noexcept;
// nbits bits from raw octets (bit 0 = 0x80 of bytes[0]; the unused bits are
// written as 0). With bytes null only the header and the unused-bits octet are
// written and counted; the room for the ceil(nbits / 8) octets the caller
// fills after them is checked all the same.
[[nodiscard]] int encode_application_bits(std::span<uint8_t> out, const uint8_t *bytes, uint32_t nbits) noexcept;
[[nodiscard]] int encode_context_bits(std::span<uint8_t> out, uint8_t n, const uint8_t *bytes, uint32_t nbits) noexcept;

// 0xC4 or context n with length 4, then the identifier big-endian.
[[nodiscard]] int encode_application_object_id(std::span<uint8_t> out, uint32_t id) noexcept;
[[nodiscard]] int encode_context_object_id(std::span<uint8_t> out, uint8_t n, uint32_t id) noexcept;
[[nodiscard]] int encode_application_date(std::span<uint8_t> out, const bacnet_date_t *d) noexcept;
[[nodiscard]] int encode_context_date(std::span<uint8_t> out, uint8_t n, const bacnet_date_t *d) noexcept;
[[nodiscard]] int encode_application_time(std::span<uint8_t> out, const bacnet_time_t *t) noexcept;
[[nodiscard]] int encode_context_time(std::span<uint8_t> out, uint8_t n, const bacnet_time_t *t) noexcept;

// ---- decoders ------------------------------------------------------------------

// Any tag header, opening and closing tags included; checks the header's own
// octets against `in` (not the content). Refuses non-minimal lengths, an
// extended tag number below 15 or of 255, and lengths from TAG_LENGTH_LIMIT on.
[[nodiscard]] int decode_tag_header(std::span<const uint8_t> in, tag_header_t *h) noexcept;
// Any application or context value tag (not opening or closing); the header size.
[[nodiscard]] int decode_tag_number_and_value(std::span<const uint8_t> in, uint8_t *number,
                                              uint32_t *lvt) noexcept;
// A value tag of exactly that class and number whose content lies inside `in`;
// the header size, *len the content length (an application boolean's value).
[[nodiscard]] int decode_application_tag(std::span<const uint8_t> in, uint8_t number, uint32_t *len) noexcept;
[[nodiscard]] int decode_context_tag(std::span<const uint8_t> in, uint8_t number, uint32_t *len) noexcept;
// Exactly that opening or closing tag: 1 or 2.
[[nodiscard]] int decode_opening_tag(std::span<const uint8_t> in, uint8_t number) noexcept;
[[nodiscard]] int decode_closing_tag(std::span<const uint8_t> in, uint8_t number) noexcept;
// Predicates on the next header (false for empty input or a bad header).
// decode_is_context_tag: context tag `number`, its opening tag included, not its closing tag.
[[nodiscard]] bool decode_is_context_tag(std::span<const uint8_t> in, uint8_t number) noexcept;
[[nodiscard]] bool decode_is_opening_tag(std::span<const uint8_t> in, uint8_t number) noexcept;
[[nodiscard]] bool decode_is_closing_tag(std::span<const uint8_t> in, uint8_t number) noexcept;

// Content octets only (the caller took the header): len octets of `in`.
// Unsigned 1..4 (64: 1..8) octets, signed 1..4, minimal forms only.
[[nodiscard]] int decode_unsigned(std::span<const uint8_t> in, uint32_t len, uint32_t *v) noexcept;
[[nodiscard]] int decode_unsigned64(std::span<const uint8_t> in, uint32_t len, uint64_t *v) noexcept;
[[nodiscard]] int decode_signed(std::span<const uint8_t> in, uint32_t len, int32_t *v) noexcept;
// Unused-bits octet below 8; no content octets only with 0 unused bits.
[[nodiscard]] int decode_bitstring(std::span<const uint8_t> in, uint32_t len, bitstring_t *bits) noexcept;
// At least the character-set octet; any character set is returned.
[[nodiscard]] int decode_character_string(std::span<const uint8_t> in, uint32_t len, charstring_t *s) noexcept;
// Exactly 4 content octets.
[[nodiscard]] int decode_date(std::span<const uint8_t> in, uint32_t len, bacnet_date_t *d) noexcept;
[[nodiscard]] int decode_time(std::span<const uint8_t> in, uint32_t len, bacnet_time_t *t) noexcept;
// The four octets big-endian.
[[nodiscard]] inline uint32_t decode_unsigned32(std::span<const uint8_t, 4> p) noexcept {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Header and content.
[[nodiscard]] int decode_application_null(std::span<const uint8_t> in) noexcept;
[[nodiscard]] int decode_application_boolean(std::span<const uint8_t> in, bool *b) noexcept;
[[nodiscard]] int decode_context_boolean(std::span<const uint8_t> in, uint8_t n, bool *b) noexcept;
[[nodiscard]] int decode_application_unsigned(std::span<const uint8_t> in, uint32_t *v) noexcept;
[[nodiscard]] int decode_application_unsigned64(std::span<const uint8_t> in, uint64_t *v) noexcept;
[[nodiscard]] int decode_context_unsigned(std::span<const uint8_t> in, uint8_t n, uint32_t *v) noexcept;
[[nodiscard]] int decode_application_enumerated(std::span<const uint8_t> in, uint32_t *v) noexcept;
[[nodiscard]] int decode_context_enumerated(std::span<const uint8_t> in, uint8_t n, uint32_t *v) noexcept;
[[nodiscard]] int decode_application_signed(std::span<const uint8_t> in, int32_t *v) noexcept;
[[nodiscard]] int decode_context_signed(std::span<const uint8_t> in, uint8_t n, int32_t *v) noexcept;
// Length exactly 4 (REAL) or 8 (DOUBLE).
[[nodiscard]] int decode_application_real(std::span<const uint8_t> in, float *f) noexcept;
[[nodiscard]] int decode_context_real(std::span<const uint8_t> in, uint8_t n, float *f) noexcept;
[[nodiscard]] int decode_application_double(std::span<const uint8_t> in, double *d) noexcept;
[[nodiscard]] int decode_context_double(std::span<const uint8_t> in, uint8_t n, double *d) noexcept;
// Octet strings longer than 65535 are refused (the view's length is 16 bits).
[[nodiscard]] int decode_application_octet_string(std::span<const uint8_t> in, octetstring_t *s) noexcept;
[[nodiscard]] int decode_context_octet_string(std::span<const uint8_t> in, uint8_t n, octetstring_t *s) noexcept;
[[nodiscard]] int decode_application_character_string(std::span<const uint8_t> in, charstring_t *s) noexcept;
[[nodiscard]] int decode_context_character_string(std::span<const uint8_t> in, uint8_t n, charstring_t *s) noexcept;
[[nodiscard]] int decode_application_bitstring(std::span<const uint8_t> in, bitstring_t *bits) noexcept;
[[nodiscard]] int decode_context_bitstring(std::span<const uint8_t> in, uint8_t n, bitstring_t *bits) noexcept;
// Only the exact first octet 0xC4; the context form with length exactly 4.
[[nodiscard]] int decode_application_object_id(std::span<const uint8_t> in, uint32_t *id) noexcept;
[[nodiscard]] int decode_context_object_id(std::span<const uint8_t> in, uint8_t n, uint32_t *id) noexcept;
[[nodiscard]] int decode_application_date(std::span<const uint8_t> in, bacnet_date_t *d) noexcept;
[[nodiscard]] int decode_context_date(std::span<const uint8_t> in, uint8_t n, bacnet_date_t *d) noexcept;
[[nodiscard]] int decode_application_time(std::span<const uint8_t> in, bacnet_time_t *t) noexcept;
[[nodiscard]] int decode_context_time(std::span<const uint8_t> in, uint8_t n, bacnet_time_t *t) noexcept;

// Length of a value enclosed in opening and closing tag n at the front of
// `in`, both tags included; nesting beyond TAG_NESTING_MAX inside the outer
// tag, a mismatched closing tag or a bad header gives TAG_BAD, a value whose
// closing tag is not inside `in` TAG_SHORT.
[[nodiscard]] int decode_enclosed_length(std::span<const uint8_t> in, uint8_t n) noexcept;

// Skips one whole value at the front of `in`: a value tag with its content,
// or an opening tag up to its matching closing tag. The octets skipped, or a
// decoder error (a lone closing tag is TAG_BAD).
[[nodiscard]] int decode_skip_value(std::span<const uint8_t> in) noexcept;

// ---- bit strings and character strings ----------------------------------------

// Points the view at bytes holding nbits bits; 0 when the view or bytes are null, else 1.
int bitstring_init(bitstring_t *bits, const uint8_t *bytes, uint32_t nbits) noexcept;
// Octet count ceil(nbits / 8) and unused bits (8 - nbits % 8) % 8.
void bitstring_set_bits_used(bitstring_t *bits, uint32_t nbits) noexcept;
// Sets or clears bit `bit` of caller-owned storage (bit 0 = 0x80 of bytes[0]).
void bitstring_set_bit(uint8_t *bytes, uint32_t bit, bool value) noexcept;
// Bit `bit` of the view; false beyond its used bits.
[[nodiscard]] bool bitstring_bit(const bitstring_t *bits, uint32_t bit) noexcept;
// 8 x octet count - unused bits.
[[nodiscard]] uint32_t bitstring_bits_used(const bitstring_t *bits) noexcept;

// True only for character set 0, length n and equal bytes.
[[nodiscard]] bool characterstring_equals(const charstring_t *s, const char *bytes, uint32_t n) noexcept;
[[nodiscard]] inline std::string_view charstring_view(const charstring_t *s) noexcept {
  return {s->chars, s->length};
}
