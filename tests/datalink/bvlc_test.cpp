// BVLL codec, BDT order and entry checks, BDT element texts.
#include "datalink/bvlc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "datalink/bip.h"
#include "platform/el.h"
#include "platform/tw.h"

namespace {

// The tables cancel their timers on the default wheel.
class wheel_env : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 0), 0);
  }
  void TearDown() override {
    tw_exit(tw_default());
    el_exit(el_default());
  }
};
const testing::Environment *const k_env = testing::AddGlobalTestEnvironment(new wheel_env);

using bytes_t = std::vector<uint8_t>;

// 81, function, the length field (the real size unless given), body.
bytes_t msg(uint8_t function, bytes_t body, int length = -1) {
  const size_t n = body.size() + 4;
  const unsigned len = length < 0 ? static_cast<unsigned>(n) : static_cast<unsigned>(length);
  bytes_t m(n);
  m[0] = 0x81;
  m[1] = function;
  m[2] = static_cast<uint8_t>(len >> 8);
  m[3] = static_cast<uint8_t>(len);
  std::copy(body.begin(), body.end(), m.begin() + 4);
  return m;
}
bytes_t zeros(size_t n) { return bytes_t(n, 0); }

struct decode_case {
  const char *name;
  bytes_t bytes;
  int rc;  // >= 0: the message length is expected
  uint16_t value = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint16_t entries = 0;
  size_t body = 0;
};

const bytes_t k_entry = {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255};

TEST(Bvlc, DecodeEveryFunctionAndRefuseBadShapes) {
  bytes_t two_entries = k_entry;
  two_entries.insert(two_entries.end(), k_entry.begin(), k_entry.end());
  const decode_case cases[] = {
      {"result", msg(0x00, {0x00, 0x30}), 6, 0x30, 0, 0, 0, 2},
      {"result too long", msg(0x00, {0x00, 0x30, 0}), -EBADMSG},
      {"write-bdt empty", msg(0x01, {}), 4},
      {"write-bdt two", msg(0x01, two_entries), 24, 0, 0, 0, 2, 20},
      {"write-bdt partial entry", msg(0x01, zeros(9)), -EBADMSG},
      {"read-bdt", msg(0x02, {}), 4},
      {"read-bdt with body", msg(0x02, {0}), -EBADMSG},
      {"read-bdt-ack empty", msg(0x03, {}), -EBADMSG},
      {"read-bdt-ack one", msg(0x03, k_entry), 14, 0, 0, 0, 1, 10},
      {"forwarded", msg(0x04, {10, 0, 0, 9, 0xBA, 0xC1, 0x01}), 11, 0, 0x0A000009, 47809, 0, 1},
      {"forwarded without originator", msg(0x04, {10, 0, 0, 9, 0xBA}), -EMSGSIZE},
      {"register", msg(0x05, {0x00, 0x3C}), 6, 60, 0, 0, 0, 2},
      {"register short", msg(0x05, {0x00}), -EBADMSG},
      {"read-fdt", msg(0x06, {}), 4},
      {"read-fdt-ack empty", msg(0x07, {}), 4},
      {"read-fdt-ack one", msg(0x07, zeros(10)), 14, 0, 0, 0, 1, 10},
      {"read-fdt-ack partial", msg(0x07, zeros(11)), -EBADMSG},
      {"delete-fdt-entry", msg(0x08, {192, 168, 1, 2, 0xBA, 0xC0}), 10, 0, 0xC0A80102, 47808, 0, 6},
      {"delete-fdt-entry short", msg(0x08, {192, 168, 1, 2, 0xBA}), -EBADMSG},
      {"distribute", msg(0x09, {0x01, 0x00}), 6, 0, 0, 0, 0, 2},
      {"original unicast", msg(0x0A, {0x01, 0x04}), 6, 0, 0, 0, 0, 2},
      {"original broadcast empty npdu", msg(0x0B, {}), 4},
      {"unknown function", msg(0x0C, {}), -EOPNOTSUPP},
      {"wrong type", bytes_t{0x82, 0x0A, 0x00, 0x04}, -EPROTO},
      {"length field too large", msg(0x0A, {1}, 6), -EBADMSG},
      {"length field too small", msg(0x0A, {1, 2}, 5), -EBADMSG},
      {"empty datagram", bytes_t{}, -EMSGSIZE},
      {"shorter than a header", bytes_t{0x81, 0x0A, 0x00}, -EMSGSIZE},
      {"largest unicast", msg(0x0A, zeros(1497)), 1501, 0, 0, 0, 0, 1497},
      {"unicast one too long", msg(0x0A, zeros(1498)), -EMSGSIZE},
      {"largest forwarded", msg(0x04, zeros(1503)), 1507, 0, 0, 0, 0, 1497},
      {"forwarded one too long", msg(0x04, zeros(1504)), -EMSGSIZE},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE(c.name);
    bvlc_msg_t m{};
    const int rc = bvlc_decode(c.bytes, &m);
    ASSERT_EQ(rc, c.rc);
    if (rc < 0) continue;
    EXPECT_EQ(m.function, static_cast<bvlc_function_t>(c.bytes[1]));
    EXPECT_EQ(m.length, c.bytes.size());
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(m.addr, c.addr);
    EXPECT_EQ(m.port, c.port);
    EXPECT_EQ(m.entries, c.entries);
    EXPECT_EQ(m.body.size(), c.body);
  }
}

