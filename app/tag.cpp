// BACnet tag codec. Multi-octet values are read and written octet by octet,
// so the host's byte order and alignment never matter.
#include "app/tag.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr uint8_t CONTEXT_BIT = 0x08;
constexpr uint8_t LVT_EXTENDED = 5;
constexpr uint8_t LVT_OPENING = 6;
constexpr uint8_t LVT_CLOSING = 7;
constexpr uint8_t NUMBER_EXTENDED = 15;
constexpr uint8_t NUMBER_INVALID = 255;

// ---- writing ----

size_t _tag_size(uint8_t number, uint32_t lvt) noexcept {
  size_t n = number >= NUMBER_EXTENDED ? 2 : 1;
  if (lvt < LVT_EXTENDED) return n;
  if (lvt < 254) return n + 1;
  if (lvt < 65536) return n + 3;
  return n + 5;
}

void _put_be(uint8_t *p, uint64_t v, size_t n) noexcept {
  for (size_t i = n; i-- > 0; v >>= 8) p[i] = uint8_t(v);
}

// Header at p; the caller checked the room with _tag_size.
size_t _put_tag(uint8_t *p, uint8_t number, bool context, uint32_t lvt) noexcept {
  const uint8_t cls = context ? CONTEXT_BIT : 0;
  size_t pos = 0;
  const uint8_t field = lvt < LVT_EXTENDED ? uint8_t(lvt) : LVT_EXTENDED;
  if (number >= NUMBER_EXTENDED) {
    p[pos++] = uint8_t(0xF0 | cls | field);
    p[pos++] = number;
  } else {
    p[pos++] = uint8_t(number << 4 | cls | field);
  }
  if (lvt < LVT_EXTENDED) return pos;
  if (lvt < 254) {
    p[pos++] = uint8_t(lvt);
  } else if (lvt < 65536) {
    p[pos++] = 254;
    _put_be(p + pos, lvt, 2);
    pos += 2;
  } else {
    p[pos++] = 255;
    _put_be(p + pos, lvt, 4);
    pos += 4;
  }
  return pos;
}

size_t _unsigned_size(uint64_t v) noexcept {
  return v == 0 ? 1 : size_t(71 - std::countl_zero(v)) / 8;
}

size_t _signed_size(int64_t v) noexcept {
  const uint64_t magnitude = v < 0 ? ~uint64_t(v) : uint64_t(v);
  return size_t(72 - std::countl_zero(magnitude)) / 8;
}

bool _tag_number_ok(uint8_t number, bool context) noexcept {
  return number != NUMBER_INVALID && (context || number < NUMBER_EXTENDED);
}

// A tag with content: header, then `content` octets copied from src (or
// written by fill when src is null). Returns the total or -EMSGSIZE/-EINVAL.
int _put_tagged(std::span<uint8_t> out, uint8_t number, bool context, const uint8_t *src,
                uint32_t len) noexcept {
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const size_t h = _tag_size(number, len);
  if (len > out.size() || h > out.size() - len) return -EMSGSIZE;
  _put_tag(out.data(), number, context, len);
  if (len && src) std::memcpy(out.data() + h, src, len);
  return int(h + len);
}

int _put_uint(std::span<uint8_t> out, uint8_t number, bool context, uint64_t v) noexcept {
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const size_t n = _unsigned_size(v);
  const size_t h = _tag_size(number, uint32_t(n));
  if (out.size() < h + n) return -EMSGSIZE;
  _put_tag(out.data(), number, context, uint32_t(n));
  _put_be(out.data() + h, v, n);
  return int(h + n);
}

int _put_sint(std::span<uint8_t> out, uint8_t number, bool context, int64_t v) noexcept {
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const size_t n = _signed_size(v);
  const size_t h = _tag_size(number, uint32_t(n));
  if (out.size() < h + n) return -EMSGSIZE;
  _put_tag(out.data(), number, context, uint32_t(n));
  _put_be(out.data() + h, uint64_t(v), n);
  return int(h + n);
}

int _put_fixed(std::span<uint8_t> out, uint8_t number, bool context, uint64_t v, uint32_t n) noexcept {
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const size_t h = _tag_size(number, n);
  if (out.size() < h + n) return -EMSGSIZE;
  _put_tag(out.data(), number, context, n);
  _put_be(out.data() + h, v, n);
  return int(h + n);
}

