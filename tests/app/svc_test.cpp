// Header of a confirmed request and the short answer PDUs.
#include "app/svc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(Svc, ConfirmedRequestHeader) {
  struct {
    bytes apdu;
    int rc;
    uint8_t seg, more, sra, max_seg;
    uint16_t max_apdu;
    uint8_t invoke, seq, window, choice;
    uint16_t header, data_len;
  } const table[] = {
      {{0x00, 0x05, 0x01, 0x0C, 0xAA}, 0, 0, 0, 0, 0, 1476, 1, 0, 0, 12, 4, 1},
      {{0x02, 0x65, 0x09, 0x0E}, 0, 0, 0, 1, 64, 1476, 9, 0, 0, 14, 4, 0},
      {{0x02, 0xF0, 0x09, 0x0E}, 0, 0, 0, 1, 65, 50, 9, 0, 0, 14, 4, 0},     // segments code 15: more than 64
      {{0x0E, 0x83, 0x02, 0x07, 0x04, 0x0F, 1}, 0, 1, 1, 1, 65, 480, 2, 7, 4, 15, 6, 1},
      {{0x00, 0x16, 0x01, 0x0C}, 0, 0, 0, 0, 2, 1476, 1, 0, 0, 12, 4, 0},   // max APDU code 6 as 1476
      {{0x00, 0x05, 0x01}, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {{0x08, 0x05, 0x01, 0x00, 0x04}, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {{0x10, 0x08, 0x00, 0x00}, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {{}, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(testing::Message() << "size " << c.apdu.size() << " first " << (c.apdu.empty() ? -1 : c.apdu[0]));
    confirmed_request_t r{};
    ASSERT_EQ(apdu_decode_confirmed_service_request(c.apdu, &r), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(r.segmented_message, c.seg);
    EXPECT_EQ(r.more_follows, c.more);
    EXPECT_EQ(r.segmented_response_accepted, c.sra);
    EXPECT_EQ(r.max_segments, c.max_seg);
    EXPECT_EQ(r.max_apdu, c.max_apdu);
    EXPECT_EQ(r.invoke_id, c.invoke);
    EXPECT_EQ(r.sequence_number, c.seq);
    EXPECT_EQ(r.proposed_window_size, c.window);
    EXPECT_EQ(r.service_choice, c.choice);
    EXPECT_EQ(r.header_len, c.header);
    EXPECT_EQ(r.service_data_len, c.data_len);
    EXPECT_EQ(r.service_data, c.apdu.data() + c.header);
  }
}

TEST(Svc, AnswerPdus) {
  uint8_t out[16];
  auto got = [&](int n) { return n > 0 ? bytes(out, out + n) : bytes{}; };
  EXPECT_EQ(got(apdu_encode_simple_ack(out, 7, 15)), (bytes{0x20, 0x07, 0x0F}));
  EXPECT_EQ(got(apdu_encode_complex_ack_header(out, 7, 12)), (bytes{0x30, 0x07, 0x0C}));
  EXPECT_EQ(got(apdu_encode_error(out, 7, 12, uint32_t(error_class::object), uint32_t(error_code::unknown_object))),
            (bytes{0x50, 0x07, 0x0C, 0x91, 0x01, 0x91, 0x1F}));
  EXPECT_EQ(got(apdu_encode_error(out, 7, 12, 5, 300)), (bytes{0x50, 0x07, 0x0C, 0x91, 0x05, 0x92, 0x01, 0x2C}));
  EXPECT_EQ(got(apdu_encode_reject(out, 7, uint8_t(reject_reason::unrecognized_service))), (bytes{0x60, 0x07, 0x09}));
  EXPECT_EQ(got(apdu_encode_abort(out, 7, 4, true)), (bytes{0x71, 0x07, 0x04}));
  EXPECT_EQ(got(apdu_encode_abort(out, 7, 4, false)), (bytes{0x70, 0x07, 0x04}));
  EXPECT_EQ(apdu_encode_reject({out, 2}, 7, 9), -EMSGSIZE);
  EXPECT_EQ(apdu_encode_error({out, 6}, 7, 12, 1, 31), -EMSGSIZE);
}

TEST(Svc, MaxApduCodes) {
  const uint32_t sizes[] = {0, 49, 50, 127, 128, 206, 479, 480, 1024, 1475, 1476, 65535};
  const uint8_t codes[] = {0, 0, 0, 0, 1, 2, 2, 3, 4, 4, 5, 5};
  for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(apdu_encode_max_apdu(sizes[i]), codes[i]) << sizes[i];
  EXPECT_EQ(svc_reject_from_tag(TAG_SHORT), reject_reason::missing_required_parameter);
  EXPECT_EQ(svc_reject_from_tag(TAG_BAD), reject_reason::invalid_tag);
}

}  // namespace
