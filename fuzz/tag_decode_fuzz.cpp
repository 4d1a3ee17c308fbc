// Walks arbitrary bytes as a sequence of tags with every tag decoder. A value
// that decodes must re-encode to exactly the octets it was read from (the
// decoders accept minimal forms only), counts must stay inside the input, and
// no decoder may read outside it.
#include <cstring>
#include <memory>

#include "app/tag.h"
#include "fuzz_util.h"

namespace {

uint8_t scratch[70000];
// An application tag whose length field is 6 or 7 is read as that length;
// the encoder writes it in the one-octet extended form instead.
bool length_field_67;

// The encoding of a decoded value equals its source octets.
void _same(std::span<const uint8_t> in, int consumed, int written) {
  fuzz_check(consumed > 0 && size_t(consumed) <= in.size());
  if (length_field_67) {
    fuzz_check(written == consumed + 1);
    return;
  }
  fuzz_check(written == consumed);
  fuzz_check(std::memcmp(scratch, in.data(), size_t(consumed)) == 0);
}

void _application(std::span<const uint8_t> in, const tag_header_t &h) {
  length_field_67 = h.number != uint8_t(app_tag::boolean) && (in[0] & 0x07) >= 6;
  int rc;
  switch (app_tag(h.number)) {
    case app_tag::null:
      if ((rc = decode_application_null(in)) > 0) _same(in, rc, encode_application_null(scratch));
      break;
    case app_tag::boolean: {
      bool b;
      if ((rc = decode_application_boolean(in, &b)) > 0) _same(in, rc, encode_application_boolean(scratch, b));
      break;
    }
    case app_tag::unsigned_int: {
      uint64_t v;
      if ((rc = decode_application_unsigned64(in, &v)) > 0) _same(in, rc, encode_application_unsigned64(scratch, v));
      uint32_t v32;
      if ((rc = decode_application_unsigned(in, &v32)) > 0) _same(in, rc, encode_application_unsigned(scratch, v32));
      break;
    }
    case app_tag::signed_int: {
      int32_t v;
      if ((rc = decode_application_signed(in, &v)) > 0) _same(in, rc, encode_application_signed(scratch, v));
      break;
    }
    case app_tag::real: {
      float f;
      if ((rc = decode_application_real(in, &f)) > 0) fuzz_check(rc == 5);
      break;
    }
    case app_tag::double_real: {
      double d;
      if ((rc = decode_application_double(in, &d)) > 0) fuzz_check(rc == 10);
      break;
    }
    case app_tag::octet_string: {
      octetstring_t s;
      if ((rc = decode_application_octet_string(in, &s)) > 0)
        _same(in, rc, encode_application_octet_string(scratch, {s.bytes, s.length}));
      break;
    }
    case app_tag::character_string: {
      charstring_t s;
      if ((rc = decode_application_character_string(in, &s)) > 0)
        _same(in, rc, encode_application_character_string(scratch, &s));
      break;
    }
    case app_tag::bit_string: {
      bitstring_t b;
      if ((rc = decode_application_bitstring(in, &b)) > 0) {
        const bool clean = b.nbytes == 0 || (b.bytes[b.nbytes - 1] & ((1u << b.unused) - 1)) == 0;
        const int w = encode_application_bitstring(scratch, &b);
        if (clean) _same(in, rc, w);
        else fuzz_check(w == rc + (length_field_67 ? 1 : 0));
      }
      break;
    }
    case app_tag::enumerated: {
      uint32_t v;
      if ((rc = decode_application_enumerated(in, &v)) > 0) _same(in, rc, encode_application_enumerated(scratch, v));
      break;
    }
    case app_tag::date: {
      bacnet_date_t d;
      if ((rc = decode_application_date(in, &d)) > 0) _same(in, rc, encode_application_date(scratch, &d));
      break;
    }
    case app_tag::time: {
      bacnet_time_t t;
      if ((rc = decode_application_time(in, &t)) > 0) _same(in, rc, encode_application_time(scratch, &t));
      break;
    }
    case app_tag::object_id: {
      uint32_t id;
      if ((rc = decode_application_object_id(in, &id)) > 0) _same(in, rc, encode_application_object_id(scratch, id));
      break;
    }
  }
}

void _context(std::span<const uint8_t> in, const tag_header_t &h) {
  length_field_67 = false;
  const uint8_t n = h.number;
  int rc;
  uint32_t v;
  if ((rc = decode_context_unsigned(in, n, &v)) > 0) _same(in, rc, encode_context_unsigned(scratch, n, v));
  int32_t s;
  if ((rc = decode_context_signed(in, n, &s)) > 0) _same(in, rc, encode_context_signed(scratch, n, s));
  bool b;
  if ((rc = decode_context_boolean(in, n, &b)) > 0) _same(in, rc, encode_context_boolean(scratch, n, b));
  if ((rc = decode_context_object_id(in, n, &v)) > 0) _same(in, rc, encode_context_object_id(scratch, n, v));
  charstring_t cs;
  if ((rc = decode_context_character_string(in, n, &cs)) > 0)
    _same(in, rc, encode_context_character_string(scratch, n, &cs));
  octetstring_t os;
  if ((rc = decode_context_octet_string(in, n, &os)) > 0)
    _same(in, rc, encode_context_octet_string(scratch, n, {os.bytes, os.length}));
  bacnet_time_t t;
  if ((rc = decode_context_time(in, n, &t)) > 0) _same(in, rc, encode_context_time(scratch, n, &t));
  float f;
  if ((rc = decode_context_real(in, n, &f)) > 0) fuzz_check(rc == (n < 15 ? 5 : 6));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65600) return 0;
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  const std::span<const uint8_t> all(mem.get(), size);

  size_t pos = 0;
  while (pos < size) {
    const std::span<const uint8_t> in = all.subspan(pos);
    const int enclosed = decode_enclosed_length(in, in[0] >> 4);
    fuzz_check(enclosed < 0 || size_t(enclosed) <= in.size());
    const int skipped = decode_skip_value(in);
    fuzz_check(skipped < 0 || size_t(skipped) <= in.size());
    tag_header_t h;
    const int hs = decode_tag_header(in, &h);
    if (hs < 0) {
      ++pos;
      continue;
    }
    fuzz_check(size_t(hs) <= in.size() && hs == h.size);
    (void)decode_is_context_tag(in, h.number);
    if (h.kind == tag_kind::value) {
      if (h.context) _context(in, h);
      else _application(in, h);
      uint32_t len;
      const int r = h.context ? decode_context_tag(in, h.number, &len) : decode_application_tag(in, h.number, &len);
      fuzz_check(r < 0 || r == hs);
    } else if (h.kind == tag_kind::opening) {
      fuzz_check(decode_opening_tag(in, h.number) == hs);
      fuzz_check(enclosed < 0 || enclosed == skipped);
    }
    // Step over the header only, so content octets are read as tags too.
    pos += size_t(hs);
  }
  return 0;
}
