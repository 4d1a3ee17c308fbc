// Frame codecs against the standard's worked examples and check values, and
// COBS round trips at the block edges.
#include "datalink/mstp_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MstpFrame, HeaderCrcExampleAndResidue) {
  // Token from 0x05 to 0x10: the worked example's 0x73 register, 0x8C sent.
  EXPECT_EQ(mstp_header_crc(MSTP_TOKEN, 0x10, 0x05, 0), 0x8C);
  const uint8_t hdr[6] = {0, 0x10, 0x05, 0, 0, 0x8C};
  uint8_t crc = 0xFF;
  for (uint8_t o : hdr) crc = mstp_crc8_update(crc, o);
  EXPECT_EQ(crc, MSTP_CRC8_RESIDUE);
}

TEST(MstpFrame, DataCrcExampleCheckValueAndResidue) {
  const uint8_t ex[3] = {0x01, 0x22, 0x30};
  EXPECT_EQ(mstp_data_crc(ex), 0xBD10);  // register 0x42EF
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(mstp_data_crc(check), 0x906E);
  uint16_t crc = 0xFFFF;
  for (uint8_t o : {0x01, 0x22, 0x30, 0x10, 0xBD}) crc = mstp_crc16_update(crc, static_cast<uint8_t>(o));
  EXPECT_EQ(crc, MSTP_CRC16_RESIDUE);
}

TEST(MstpFrame, Crc32kCheckValueAndResidue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint32_t v = mstp_crc32k(check);
  EXPECT_EQ(v, 0x2D3DD0AEu);
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t o : check) crc = mstp_crc32k_update(crc, o);
  for (int i = 0; i < 4; ++i) crc = mstp_crc32k_update(crc, static_cast<uint8_t>(v >> (8 * i)));
  EXPECT_EQ(crc, MSTP_CRC32K_RESIDUE);
}

TEST(MstpFrame, CobsKnownEncodings) {
  struct tc {
    std::vector<uint8_t> in, out;  // out before masking
  };
  const tc cases[] = {
      {{}, {0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01}},
  };
  for (const tc &c : cases) {
    std::vector<uint8_t> out(mstp_cobs_max(c.in.size()));
    ASSERT_EQ(mstp_cobs_encode(out.data(), c.in), c.out.size());
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i] ^ MSTP_COBS_MASK, c.out[i]) << i;
  }
}

TEST(MstpFrame, CobsRoundTripAtBlockEdges) {
  for (size_t n : {1u, 253u, 254u, 255u, 508u, 1497u}) {
    for (int zeros : {0, 1}) {
      std::vector<uint8_t> in(n);
      for (size_t i = 0; i < n; ++i) in[i] = zeros && i % 97 == 3 ? 0 : static_cast<uint8_t>(1 + i % 251);
      std::vector<uint8_t> enc(mstp_cobs_max(n)), dec(n);
      const size_t m = mstp_cobs_encode(enc.data(), in);
      EXPECT_LE(m, mstp_cobs_max(n));
      for (size_t i = 0; i < m; ++i) EXPECT_NE(enc[i], MSTP_COBS_MASK) << "masked zero at " << i;
      ASSERT_EQ(mstp_cobs_decode(dec.data(), dec.size(), {enc.data(), m}), static_cast<int>(n)) << n;
      EXPECT_EQ(dec, in);
    }
  }
}

TEST(MstpFrame, CobsDecodeRefusesBadInput) {
  uint8_t out[16];
  const uint8_t inner_zero[] = {0x03 ^ 0x55, 0x55, 0x11 ^ 0x55};  // masked zero inside
  const uint8_t past_end[] = {0x05 ^ 0x55, 0x11 ^ 0x55};           // code runs past the end
  const uint8_t too_long[] = {0x04 ^ 0x55, 1 ^ 0x55, 2 ^ 0x55, 3 ^ 0x55};
  EXPECT_EQ(mstp_cobs_decode(out, sizeof out, inner_zero), -1);
  EXPECT_EQ(mstp_cobs_decode(out, sizeof out, past_end), -1);
  EXPECT_EQ(mstp_cobs_decode(out, 2, too_long), -1);
}

TEST(MstpFrame, ExtendedFieldRoundTripAndCorruption) {
  std::vector<uint8_t> npdu(600);
  for (size_t i = 0; i < npdu.size(); ++i) npdu[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> field(mstp_ext_field_max(npdu.size())), out(MSTP_EXT_MAX);
  const size_t n = mstp_ext_encode(field.data(), npdu);
  ASSERT_EQ(mstp_ext_decode(out.data(), out.size(), {field.data(), n}), 600);
  EXPECT_TRUE(std::equal(npdu.begin(), npdu.end(), out.begin()));
  field[10] ^= 0x01;
  EXPECT_EQ(mstp_ext_decode(out.data(), out.size(), {field.data(), n}), -1);
  EXPECT_EQ(mstp_ext_decode(out.data(), out.size(), {field.data(), 5}), -1);
}

TEST(MstpFrame, MessageHeaderLayout) {
  uint8_t h[MSTP_MSG_HEADER];
  mstp_put_msg_header(h, {.priority = 2, .serial = 7, .expects_reply = true,
                          .frame_type = MSTP_DATA_EXPECTING_REPLY, .dst = 9, .src = 3, .msg_len = 13 + 300});
  const uint8_t want[] = {0, 2, 0, 7, 1, 5, 9, 3, 0x39, 0x01, mstp_header_crc(5, 9, 3, 300)};
  EXPECT_EQ(std::vector<uint8_t>(h, h + 11), std::vector<uint8_t>(want, want + 11));
}

}  // namespace
