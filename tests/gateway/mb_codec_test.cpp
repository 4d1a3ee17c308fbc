// Modbus value codecs: byte and word orders, bit fields, scale and offset,
// clamps, state maps and the holding-register saver; the orders checked
// against pymodbus's payload builder and decoder when it is installed.
#include "gateway/mb_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> hex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string tohex(std::span<const uint8_t> b) {
  std::string s;
  char t[3];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}

template <class F>
std::string logged(F &&f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

mb_format_t analog(mb_raw_t raw, unsigned regs, uint8_t order = 0, float scale = 1, float offset = 0) {
  mb_format_t f;
  f.kind = mb_kind_bits(mb_table_t::holding, mb_kind_t::output, mb_class_t::analog, false);
  f.layout = static_cast<uint8_t>(regs - 1);
  f.order = order;
  f.raw = raw;
  f.scale = scale;
  f.offset = offset;
  return f;
}
mb_format_t field(mb_raw_t raw, unsigned off, unsigned len, uint8_t order = 0) {
  mb_format_t f = analog(raw, 1, order);
  f.kind = mb_kind_bits(mb_table_t::holding, mb_kind_t::output, mb_class_t::analog, true);
  f.layout = mb_layout_field(off, len);
  return f;
}

json_item_t *parse(const char *text) { return json_parse(text); }

TEST(MbCodec, RegisterOrders) {
  const auto b = hex("12345678");
  struct {
    uint8_t order;
    uint64_t want;
  } const cases[] = {{0, 0x12345678}, {MB_INT_LITTLE_ENDIAN, 0x56781234}, {MB_INT_BYTE_REVERSE, 0x34127856},
                     {MB_INT_LITTLE_ENDIAN | MB_INT_BYTE_REVERSE, 0x78563412},
                     // float flags do not touch integers
                     {MB_FLOAT_LITTLE_ENDIAN | MB_FLOAT_BYTE_REVERSE, 0x12345678}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.order);
    const mb_format_t f = analog(mb_raw_t::u32, 2, c.order);
    EXPECT_EQ(mb_decode_raw(&f, b, 0), static_cast<double>(c.want));
    std::vector<uint8_t> out(4);
    ASSERT_EQ(mb_encode_point(&f, static_cast<float>(0x12345600), out), 1);
    // The same orders back: decoding the image gives the value again.
    EXPECT_EQ(mb_decode_raw(&f, out, 0), static_cast<double>(0x12345600));
  }
  // One register: byte_reverse alone.
  const mb_format_t one = analog(mb_raw_t::u16, 1, MB_BYTE_REVERSE | MB_INT_LITTLE_ENDIAN);
  EXPECT_EQ(mb_decode_raw(&one, hex("1234"), 0), 0x3412);
  // Floats follow their own flags.
  const mb_format_t fl = analog(mb_raw_t::f32, 2, MB_FLOAT_LITTLE_ENDIAN);
  EXPECT_EQ(mb_decode_analog(&fl, hex("00003fc0"), 0), 1.5f);
  const mb_format_t db = analog(mb_raw_t::f64, 4);
  EXPECT_EQ(mb_decode_analog(&db, hex("3ff8000000000000"), 0), 1.5f);
  // Data shorter than the point: invalid.
  EXPECT_TRUE(std::isnan(mb_decode_analog(&db, hex("3ff80000000000"), 0)));
}

