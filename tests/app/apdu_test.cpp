// Service codes of APDUs and the I-Am maximum-APDU rewrite.
#include "app/apdu_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/route.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(Apdu, ServiceCodeByPduType) {
  const struct {
    bytes apdu;
    int code;
  } cases[] = {
      {{}, -1},
      {{0x00, 0x05, 0x01, 0x0C}, 12},              // confirmed ReadProperty
      {{0x00, 0x05, 0x01}, -1},                    // its choice missing
      {{0x08, 0x05, 0x01, 0x00, 0x04, 0x0E}, 14},  // segmented: sequence and window first
      {{0x08, 0x05, 0x01, 0x00, 0x04}, -1},
      {{0x10, 0x08}, 1008},                        // Who-Is
      {{0x10}, -1},
      {{0x20, 0x01, 0x0C}, 10000},                 // a simple ACK
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.apdu.size() << " code " << c.code);
    EXPECT_EQ(apdu_service_code(c.apdu.data(), static_cast<uint32_t>(c.apdu.size())), c.code);
  }
  EXPECT_EQ(apdu_service_code(nullptr, 4), -1);
}

// I-Am of device 1, maximum APDU 1476, no segmentation, vendor 0x21.
const bytes k_iam = {0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x21};

TEST(Apdu, IAmMaxApduShrinksAndGrowsInPlace) {
  const uint16_t saved = max_apdu_smallest;
  max_apdu_smallest = 480;
  buf_space_t<32> p{};
  ASSERT_EQ(buf_init(&p.buf, 32), 0);
  memcpy(p.buf.data, k_iam.data(), k_iam.size());
  p.buf.length = static_cast<uint32_t>(k_iam.size());
  iam_adjust_t rec;
  iam_adjust_init({p.buf.data, p.buf.length}, &rec);
  ASSERT_EQ(rec.tag, p.buf.data + 7);
  EXPECT_EQ(rec.size, 3);
  EXPECT_EQ(rec.value, 1476);

  ASSERT_EQ(iam_adjust_set(&p.buf, &rec, 206), 0);  // one octet shorter
  bytes want = {0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x21, 0xCE, 0x91, 0x03, 0x21, 0x21};
  EXPECT_EQ(bytes(p.buf.data, p.buf.data + p.buf.length), want);
  ASSERT_EQ(iam_adjust_set(&p.buf, &rec, 1476), 0);  // and back
  EXPECT_EQ(bytes(p.buf.data, p.buf.data + p.buf.length), k_iam);

  // Not above the smallest maximum, or not an I-Am: nothing to rewrite.
  max_apdu_smallest = 1476;
  iam_adjust_init({p.buf.data, p.buf.length}, &rec);
  EXPECT_EQ(rec.tag, nullptr);
  EXPECT_EQ(iam_adjust_set(&p.buf, &rec, 206), -1);
  max_apdu_smallest = 480;
  bytes whois = {0x10, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x05, 0xC4};
  iam_adjust_init(whois, &rec);
  EXPECT_EQ(rec.tag, nullptr);
  max_apdu_smallest = saved;
}

TEST(Apdu, IAmMaxApduRecordsItsTrueSize) {
  const uint16_t saved = max_apdu_smallest;
  max_apdu_smallest = 480;
  // A four-octet maximum APDU (too big for 16 bits: taken as 65535) is five octets with its tag.
  const bytes big = {0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x24, 0x01, 0x00, 0x00, 0x00, 0x91, 0x03, 0x21, 0x21};
  buf_space_t<32> p{};
  ASSERT_EQ(buf_init(&p.buf, 32), 0);
  memcpy(p.buf.data, big.data(), big.size());
  p.buf.length = static_cast<uint32_t>(big.size());
  iam_adjust_t rec;
  iam_adjust_init({p.buf.data, p.buf.length}, &rec);
  ASSERT_EQ(rec.tag, p.buf.data + 7);
  EXPECT_EQ(rec.size, 5);
  EXPECT_EQ(rec.value, 65535);
  ASSERT_EQ(iam_adjust_set(&p.buf, &rec, 480), 0);
  const bytes want = {0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x22, 0x01, 0xE0, 0x91, 0x03, 0x21, 0x21};
  EXPECT_EQ(bytes(p.buf.data, p.buf.data + p.buf.length), want);
  EXPECT_EQ(rec.size, 3);

  // A value the tag codec refuses (not minimal, or cut short) is left alone.
  for (const bytes &bad : {bytes{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x23, 0x00, 0x05, 0xC4},
                           bytes{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01, 0x22, 0x05}}) {
    bytes copy = bad;
    iam_adjust_init(copy, &rec);
    EXPECT_EQ(rec.tag, nullptr);
  }
  max_apdu_smallest = saved;
}

}  // namespace
