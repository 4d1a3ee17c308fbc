#include "network/npdu.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bacnet_address_test_util.h"
#include "network/network_log.h"

namespace {

using bytes = std::vector<uint8_t>;

// The NPDU in a heap block of exactly its size, so any read past its end is an
// AddressSanitizer error.
struct exact_t {
  std::unique_ptr<uint8_t[]> mem;
  buf_t buf{};
  explicit exact_t(const bytes &b) : mem(new uint8_t[b.size() ? b.size() : 1]) {
    if (!b.empty()) memcpy(mem.get(), b.data(), b.size());
    buf.data = mem.get();
    buf.limit = mem.get() + b.size();
    buf.length = static_cast<uint32_t>(b.size());
  }
};

// A packet buffer holding payload at the start of its storage area, so the
// full headroom is in front of it.
struct packet_t {
  buf_space_t<128> s;
  explicit packet_t(const bytes &payload) {
    EXPECT_EQ(buf_init(&s.buf, 128), 0);
    if (!payload.empty()) memcpy(s.buf.data, payload.data(), payload.size());
    s.buf.length = static_cast<uint32_t>(payload.size());
  }
  bytes content() const { return bytes(s.buf.data, s.buf.data + s.buf.length); }
};

int decode(const bytes &b, npci_info_t *info) {
  exact_t e(b);
  return npdu_decode_pci(&e.buf, info);
}

bytes encode(const npci_info_t &info, const bytes &payload) {
  packet_t p(payload);
  EXPECT_EQ(_buf_push_pci(&p.s.buf, &info), 0);
  return p.content();
}

bool same(const bacnet_address_t &a, const bacnet_address_t &b) { return bacnet_address_equal(&a, &b); }

std::string captured() { return testing::internal::GetCapturedStdout(); }

} // namespace

// Every combination of destination, source, message type, priority and
// expecting reply: built, encoded, decoded back, with the lengths and hop
// count the wire layout gives.
TEST(Npdu, BuildEncodeDecodeRoundTripsEveryControlCombination) {
  const bacnet_address_t dsts[] = {bacnet_addr(0, {}), bacnet_addr(5, {0x0A}), bacnet_addr(7, {}), bacnet_addr(65535, {}),
                                   bacnet_addr(1000, {1, 2, 3, 4, 5, 6, 7})};
  const bacnet_address_t srcs[] = {bacnet_addr(0, {}), bacnet_addr(2, {0x11}),
                                   bacnet_addr(65534, {192, 168, 1, 2, 0xBA, 0xC0}),
                                   bacnet_addr(9, {1, 2, 3, 4, 5, 6, 7})};
  const unsigned types[] = {NPDU_APDU, 0x00, 0x12, 0x7F, 0x80, 0xFF};
  const bytes payload = {0x10, 0x08};
  for (const auto &d : dsts)
    for (const auto &s : srcs)
      for (unsigned type : types)
        for (uint8_t prio = 0; prio < 4; ++prio)
          for (int reply = 0; reply < 2; ++reply) {
            SCOPED_TRACE(testing::Message() << "dnet " << d.net << " snet " << s.net << " type "
                                            << type << " prio " << int(prio) << " reply " << reply);
            npci_info_t info;
            ASSERT_EQ(npdu_get_npci_info(&info, &d, &s, prio, reply, type), 0);
            const bool has_d = d.net != 0, has_s = s.net != 0, msg = type < NPDU_APDU;
            unsigned len = 2 + (has_d ? 4 + d.mac_len : 0) + (has_s ? 3 + s.mac_len : 0);
            if (msg) len += type >= 0x80 ? 3 : 1;
            EXPECT_EQ(info.npci_len, len);
            EXPECT_EQ(info.hop_offset, has_d ? 5 + d.mac_len + (has_s ? 3 + s.mac_len : 0) : 0);
            EXPECT_EQ(info.hop_count, has_d && has_s ? 254 : 255);
            const bytes wire = encode(info, payload);
            ASSERT_EQ(wire.size(), len + payload.size());
            EXPECT_EQ(wire[0], 1);
            EXPECT_EQ(wire[1], prio | (reply ? 0x04 : 0) | (has_s ? 0x08 : 0) |
                                   (has_d ? 0x20 : 0) | (msg ? 0x80 : 0));
            npci_info_t back;
            ASSERT_EQ(decode(wire, &back), 0);
            EXPECT_EQ(back.control, info.control);
            EXPECT_EQ(back.npci_len, info.npci_len);
            EXPECT_EQ(back.hop_offset, info.hop_offset);
            EXPECT_TRUE(same(back.dst, has_d ? d : bacnet_addr(0, {})));
            EXPECT_TRUE(same(back.src, has_s ? s : bacnet_addr(0, {})));
            if (has_d) {
              EXPECT_EQ(back.hop_count, info.hop_count);
              EXPECT_EQ(wire[info.hop_offset], info.hop_count);
            }
            EXPECT_EQ(back.msg_type, msg ? type : 0);
            EXPECT_EQ(back.vendor_id, msg && type >= 0x80 ? BACNET_VENDOR_ID : 0);
            EXPECT_EQ(bytes(wire.begin() + back.npci_len, wire.end()), payload);
          }
}