// Character set octet and characters after a header.
int _put_string(std::span<uint8_t> out, uint8_t number, bool context, uint8_t charset,
                const char *chars, uint32_t len) noexcept {
  if (len >= TAG_LENGTH_LIMIT - 1) return -EMSGSIZE;
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const uint32_t content = len + 1;
  const size_t h = _tag_size(number, content);
  if (content > out.size() || h > out.size() - content) return -EMSGSIZE;
  _put_tag(out.data(), number, context, content);
  out[h] = charset;
  if (len) std::memcpy(out.data() + h + 1, chars, len);
  return int(h + content);
}

// Unused-bits octet and content after a header; with bytes null only the
// unused-bits octet is written (and counted).
int _put_bits(std::span<uint8_t> out, uint8_t number, bool context, const uint8_t *bytes,
              uint32_t nbytes, uint8_t unused) noexcept {
  if (nbytes >= TAG_LENGTH_LIMIT - 1 || unused > 7 || (nbytes == 0 && unused)) return -EINVAL;
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const uint32_t content = nbytes + 1;
  const size_t h = _tag_size(number, content);
  if (content > out.size() || h > out.size() - content) return -EMSGSIZE;
  _put_tag(out.data(), number, context, content);
  out[h] = unused;
  if (!bytes) return int(h + 1);
  if (nbytes) {
    std::memcpy(out.data() + h + 1, bytes, nbytes);
    out[h + nbytes] &= uint8_t(0xFF << unused);
  }
  return int(h + content);
}

// ---- reading ----

uint64_t _get_be(const uint8_t *p, size_t n) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Content of a value tag of the given class and number: *content is set to
// the content octets (inside `in`). The header size or a decoder error.
int _take(std::span<const uint8_t> in, uint8_t number, bool context, tag_header_t *h,
          std::span<const uint8_t> *content) noexcept {
  const int rc = decode_tag_header(in, h);
  if (rc < 0) return rc;
  if (h->context != context || h->kind != tag_kind::value || h->number != number) return TAG_BAD;
  if (!context && number == uint8_t(app_tag::boolean)) {
    *content = {};
    return rc;
  }
  if (h->lvt > in.size() - h->size) return TAG_SHORT;
  *content = in.subspan(h->size, h->lvt);
  return rc;
}

bool _is_app_boolean(const tag_header_t &h) noexcept {
  return !h.context && h.number == uint8_t(app_tag::boolean);
}

// Octets of one value tag with its content (not opening or closing).
int _value_size(std::span<const uint8_t> in, const tag_header_t &h) noexcept {
  if (_is_app_boolean(h)) return h.lvt <= 1 ? h.size : TAG_BAD;
  if (h.lvt > in.size() - h.size) return TAG_SHORT;
  return int(h.size + h.lvt);
}

template <typename T, typename Decode>
int _decode_tagged(std::span<const uint8_t> in, uint8_t number, bool context, T *out,
                   Decode decode) noexcept {
  tag_header_t h;
  std::span<const uint8_t> content;
  const int rc = _take(in, number, context, &h, &content);
  if (rc < 0) return rc;
  const int n = decode(content, h.lvt, out);
  if (n < 0) return n;
  return rc + int(h.lvt);
}

int _decode_real_content(std::span<const uint8_t> in, uint32_t len, float *f) noexcept {
  if (len != 4) return TAG_BAD;
  *f = std::bit_cast<float>(uint32_t(_get_be(in.data(), 4)));
  return 4;
}

int _decode_double_content(std::span<const uint8_t> in, uint32_t len, double *d) noexcept {
  if (len != 8) return TAG_BAD;
  *d = std::bit_cast<double>(_get_be(in.data(), 8));
  return 8;
}

int _decode_octets_content(std::span<const uint8_t> in, uint32_t len, octetstring_t *s) noexcept {
  if (len > UINT16_MAX) return TAG_BAD;
  s->bytes = in.data();
  s->length = uint16_t(len);
  return int(len);
}

int _decode_object_id_content(std::span<const uint8_t> in, uint32_t len, uint32_t *id) noexcept {
  if (len != 4) return TAG_BAD;
  *id = uint32_t(_get_be(in.data(), 4));
  return 4;
}

