// The Modbus PDU codec, RTU CRC and ASCII frame: tables of words, octets and
// results.
#include "gateway/mbpdu.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(std::span<const uint8_t> v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += {d[b >> 4], d[b & 15], ' '};
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(MbpduRequest, Limits) {
  struct Case {
    const char *name;
    mbmaster_req_t req;
    int want;
  } cases[] = {
      {"2000 coils", mbpdu_req_read(false, true, 0, 2000), 0},
      {"2001 coils", mbpdu_req_read(false, true, 0, 2001), -128},
      {"2000 inputs", mbpdu_req_read(false, false, 0, 2000), 0},
      {"125 registers", mbpdu_req_read(true, true, 0, 125), 0},
      {"126 registers", mbpdu_req_read(true, false, 0, 126), -128},
      {"no registers", mbpdu_req_read(true, true, 0, 0), -128},
      {"ends at 65535", mbpdu_req_read(true, true, 65535, 1), 0},
      {"address + quantity 65536", mbpdu_req_read(true, true, 65411, 125), 0},
      {"address + quantity 65537", mbpdu_req_read(true, true, 65412, 125), -128},
      {"123 registers written", mbpdu_req_write(true, 0, 123), 0},
      {"124 registers written", mbpdu_req_write(true, 0, 124), -128},
      {"1968 coils written", mbpdu_req_write(false, 0, 1968), 0},
      {"1969 coils written", mbpdu_req_write(false, 0, 1969), -128},
      {"multiple write beyond 65535", mbpdu_req_write(true, 65535, 2), -128},
      {"single write anywhere", mbpdu_req_write(true, 65535, 0), 0},
      {"raw 252 octets", mbpdu_req_raw(0x2B, 252), 0},
      {"raw 253 octets", mbpdu_req_raw(0x2B, 253), -128},
      {"raw function 0x80", mbpdu_req_raw(0x80, 1), -128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mbpdu_check_request(c.req), c.want);
  }
}

TEST(MbpduRequest, Encoding) {
  struct Case {
    const char *name;
    mbmaster_req_t req;
    bytes data;
    const char *pdu;
    int reply_len;
  } cases[] = {
      {"read coils", mbpdu_req_read(false, true, 0x13, 0x25), {}, "01 00 13 00 25", 8},
      {"read inputs", mbpdu_req_read(false, false, 0xC4, 0x16), {}, "02 00 c4 00 16", 6},
      {"read holding", mbpdu_req_read(true, true, 0x6B, 3), {}, "03 00 6b 00 03", 9},
      {"read input registers", mbpdu_req_read(true, false, 8, 1), {}, "04 00 08 00 01", 5},
      {"write coil on", mbpdu_req_write(false, 0xAC, 0), {0x01}, "05 00 ac ff 00", 6},
      {"write coil off", mbpdu_req_write(false, 0xAC, 0), {0xFE}, "05 00 ac 00 00", 6},
      {"write register as stored", mbpdu_req_write(true, 1, 0), {0x00, 0x03}, "06 00 01 00 03", 6},
      {"write coils, high bits cleared", mbpdu_req_write(false, 0x13, 10), {0xCD, 0xFF},
       "0f 00 13 00 0a 02 cd 03", 6},
      {"write registers", mbpdu_req_write(true, 1, 2), {0x00, 0x0A, 0x01, 0x02},
       "10 00 01 00 02 04 00 0a 01 02", 6},
      {"raw", mbpdu_req_raw(0x11, 2), {0xAA, 0x55}, "11 aa 55", 254},
      {"raw without data", mbpdu_req_raw(0x11, 0), {}, "11", 254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mbpdu_check_request(c.req), 0);
    uint8_t out[MBPDU_MAX];
    const int n = mbpdu_encode_request(c.req, out, c.data);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex({out, static_cast<size_t>(n)}), c.pdu);
    EXPECT_EQ(mbpdu_response_len(c.req), c.reply_len);
    // Every shorter buffer is refused, never overrun.
    std::vector<uint8_t> shortbuf(static_cast<size_t>(n - 1));
    EXPECT_EQ(mbpdu_encode_request(c.req, shortbuf, c.data), -EMSGSIZE);
    if (!c.data.empty())
      EXPECT_EQ(mbpdu_encode_request(c.req, out, std::span(c.data).first(c.data.size() - 1)), -EINVAL);
  }
  // The largest requests fit the largest PDU.
  std::vector<uint8_t> data(252, 0x5A);
  uint8_t out[MBPDU_MAX];
  EXPECT_EQ(mbpdu_encode_request(mbpdu_req_write(true, 0, 123), out, data), 252);
  EXPECT_EQ(mbpdu_encode_request(mbpdu_req_write(false, 0, 1968), out, data), 252);
  EXPECT_EQ(mbpdu_encode_request(mbpdu_req_raw(0x41, 252), out, data), MBPDU_MAX);
}