TEST(Bvlc, EncodersWriteTheWireBytes) {
  uint8_t out[6];
  ASSERT_EQ(bvlc_encode_result(out, 0x0060), 6);
  EXPECT_EQ(bytes_t(out, out + 6), (bytes_t{0x81, 0x00, 0x00, 0x06, 0x00, 0x60}));
  ASSERT_EQ(bvlc_encode_register(out, 65535), 6);
  EXPECT_EQ(bytes_t(out, out + 6), (bytes_t{0x81, 0x05, 0x00, 0x06, 0xFF, 0xFF}));
  ASSERT_EQ(bvlc_encode_header(out, bvlc_function_t::original_broadcast_npdu, 1501), 4);
  EXPECT_EQ(bytes_t(out, out + 4), (bytes_t{0x81, 0x0B, 0x05, 0xDD}));
  EXPECT_EQ(bvlc_encode_result({out, 5}, 0), -EMSGSIZE);
  EXPECT_EQ(bvlc_encode_header({out, 3}, bvlc_function_t::result, 4), -EMSGSIZE);

  const bdt_entry_t e{0x0A000102, 47809, 0xFFFFFF00};
  uint8_t w[10];
  bvlc_put_bdt_entry(w, e);
  EXPECT_EQ(bytes_t(w, w + 10), (bytes_t{10, 0, 1, 2, 0xBA, 0xC1, 255, 255, 255, 0}));
  const bdt_entry_t back = bvlc_get_bdt_entry({w, 10}, 0);
  EXPECT_EQ(back.addr, e.addr);
  EXPECT_EQ(back.port, e.port);
  EXPECT_EQ(back.mask, e.mask);

  // A Forwarded-NPDU header goes into the buffer's headroom.
  buf_space_t<16> space;
  ASSERT_EQ(buf_init(&space.buf, 16), 0);
  space.buf.length = 3;
  const sockaddr_in orig = bip_sockaddr(0xC0A80005, 47808);
  ASSERT_EQ(bvlc_push_forwarded_header(&space.buf, &orig), 0);
  EXPECT_EQ(bytes_t(space.buf.data, space.buf.data + 10),
            (bytes_t{0x81, 0x04, 0x00, 0x0D, 192, 168, 0, 5, 0xBA, 0xC0}));
}