int _decode_boolean_content(std::span<const uint8_t> in, uint32_t len, bool *b) noexcept {
  if (len != 1 || in[0] > 1) return TAG_BAD;
  *b = in[0] != 0;
  return 1;
}

}  // namespace

// ---- encoders ------------------------------------------------------------------

int encode_tag(std::span<uint8_t> out, uint8_t number, bool context, uint32_t lvt) noexcept {
  if (!_tag_number_ok(number, context)) return -EINVAL;
  const size_t h = _tag_size(number, lvt);
  if (out.size() < h) return -EMSGSIZE;
  return int(_put_tag(out.data(), number, context, lvt));
}

namespace {
int _put_open_close(std::span<uint8_t> out, uint8_t number, uint8_t field) noexcept {
  if (number == NUMBER_INVALID) return -EINVAL;
  if (number < NUMBER_EXTENDED) {
    if (out.empty()) return -EMSGSIZE;
    out[0] = uint8_t(number << 4 | CONTEXT_BIT | field);
    return 1;
  }
  if (out.size() < 2) return -EMSGSIZE;
  out[0] = uint8_t(0xF0 | CONTEXT_BIT | field);
  out[1] = number;
  return 2;
}
}  // namespace

int encode_opening_tag(std::span<uint8_t> out, uint8_t number) noexcept {
  return _put_open_close(out, number, LVT_OPENING);
}

int encode_closing_tag(std::span<uint8_t> out, uint8_t number) noexcept {
  return _put_open_close(out, number, LVT_CLOSING);
}

int encode_unsigned(std::span<uint8_t> out, uint32_t v) noexcept { return encode_unsigned64(out, v); }

int encode_unsigned64(std::span<uint8_t> out, uint64_t v) noexcept {
  const size_t n = _unsigned_size(v);
  if (out.size() < n) return -EMSGSIZE;
  _put_be(out.data(), v, n);
  return int(n);
}

int encode_signed(std::span<uint8_t> out, int32_t v) noexcept { return encode_signed64(out, v); }

int encode_signed64(std::span<uint8_t> out, int64_t v) noexcept {
  const size_t n = _signed_size(v);
  if (out.size() < n) return -EMSGSIZE;
  _put_be(out.data(), uint64_t(v), n);
  return int(n);
}

int encode_application_null(std::span<uint8_t> out) noexcept {
  return encode_tag(out, uint8_t(app_tag::null), false, 0);
}

int encode_application_boolean(std::span<uint8_t> out, bool b) noexcept {
  return encode_tag(out, uint8_t(app_tag::boolean), false, b ? 1 : 0);
}

int encode_context_boolean(std::span<uint8_t> out, uint8_t n, bool b) noexcept {
  return _put_fixed(out, n, true, b ? 1 : 0, 1);
}

int encode_application_unsigned(std::span<uint8_t> out, uint32_t v) noexcept {
  return _put_uint(out, uint8_t(app_tag::unsigned_int), false, v);
}

int encode_application_unsigned64(std::span<uint8_t> out, uint64_t v) noexcept {
  return _put_uint(out, uint8_t(app_tag::unsigned_int), false, v);
}

int encode_context_unsigned(std::span<uint8_t> out, uint8_t n, uint32_t v) noexcept {
  return _put_uint(out, n, true, v);
}

int encode_application_enumerated(std::span<uint8_t> out, uint32_t v) noexcept {
  return _put_uint(out, uint8_t(app_tag::enumerated), false, v);
}

int encode_context_enumerated(std::span<uint8_t> out, uint8_t n, uint32_t v) noexcept {
  return _put_uint(out, n, true, v);
}

int encode_application_signed(std::span<uint8_t> out, int32_t v) noexcept {
  return _put_sint(out, uint8_t(app_tag::signed_int), false, v);
}

int encode_application_signed64(std::span<uint8_t> out, int64_t v) noexcept {
  return _put_sint(out, uint8_t(app_tag::signed_int), false, v);
}

int encode_context_signed(std::span<uint8_t> out, uint8_t n, int32_t v) noexcept {
  return _put_sint(out, n, true, v);
}

