// The framed channel's pure codec: line spec timing, request frames and the
// report stream decoder, as tables of bytes in and frames or reports out.
#include "datalink/cmpak.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> v;
  std::string digits;
  for (char ch : s)
    if (isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return v;
}

std::string hex(const uint8_t *p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// A message word: low three bits the type.
std::string word(uint32_t w) {
  const uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
  return hex(b, 2);
}

// Decodes whole buffers in turn as the channel does; reports as
// "kind:value:last[:data]" joined by blanks, "FX<n>" for side effects and
// "BROKEN" where the decoder gave up.
std::string decode(cmpak_decoder_t &d, const std::vector<std::string> &buffers) {
  std::string out;
  for (const std::string &b : buffers) {
    std::vector<uint8_t> buf = unhex(b);
    int pos = 0;
    while (pos < static_cast<int>(buf.size())) {
      cmpak_step_t st;
      if (cmpak_decode_step(&d, buf, &pos, &st) != 0) {
        out += "BROKEN ";
        break;
      }
      // A sequence reset takes place first, the other effects after the
      // first report, as in the channel.
      const int after = st.fx & ~CMPAK_FX_SEQ_RESET;
      if (st.fx & CMPAK_FX_SEQ_RESET) out += "FX1 ";
      for (int i = 0; i < st.n; i++) {
        if (i == 1 && after) out += "FX" + std::to_string(after) + " ";
        const cmpak_report_t &r = st.rep[i];
        out += std::to_string(r.kind) + ":" + std::to_string(r.value) + ":" + std::to_string(r.last);
        if (r.len) out += ":" + hex(r.data, r.len);
        out += " ";
      }
      if (st.n == 1 && after) out += "FX" + std::to_string(after) + " ";
    }
    out += "| ";
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '|')) out.pop_back();
  return out;
}

cmpak_spec_t spec_9600() {
  cmpak_spec_t s;
  s.brr = (8192000000u + 4800) / 9600;
  s.t1 = 400;
  s.t2 = 800;
  s.mode = 800;
  return s;
}

TEST(CmpakSpec, AdjustGivesCharacterTimeAndClampsTimings) {
  struct Case {
    uint32_t baud;
    uint8_t seven, parity;
    uint16_t t1, t2;
    int c;
    uint16_t want_t1, want_t2;
  } cases[] = {
      {9600, 0, 0, 400, 800, 208, 400, 800},     // 10 bits
      {9600, 0, 0, 0, 20000, 208, 208, 16000},   // raised to c, t2 capped
      {9600, 0, 1, 900, 500, 229, 500, 500},     // 11 bits; t1 lowered to t2
      {9600, 1, 0, 0, 0, 187, 187, 187},         // 9 bits
      {115200, 0, 0, 0, 0, 17, 17, 17},
      {750, 1, 1, 0, 0, 2667, 2667, 2667},       // 10 bits at the slowest rate
  };
  for (const Case &k : cases) {
    cmpak_spec_t s;
    s.brr = (8192000000u + k.baud / 2) / k.baud;
    s.seven_bit = k.seven;
    s.parity = k.parity;
    s.t1 = k.t1;
    s.t2 = k.t2;
    EXPECT_EQ(usb_cmpak_mode_adjust_tk(&s), k.c) << k.baud;
    EXPECT_EQ(s.t1, k.want_t1) << k.baud;
    EXPECT_EQ(s.t2, k.want_t2) << k.baud;
  }
  for (uint32_t brr : {CMPAK_BRR_MIN - 1, CMPAK_BRR_MAX + 1, 0u}) {
    cmpak_spec_t s;
    s.brr = brr;
    EXPECT_EQ(usb_cmpak_mode_adjust_tk(&s), -EINVAL) << brr;
  }
  cmpak_spec_t lo, hi;
  lo.brr = CMPAK_BRR_MIN;
  hi.brr = CMPAK_BRR_MAX;
  EXPECT_GT(usb_cmpak_mode_adjust_tk(&lo), 0);
  EXPECT_GT(usb_cmpak_mode_adjust_tk(&hi), 0);
}