// The byte order on the wire, spelled out.
TEST(Npdu, EncodesTheWireLayout) {
  struct row_t {
    bacnet_address_t dst, src;
    unsigned type;
    bytes want;
  } rows[] = {
      {bacnet_addr(0, {}), bacnet_addr(0, {}), NPDU_APDU, {0x01, 0x00}},
      {bacnet_addr(5, {0x0A}), bacnet_addr(0, {}), NPDU_APDU, {0x01, 0x20, 0x00, 0x05, 0x01, 0x0A, 0xFF}},
      {bacnet_addr(65535, {}), bacnet_addr(0, {}), NPDU_APDU, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}},
      {bacnet_addr(7, {}), bacnet_addr(0x0102, {192, 168, 1, 2, 0xBA, 0xC0}), NPDU_APDU,
       {0x01, 0x28, 0x00, 0x07, 0x00, 0x01, 0x02, 0x06, 192, 168, 1, 2, 0xBA, 0xC0, 0xFE}},
      {bacnet_addr(0, {}), bacnet_addr(0, {}), 0x12, {0x01, 0x80, 0x12}},
      {bacnet_addr(0, {}), bacnet_addr(0, {}), 0x80,
       {0x01, 0x80, 0x80, BACNET_VENDOR_ID >> 8, BACNET_VENDOR_ID & 0xFF}},
  };
  for (const auto &r : rows) {
    npci_info_t info;
    ASSERT_EQ(npdu_get_npci_info(&info, &r.dst, &r.src, 0, 0, r.type), 0);
    EXPECT_EQ(encode(info, {}), r.want);
  }
}

TEST(Npdu, DecodeKeepsReservedBitsAndReencodesIdentically) {
  const bytes wire = {0x01, 0x7D, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x09, 0x01, 0x33, 0x10, 0xAA};
  npci_info_t info;
  ASSERT_EQ(decode(wire, &info), 0);
  EXPECT_EQ(info.control, 0x7D);
  EXPECT_EQ(info.hop_count, 0x10);
  EXPECT_EQ(info.npci_len, 11);
  EXPECT_EQ(encode(info, {0xAA}), wire);
}