int encode_application_real(std::span<uint8_t> out, float f) noexcept {
  return _put_fixed(out, uint8_t(app_tag::real), false, std::bit_cast<uint32_t>(f), 4);
}

int encode_context_real(std::span<uint8_t> out, uint8_t n, float f) noexcept {
  return _put_fixed(out, n, true, std::bit_cast<uint32_t>(f), 4);
}

int encode_application_double(std::span<uint8_t> out, double d) noexcept {
  return _put_fixed(out, uint8_t(app_tag::double_real), false, std::bit_cast<uint64_t>(d), 8);
}

int encode_context_double(std::span<uint8_t> out, uint8_t n, double d) noexcept {
  return _put_fixed(out, n, true, std::bit_cast<uint64_t>(d), 8);
}

int encode_application_octet_string(std::span<uint8_t> out, std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() >= TAG_LENGTH_LIMIT) return -EMSGSIZE;
  return _put_tagged(out, uint8_t(app_tag::octet_string), false, bytes.data(), uint32_t(bytes.size()));
}

int encode_context_octet_string(std::span<uint8_t> out, uint8_t n, std::span<const uint8_t> bytes) noexcept {
  if (bytes.size() >= TAG_LENGTH_LIMIT) return -EMSGSIZE;
  return _put_tagged(out, n, true, bytes.data(), uint32_t(bytes.size()));
}

int encode_character_string(std::span<uint8_t> out, const charstring_t *s) noexcept {
  if (out.size() < 1 || s->length > out.size() - 1) return -EMSGSIZE;
  out[0] = s->charset;
  if (s->length) std::memcpy(out.data() + 1, s->chars, s->length);
  return int(s->length + 1);
}

int encode_application_character_string(std::span<uint8_t> out, const charstring_t *s) noexcept {
  return _put_string(out, uint8_t(app_tag::character_string), false, s->charset, s->chars, s->length);
}

int encode_context_character_string(std::span<uint8_t> out, uint8_t n, const charstring_t *s) noexcept {
  return _put_string(out, n, true, s->charset, s->chars, s->length);
}

int encode_application_text_header(std::span<uint8_t> out, uint32_t n) noexcept {
  if (n >= TAG_LENGTH_LIMIT - 1) return -EMSGSIZE;
  const uint8_t number = uint8_t(app_tag::character_string);
  const size_t h = _tag_size(number, n + 1);
  if (n + 1 > out.size() || h > out.size() - (n + 1)) return -EMSGSIZE;
  _put_tag(out.data(), number, false, n + 1);
  out[h] = 0;
  return int(h + 1);
}

int encode_application_text(std::span<uint8_t> out, std::string_view text) noexcept {
  if (text.size() >= TAG_LENGTH_LIMIT - 1) return -EMSGSIZE;
  return _put_string(out, uint8_t(app_tag::character_string), false, 0, text.data(), uint32_t(text.size()));
}

int encode_context_text(std::span<uint8_t> out, uint8_t n, std::string_view text) noexcept {
  if (text.size() >= TAG_LENGTH_LIMIT - 1) return -EMSGSIZE;
  return _put_string(out, n, true, 0, text.data(), uint32_t(text.size()));
}

int encode_bitstring(std::span<uint8_t> out, const bitstring_t *bits) noexcept {
  if (bits->unused > 7 || (bits->nbytes == 0 && bits->unused)) return -EINVAL;
  if (out.size() < 1 || bits->nbytes > out.size() - 1) return -EMSGSIZE;
  out[0] = bits->unused;
  if (bits->nbytes) {
    std::memcpy(out.data() + 1, bits->bytes, bits->nbytes);
    out[bits->nbytes] &= uint8_t(0xFF << bits->unused);
  }
  return int(bits->nbytes + 1);
}

int encode_application_bitstring(std::span<uint8_t> out, const bitstring_t *bits) noexcept {
  return _put_bits(out, uint8_t(app_tag::bit_string), false, bits->bytes, bits->nbytes, bits->unused);
}

int encode_context_bitstring(std::span<uint8_t> out, uint8_t n, const bitstring_t *bits) noexcept {
  return _put_bits(out, n, true, bits->bytes, bits->nbytes, bits->unused);
}