TEST(CmpakSpec, ParameterBlockFollowsTheOffsetTable) {
  cmpak_spec_t s = spec_9600();
  s.seven_bit = 1;
  s.two_stop = 1;
  s.parity = 2;
  s.option = 0x5A;
  s.mode = 0x01020304;
  uint8_t b[CMPAK_PARAM_LEN];
  cmpak_spec_pack(s, b);
  // reciprocal, t1, t2, seven, two-stop, parity, option, mode value
  EXPECT_EQ(hex(b, 16), "55050d00" "9001" "2003" "01" "01" "02" "5a" "04030201");
  cmpak_spec_t back;
  cmpak_spec_unpack(b, &back);
  EXPECT_EQ(back.brr, s.brr);
  EXPECT_EQ(back.t2, s.t2);
  EXPECT_EQ(back.option, 0x5A);
  EXPECT_EQ(back.mode, s.mode);
}

TEST(CmpakFrame, HeaderCarriesOnlyWhatChanged) {
  const cmpak_spec_t cur = spec_9600();
  cmpak_spec_t mode = cur;
  mode.mode = 0x00001234;
  cmpak_spec_t baud = cur;
  baud.brr = 71111;
  baud.parity = 1;
  baud.seven_bit = 1;
  baud.t1 = 0x0102;
  baud.t2 = 0x0304;
  cmpak_spec_t both = baud;
  both.mode = 0xAABBCCDD;
  const uint8_t data[] = {0x11, 0x03};
  struct Case {
    const cmpak_spec_t *next;
    const char *want;
  } cases[] = {
      {&cur, "8007" "1103"},
      {&mode, "a007" "34120000" "1103"},
      {&baud, "c007" "05" "c71501" "0201" "0403" "1103"},
      {&both, "e007" "ddccbbaa" "05" "c71501" "0201" "0403" "1103"},
  };
  for (const Case &k : cases) {
    uint8_t out[CMPAK_FRAME_HEAD_MAX + 2];
    const int n = cmpak_frame_encode(cur, *k.next, 7, data, out);
    EXPECT_EQ(hex(out, n), k.want);
  }
  // No data: the header alone.
  uint8_t out[CMPAK_FRAME_HEAD_MAX];
  EXPECT_EQ(cmpak_frame_encode(cur, cur, 0, {}, out), 2);
}

