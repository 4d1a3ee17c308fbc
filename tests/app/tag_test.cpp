// Tag codec: one table of values and their exact encodings checked both ways,
// every strict prefix of every encoding refused as short input (in exact-size
// heap blocks, so ASan sees any read past the end), every too-small room
// refused by the encoder, and a table of malformed inputs.
#include "app/tag.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using encoder = std::function<int(std::span<uint8_t>)>;
using decoder = std::function<int(std::span<const uint8_t>)>;  // checks the value itself

struct tag_case {
  std::string name;
  bytes wire;
  encoder enc;
  decoder dec;  // null: encoder only
};

bytes cat(bytes head, size_t n, uint8_t fill) {
  head.insert(head.end(), n, fill);
  return head;
}

tag_case app_unsigned(uint32_t v, bytes wire) {
  return {"app unsigned " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_unsigned(o, v); },
          [v](std::span<const uint8_t> i) {
            uint32_t x = ~v;
            const int rc = decode_application_unsigned(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_unsigned64(uint64_t v, bytes wire) {
  return {"app unsigned64 " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_unsigned64(o, v); },
          [v](std::span<const uint8_t> i) {
            uint64_t x = ~v;
            const int rc = decode_application_unsigned64(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case ctx_unsigned(uint8_t n, uint32_t v, bytes wire) {
  return {"ctx " + std::to_string(n) + " unsigned " + std::to_string(v), wire,
          [n, v](std::span<uint8_t> o) { return encode_context_unsigned(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            uint32_t x = ~v;
            const int rc = decode_context_unsigned(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_enum(uint32_t v, bytes wire) {
  return {"app enumerated " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_enumerated(o, v); },
          [v](std::span<const uint8_t> i) {
            uint32_t x = ~v;
            const int rc = decode_application_enumerated(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case ctx_enum(uint8_t n, uint32_t v, bytes wire) {
  return {"ctx enumerated " + std::to_string(v), wire,
          [n, v](std::span<uint8_t> o) { return encode_context_enumerated(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            uint32_t x = ~v;
            const int rc = decode_context_enumerated(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_signed(int32_t v, bytes wire) {
  return {"app signed " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_signed(o, v); },
          [v](std::span<const uint8_t> i) {
            int32_t x = ~v;
            const int rc = decode_application_signed(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case ctx_signed(uint8_t n, int32_t v, bytes wire) {
  return {"ctx signed " + std::to_string(v), wire,
          [n, v](std::span<uint8_t> o) { return encode_context_signed(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            int32_t x = ~v;
            const int rc = decode_context_signed(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_signed64(int64_t v, bytes wire) {
  return {"app signed64 " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_signed64(o, v); }, nullptr};
}

tag_case app_real(float v, bytes wire) {
  return {"app real " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_real(o, v); },
          [v](std::span<const uint8_t> i) {
            float x = 0;
            const int rc = decode_application_real(i, &x);
            if (rc > 0) EXPECT_EQ(std::memcmp(&x, &v, sizeof x), 0);
            return rc;
          }};
}

tag_case ctx_real(uint8_t n, float v, bytes wire) {
  return {"ctx real", wire, [n, v](std::span<uint8_t> o) { return encode_context_real(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            float x = 0;
            const int rc = decode_context_real(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_double(double v, bytes wire) {
  return {"app double " + std::to_string(v), wire,
          [v](std::span<uint8_t> o) { return encode_application_double(o, v); },
          [v](std::span<const uint8_t> i) {
            double x = 0;
            const int rc = decode_application_double(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case ctx_double(uint8_t n, double v, bytes wire) {
  return {"ctx double", wire, [n, v](std::span<uint8_t> o) { return encode_context_double(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            double x = 0;
            const int rc = decode_context_double(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_bool(bool v, bytes wire) {
  return {std::string("app boolean ") + (v ? "true" : "false"), wire,
          [v](std::span<uint8_t> o) { return encode_application_boolean(o, v); },
          [v](std::span<const uint8_t> i) {
            bool x = !v;
            const int rc = decode_application_boolean(i, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case ctx_bool(uint8_t n, bool v, bytes wire) {
  return {"ctx boolean", wire, [n, v](std::span<uint8_t> o) { return encode_context_boolean(o, n, v); },
          [n, v](std::span<const uint8_t> i) {
            bool x = !v;
            const int rc = decode_context_boolean(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, v);
            return rc;
          }};
}

tag_case app_octets(size_t n, bytes header) {
  const bytes content(n, 0xA5);
  return {"app octet string " + std::to_string(n), cat(header, n, 0xA5),
          [content](std::span<uint8_t> o) { return encode_application_octet_string(o, content); },
          [n, h = header.size()](std::span<const uint8_t> i) {
            octetstring_t s{};
            const int rc = decode_application_octet_string(i, &s);
            if (rc > 0) {
              EXPECT_EQ(s.length, n);
              EXPECT_EQ(s.bytes, i.data() + h);
            }
            return rc;
          }};
}

tag_case ctx_octets(uint8_t tag, bytes content, bytes wire) {
  return {"ctx octet string", wire,
          [tag, content](std::span<uint8_t> o) { return encode_context_octet_string(o, tag, content); },
          [tag, content](std::span<const uint8_t> i) {
            octetstring_t s{};
            const int rc = decode_context_octet_string(i, tag, &s);
            if (rc > 0) EXPECT_EQ(bytes(s.bytes, s.bytes + s.length), content);
            return rc;
          }};
}

tag_case app_text(std::string text, bytes wire) {
  return {"app text '" + text.substr(0, 8) + "' " + std::to_string(text.size()), wire,
          [text](std::span<uint8_t> o) { return encode_application_text(o, text); },
          [text](std::span<const uint8_t> i) {
            charstring_t s{};
            const int rc = decode_application_character_string(i, &s);
            if (rc > 0) {
              EXPECT_EQ(s.charset, 0);
              EXPECT_EQ(charstring_view(&s), text);
              EXPECT_TRUE(characterstring_equals(&s, text.data(), uint32_t(text.size())));
            }
            return rc;
          }};
}

tag_case ctx_charstring(uint8_t n, uint8_t charset, std::string text, bytes wire) {
  return {"ctx character string", wire,
          [n, charset, text](std::span<uint8_t> o) {
            const charstring_t s{text.data(), uint32_t(text.size()), charset};
            return encode_context_character_string(o, n, &s);
          },
          [n, charset, text](std::span<const uint8_t> i) {
            charstring_t s{};
            const int rc = decode_context_character_string(i, n, &s);
            if (rc > 0) {
              EXPECT_EQ(s.charset, charset);
              EXPECT_EQ(charstring_view(&s), text);
              EXPECT_FALSE(characterstring_equals(&s, text.data(), uint32_t(text.size())));  // set not 0
            }
            return rc;
          }};
}

tag_case app_bits(bytes raw, uint32_t nbits, bytes wire) {
  return {"app bits " + std::to_string(nbits), wire,
          [raw, nbits](std::span<uint8_t> o) { return encode_application_bits(o, raw.data(), nbits); },
          [nbits, raw, lead = wire.size() - (nbits + 7) / 8](std::span<const uint8_t> i) {
            bitstring_t b{};
            const int rc = decode_application_bitstring(i, &b);
            if (rc > 0) {
              EXPECT_EQ(bitstring_bits_used(&b), nbits);
              EXPECT_EQ(b.bytes, i.data() + lead);
              for (uint32_t k = 0; k < nbits; ++k)
                EXPECT_EQ(bitstring_bit(&b, k), (raw[k / 8] & (0x80 >> (k % 8))) != 0);
            }
            return rc;
          }};
}

tag_case ctx_bits(uint8_t n, bytes raw, uint32_t nbits, bytes wire) {
  return {"ctx bits", wire,
          [n, raw, nbits](std::span<uint8_t> o) { return encode_context_bits(o, n, raw.data(), nbits); },
          [n, nbits](std::span<const uint8_t> i) {
            bitstring_t b{};
            const int rc = decode_context_bitstring(i, n, &b);
            if (rc > 0) EXPECT_EQ(bitstring_bits_used(&b), nbits);
            return rc;
          }};
}

tag_case app_oid(uint32_t id, bytes wire) {
  return {"app object id", wire, [id](std::span<uint8_t> o) { return encode_application_object_id(o, id); },
          [id](std::span<const uint8_t> i) {
            uint32_t x = ~id;
            const int rc = decode_application_object_id(i, &x);
            if (rc > 0) EXPECT_EQ(x, id);
            return rc;
          }};
}

tag_case ctx_oid(uint8_t n, uint32_t id, bytes wire) {
  return {"ctx object id", wire, [n, id](std::span<uint8_t> o) { return encode_context_object_id(o, n, id); },
          [n, id](std::span<const uint8_t> i) {
            uint32_t x = ~id;
            const int rc = decode_context_object_id(i, n, &x);
            if (rc > 0) EXPECT_EQ(x, id);
            return rc;
          }};
}

tag_case app_date(bacnet_date_t d, bytes wire) {
  return {"app date", wire, [d](std::span<uint8_t> o) { return encode_application_date(o, &d); },
          [d](std::span<const uint8_t> i) {
            bacnet_date_t x{};
            const int rc = decode_application_date(i, &x);
            if (rc > 0) {
              EXPECT_EQ(x.year, d.year);
              EXPECT_EQ(x.month, d.month);
              EXPECT_EQ(x.day, d.day);
              EXPECT_EQ(x.wday, d.wday);
            }
            return rc;
          }};
}

tag_case ctx_time(uint8_t n, bacnet_time_t t, bytes wire) {
  return {"ctx time", wire, [n, t](std::span<uint8_t> o) { return encode_context_time(o, n, &t); },
          [n, t](std::span<const uint8_t> i) {
            bacnet_time_t x{};
            const int rc = decode_context_time(i, n, &x);
            if (rc > 0) EXPECT_EQ(std::memcmp(&x, &t, sizeof x), 0);
            return rc;
          }};
}

tag_case app_time(bacnet_time_t t, bytes wire) {
  return {"app time", wire, [t](std::span<uint8_t> o) { return encode_application_time(o, &t); },
          [t](std::span<const uint8_t> i) {
            bacnet_time_t x{};
            const int rc = decode_application_time(i, &x);
            if (rc > 0) EXPECT_EQ(std::memcmp(&x, &t, sizeof x), 0);
            return rc;
          }};
}

tag_case opening(uint8_t n, bytes wire) {
  return {"opening " + std::to_string(n), wire, [n](std::span<uint8_t> o) { return encode_opening_tag(o, n); },
          [n](std::span<const uint8_t> i) { return decode_opening_tag(i, n); }};
}

tag_case closing(uint8_t n, bytes wire) {
  return {"closing " + std::to_string(n), wire, [n](std::span<uint8_t> o) { return encode_closing_tag(o, n); },
          [n](std::span<const uint8_t> i) { return decode_closing_tag(i, n); }};
}

tag_case raw_tag(uint8_t n, bool context, uint32_t lvt, bytes wire) {
  return {"tag " + std::to_string(n) + (context ? " ctx len " : " app len ") + std::to_string(lvt), wire,
          [n, context, lvt](std::span<uint8_t> o) { return encode_tag(o, n, context, lvt); },
          [n, context, lvt](std::span<const uint8_t> i) {
            tag_header_t h{};
            const int rc = decode_tag_header(i, &h);
            if (rc > 0) {
              EXPECT_EQ(h.number, n);
              EXPECT_EQ(h.context, context);
              EXPECT_EQ(h.lvt, lvt);
              EXPECT_EQ(h.size, rc);
            }
            return rc;
          }};
}

std::vector<tag_case> cases() {
  return {
      app_unsigned(0, {0x21, 0x00}),
      app_unsigned(1, {0x21, 0x01}),
      app_unsigned(255, {0x21, 0xFF}),
      app_unsigned(256, {0x22, 0x01, 0x00}),
      app_unsigned(65535, {0x22, 0xFF, 0xFF}),
      app_unsigned(65536, {0x23, 0x01, 0x00, 0x00}),
      app_unsigned(0xFFFFFF, {0x23, 0xFF, 0xFF, 0xFF}),
      app_unsigned(0x1000000, {0x24, 0x01, 0x00, 0x00, 0x00}),
      app_unsigned(0xFFFFFFFF, {0x24, 0xFF, 0xFF, 0xFF, 0xFF}),
      app_unsigned64(0, {0x21, 0x00}),
      app_unsigned64(0x100000000, {0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}),
      app_unsigned64(0xFFFFFFFFFFFFFF, {0x25, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      app_unsigned64(UINT64_MAX, {0x25, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      ctx_unsigned(0, 0, {0x09, 0x00}),
      ctx_unsigned(1, 1476, {0x1A, 0x05, 0xC4}),
      ctx_unsigned(14, 7, {0xE9, 0x07}),
      ctx_unsigned(15, 7, {0xF9, 0x0F, 0x07}),
      // Context tag 20 with two content octets: the header is FA 14.
      ctx_unsigned(20, 0x0102, {0xFA, 0x14, 0x01, 0x02}),
      ctx_unsigned(254, 0xFFFFFFFF, {0xFC, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}),
      app_enum(0, {0x91, 0x00}),
      app_enum(255, {0x91, 0xFF}),
      app_enum(256, {0x92, 0x01, 0x00}),
      ctx_enum(1, 85, {0x19, 0x55}),
      app_signed(0, {0x31, 0x00}),
      app_signed(-1, {0x31, 0xFF}),
      app_signed(127, {0x31, 0x7F}),
      app_signed(128, {0x32, 0x00, 0x80}),
      app_signed(-128, {0x31, 0x80}),
      app_signed(-129, {0x32, 0xFF, 0x7F}),
      app_signed(32767, {0x32, 0x7F, 0xFF}),
      app_signed(32768, {0x33, 0x00, 0x80, 0x00}),
      app_signed(-32768, {0x32, 0x80, 0x00}),
      app_signed(-32769, {0x33, 0xFF, 0x7F, 0xFF}),
      app_signed(8388608, {0x34, 0x00, 0x80, 0x00, 0x00}),
      app_signed(-8388609, {0x34, 0xFF, 0x7F, 0xFF, 0xFF}),
      app_signed(INT32_MAX, {0x34, 0x7F, 0xFF, 0xFF, 0xFF}),
      app_signed(INT32_MIN, {0x34, 0x80, 0x00, 0x00, 0x00}),
      ctx_signed(3, -2, {0x39, 0xFE}),
      app_signed64(0, {0x31, 0x00}),
      app_signed64(-1, {0x31, 0xFF}),
      app_signed64(INT64_C(0x80000000), {0x35, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}),
      app_signed64(INT64_MIN, {0x35, 0x08, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      app_signed64(INT64_MAX, {0x35, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      app_real(1.0f, {0x44, 0x3F, 0x80, 0x00, 0x00}),
      app_real(-72.5f, {0x44, 0xC2, 0x91, 0x00, 0x00}),
      app_real(INFINITY, {0x44, 0x7F, 0x80, 0x00, 0x00}),
      ctx_real(2, 0.5f, {0x2C, 0x3F, 0x00, 0x00, 0x00}),
      app_double(1.0, {0x55, 0x08, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      ctx_double(0, -2.0, {0x0D, 0x08, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      app_bool(false, {0x10}),
      app_bool(true, {0x11}),
      ctx_bool(0, true, {0x09, 0x01}),
      ctx_bool(3, false, {0x39, 0x00}),
      {"app null", {0x00}, [](std::span<uint8_t> o) { return encode_application_null(o); },
       [](std::span<const uint8_t> i) { return decode_application_null(i); }},
      app_octets(0, {0x60}),
      app_octets(4, {0x64}),
      app_octets(5, {0x65, 0x05}),
      app_octets(253, {0x65, 0xFD}),
      app_octets(254, {0x65, 0xFE, 0x00, 0xFE}),
      app_octets(65535, {0x65, 0xFE, 0xFF, 0xFF}),
      ctx_octets(5, {1, 2}, {0x5A, 0x01, 0x02}),
      app_text("", {0x71, 0x00}),
      app_text("abc", {0x74, 0x00, 'a', 'b', 'c'}),
      app_text("abcd", {0x75, 0x05, 0x00, 'a', 'b', 'c', 'd'}),
      app_text(std::string(252, 'x'), cat({0x75, 0xFD, 0x00}, 252, 'x')),
      app_text(std::string(253, 'x'), cat({0x75, 0xFE, 0x00, 0xFE, 0x00}, 253, 'x')),
      app_text(std::string(65535, 'x'), cat({0x75, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00}, 65535, 'x')),
      ctx_charstring(2, 4, "ab", {0x2B, 0x04, 'a', 'b'}),
      app_bits({}, 0, {0x81, 0x00}),
      app_bits({0xFF}, 1, {0x82, 0x07, 0x80}),
      app_bits({0x5A}, 8, {0x82, 0x00, 0x5A}),
      app_bits({0xFF, 0xFF, 0xFF}, 17, {0x84, 0x07, 0xFF, 0xFF, 0x80}),
      app_bits({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 41, {0x85, 0x07, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00}),
      ctx_bits(1, {0xF0}, 4, {0x1A, 0x04, 0xF0}),
      app_oid(object_id(8, 1234), {0xC4, 0x02, 0x00, 0x04, 0xD2}),
      app_oid(object_id(8, OBJECT_INSTANCE_MAX), {0xC4, 0x02, 0x3F, 0xFF, 0xFF}),
      ctx_oid(0, object_id(0, 1), {0x0C, 0x00, 0x00, 0x00, 0x01}),
      ctx_oid(20, object_id(1023, 0), {0xFC, 0x14, 0xFF, 0xC0, 0x00, 0x00}),
      app_date({2026, 12, 19, 6}, {0xA4, 126, 12, 19, 6}),
      app_date({2155, 255, 255, 255}, {0xA4, 0xFF, 0xFF, 0xFF, 0xFF}),
      app_time({23, 59, 58, 99}, {0xB4, 23, 59, 58, 99}),
      ctx_time(1, {255, 255, 255, 255}, {0x1C, 0xFF, 0xFF, 0xFF, 0xFF}),
      opening(0, {0x0E}),
      opening(3, {0x3E}),
      opening(14, {0xEE}),
      opening(15, {0xFE, 0x0F}),
      opening(20, {0xFE, 0x14}),
      closing(3, {0x3F}),
      closing(254, {0xFF, 0xFE}),
      raw_tag(6, false, 4, {0x64}),
      raw_tag(2, true, 5, {0x2D, 0x05}),
      raw_tag(2, true, 253, {0x2D, 0xFD}),
      raw_tag(2, true, 254, {0x2D, 0xFE, 0x00, 0xFE}),
      raw_tag(2, true, 65535, {0x2D, 0xFE, 0xFF, 0xFF}),
      raw_tag(2, true, 65536, {0x2D, 0xFF, 0x00, 0x01, 0x00, 0x00}),
      raw_tag(200, true, 0x7FFFF477, {0xFD, 0xC8, 0xFF, 0x7F, 0xFF, 0xF4, 0x77}),
  };
}

// Runs f on a heap block holding exactly these bytes.
int on_heap(const uint8_t *p, size_t n, const decoder &f) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
  if (n) std::memcpy(block.get(), p, n);
  return f({block.get(), n});
}

// Prefix lengths worth trying: all of them, or for long values the header
// region and the last few.
std::vector<size_t> prefixes(size_t n) {
  std::vector<size_t> out;
  for (size_t k = 0; k < n; ++k)
    if (n < 300 || k < 16 || k + 4 > n) out.push_back(k);
  return out;
}

TEST(TagCodec, EncodesExactBytes) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.name);
    bytes out(c.wire.size() + 8, 0xEE);
    ASSERT_EQ(c.enc(out), int(c.wire.size()));
    EXPECT_EQ(bytes(out.begin(), out.begin() + long(c.wire.size())), c.wire);
    EXPECT_EQ(out[c.wire.size()], 0xEE);  // nothing past the count
  }
}

TEST(TagCodec, EncoderRefusesEveryTooSmallRoom) {
  for (const auto &c : cases()) {
    SCOPED_TRACE(c.name);
    for (size_t k : prefixes(c.wire.size())) {
      std::unique_ptr<uint8_t[]> block(new uint8_t[k]);
      ASSERT_EQ(c.enc({block.get(), k}), -EMSGSIZE) << "room " << k;
    }
  }
}

TEST(TagCodec, DecodesExactBytesAndIgnoresWhatFollows) {
  for (const auto &c : cases()) {
    if (!c.dec) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_heap(c.wire.data(), c.wire.size(), c.dec), int(c.wire.size()));
    bytes longer = c.wire;
    longer.push_back(0x21);
    EXPECT_EQ(c.dec(longer), int(c.wire.size()));
  }
}

TEST(TagCodec, EveryStrictPrefixIsShortInput) {
  for (const auto &c : cases()) {
    if (!c.dec) continue;
    SCOPED_TRACE(c.name);
    for (size_t k : prefixes(c.wire.size()))
      ASSERT_EQ(on_heap(c.wire.data(), k, c.dec), TAG_SHORT) << "prefix " << k;
  }
}

// Malformed inputs: {bytes, decoder, expected}.
struct bad_case {
  const char *name;
  bytes in;
  decoder dec;
  int expected;
};

int dec_uns(std::span<const uint8_t> i) { uint32_t v; return decode_application_unsigned(i, &v); }
int dec_ctx_uns1(std::span<const uint8_t> i) { uint32_t v; return decode_context_unsigned(i, 1, &v); }
int dec_uns64(std::span<const uint8_t> i) { uint64_t v; return decode_application_unsigned64(i, &v); }
int dec_sig(std::span<const uint8_t> i) { int32_t v; return decode_application_signed(i, &v); }
int dec_real(std::span<const uint8_t> i) { float v; return decode_application_real(i, &v); }
int dec_dbl(std::span<const uint8_t> i) { double v; return decode_application_double(i, &v); }
int dec_bool(std::span<const uint8_t> i) { bool v; return decode_application_boolean(i, &v); }
int dec_ctx_bool0(std::span<const uint8_t> i) { bool v; return decode_context_boolean(i, 0, &v); }
int dec_bits(std::span<const uint8_t> i) { bitstring_t v; return decode_application_bitstring(i, &v); }
int dec_str(std::span<const uint8_t> i) { charstring_t v; return decode_application_character_string(i, &v); }
int dec_oct(std::span<const uint8_t> i) { octetstring_t v; return decode_application_octet_string(i, &v); }
int dec_oid(std::span<const uint8_t> i) { uint32_t v; return decode_application_object_id(i, &v); }
int dec_ctx_oid0(std::span<const uint8_t> i) { uint32_t v; return decode_context_object_id(i, 0, &v); }
int dec_date(std::span<const uint8_t> i) { bacnet_date_t v; return decode_application_date(i, &v); }
int dec_null(std::span<const uint8_t> i) { return decode_application_null(i); }
int dec_hdr(std::span<const uint8_t> i) { tag_header_t h; return decode_tag_header(i, &h); }
int dec_value(std::span<const uint8_t> i) { uint8_t n; uint32_t l; return decode_tag_number_and_value(i, &n, &l); }
int dec_open1(std::span<const uint8_t> i) { return decode_opening_tag(i, 1); }

TEST(TagCodec, RefusesMalformedInput) {
  const bad_case table[] = {
      {"unsigned with a leading zero", {0x22, 0x00, 0x05}, dec_uns, TAG_BAD},
      {"unsigned64 with a leading zero", {0x25, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04}, dec_uns64, TAG_BAD},
      {"unsigned of no octets", {0x20}, dec_uns, TAG_BAD},
      {"unsigned of five octets", {0x25, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, dec_uns, TAG_BAD},
      {"unsigned64 of nine octets", cat({0x25, 0x09}, 9, 1), dec_uns64, TAG_BAD},
      {"signed FF 80 not minimal", {0x32, 0xFF, 0x80}, dec_sig, TAG_BAD},
      {"signed 00 7F not minimal", {0x32, 0x00, 0x7F}, dec_sig, TAG_BAD},
      {"signed of no octets", {0x30}, dec_sig, TAG_BAD},
      {"wrong application tag", {0x21, 0x05}, dec_sig, TAG_BAD},
      {"context where application expected", {0x29, 0x05}, dec_uns, TAG_BAD},
      {"opening tag where a value expected", {0x1E}, dec_ctx_uns1, TAG_BAD},
      {"closing tag where a value expected", {0x1F}, dec_ctx_uns1, TAG_BAD},
      {"other context number", {0x29, 0x05}, dec_ctx_uns1, TAG_BAD},
      {"extended length byte below 5", {0x65, 0x03, 1, 2, 3}, dec_oct, TAG_BAD},
      {"16-bit length below 254", {0x65, 0xFE, 0x00, 0xFD}, dec_oct, TAG_BAD},
      {"32-bit length below 65536", {0x65, 0xFF, 0x00, 0x00, 0xFF, 0xFF}, dec_oct, TAG_BAD},
      {"32-bit length at the limit", {0x65, 0xFF, 0x7F, 0xFF, 0xF4, 0x78}, dec_oct, TAG_BAD},
      {"32-bit length far past the end", {0x65, 0xFF, 0x7F, 0xFF, 0xF4, 0x77, 0x00}, dec_oct, TAG_SHORT},
      {"octet string over 65535", cat({0x65, 0xFF, 0x00, 0x01, 0x00, 0x00}, 65536, 0), dec_oct, TAG_BAD},
      {"declared length past the end", {0x64, 0x01, 0x02}, dec_oct, TAG_SHORT},
      {"extended tag number below 15", {0xF9, 0x0E, 0x01}, dec_hdr, TAG_BAD},
      {"extended tag number 255", {0xF9, 0xFF, 0x01}, dec_hdr, TAG_BAD},
      {"opening tag is not a value", {0x3E}, dec_value, TAG_BAD},
      {"real of three octets", {0x43, 0, 0, 0}, dec_real, TAG_BAD},
      {"double of four octets", {0x54, 0, 0, 0, 0}, dec_dbl, TAG_BAD},
      {"application boolean 2", {0x12}, dec_bool, TAG_BAD},
      {"context boolean value 2", {0x09, 0x02}, dec_ctx_bool0, TAG_BAD},
      {"context boolean length 2", {0x0A, 0x00, 0x01}, dec_ctx_bool0, TAG_BAD},
      {"bit string without unused-bits octet", {0x80}, dec_bits, TAG_BAD},
      {"empty bit string with unused bits", {0x81, 0x03}, dec_bits, TAG_BAD},
      {"unused bits 8", {0x82, 0x08, 0x00}, dec_bits, TAG_BAD},
      {"character string of length 0", {0x70}, dec_str, TAG_BAD},
      {"object id tag with length 3", {0xC3, 0, 0, 0}, dec_oid, TAG_BAD},
      {"object id with extended length", {0xC5, 0x04, 0, 0, 0, 0}, dec_oid, TAG_BAD},
      {"context object id of length 3", {0x0B, 0, 0, 0}, dec_ctx_oid0, TAG_BAD},
      {"date of length 3", {0xA3, 1, 2, 3}, dec_date, TAG_BAD},
      {"null with a length", {0x01, 0x00}, dec_null, TAG_BAD},
      {"opening tag of another number", {0x2E}, dec_open1, TAG_BAD},
      {"closing for opening", {0x1F}, dec_open1, TAG_BAD},
      {"application class 6 is a length", {0x16, 1, 1, 1, 1, 1, 1}, dec_bool, TAG_BAD},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_heap(c.in.data(), c.in.size(), c.dec), c.expected);
  }
}

TEST(TagCodec, ApplicationTagsSixAndSevenAreLengths) {
  const bytes six = {0x66, 1, 2, 3, 4, 5, 6};
  octetstring_t s{};
  EXPECT_EQ(decode_application_octet_string(six, &s), 7);
  EXPECT_EQ(s.length, 6);
  tag_header_t h{};
  ASSERT_EQ(decode_tag_header(bytes{0x6F, 0}, &h), 1);
  EXPECT_EQ(h.kind, tag_kind::closing);  // context class: length field 7 is a closing tag
}

TEST(TagCodec, EncoderRefusesTagNumbersItCannotWrite) {
  uint8_t out[8];
  EXPECT_EQ(encode_tag(out, 15, false, 0), -EINVAL);
  EXPECT_EQ(encode_tag(out, 255, true, 0), -EINVAL);
  EXPECT_EQ(encode_opening_tag(out, 255), -EINVAL);
  const bitstring_t bad{nullptr, 0, 3};
  EXPECT_EQ(encode_application_bitstring(out, &bad), -EINVAL);
}

TEST(TagCodec, BitsWithoutBytesWriteHeaderAndUnusedOctetOnly) {
  uint8_t out[9];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(encode_application_bits(out, nullptr, 41), 3);
  EXPECT_EQ(out[0], 0x85);
  EXPECT_EQ(out[1], 0x07);
  EXPECT_EQ(out[2], 0x07);
  EXPECT_EQ(out[3], 0xEE);
  EXPECT_EQ(encode_application_bits({out, 8}, nullptr, 41), -EMSGSIZE);  // the 6 octets would not fit
  // Unused bits are written as zero.
  const uint8_t raw = 0xFF;
  ASSERT_EQ(encode_context_bits(out, 0, &raw, 3), 3);
  EXPECT_EQ(out[2], 0xE0);
}

TEST(TagCodec, BitstringOperations) {
  uint8_t store[2] = {};
  bitstring_t b{};
  EXPECT_EQ(bitstring_init(nullptr, store, 10), 0);
  EXPECT_EQ(bitstring_init(&b, nullptr, 10), 0);
  ASSERT_EQ(bitstring_init(&b, store, 10), 1);
  EXPECT_EQ(b.nbytes, 2u);
  EXPECT_EQ(b.unused, 6);
  EXPECT_EQ(bitstring_bits_used(&b), 10u);
  bitstring_set_bit(store, 0, true);
  bitstring_set_bit(store, 9, true);
  EXPECT_EQ(store[0], 0x80);
  EXPECT_EQ(store[1], 0x40);
  EXPECT_TRUE(bitstring_bit(&b, 9));
  EXPECT_FALSE(bitstring_bit(&b, 10));  // beyond the used bits
  bitstring_set_bit(store, 9, false);
  EXPECT_FALSE(bitstring_bit(&b, 9));
  bitstring_set_bits_used(&b, 0);
  EXPECT_EQ(bitstring_bits_used(&b), 0u);
}

TEST(TagCodec, CharacterStringEquality) {
  const charstring_t s{"secret", 6, 0};
  EXPECT_TRUE(characterstring_equals(&s, "secret", 6));
  EXPECT_FALSE(characterstring_equals(&s, "secre", 5));
  EXPECT_FALSE(characterstring_equals(&s, "secreT", 6));
  EXPECT_FALSE(characterstring_equals(&s, "Secret", 6));
  const charstring_t other_set{"secret", 6, 4};
  EXPECT_FALSE(characterstring_equals(&other_set, "secret", 6));
  const charstring_t empty{nullptr, 0, 0};
  EXPECT_TRUE(characterstring_equals(&empty, nullptr, 0));
}

TEST(TagCodec, ContextTagPredicate) {
  EXPECT_TRUE(decode_is_context_tag(bytes{0x19, 0x01}, 1));
  EXPECT_TRUE(decode_is_context_tag(bytes{0x1E}, 1));
  EXPECT_FALSE(decode_is_context_tag(bytes{0x1F}, 1));
  EXPECT_FALSE(decode_is_context_tag(bytes{0x21, 0x01}, 2));
  EXPECT_FALSE(decode_is_context_tag(bytes{}, 1));
  EXPECT_FALSE(decode_is_context_tag(bytes{0xF9}, 20));  // header cut short
  EXPECT_TRUE(decode_is_closing_tag(bytes{0xFF, 0x14}, 20));
}

bytes nested(unsigned depth) {
  bytes b = {0x0E};
  for (unsigned i = 0; i < depth; ++i) b.push_back(0x1E);
  b.push_back(0x21);
  b.push_back(0x05);
  for (unsigned i = 0; i < depth; ++i) b.push_back(0x1F);
  b.push_back(0x0F);
  return b;
}

TEST(TagCodec, EnclosedLength) {
  struct {
    const char *name;
    bytes in;
    uint8_t n;
    int expected;
  } const table[] = {
      {"one value", {0x3E, 0x21, 0x05, 0x3F, 0x99}, 3, 4},
      {"application boolean is one octet", {0x3E, 0x11, 0x10, 0x3F}, 3, 4},
      {"application boolean 2", {0x3E, 0x12, 0x3F}, 3, TAG_BAD},
      {"empty value", {0x3E, 0x3F}, 3, 2},
      {"same number nested", {0x3E, 0x3E, 0x3F, 0x3F}, 3, 4},
      {"extended numbers", {0xFE, 0x14, 0xFE, 0x15, 0x44, 0, 0, 0, 0, 0xFF, 0x15, 0xFF, 0x14}, 20, 13},
      {"content with tag-like octets", {0x3E, 0x62, 0x3F, 0x3F, 0x3F}, 3, 5},
      {"long content of closing-tag octets", cat({0x0E, 0x65, 0xFE, 0x01, 0x00}, 257, 0x0F), 0, 262},
      {"closing tag never comes", {0x3E, 0x21, 0x05}, 3, TAG_SHORT},
      {"content runs past the end", {0x3E, 0x24, 0x01, 0x3F}, 3, TAG_SHORT},
      {"header cut short", {0x3E, 0x65}, 3, TAG_SHORT},
      {"huge declared length", {0x3E, 0x65, 0xFF, 0x7F, 0xFF, 0xF4, 0x77, 0x3F}, 3, TAG_SHORT},
      {"mismatched closing tag", {0x3E, 0x2E, 0x3F, 0x2F}, 3, TAG_BAD},
      {"not an opening tag", {0x21, 0x00}, 0, TAG_BAD},
      {"other opening tag", {0x2E, 0x2F}, 3, TAG_BAD},
      {"empty input", {}, 0, TAG_SHORT},
      {"only the opening tag", {0x3E}, 3, TAG_SHORT},
      {"non-minimal length inside", {0x3E, 0x65, 0x02, 0, 0, 0x3F}, 3, TAG_BAD},
      {"15 levels inside the outer tag", nested(15), 0, int(nested(15).size())},
      {"16 levels inside the outer tag", nested(16), 0, TAG_BAD},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_heap(c.in.data(), c.in.size(),
                      [&](std::span<const uint8_t> i) { return decode_enclosed_length(i, c.n); }),
              c.expected);
  }
}

TEST(TagCodec, EnclosedLengthRefusesEveryStrictPrefix) {
  const bytes value = {0x3E, 0x0E, 0x21, 0x05, 0x75, 0x06, 0x00, 'a', 'b', 'c', 'd', 'e',
                       0x11, 0xFE, 0x14, 0xFF, 0x14, 0x0F, 0x3F};
  ASSERT_EQ(decode_enclosed_length(value, 3), int(value.size()));
  ASSERT_EQ(decode_skip_value(value), int(value.size()));
  for (size_t k = 0; k < value.size(); ++k) {
    const auto walk = [](std::span<const uint8_t> i) { return decode_enclosed_length(i, 3); };
    EXPECT_EQ(on_heap(value.data(), k, walk), TAG_SHORT) << "prefix " << k;
  }
}

TEST(TagCodec, SkipValue) {
  EXPECT_EQ(decode_skip_value(bytes{0x21, 0x05, 0x21}), 2);
  EXPECT_EQ(decode_skip_value(bytes{0x11, 0x21}), 1);
  EXPECT_EQ(decode_skip_value(bytes{0x1F}), TAG_BAD);
  EXPECT_EQ(decode_skip_value(bytes{0x24, 0x00}), TAG_SHORT);
}

}  // namespace