int encode_application_bits(std::span<uint8_t> out, const uint8_t *bytes, uint32_t nbits) noexcept {
  return _put_bits(out, uint8_t(app_tag::bit_string), false, bytes, (nbits + 7) / 8,
                   uint8_t((8 - nbits % 8) % 8));
}

int encode_context_bits(std::span<uint8_t> out, uint8_t n, const uint8_t *bytes, uint32_t nbits) noexcept {
  return _put_bits(out, n, true, bytes, (nbits + 7) / 8, uint8_t((8 - nbits % 8) % 8));
}

int encode_application_object_id(std::span<uint8_t> out, uint32_t id) noexcept {
  return _put_fixed(out, uint8_t(app_tag::object_id), false, id, 4);
}

int encode_context_object_id(std::span<uint8_t> out, uint8_t n, uint32_t id) noexcept {
  return _put_fixed(out, n, true, id, 4);
}

namespace {
uint32_t _date_word(const bacnet_date_t *d) noexcept {
  const uint8_t year = d->year >= 1900 && d->year <= 2155 ? uint8_t(d->year - 1900) : 255;
  return uint32_t(year) << 24 | uint32_t(d->month) << 16 | uint32_t(d->day) << 8 | d->wday;
}
uint32_t _time_word(const bacnet_time_t *t) noexcept {
  return uint32_t(t->hour) << 24 | uint32_t(t->minute) << 16 | uint32_t(t->second) << 8 | t->hundredths;
}
}  // namespace

int encode_application_date(std::span<uint8_t> out, const bacnet_date_t *d) noexcept {
  return _put_fixed(out, uint8_t(app_tag::date), false, _date_word(d), 4);
}

int encode_context_date(std::span<uint8_t> out, uint8_t n, const bacnet_date_t *d) noexcept {
  return _put_fixed(out, n, true, _date_word(d), 4);
}

int encode_application_time(std::span<uint8_t> out, const bacnet_time_t *t) noexcept {
  return _put_fixed(out, uint8_t(app_tag::time), false, _time_word(t), 4);
}

int encode_context_time(std::span<uint8_t> out, uint8_t n, const bacnet_time_t *t) noexcept {
  return _put_fixed(out, n, true, _time_word(t), 4);
}

// ---- decoders ------------------------------------------------------------------

int decode_tag_header(std::span<const uint8_t> in, tag_header_t *h) noexcept {
  if (in.empty()) return TAG_SHORT;
  const uint8_t b0 = in[0];
  size_t pos = 1;
  h->number = b0 >> 4;
  h->context = (b0 & CONTEXT_BIT) != 0;
  h->kind = tag_kind::value;
  uint32_t lvt = b0 & 0x07;
  if (h->number == NUMBER_EXTENDED) {
    if (in.size() < 2) return TAG_SHORT;
    h->number = in[1];
    if (h->number < NUMBER_EXTENDED || h->number == NUMBER_INVALID) return TAG_BAD;
    pos = 2;
  }
  if (h->context && (lvt == LVT_OPENING || lvt == LVT_CLOSING)) {
    h->kind = lvt == LVT_OPENING ? tag_kind::opening : tag_kind::closing;
    lvt = 0;
  } else if (lvt == LVT_EXTENDED && !_is_app_boolean(*h)) {
    if (in.size() <= pos) return TAG_SHORT;
    const uint8_t ext = in[pos++];
    if (ext < 254) {
      if (ext < LVT_EXTENDED) return TAG_BAD;
      lvt = ext;
    } else if (ext == 254) {
      if (in.size() - pos < 2) return TAG_SHORT;
      lvt = uint32_t(_get_be(in.data() + pos, 2));
      pos += 2;
      if (lvt < 254) return TAG_BAD;
    } else {
      if (in.size() - pos < 4) return TAG_SHORT;
      lvt = uint32_t(_get_be(in.data() + pos, 4));
      pos += 4;
      if (lvt < 65536 || lvt >= TAG_LENGTH_LIMIT) return TAG_BAD;
    }
  }
  h->lvt = lvt;
  h->size = uint8_t(pos);
  return int(pos);
}