TEST(MbpduResponse, Checks) {
  const mbmaster_req_t read3 = mbpdu_req_read(true, false, 0, 3);
  struct Case {
    const char *name;
    mbmaster_req_t req;
    bytes reply;
    int want;
    const char *data;
  } cases[] = {
      {"read 3 registers", read3, {2, 4, 6, 0, 1, 0, 2, 0, 3}, 0, "00 01 00 02 00 03"},
      {"read coils", mbpdu_req_read(false, true, 0, 10), {2, 1, 2, 0xCD, 0x01}, 0, "cd 01"},
      {"exception 02 84 02", read3, {2, 0x84, 2}, 2, ""},
      {"exception code 0", read3, {2, 0x84, 0}, 256, ""},
      {"exception with a tail", read3, {2, 0x84, 2, 0}, -131, ""},
      {"exception without code", read3, {2, 0x84}, -131, ""},
      {"byte count 4, length short", read3, {2, 4, 4, 0, 1, 0, 2}, -131, ""},
      {"byte count 4, length right", read3, {2, 4, 4, 0, 1, 0, 2, 0, 3}, -135, ""},
      {"too short", read3, {2}, -129, ""},
      {"empty", read3, {}, -129, ""},
      {"other station", read3, {3, 4, 6, 0, 1, 0, 2, 0, 3}, -130, ""},
      {"other function", read3, {2, 3, 6, 0, 1, 0, 2, 0, 3}, -132, ""},
      {"single write echo", mbpdu_req_write(true, 0x0102, 0), {2, 6, 1, 2, 0xBE, 0xEF}, 0, "01 02 be ef"},
      {"single write, other address", mbpdu_req_write(true, 0x0102, 0), {2, 6, 1, 3, 0xBE, 0xEF}, -133, ""},
      {"single write, short", mbpdu_req_write(true, 0x0102, 0), {2, 6, 1, 2, 0xBE}, -131, ""},
      {"multiple write echo", mbpdu_req_write(true, 5, 2), {2, 0x10, 0, 5, 0, 2}, 0, "00 05 00 02"},
      {"multiple write, other quantity", mbpdu_req_write(true, 5, 2), {2, 0x10, 0, 5, 0, 3}, -134, ""},
      {"raw reply", mbpdu_req_raw(0x11, 0), {2, 0x11, 7, 8, 9}, 0, "07 08 09"},
      {"raw reply of the function code alone", mbpdu_req_raw(0x11, 0), {2, 0x11}, -131, ""},
      {"raw exception", mbpdu_req_raw(0x11, 0), {2, 0x91, 1}, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const uint8_t> data{c.reply.data(), 1};  // must be cleared
    EXPECT_EQ(mbpdu_check_response(2, c.req, c.reply, &data), c.want);
    EXPECT_EQ(hex(data), c.data);
    // The exception and failure results come without data.
    if (c.want != 0) EXPECT_EQ(data.data(), nullptr);
  }
}

TEST(MbpduTexts, ResultsAndExceptions) {
  EXPECT_STREQ(mbmaster_exception_str(2), "illegal data address");
  EXPECT_STREQ(mbmaster_exception_str(7), "unknown");
  EXPECT_STREQ(mbmaster_exception_str(8), "memory parity error");
  EXPECT_STREQ(mbmaster_exception_str(11), "gateway target device failed to respond");
  EXPECT_STREQ(mbmaster_exception_str(256), "unknown");
  EXPECT_STREQ(mbmaster_strerror(-2), "timeout");
  EXPECT_STREQ(mbmaster_strerror(-8), "other");
  EXPECT_STREQ(mbmaster_strerror(-64), "RTU crc16 incorrect");
  EXPECT_STREQ(mbmaster_strerror(64), "RTU crc16 incorrect");
  EXPECT_STREQ(mbmaster_strerror(-67), "too quick response");
  EXPECT_STREQ(mbmaster_strerror(-102), "packet overflow length");
  EXPECT_STREQ(mbmaster_strerror(-105), "TCP connect timeout");
  EXPECT_STREQ(mbmaster_strerror(-135), "length byte in packet incorrect");
  for (int code : {0, -9, -63, -68, -106, -127, -136, INT32_MIN}) EXPECT_STREQ(mbmaster_strerror(code), "unknown");
}

TEST(MbpduFrames, RtuCrc) {
  const bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(rtu_crc16(req), 0x0A84);
  bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  EXPECT_EQ(rtu_crc16_check(frame), 6);
  frame[7] ^= 1;
  EXPECT_EQ(rtu_crc16_check(frame), -64);
  EXPECT_EQ(rtu_crc16_check(std::span(frame).first(1)), -129);
  // A frame of its CRC alone: the CRC of nothing.
  EXPECT_EQ(rtu_crc16_check(bytes{0xFF, 0xFF}), 0);
}

TEST(MbpduFrames, Ascii) {
  bytes msg = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(asc_lrc(msg), 0xFB);
  msg.push_back(asc_lrc(msg));
  uint8_t out[64];
  const int n = asc_encode(out, msg);
  ASSERT_EQ(n, 17);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 17), ":010300000001FB\r\n");
  EXPECT_EQ(asc_encode(std::span(out, 16), msg), -EMSGSIZE);
  EXPECT_EQ(asc_encode({}, msg), -EINVAL);

  struct Case {
    const char *chars;
    int want;
  } cases[] = {
      {"010300000001FB", 6},
      {"010300000001fb", 6},  // lower-case digits, as some slaves send them
      {"010300000001FC", -66},
      {"010300000001F", -65},
      {"0103000000G1FB", -65},
      {"01030000 001FB", -65},
      {"00", 0},
      {"0", -129},
      {"", -129},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chars);
    std::vector<uint8_t> in(c.chars, c.chars + strlen(c.chars));
    uint8_t dec[16];
    EXPECT_EQ(asc_decode(dec, in), c.want);
    // In place, too.
    EXPECT_EQ(asc_decode(in, in), c.want);
    if (c.want == 6) EXPECT_EQ(hex(std::span(in).first(6)), "01 03 00 00 00 01");
  }
  // The output must hold every byte.
  const bytes in = {'0', '1', 'F', 'F'};
  uint8_t one[1];
  EXPECT_EQ(asc_decode(one, in), -65);
}

}  // namespace