TEST(CmpakDecode, ReportTable) {
  struct Case {
    const char *name;
    std::vector<std::string> buffers;
    const char *want;
  } cases[] = {
      // Quiet pieces add up within a buffer and are reported at its end.
      {"quiet", {word(8191 << 3 | 2) + word(100 << 3 | 2)}, "0:8291:0"},
      {"quiet per buffer", {word(10 << 3 | 2), word(20 << 3 | 2)}, "0:10:0 | 0:20:0"},
      // Own transmission: the quiet period ends, the transmission is told in pieces.
      {"send", {word(5 << 3 | 2) + word(7 << 3 | 1) + word(8191 << 3 | 2) + word(300 << 3 | 2)},
       "0:12:1 FX2 2:0:0 2:8491:1"},
      {"send split", {word(0) + word(3 << 3 | 1) + word(8191 << 3 | 2), word(9 << 3 | 2)},
       "FX1 0:3:1 FX2 2:0:0 2:8191:0 | 2:9:1"},
      {"send aborted", {word(1) + word(8191 << 3 | 2) + word(0)}, "0:0:1 FX2 2:0:0 FX1 2:1:1"},
      // Short reception: 3 data octets, timing 0x123 (9 bits from bit 7).
      {"short", {word(0x123 << 7 | 4 << 3 | 5) + "2a" "010203"}, "0:42:1 FX4 1:291:1:010203"},
      // Complete reception: n = 5: quiet octet, 3 data, timing low octet.
      {"complete", {word(5 << 8 | 2 << 3 | 4) + "10" "aabbcc" "34" "00"}, "0:16:1 FX4 1:564:1:aabbcc"},
      // Longer reception across buffers: first part, continuation, end.
      {"long",
       {word(3 << 8 | 1 << 3 | 3) + "05" "0102" "00", word(2 << 8 | 3) + "0304", word(3 << 8 | 2 << 3 | 4) + "0506" "07" "00"},
       "0:5:1 FX4 1:256:0:0102 | 1:0:0:0304 | 1:519:1:0506"},
      {"long short end", {word(2 << 8 | 3) + "00" "01", word(9 << 7 | 2 << 3 | 5) + "0203"},
       "0:0:1 FX4 1:0:0:01 | 1:9:1:0203"},
      // Errors: a byte error that continues, a break ended at once.
      {"byte error", {word(3 << 8 | 31 << 3 | 6) + "00" "41" "ff" "00" + word(50 << 3 | 2)},
       "0:0:1 FX4 3:8191:0:41 3:50:1"},
      {"break", {word(2 << 8 | 7) + "03" "09"}, "0:3:1 FX4 4:9:1"},
      {"error in continuation", {word(2 << 8 | 3) + "00" "01", word(2 << 8 | 6) + "02" "40"},
       "0:0:1 FX4 1:0:0:01 | 3:64:1:02"},
      {"reset in continuation", {word(2 << 8 | 3) + "00" "01", word(0)}, "0:0:1 FX4 1:0:0:01 | FX1 3:1:1"},
      {"reset in error", {word(2 << 8 | 31 << 3 | 7) + "00" "ff", word(0)},
       "0:0:1 FX4 4:8191:0 | FX1 4:1:1"},
      // Odd message lengths are padded to even.
      {"padding", {word(2 << 8 | 3) + "00" "01", word(1 << 8 | 3) + "02" "00" + word(1 << 7 | 1 << 3 | 5) + "03" "00"},
       "0:0:1 FX4 1:0:0:01 | 1:0:0:02 1:1:1:03"},
      // Every way a stream can break.
      {"cont too short", {word(1 << 8 | 3) + "00" "00"}, "BROKEN"},
      {"recv too short", {word(2 << 8 | 4) + "00" "00"}, "BROKEN"},
      {"srecv too short", {word(1 << 3 | 5) + "00" "00"}, "BROKEN"},
      {"error too short", {word(1 << 8 | 6) + "00" "00"}, "BROKEN"},
      {"length past the end", {word(9 << 8 | 4) + "00" "0102"}, "BROKEN"},
      {"word cut", {"02"}, "BROKEN"},
      {"type in send", {word(1) + word(3)}, "0:0:1 FX2 2:0:0 BROKEN"},
      {"type in recv", {word(2 << 8 | 3) + "00" "01", word(2)}, "0:0:1 FX4 1:0:0:01 | BROKEN"},
      {"type in error", {word(2 << 8 | 31 << 3 | 6) + "00" "ff", word(1)}, "0:0:1 FX4 3:8191:0 | BROKEN"},
      {"continued length past the end", {word(2 << 8 | 3) + "00" "01", word(4 << 8 | 3) + "01"},
       "0:0:1 FX4 1:0:0:01 | BROKEN"},
      {"continued recv empty", {word(2 << 8 | 3) + "00" "01", word(0 << 8 | 4)}, "0:0:1 FX4 1:0:0:01 | BROKEN"},
      {"continued srecv past the end", {word(2 << 8 | 3) + "00" "01", word(3 << 3 | 5) + "01"},
       "0:0:1 FX4 1:0:0:01 | BROKEN"},
      {"broken stays broken", {word(1 << 8 | 3) + "00" "00", word(2)}, "BROKEN | BROKEN"},
  };
  for (const Case &k : cases) {
    cmpak_decoder_t d;
    EXPECT_EQ(decode(d, k.buffers), k.want) << k.name;
  }
}

TEST(CmpakDecode, SevenBitLinesMaskData) {
  cmpak_decoder_t d;
  d.seven_bit = true;
  EXPECT_EQ(decode(d, {word(3 << 7 | 4 << 3 | 5) + "00" "bacdff"}), "0:0:1 FX4 1:3:1:3a4d7f");
}

TEST(CmpakDecode, BufferLengthLimits) {
  EXPECT_TRUE(cmpak_rx_len_ok(2));
  EXPECT_TRUE(cmpak_rx_len_ok(2046));
  EXPECT_FALSE(cmpak_rx_len_ok(0));
  EXPECT_FALSE(cmpak_rx_len_ok(3));
  EXPECT_FALSE(cmpak_rx_len_ok(2048));
}

TEST(CmpakDecode, LongestMessagesFitTheBuffer) {
  // A complete reception of 253 data octets and a first part of 254.
  std::string b = word(255u << 8 | 31 << 3 | 4) + "00";
  for (int i = 0; i < 253; i++) b += "11";
  b += "ff00";
  std::string c = word(255u << 8 | 3) + "00";
  for (int i = 0; i < 254; i++) c += "22";
  c += "00";
  cmpak_decoder_t d;
  const std::string r = decode(d, {b + c});
  EXPECT_EQ(r.substr(0, 16), "0:0:1 FX4 1:8191") << r;
  EXPECT_NE(r.find("1:0:0:2222"), std::string::npos);
  EXPECT_EQ(r.find("BROKEN"), std::string::npos);
}

}  // namespace