int decode_tag_number_and_value(std::span<const uint8_t> in, uint8_t *number, uint32_t *lvt) noexcept {
  tag_header_t h;
  const int rc = decode_tag_header(in, &h);
  if (rc < 0) return rc;
  if (h.kind != tag_kind::value) return TAG_BAD;
  *number = h.number;
  *lvt = h.lvt;
  return rc;
}

int decode_application_tag(std::span<const uint8_t> in, uint8_t number, uint32_t *len) noexcept {
  tag_header_t h;
  std::span<const uint8_t> content;
  const int rc = _take(in, number, false, &h, &content);
  if (rc >= 0) *len = h.lvt;
  return rc;
}

int decode_context_tag(std::span<const uint8_t> in, uint8_t number, uint32_t *len) noexcept {
  tag_header_t h;
  std::span<const uint8_t> content;
  const int rc = _take(in, number, true, &h, &content);
  if (rc >= 0) *len = h.lvt;
  return rc;
}

namespace {
int _decode_open_close(std::span<const uint8_t> in, uint8_t number, tag_kind kind) noexcept {
  tag_header_t h;
  const int rc = decode_tag_header(in, &h);
  if (rc < 0) return rc;
  if (!h.context || h.kind != kind || h.number != number) return TAG_BAD;
  return rc;
}
}  // namespace

int decode_opening_tag(std::span<const uint8_t> in, uint8_t number) noexcept {
  return _decode_open_close(in, number, tag_kind::opening);
}

int decode_closing_tag(std::span<const uint8_t> in, uint8_t number) noexcept {
  return _decode_open_close(in, number, tag_kind::closing);
}

bool decode_is_context_tag(std::span<const uint8_t> in, uint8_t number) noexcept {
  tag_header_t h;
  return decode_tag_header(in, &h) > 0 && h.context && h.number == number && h.kind != tag_kind::closing;
}

bool decode_is_opening_tag(std::span<const uint8_t> in, uint8_t number) noexcept {
  return decode_opening_tag(in, number) > 0;
}

bool decode_is_closing_tag(std::span<const uint8_t> in, uint8_t number) noexcept {
  return decode_closing_tag(in, number) > 0;
}

int decode_unsigned64(std::span<const uint8_t> in, uint32_t len, uint64_t *v) noexcept {
  if (len == 0 || len > 8) return TAG_BAD;
  if (in.size() < len) return TAG_SHORT;
  if (len > 1 && in[0] == 0) return TAG_BAD;
  *v = _get_be(in.data(), len);
  return int(len);
}

int decode_unsigned(std::span<const uint8_t> in, uint32_t len, uint32_t *v) noexcept {
  if (len > 4) return TAG_BAD;
  uint64_t wide;
  const int rc = decode_unsigned64(in, len, &wide);
  if (rc > 0) *v = uint32_t(wide);
  return rc;
}

int decode_signed(std::span<const uint8_t> in, uint32_t len, int32_t *v) noexcept {
  if (len == 0 || len > 4) return TAG_BAD;
  if (in.size() < len) return TAG_SHORT;
  if (len > 1 && ((in[0] == 0x00 && !(in[1] & 0x80)) || (in[0] == 0xFF && (in[1] & 0x80)))) return TAG_BAD;
  uint32_t u = (in[0] & 0x80) ? UINT32_MAX : 0;
  for (uint32_t i = 0; i < len; ++i) u = u << 8 | in[i];
  *v = int32_t(u);
  return int(len);
}

int decode_bitstring(std::span<const uint8_t> in, uint32_t len, bitstring_t *bits) noexcept {
  if (len == 0) return TAG_BAD;
  if (in.size() < len) return TAG_SHORT;
  const uint8_t unused = in[0];
  if (unused > 7 || (len == 1 && unused != 0)) return TAG_BAD;
  bits->bytes = in.data() + 1;
  bits->nbytes = len - 1;
  bits->unused = unused;
  return int(len);
}

int decode_character_string(std::span<const uint8_t> in, uint32_t len, charstring_t *s) noexcept {
  if (len == 0) return TAG_BAD;
  if (in.size() < len) return TAG_SHORT;
  s->charset = in[0];
  s->chars = reinterpret_cast<const char *>(in.data() + 1);
  s->length = len - 1;
  return int(len);
}