TEST(MbCodec, BitFields) {
  const auto reg = hex("00f0");
  const mb_format_t s = field(mb_raw_t::s16, 4, 4), u = field(mb_raw_t::u16, 4, 4);
  EXPECT_EQ(mb_decode_analog(&s, reg, 0), -1.0f);
  EXPECT_EQ(mb_decode_analog(&u, reg, 0), 15.0f);
  EXPECT_EQ(mb_point_data_len(&s), 1u);
  EXPECT_EQ(mb_point_reg_mask(&s), 0x00F0);
  // The mask as the octets travel: byte_reverse puts the low byte first.
  const mb_format_t r = field(mb_raw_t::u16, 0, 4, MB_BYTE_REVERSE);
  EXPECT_EQ(mb_point_reg_mask(&r), 0x0F00);
  EXPECT_EQ(mb_decode_analog(&r, hex("0b00"), 0), 11.0f);
  // A whole register.
  const mb_format_t w = analog(mb_raw_t::u16, 1);
  EXPECT_EQ(mb_point_reg_mask(&w), 0xFFFF);
  // Encoding shifts into the field; clamps to the field's width.
  struct {
    mb_format_t f;
    float v;
    const char *bytes;
  } const cases[] = {{s, -1, "00f0"}, {s, -9, "0080"}, {s, 7, "0070"}, {s, 9, "0070"},
                     {u, 20, "00f0"}, {u, -3, "0000"}, {field(mb_raw_t::u16, 12, 4), 5, "5000"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    std::vector<uint8_t> out(2);
    ASSERT_EQ(mb_encode_point(&c.f, c.v, out), 1);
    EXPECT_EQ(tohex(out), c.bytes);
  }
}

TEST(MbCodec, ClampsAndRounding) {
  const float nan = NAN, inf = INFINITY;
  struct {
    mb_raw_t raw;
    unsigned regs;
    float v;
    const char *bytes;  // nullptr: not encoded
  } const cases[] = {
      {mb_raw_t::u16, 1, 70000, "ffff"},
      {mb_raw_t::u16, 1, -5, "0000"},
      {mb_raw_t::s16, 1, -40000, "8000"},
      {mb_raw_t::s16, 1, 1e9f, "7fff"},
      {mb_raw_t::s32, 2, 2.5f, "00000003"},
      {mb_raw_t::s32, 2, -2.5f, "fffffffd"},
      {mb_raw_t::s32, 2, 3e9f, "7fffffff"},
      {mb_raw_t::u32, 2, 4294967295.0f, "ffffffff"},  // the float is 2^32
      {mb_raw_t::u32, 2, -0.4f, "00000000"},
      {mb_raw_t::u64, 4, 1e30f, "ffffffffffffffff"},
      {mb_raw_t::u64, 4, 18446744073709551615.0f, "ffffffffffffffff"},  // 2^64 as a float
      {mb_raw_t::u64, 4, inf, "ffffffffffffffff"},
      {mb_raw_t::u64, 4, -inf, "0000000000000000"},
      {mb_raw_t::s64, 4, -1e30f, "8000000000000000"},
      {mb_raw_t::s64, 4, 9.3e18f, "7fffffffffffffff"},
      {mb_raw_t::s64, 4, -9223372036854775808.0f, "8000000000000000"},
      {mb_raw_t::u16, 1, nan, nullptr},
      {mb_raw_t::f32, 2, nan, nullptr},
      {mb_raw_t::opaque, 2, 1, nullptr},
      {mb_raw_t::f32, 2, -inf, "ff800000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    const mb_format_t f = analog(c.raw, c.regs);
    std::vector<uint8_t> out(c.regs * 2);
    const int r = mb_encode_point(&f, c.v, out);
    if (!c.bytes) {
      EXPECT_EQ(r, 0);
      continue;
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(tohex(out), c.bytes);
  }
  // A room too small for the point: nothing written.
  const mb_format_t f = analog(mb_raw_t::u32, 2);
  std::vector<uint8_t> small(2);
  EXPECT_EQ(mb_encode_point(&f, 1, small), 0);
}

TEST(MbCodec, ScaleAndOffset) {
  const mb_format_t f = analog(mb_raw_t::s16, 1, 0, 0.1f, -5);
  EXPECT_FLOAT_EQ(mb_decode_analog(&f, hex("0064"), 0), 5.0f);
  EXPECT_FLOAT_EQ(mb_decode_analog(&f, hex("ff9c"), 0), -15.0f);
  std::vector<uint8_t> out(2);
  ASSERT_EQ(mb_encode_point(&f, 5.0f, out), 1);
  EXPECT_EQ(tohex(out), "0064");
  // Infinities are values; scale 0 never divides.
  const mb_format_t z = analog(mb_raw_t::u16, 1, 0, 0, 0);
  EXPECT_EQ(mb_encode_point(&z, 1, out), 0);
}

TEST(MbCodec, BinaryAndMultistate) {
  mb_format_t b;
  b.kind = mb_kind_bits(mb_table_t::coil, mb_kind_t::output, mb_class_t::binary, false);
  const auto bits = hex("0501");
  EXPECT_EQ(mb_decode_binary(&b, bits, 0), 1);
  EXPECT_EQ(mb_decode_binary(&b, bits, 1), 0);
  EXPECT_EQ(mb_decode_binary(&b, bits, 8), 1);
  EXPECT_EQ(mb_decode_binary(&b, bits, 16), -1);
  b.polarity = 1;
  EXPECT_EQ(mb_decode_binary(&b, bits, 0), 0);
  // A bit of a register.
  mb_format_t r;
  r.kind = mb_kind_bits(mb_table_t::holding, mb_kind_t::output, mb_class_t::binary, true);
  r.layout = mb_layout_field(9, 1);
  EXPECT_EQ(mb_decode_binary(&r, hex("0200"), 0), 1);
  EXPECT_EQ(mb_decode_binary(&r, hex("0002"), 0), 0);
  uint8_t img[2];
  mb_encode_binary_reg(&r, 1, img);
  EXPECT_EQ(tohex(img), "0200");

  json_item_t *a = parse("[10, 20, -1]");
  state_map_t *map = state_map_create(a, 16);
  json_delete(a);
  ASSERT_NE(map, nullptr);
  mb_format_t m;
  m.kind = mb_kind_bits(mb_table_t::holding, mb_kind_t::output, mb_class_t::multistate, false);
  m.map = map;
  EXPECT_EQ(mb_decode_multistate(&m, hex("0014"), 0), 2u);
  EXPECT_EQ(mb_decode_multistate(&m, hex("ffff"), 0), 3u);
  EXPECT_EQ(mb_decode_multistate(&m, hex("0015"), 0), 0u);
  std::vector<uint8_t> out(2);
  ASSERT_EQ(mb_encode_state(&m, 3, out), 1);
  EXPECT_EQ(tohex(out), "ffff");
  EXPECT_EQ(mb_encode_state(&m, 4, out), 0);
  EXPECT_EQ(mb_encode_state(&m, 0, out), 0);
  // Two registers, integer order flags.
  m.layout = 1;
  m.order = MB_INT_LITTLE_ENDIAN;
  EXPECT_EQ(mb_decode_multistate(&m, hex("ffff0000"), 0), 3u);  // masked to 16 bits
  state_map_free(map);
}

TEST(MbCodec, StateMaps) {
  struct {
    const char *json;
    unsigned bits;
    const char *log;  // refused with this line; nullptr: made
  } const cases[] = {
      {"[0, 1, 2]", 1, "[ERROR]state_map_create: item 2 value(2.000000) out of range\r\n"},
      {"[5, 5]", 8, "[ERROR]state_map_create: duplicate value(5)\r\n"},
      {"[-1, 65535]", 16, "[ERROR]state_map_create: duplicate value(65535)\r\n"},
      {"[1, \"2\"]", 8, "[ERROR]state_map_create: item 1 is not a number\r\n"},
      {"{}", 8, "[ERROR]state_map_create: not a JSON Array\r\n"},
      {"[1]", 0, "[ERROR]state_map_create: invalid bits(0)\r\n"},
      {"[1]", 33, "[ERROR]state_map_create: invalid bits(33)\r\n"},
      {"[-129]", 8, "[ERROR]state_map_create: item 0 value(-129.000000) out of range\r\n"},
      {"[-128, 255]", 8, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    json_item_t *a = parse(c.json);
    state_map_t *map = nullptr;
    const std::string log = logged([&] { map = state_map_create(a, c.bits); });
    json_delete(a);
    if (c.log) {
      EXPECT_EQ(map, nullptr);
      EXPECT_EQ(log, c.log);
    } else {
      EXPECT_NE(map, nullptr);
    }
    state_map_free(map);
  }
  json_item_t *a = parse("[-1, 0]");
  state_map_t *m16 = state_map_create(a, 16);
  json_delete(a);
  ASSERT_NE(m16, nullptr);
  EXPECT_EQ(m16->values[0], 65535u);
  EXPECT_EQ(m16->values[1], 0u);
  EXPECT_EQ(state_map_find_value(m16, 0x1FFFF), 0);  // masked to the map's bits
  state_map_free(m16);
  a = parse("[70000, 4294967295, 3, 100000]");
  state_map_t *m32 = state_map_create(a, 32);
  json_delete(a);
  ASSERT_NE(m32, nullptr);
  EXPECT_EQ(state_map_find_value(m32, 70000), 0);
  EXPECT_EQ(state_map_find_value(m32, 4294967295u), 1);
  EXPECT_EQ(state_map_find_value(m32, 100000), 3);
  EXPECT_EQ(state_map_find_value(m32, 4), -ENODATA);
  state_map_free(m32);
  EXPECT_EQ(logged([] { EXPECT_EQ(state_map_find_value(nullptr, 1), -EINVAL); }),
            "[ERROR]state_map_find_value: null argument\r\n");
}

TEST(MbCodec, SaverKeepsOwnedBits) {
  const uint16_t addrs[] = {3, 7, 7, 9};
  saver_t *s = saver_create(addrs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->count, 3u);
  saver_entry_t *e = saver_find(s, 7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(saver_find(s, 8), nullptr);
  // A read of 6..9 sets the content.
  ASSERT_EQ(saver_update(s, 6, hex("0000123400000000"), 4), 0);
  EXPECT_EQ(e->value, 0x1234);
  // A commanded output writes its nibble 0x00F0 = 5 and owns it.
  EXPECT_EQ(saver_merge(e, 0x00F0, 0x0050, true), 0x1254);
  EXPECT_EQ(e->mask, 0x00F0);
  // A read reporting other bits there keeps the owned ones.
  ASSERT_EQ(saver_update(s, 7, hex("abcd"), 1), 0);
  EXPECT_EQ(e->value, 0xAB5D);
  // Another, not commanded, point writes its low nibble: the owned bits stay.
  EXPECT_EQ(saver_merge(e, 0x000F, 0x0003, false), 0xAB53);
  EXPECT_EQ(e->value, 0xAB53);
  EXPECT_EQ(e->mask, 0x00F0);
  // Relinquished: the next read takes the bits again.
  saver_release(e, 0x00F0);
  ASSERT_EQ(saver_update(s, 7, hex("abcd"), 1), 0);
  EXPECT_EQ(e->value, 0xABCD);
  // Ranges.
  EXPECT_EQ(logged([&] { EXPECT_EQ(saver_update(s, 0, hex(""), 0), -ERANGE); }),
            "[ERROR]saver_update: len(0) out of range\r\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(saver_update(s, 65535, hex("00000000"), 2), -ERANGE); }),
            "[ERROR]saver_update: len(2) out of range\r\n");
  saver_free(s);
  saver_t *empty = saver_create({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(saver_find(empty, 0), nullptr);
  saver_free(empty);
}

TEST(MbCodec, ScriptInfo) {
  mb_format_t f = analog(mb_raw_t::opaque, 3, MB_BYTE_REVERSE | MB_INT_LITTLE_ENDIAN | MB_FLOAT_BYTE_REVERSE);
  const mb_script_info_t i = mb_point_script_info(&f);
  EXPECT_EQ(i.single, 1);
  EXPECT_EQ(i.bigint, 0 + 2);
  EXPECT_EQ(i.flt, 2 + 1);
  EXPECT_EQ(i.regcnt, 3);
  f.order = 0;
  EXPECT_EQ(mb_point_script_info(&f).single, 2);
  EXPECT_EQ(mb_point_script_info(&f).bigint, 4);
}

// Every type in every order against pymodbus: its decoder's value for our
// decoder's input, and its builder's octets for our encoder's output.
TEST(MbCodec, AgainstPymodbus) {
  static const char k_script[] = R"PY(
import struct
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder
from pymodbus.constants import Endian
f32 = lambda v: struct.unpack('<f', struct.pack('<f', v))[0]
types = {'u16': ('16bit_uint', [0, 0x1234, 65535]), 's16': ('16bit_int', [-1, -32768, 0x1234]),
 'u32': ('32bit_uint', [0xF2345600, 1]), 's32': ('32bit_int', [-0x12345600, 0x7FFFFF80]),
 'u64': ('64bit_uint', [0xF234560000000000, 2**40]), 's64': ('64bit_int', [-(2**62), -0x1234560000000000]),
 'f32': ('32bit_float', [1.5, -1234.5, f32(0.1)]), 'f64': ('64bit_float', [1.5, -1234.5, f32(0.1)])}
for t, (name, values) in types.items():
  for bo in (Endian.Big, Endian.Little):
    for wo in (Endian.Big, Endian.Little):
      for v in values:
        b = BinaryPayloadBuilder(byteorder=bo, wordorder=wo)
        getattr(b, 'add_' + name)(v)
        wire = b.to_string()
        d = BinaryPayloadDecoder(wire, byteorder=bo, wordorder=wo)
        back = getattr(d, 'decode_' + name)()
        print(t, int(bo == Endian.Little), int(wo == Endian.Little), wire.hex(), repr(float(back)))
)PY";
  FILE *p = popen(("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(k_script) + "\nEOF\n)\" 2>/dev/null").c_str(), "r");
  if (!p) GTEST_SKIP() << "no python";
  char line[256];
  int rows = 0;
  while (fgets(line, sizeof line, p)) {
    char t[8], wire[40], value[64];
    int bo, wo;
    if (sscanf(line, "%7s %d %d %39s %63s", t, &bo, &wo, wire, value) != 5) continue;
    SCOPED_TRACE(line);
    const std::string type = t;
    const mb_raw_t raw = type == "u16" ? mb_raw_t::u16 : type == "s16" ? mb_raw_t::s16
                       : type == "u32" ? mb_raw_t::u32 : type == "s32" ? mb_raw_t::s32
                       : type == "u64" ? mb_raw_t::u64 : type == "s64" ? mb_raw_t::s64
                       : type == "f32" ? mb_raw_t::f32 : mb_raw_t::f64;
    const std::vector<uint8_t> bytes = hex(wire);
    const bool flt = raw == mb_raw_t::f32 || raw == mb_raw_t::f64;
    uint8_t order = 0;
    if (bytes.size() == 2) order = bo ? MB_BYTE_REVERSE : 0;
    else if (flt) order = static_cast<uint8_t>((bo ? MB_FLOAT_BYTE_REVERSE : 0) | (wo ? MB_FLOAT_LITTLE_ENDIAN : 0));
    else order = static_cast<uint8_t>((bo ? MB_INT_BYTE_REVERSE : 0) | (wo ? MB_INT_LITTLE_ENDIAN : 0));
    // pymodbus orders the words of one register too: it has nothing to reverse there.
    if (bytes.size() == 2 && wo) continue;
    const mb_format_t f = analog(raw, static_cast<unsigned>(bytes.size() / 2), order);
    const double want = strtod(value, nullptr);
    EXPECT_EQ(mb_decode_raw(&f, bytes, 0), want);
    std::vector<uint8_t> out(bytes.size());
    ASSERT_EQ(mb_encode_point(&f, static_cast<float>(want), out), 1);
    EXPECT_EQ(tohex(out), wire);
    ++rows;
  }
  const int status = pclose(p);
  if (rows == 0) GTEST_SKIP() << "pymodbus not available (" << status << ")";
  EXPECT_GE(rows, 60);
}

}  // namespace