TEST(Npdu, DecodeRefusesMalformedNpciWithItsWarning) {
  struct row_t {
    bytes wire;
    const char *log;
  } rows[] = {
      {{0x01, 0x00}, "[WARN]npdu_decode_pci: too short npdu\r\n"},
      {{0x02, 0x00, 0x10}, "[WARN]npdu_decode_pci: unknown network protocol version(2)\r\n"},
      {{0x01, 0x20, 0x00, 0x00, 0x00, 0xFF}, "[WARN]npdu_decode_pci: invalid DNET(0)\r\n"},
      {{0x01, 0x20, 0x00, 0x05, 0x08, 0xFF}, "[WARN]npdu_decode_pci: invalid DLEN(8)\r\n"},
      {{0x01, 0x20, 0xFF, 0xFF, 0x01, 0x05, 0xFF},
       "[WARN]npdu_decode_pci: invalid global bcast npdu DLEN(1)\r\n"},
      {{0x01, 0x08, 0x00, 0x00, 0x01, 0x05, 0x10}, "[WARN]npdu_decode_pci: invalid SNET(0)\r\n"},
      {{0x01, 0x08, 0xFF, 0xFF, 0x01, 0x05, 0x10}, "[WARN]npdu_decode_pci: invalid SNET(65535)\r\n"},
      {{0x01, 0x08, 0x00, 0x02, 0x00, 0x10}, "[WARN]npdu_decode_pci: invalid SLEN(0)\r\n"},
      {{0x01, 0x08, 0x00, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
       "[WARN]npdu_decode_pci: invalid SLEN(8)\r\n"},
  };
  for (const auto &r : rows) {
    npci_info_t info;
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode(r.wire, &info), -EPROTO);
    EXPECT_EQ(captured(), r.log);
  }
  network_set_log_level(0);
  testing::internal::CaptureStdout();
  npci_info_t info;
  EXPECT_EQ(decode({0x02, 0x00, 0x00}, &info), -EPROTO);
  EXPECT_EQ(captured(), "");
  network_set_log_level(LOG_LEVEL_DEFAULT);
  EXPECT_EQ(npdu_decode_pci(nullptr, &info), -EINVAL);
}

// Every prefix of a full NPCI is refused without a read past its end; the
// NPCI alone (empty APDU or message body) decodes.
TEST(Npdu, DecodeRefusesEveryTruncationOfTheNpci) {
  const bytes full = {0x01, 0xA8, 0x00, 0x05, 0x02, 0xAB, 0xCD, 0x00, 0x09, 0x03,
                      0x01, 0x02, 0x03, 0x07, 0x81, 0x05, 0xA1};
  npci_info_t info;
  ASSERT_EQ(decode(full, &info), 0);
  EXPECT_EQ(info.npci_len, full.size());
  EXPECT_EQ(info.msg_type, 0x81);
  EXPECT_EQ(info.vendor_id, 0x05A1);
  for (size_t n = 3; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    testing::internal::CaptureStdout();
    EXPECT_EQ(decode(bytes(full.begin(), full.begin() + n), &info), -EPROTO);
    EXPECT_EQ(captured(), "[WARN]npdu_decode_pci: invalid npdu_len(" + std::to_string(n) + ")\r\n");
  }
}

TEST(Npdu, HopCount255IsTakenAs254OnlyWhenRelayed) {
  npci_info_t info;
  testing::internal::CaptureStdout();
  ASSERT_EQ(decode({0x01, 0x28, 0x00, 0x05, 0x00, 0x00, 0x02, 0x01, 0x07, 0xFF, 0x10}, &info), 0);
  EXPECT_EQ(captured(),
            "[WARN]npdu_decode_pci: hop count shall not be 255 for relayed npdu, change to 254\r\n");
  EXPECT_EQ(info.hop_count, 254);
  EXPECT_EQ(info.hop_offset, 9);
  ASSERT_EQ(decode({0x01, 0x20, 0x00, 0x05, 0x00, 0xFF, 0x10}, &info), 0);
  EXPECT_EQ(info.hop_count, 255);
  ASSERT_EQ(decode({0x01, 0x00, 0x10}, &info), 0);
  EXPECT_EQ(info.hop_offset, 0);
  EXPECT_EQ(info.hop_count, 255);
}

TEST(Npdu, BuildRefusesBadAddresses) {
  struct row_t {
    bacnet_address_t dst, src;
    const char *log;
  } rows[] = {
      {bacnet_addr(0, {}), bacnet_addr(3, {1, 2, 3, 4, 5, 6, 7}), nullptr},
      {bacnet_addr(0, {}), bacnet_addr(3, {}), "[ERROR]npdu_get_npci_info: src should not be bcast net or mac\r\n"},
      {bacnet_addr(0, {}), bacnet_addr(65535, {1}),
       "[ERROR]npdu_get_npci_info: src should not be bcast net or mac\r\n"},
      {bacnet_addr(65535, {1}), bacnet_addr(0, {}),
       "[ERROR]npdu_get_npci_info: invalid global bcast mac len(1)\r\n"},
  };
  for (const auto &r : rows) {
    npci_info_t info;
    testing::internal::CaptureStdout();
    EXPECT_EQ(npdu_get_npci_info(&info, &r.dst, &r.src, 0, 0, NPDU_APDU), r.log ? -EINVAL : 0);
    EXPECT_EQ(captured(), r.log ? r.log : "");
  }
  bacnet_address_t long_mac = bacnet_addr(3, {});
  long_mac.mac_len = 8;
  npci_info_t info;
  testing::internal::CaptureStdout();
  EXPECT_EQ(npdu_get_npci_info(&info, nullptr, &long_mac, 0, 0, NPDU_APDU), -EINVAL);
  EXPECT_EQ(npdu_get_npci_info(&info, &long_mac, nullptr, 0, 0, NPDU_APDU), -EINVAL);
  EXPECT_EQ(npdu_get_npci_info(nullptr, nullptr, nullptr, 0, 0, NPDU_APDU), -EINVAL);
  EXPECT_EQ(captured(), "[ERROR]npdu_get_npci_info: too long src mac(8)\r\n"
                        "[ERROR]npdu_get_npci_info: too long dst mac(8)\r\n"
                        "[ERROR]npdu_get_npci_info: invalid npdu_info point\r\n");
}