int decode_date(std::span<const uint8_t> in, uint32_t len, bacnet_date_t *d) noexcept {
  if (len != 4) return TAG_BAD;
  if (in.size() < 4) return TAG_SHORT;
  d->year = uint16_t(in[0] + 1900);
  d->month = in[1];
  d->day = in[2];
  d->wday = in[3];
  return 4;
}

int decode_time(std::span<const uint8_t> in, uint32_t len, bacnet_time_t *t) noexcept {
  if (len != 4) return TAG_BAD;
  if (in.size() < 4) return TAG_SHORT;
  t->hour = in[0];
  t->minute = in[1];
  t->second = in[2];
  t->hundredths = in[3];
  return 4;
}

int decode_application_null(std::span<const uint8_t> in) noexcept {
  uint32_t len;
  const int rc = decode_application_tag(in, uint8_t(app_tag::null), &len);
  if (rc < 0) return rc;
  return len == 0 ? rc : TAG_BAD;
}

int decode_application_boolean(std::span<const uint8_t> in, bool *b) noexcept {
  uint32_t value;
  const int rc = decode_application_tag(in, uint8_t(app_tag::boolean), &value);
  if (rc < 0) return rc;
  if (value > 1) return TAG_BAD;
  *b = value != 0;
  return rc;
}

int decode_context_boolean(std::span<const uint8_t> in, uint8_t n, bool *b) noexcept {
  return _decode_tagged(in, n, true, b, _decode_boolean_content);
}

int decode_application_unsigned(std::span<const uint8_t> in, uint32_t *v) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::unsigned_int), false, v, decode_unsigned);
}

int decode_application_unsigned64(std::span<const uint8_t> in, uint64_t *v) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::unsigned_int), false, v, decode_unsigned64);
}

int decode_context_unsigned(std::span<const uint8_t> in, uint8_t n, uint32_t *v) noexcept {
  return _decode_tagged(in, n, true, v, decode_unsigned);
}

int decode_application_enumerated(std::span<const uint8_t> in, uint32_t *v) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::enumerated), false, v, decode_unsigned);
}

int decode_context_enumerated(std::span<const uint8_t> in, uint8_t n, uint32_t *v) noexcept {
  return _decode_tagged(in, n, true, v, decode_unsigned);
}

int decode_application_signed(std::span<const uint8_t> in, int32_t *v) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::signed_int), false, v, decode_signed);
}

int decode_context_signed(std::span<const uint8_t> in, uint8_t n, int32_t *v) noexcept {
  return _decode_tagged(in, n, true, v, decode_signed);
}

int decode_application_real(std::span<const uint8_t> in, float *f) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::real), false, f, _decode_real_content);
}

int decode_context_real(std::span<const uint8_t> in, uint8_t n, float *f) noexcept {
  return _decode_tagged(in, n, true, f, _decode_real_content);
}

int decode_application_double(std::span<const uint8_t> in, double *d) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::double_real), false, d, _decode_double_content);
}

int decode_context_double(std::span<const uint8_t> in, uint8_t n, double *d) noexcept {
  return _decode_tagged(in, n, true, d, _decode_double_content);
}

int decode_application_octet_string(std::span<const uint8_t> in, octetstring_t *s) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::octet_string), false, s, _decode_octets_content);
}

int decode_context_octet_string(std::span<const uint8_t> in, uint8_t n, octetstring_t *s) noexcept {
  return _decode_tagged(in, n, true, s, _decode_octets_content);
}

int decode_application_character_string(std::span<const uint8_t> in, charstring_t *s) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::character_string), false, s, decode_character_string);
}

int decode_context_character_string(std::span<const uint8_t> in, uint8_t n, charstring_t *s) noexcept {
  return _decode_tagged(in, n, true, s, decode_character_string);
}

int decode_application_bitstring(std::span<const uint8_t> in, bitstring_t *bits) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::bit_string), false, bits, decode_bitstring);
}

int decode_context_bitstring(std::span<const uint8_t> in, uint8_t n, bitstring_t *bits) noexcept {
  return _decode_tagged(in, n, true, bits, decode_bitstring);
}

int decode_application_object_id(std::span<const uint8_t> in, uint32_t *id) noexcept {
  if (in.empty()) return TAG_SHORT;
  if (in[0] != 0xC4) return TAG_BAD;
  if (in.size() < 5) return TAG_SHORT;
  *id = uint32_t(_get_be(in.data() + 1, 4));
  return 5;
}