// A BBMD port record without sockets, for the table logic.
struct table_port {
  datalink_bip_t port{};
  table_port(uint32_t addr, uint16_t udp, uint32_t mask) {
    port.local = bip_sockaddr(addr, udp);
    port.bbmd = bip_bbmd_create(&port);
    port.bbmd->local_mask = mask;
  }
  ~table_port() { bip_bbmd_destroy(port.bbmd); }
  // Builds the BDT from entries (all must be accepted).
  void fill(const std::vector<bdt_entry_t> &entries) {
    bdt_set_t set;
    for (const bdt_entry_t &e : entries) ASSERT_EQ(check_bdt_entry(&port, &set, e), 1) << bdt_entry_text(e);
    bool ok;
    delete[] port.bbmd->bdt;
    port.bbmd->bdt = bdt_copy_sorted(&set, &ok);
    port.bbmd->bdt_count = set.count;
  }
  bool find(uint32_t addr, uint16_t udp) {
    const sockaddr_in sa = bip_sockaddr(addr, udp);
    return bdt_find_exist(port.bbmd, &sa) == 1;
  }
};

constexpr uint32_t k_all = 0xFFFFFFFF;

uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Addresses more than 2^31 apart keep their order, so every peer is found.
TEST(Bvlc, BdtSpansTheWholeIpv4Range) {
  table_port t(ip("192.168.1.10"), 47808, 0xFFFFFF00);
  const char *peers[] = {"10.0.0.1", "100.0.0.1", "200.0.0.1", "150.0.0.1", "0.0.0.1", "255.255.255.254",
                         "127.0.0.1", "128.0.0.1"};
  std::vector<bdt_entry_t> entries;
  for (const char *p : peers) entries.push_back({ip(p), 47808, k_all});
  t.fill(entries);
  ASSERT_EQ(t.port.bbmd->bdt_count, 8u);
  for (uint32_t i = 1; i < t.port.bbmd->bdt_count; ++i)
    EXPECT_LT(t.port.bbmd->bdt[i - 1].addr, t.port.bbmd->bdt[i].addr) << i;
  for (const char *p : peers) EXPECT_TRUE(t.find(ip(p), 47808)) << p;
  EXPECT_FALSE(t.find(ip("150.0.0.2"), 47808));
  EXPECT_FALSE(t.find(ip("10.0.0.1"), 47809));
  EXPECT_FALSE(t.find(ip("255.255.255.255"), 47808));
}

// UDP ports order by their second wire byte first; one-hop ranges order by
// their network part, and a peer inside another's range conflicts.
TEST(Bvlc, BdtOrderPortsAndRanges) {
  table_port t(ip("192.168.1.10"), 47808, 0xFFFFFF00);
  t.fill({{ip("10.0.2.0"), 0x0F02, 0xFFFFFF00},
          {ip("10.0.1.7"), 0x1001, 0xFFFFFF00},
          {ip("10.0.3.1"), 0x1001, k_all},
          {ip("10.0.0.9"), 0x1001, k_all}});
  const bdt_entry_t *b = t.port.bbmd->bdt;
  // 0x1001 is 01 10 on the wire: key 0x0110, before 0x0F02 (key 0x020F).
  EXPECT_EQ(std::string(bdt_entry_text(b[0])), "10.0.0.9:4097");
  EXPECT_EQ(std::string(bdt_entry_text(b[1])), "10.0.1.7/24:4097");
  EXPECT_EQ(std::string(bdt_entry_text(b[2])), "10.0.3.1:4097");
  EXPECT_EQ(std::string(bdt_entry_text(b[3])), "10.0.2.0/24:3842");
  // The one-hop peer is found by its own address only.
  EXPECT_TRUE(t.find(ip("10.0.1.7"), 0x1001));
  EXPECT_FALSE(t.find(ip("10.0.1.8"), 0x1001));
}