// A record that does not describe its own length is refused before anything
// is written.
TEST(Npdu, EncodeRefusesAnInconsistentRecordWithoutWriting) {
  npci_info_t info;
  const bacnet_address_t d = bacnet_addr(5, {1});
  ASSERT_EQ(npdu_get_npci_info(&info, &d, nullptr, 0, 0, NPDU_APDU), 0);
  uint8_t room[40];
  memset(room, 0xEE, sizeof room);
  buf_t b{room, room + sizeof room, sizeof room};
  npci_info_t bad = info;
  bad.dst.mac_len = 200;
  bad.npci_len = 7 + 199; // would match 200 - 1 bytes of MAC plus the rest
  testing::internal::CaptureStdout();
  EXPECT_EQ(npdu_encode_pci(&b, &bad), -EINVAL); // longer than the buffer
  bad.npci_len = 7;
  EXPECT_EQ(npdu_encode_pci(&b, &bad), -EPROTO);
  bad = info;
  bad.npci_len = 8;
  EXPECT_EQ(npdu_encode_pci(&b, &bad), -EPROTO);
  b.length = 6;
  EXPECT_EQ(npdu_encode_pci(&b, &info), -EINVAL);
  EXPECT_EQ(captured(), "[ERROR]npdu_encode_pci: invalid argument\r\n"
                        "[ERROR]npdu_encode_pci: encode failed cause error pci\r\n"
                        "[ERROR]npdu_encode_pci: encode failed cause error pci\r\n"
                        "[ERROR]npdu_encode_pci: invalid argument\r\n");
  for (uint8_t c : room) EXPECT_EQ(c, 0xEE);
}