int decode_context_object_id(std::span<const uint8_t> in, uint8_t n, uint32_t *id) noexcept {
  return _decode_tagged(in, n, true, id, _decode_object_id_content);
}

int decode_application_date(std::span<const uint8_t> in, bacnet_date_t *d) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::date), false, d, decode_date);
}

int decode_context_date(std::span<const uint8_t> in, uint8_t n, bacnet_date_t *d) noexcept {
  return _decode_tagged(in, n, true, d, decode_date);
}

int decode_application_time(std::span<const uint8_t> in, bacnet_time_t *t) noexcept {
  return _decode_tagged(in, uint8_t(app_tag::time), false, t, decode_time);
}

int decode_context_time(std::span<const uint8_t> in, uint8_t n, bacnet_time_t *t) noexcept {
  return _decode_tagged(in, n, true, t, decode_time);
}

int decode_enclosed_length(std::span<const uint8_t> in, uint8_t n) noexcept {
  if (in.size() > size_t(INT_MAX)) in = in.first(size_t(INT_MAX));
  const int first = decode_opening_tag(in, n);
  if (first < 0) return first;
  uint8_t stack[TAG_NESTING_MAX + 1];
  unsigned depth = 0;
  stack[depth++] = n;
  size_t pos = size_t(first);
  for (;;) {
    if (pos >= in.size()) return TAG_SHORT;
    const std::span<const uint8_t> rest = in.subspan(pos);
    tag_header_t h;
    const int rc = decode_tag_header(rest, &h);
    if (rc < 0) return rc;
    switch (h.kind) {
      case tag_kind::opening:
        if (depth == TAG_NESTING_MAX + 1) return TAG_BAD;
        stack[depth++] = h.number;
        pos += h.size;
        break;
      case tag_kind::closing:
        if (stack[depth - 1] != h.number) return TAG_BAD;
        pos += h.size;
        if (--depth == 0) return int(pos);
        break;
      case tag_kind::value: {
        const int size = _value_size(rest, h);
        if (size < 0) return size;
        pos += size_t(size);
        break;
      }
    }
  }
}

int decode_skip_value(std::span<const uint8_t> in) noexcept {
  tag_header_t h;
  const int rc = decode_tag_header(in, &h);
  if (rc < 0) return rc;
  switch (h.kind) {
    case tag_kind::opening: return decode_enclosed_length(in, h.number);
    case tag_kind::closing: return TAG_BAD;
    case tag_kind::value: return _value_size(in, h);
  }
  return TAG_BAD;
}

// ---- bit strings and character strings ----------------------------------------

int bitstring_init(bitstring_t *bits, const uint8_t *bytes, uint32_t nbits) noexcept {
  if (!bits || !bytes) return 0;
  bits->bytes = bytes;
  bitstring_set_bits_used(bits, nbits);
  return 1;
}

void bitstring_set_bits_used(bitstring_t *bits, uint32_t nbits) noexcept {
  bits->nbytes = (nbits + 7) / 8;
  bits->unused = uint8_t((8 - nbits % 8) % 8);
}

void bitstring_set_bit(uint8_t *bytes, uint32_t bit, bool value) noexcept {
  const uint8_t mask = uint8_t(0x80 >> (bit % 8));
  if (value)
    bytes[bit / 8] |= mask;
  else
    bytes[bit / 8] &= uint8_t(~mask);
}

bool bitstring_bit(const bitstring_t *bits, uint32_t bit) noexcept {
  if (bit >= bitstring_bits_used(bits)) return false;
  return (bits->bytes[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

uint32_t bitstring_bits_used(const bitstring_t *bits) noexcept {
  return bits->nbytes * 8 - (bits->nbytes ? bits->unused : 0);
}

bool characterstring_equals(const charstring_t *s, const char *bytes, uint32_t n) noexcept {
  if (s->charset != 0 || s->length != n) return false;
  // Passwords are compared with this: every octet is looked at, so the time
  // taken tells a guesser nothing about how much of a guess was right.
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(s->chars[i] ^ bytes[i]);
  return diff == 0;
}
