#include "platform/buf.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Buf, PushExactlyTheHeadroomThenOneMoreFails) {
  buf_space_t<64> s;
  ASSERT_EQ(buf_init(&s.buf, 64), 0);
  uint8_t *start = s.buf.data;
  EXPECT_EQ(start, reinterpret_cast<uint8_t *>(&s) + BUF_OVERHEAD);
  EXPECT_EQ(buf_push(&s.buf, BUF_HEADROOM), 0);
  EXPECT_EQ(s.buf.length, BUF_HEADROOM);
  EXPECT_EQ(buf_push(&s.buf, 1), -1);
  EXPECT_EQ(s.buf.data, start - BUF_HEADROOM);
  EXPECT_EQ(s.buf.length, BUF_HEADROOM);
}

TEST(Buf, PullWholeLengthThenOneMoreFails) {
  buf_space_t<16> s;
  ASSERT_EQ(buf_init(&s.buf, 16), 0);
  s.buf.length = 10;
  EXPECT_EQ(buf_pull(&s.buf, 10), 0);
  EXPECT_EQ(s.buf.length, 0u);
  EXPECT_EQ(buf_pull(&s.buf, 1), -1);
  // The pull moved data 10 bytes on: 6 of the 16 usable bytes remain.
  EXPECT_EQ(buf_limit(&s.buf, 7), -22);
  EXPECT_EQ(buf_limit(&s.buf, 6), 0);
  EXPECT_EQ(buf_limit(&s.buf, 4), 0);
  EXPECT_EQ(s.buf.limit, s.buf.data + 4);
  EXPECT_EQ(buf_init(nullptr, 1), -22);
}

TEST(Buf, EncodeU64IsBigEndianAndStaysInItsEightBytes) {
  uint8_t out[10];
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(buf_encode_u64(0x0102030405060708ull, out), 8);
  const uint8_t want[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE};
  EXPECT_EQ(memcmp(out, want, sizeof out), 0);
  uint32_t v = 0;
  EXPECT_EQ(buf_encode_u32(0xA1B2C3D4u, out), 4);
  EXPECT_EQ(buf_decode_u32(out, &v), 4);
  EXPECT_EQ(v, 0xA1B2C3D4u);
}