// The largest NPCI fits the headroom; a datalink header pushed on top of it
// may not, and then fails cleanly.
TEST(Npdu, PushesFailCleanlyWhenTheHeadroomRunsOut) {
  const bacnet_address_t d = bacnet_addr(1000, {1, 2, 3, 4, 5, 6, 7});
  const bacnet_address_t s = bacnet_addr(9, {1, 2, 3, 4, 5, 6, 7});
  npci_info_t info;
  ASSERT_EQ(npdu_get_npci_info(&info, &d, &s, 3, 0, 0xFF), 0);
  EXPECT_EQ(info.npci_len, NPCI_MAX_LEN);
  packet_t p({0x10, 0x08});
  ASSERT_EQ(_buf_push_pci(&p.s.buf, &info), 0);
  constexpr uint32_t ethernet_llc = 17;
  EXPECT_LT(BUF_HEADROOM - NPCI_MAX_LEN, ethernet_llc);
  uint8_t *const data = p.s.buf.data;
  EXPECT_EQ(buf_push(&p.s.buf, ethernet_llc), -1);
  EXPECT_EQ(p.s.buf.data, data);
  // A buffer already pushed to its floor refuses the NPCI and stays as it was.
  packet_t full({0x10});
  ASSERT_EQ(buf_push(&full.s.buf, BUF_HEADROOM - 1), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(_buf_push_pci(&full.s.buf, &info), -1);
  EXPECT_EQ(captured(), "[ERROR]_buf_push_pci: buf push failed(-1)\r\n");
  EXPECT_EQ(full.s.buf.length, BUF_HEADROOM);
}

TEST(Npdu, PushPciUndoesThePushWhenEncodingFails) {
  npci_info_t info;
  ASSERT_EQ(npdu_get_npci_info(&info, nullptr, nullptr, 0, 0, NPDU_APDU), 0);
  info.npci_len = 3; // two bytes describe a local APDU
  packet_t p({0x10, 0x08});
  testing::internal::CaptureStdout();
  EXPECT_EQ(_buf_push_pci(&p.s.buf, &info), -EPROTO);
  EXPECT_EQ(captured(), "[ERROR]npdu_encode_pci: encode failed cause error pci\r\n"
                        "[ERROR]_buf_push_pci: encode failed(-71)\r\n");
  EXPECT_EQ(p.content(), (bytes{0x10, 0x08}));
}

// Relay edits in place give the NPDU that building the edited NPCI gives.
TEST(Npdu, RelayEditsInPlace) {
  const bacnet_address_t sources[] = {bacnet_addr(3, {0x21}), bacnet_addr(4, {10, 0, 0, 1, 0xBA, 0xC0})};
  const bacnet_address_t dsts[] = {bacnet_addr(0, {}), bacnet_addr(5, {}), bacnet_addr(6, {0x42}), bacnet_addr(65535, {})};
  const bytes apdu = {0x10, 0x08, 0x09};
  for (const auto &src : sources)
    for (const auto &d : dsts)
      for (unsigned type : {NPDU_APDU, 0x02u, 0x90u}) {
        SCOPED_TRACE(testing::Message() << "snet " << src.net << " dnet " << d.net << " type " << type);
        npci_info_t info, want;
        ASSERT_EQ(npdu_get_npci_info(&info, &d, nullptr, 2, 1, type), 0);
        packet_t p(apdu);
        ASSERT_EQ(_buf_push_pci(&p.s.buf, &info), 0);
        ASSERT_EQ(npdu_add_src_field(&p.s.buf, &src), 0);
        ASSERT_EQ(npdu_get_npci_info(&want, &d, &src, 2, 1, type), 0);
        want.hop_count = info.hop_count; // the relay keeps the hop count it got
        EXPECT_EQ(p.content(), encode(want, apdu));
        if (d.net == 0) continue;
        ASSERT_EQ(npdu_remove_dst_field(&p.s.buf), 0);
        ASSERT_EQ(npdu_get_npci_info(&want, nullptr, &src, 2, 1, type), 0);
        EXPECT_EQ(p.content(), encode(want, apdu));
      }
}

TEST(Npdu, RelayEditsRefuseAndLeaveTheNpduUnchanged) {
  const bacnet_address_t src = bacnet_addr(3, {0x21});
  struct row_t {
    bytes wire;
    bool add;  // npdu_add_src_field, else npdu_remove_dst_field
    int rc;
    const char *log;
  } rows[] = {
      {{0x01, 0x08, 0x00, 0x02, 0x01, 0x05, 0x10}, true, -1,
       "[ERROR]npdu_add_src_field: SRC Field is already present\r\n"},
      {{0x02, 0x00, 0x10}, true, -EINVAL, "[ERROR]npdu_add_src_field: invalid network version(2)\r\n"},
      {{0x01, 0x00}, true, -EINVAL, "[ERROR]npdu_add_src_field: invalid npdu\r\n"},
      {{0x01, 0x20, 0x00, 0x05, 0x06, 0x01}, true, -EINVAL, "[ERROR]npdu_add_src_field: invalid npdu\r\n"},
      {{0x01, 0x20, 0x00, 0x05, 0x00}, false, -EINVAL, "[ERROR]npdu_remove_dst_field: invalid npdu\r\n"},
      {{0x01, 0x00, 0x10, 0x08, 0x00, 0x00}, false, -1,
       "[ERROR]npdu_remove_dst_field: DST field is already absent\r\n"},
      {{0x03, 0x20, 0x00, 0x05, 0x00, 0xFF}, false, -EINVAL,
       "[ERROR]npdu_remove_dst_field: invalid network version(3)\r\n"},
      {{0x01, 0x20, 0x00, 0x05, 0x08, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, false, -1,
       "[ERROR]npdu_remove_dst_field: invalid DLEN(8)\r\n"},
      {{0x01, 0x28, 0x00, 0x05, 0x00, 0x00, 0x02}, false, -EINVAL,
       "[ERROR]npdu_remove_dst_field: invalid npdu len(7)\r\n"},
      {{0x01, 0x28, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00, 0xFF}, false, -EINVAL,
       "[ERROR]npdu_remove_dst_field: invalid SLEN(0)\r\n"},
      {{0x01, 0x28, 0x00, 0x05, 0x00, 0x00, 0x02, 0x01, 0x07}, false, -EINVAL,
       "[ERROR]npdu_remove_dst_field: invalid npdu len(9)\r\n"},
      {{0x01, 0x20, 0x00, 0x05, 0x01, 0x07}, false, -EINVAL,
       "[ERROR]npdu_remove_dst_field: invalid npdu len(6)\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.log);
    packet_t p(r.wire);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.add ? npdu_add_src_field(&p.s.buf, &src) : npdu_remove_dst_field(&p.s.buf), r.rc);
    EXPECT_EQ(captured(), r.log);
    EXPECT_EQ(p.content(), r.wire);
  }
  // No headroom for 3 + SLEN bytes.
  packet_t p({});
  ASSERT_EQ(buf_push(&p.s.buf, BUF_HEADROOM - 3), 0);
  p.s.buf.length = 3;
  memcpy(p.s.buf.data, "\x01\x00\x10", 3);
  const bytes before = p.content();
  testing::internal::CaptureStdout();
  EXPECT_EQ(npdu_add_src_field(&p.s.buf, &src), -1);
  EXPECT_EQ(captured(), "[ERROR]npdu_add_src_field: buf push failed(-1)\r\n");
  EXPECT_EQ(p.content(), before);
}

TEST(Npdu, RemovingTheOnlyFieldsLeavesTheTwoByteNpci) {
  packet_t p({0x01, 0x24, 0xFF, 0xFF, 0x00, 0x07});
  ASSERT_EQ(npdu_remove_dst_field(&p.s.buf), 0);
  EXPECT_EQ(p.content(), (bytes{0x01, 0x04}));
}

TEST(Npdu, VirtualBusFindsTheApduAndItsSource) {
  struct row_t {
    bytes wire;
    int rc;
    bacnet_address_t src;
  } rows[] = {
      {{0x01, 0x00, 0x10, 0x08}, 2, bacnet_addr(0, {})},
      {{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, 6, bacnet_addr(0, {})},
      {{0x01, 0x28, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0x01, 0x21, 0xFE, 0x10, 0x08}, 10, bacnet_addr(7, {0x21})},
      {{0x01, 0x08, 0x00, 0x07, 0x02, 0x21, 0x22, 0x10}, 7, bacnet_addr(7, {0x21, 0x22})},
      {{0x01, 0x80, 0x00}, 0, bacnet_addr(0, {})},
      {{0x01, 0x20, 0x00, 0x05, 0x00, 0xFF, 0x10}, 0, bacnet_addr(0, {})},
      {{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, -1, bacnet_addr(0, {})},
      {{0x01, 0x08, 0x00, 0x07, 0x02, 0x21}, -1, bacnet_addr(0, {})},
      {{0x01, 0x20, 0xFF}, -1, bacnet_addr(0, {})},
  };
  network_set_log_level(0);
  for (const auto &r : rows) {
    exact_t e(r.wire);
    bacnet_address_t src = bacnet_addr(99, {9});
    EXPECT_EQ(network_decode_npdu2apdu(&e.buf, &src), r.rc);
    if (r.rc > 0) {
      EXPECT_TRUE(same(src, r.src));
    }
  }
  network_set_log_level(LOG_LEVEL_DEFAULT);
  testing::internal::CaptureStdout();
  exact_t e({0x01, 0x00});
  bacnet_address_t src;
  EXPECT_EQ(network_decode_npdu2apdu(&e.buf, &src), -1);
  EXPECT_EQ(network_decode_npdu2apdu(nullptr, &src), -EINVAL);
  EXPECT_EQ(captured(), "[WARN]network_decode_npdu2apdu: too short npdu\r\n"
                        "[ERROR]network_decode_npdu2apdu: null argument\r\n");
}