TEST(Bvlc, EntryCheckRules) {
  struct check_case {
    const char *name;
    bdt_entry_t e;
    int accepted;
    const char *line;
  };
  const check_case cases[] = {
      {"low udp port", {ip("10.0.0.1"), 1023, k_all}, 0, "port(0) udp port(1023) should >= 1024"},
      {"slash 31", {ip("10.0.0.2"), 47808, 0xFFFFFFFE}, 0, "port(0) invalid netmask 255.255.255.254"},
      {"holes", {ip("10.0.0.2"), 47808, 0xFFFF00FF}, 0, "port(0) invalid netmask 255.255.0.255"},
      {"own subnet", {ip("192.168.1.99"), 47808, k_all}, 0, "BBMD(192.168.1.99:47808) conflict with local BBMD"},
      {"inside a peer", {ip("10.1.0.5"), 47808, k_all}, 0,
       "BBMD(10.1.0.5:47808) conflict to previous BBMD(10.1.0.0/16:47808)"},
      {"own subnet, other port", {ip("192.168.1.99"), 47809, k_all}, 1, ""},
      {"all zeros mask, other port", {ip("0.0.0.0"), 47810, 0}, 1, ""},
      {"slash 32 ok", {ip("10.2.0.1"), 47808, k_all}, 1, ""},
  };
  table_port t(ip("192.168.1.10"), 47808, 0xFFFFFF00);
  bdt_set_t set;
  ASSERT_EQ(check_bdt_entry(&t.port, &set, {ip("10.1.0.0"), 47808, 0xFFFF0000}), 1);
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_bdt_entry(&t.port, &set, c.e), c.accepted);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.accepted) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
  EXPECT_EQ(set.count, 4u);

  // Under NAT the real local subnet is refused whatever the UDP port.
  table_port n(ip("203.0.113.5"), 47808, k_all);
  n.port.bbmd->nat = 1;
  n.port.bbmd->real_local = bip_sockaddr(ip("192.168.1.10"), 47808);
  n.port.bbmd->real_mask = 0xFFFFFF00;
  bdt_set_t s2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(check_bdt_entry(&n.port, &s2, {ip("192.168.1.20"), 47809, k_all}), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("conflict with local real ip/mask when NAT"),
            std::string::npos);
  EXPECT_EQ(check_bdt_entry(&n.port, &s2, {ip("192.168.2.20"), 47808, k_all}), 1);
}

TEST(Bvlc, BdtElementsAndAddressTextsAreDecimal) {
  struct element_case {
    const char *text;
    int rc;
    const char *back;  // the change-report text
  };
  const element_case cases[] = {
      {"10.0.0.1", 0, "10.0.0.1:47808"},
      {"10.0.1.0/24", 0, "10.0.1.0/24:47808"},
      {"10.0.1.0/24:47809", 0, "10.0.1.0/24:47809"},
      {"192.168.001.010", 0, "192.168.1.10:47808"},
      {"010.000.000.077:08080", 0, "10.0.0.77:8080"},
      {"0x0a.0.0.1", -EINVAL, nullptr},
      {"10.0.0.1:0x50", -EINVAL, nullptr},
      {"10.0.0.1/24x", -EINVAL, nullptr},
      {"10.0.0.1:47808:1", -EINVAL, nullptr},
      {"10.0.0.1/33", -EINVAL, nullptr},
  };
  for (const element_case &c : cases) {
    SCOPED_TRACE(c.text);
    bdt_entry_t e{};
    ASSERT_EQ(bip_parse_bdt_element(c.text, &e), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(bdt_entry_text(e)), c.back);
    }
  }
  uint32_t addr;
  uint16_t port;
  EXPECT_EQ(bip_parse_addr_port("192.168.001.010:47808", &addr, &port), 0);
  EXPECT_EQ(addr, ip("192.168.1.10"));
  EXPECT_EQ(bip_parse_addr_port("192.168.1.10", &addr, &port), -EINVAL);  // the port is required

  dl_mac_t mac{};
  ASSERT_EQ(bip_parse_mac(&mac, "10.0.0.1:47808"), 0);
  EXPECT_EQ(bytes_t(mac.addr, mac.addr + mac.len), (bytes_t{0x0A, 0x00, 0x00, 0x01, 0xBA, 0xC0}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(bip_parse_mac(&mac, "10.0.0.1"), -EINVAL);
  EXPECT_EQ(bip_parse_mac(&mac, "10.0.0.1:47808 "), -EINVAL);
  (void)testing::internal::GetCapturedStdout();
  char text[DL_MAC_TEXT_SIZE];
  const uint8_t m[6] = {192, 168, 1, 10, 0xBA, 0xC0};
  EXPECT_EQ(bip_print_mac(text, m), 18);
  EXPECT_STREQ(text, "192.168.1.10:47808");
}

}  // namespace
