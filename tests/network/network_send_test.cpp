// Send paths of the router's own device, the virtual devices and the MS/TP
// slave proxy: route resolution, NPCI, the I-Am rewrite per port, the
// refusals, and the caller's buffer given back unchanged on every return.
#include "network/network_send.h"

#include "bacnet_address_test_util.h"
#include "datalink/ether.h"
#include "network/network_msg.h"
#include "routing_fixture.h"

namespace rt_test {
namespace {

// An APDU at the start of a buffer's storage (full headroom in front).
struct apdu_t {
  buf_space_t<1600> s;
  explicit apdu_t(const bytes &b) {
    (void)buf_init(&s.buf, 1600);
    if (!b.empty()) memcpy(s.buf.data, b.data(), b.size());
    s.buf.length = static_cast<uint32_t>(b.size());
  }
  bytes content() const { return bytes(s.buf.data, s.buf.data + s.buf.length); }
  buf_t *buf() { return &s.buf; }
};

// I-Am of device 1 with maximum APDU 1476, segmentation none, vendor 0x21.
const char *const k_iam = "10 00 C4 02 00 00 01 22 05 C4 91 03 21 21";

class SendTest : public RoutingTest {};

TEST_F(SendTest, OwnDeviceResolvesRefusesAndKeepsTheBuffer) {
  start_quiet({{1}, {2}});
  const bytes req = hex("00 05 01 0C 0C 02 00 00 01 19 4D");
  apdu_t a(req);
  const uint8_t *data = a.s.buf.data;
  auto unchanged = [&] {
    EXPECT_EQ(a.s.buf.data, data);
    EXPECT_EQ(a.content(), req);
  };
  bacnet_address_t d = bacnet_addr(0, {5});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 1), -1);  // a router has no network 0
  d = bacnet_addr(2, {6});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 1), 0);
  unchanged();
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[0].mac, bytes{6});
  EXPECT_EQ(to_hex(got[0].npdu), "01 04 " + to_hex(req));
  EXPECT_FALSE(got[0].locked);
  // A network being searched: no route yet, nothing cached, the search asks every port.
  d = bacnet_addr(9, {7});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 1), -ENETUNREACH);
  unchanged();
  got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 80 00 00 09");
  EXPECT_EQ(route_cache_count(), 0u);
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 1), -ENETUNREACH);
  // The answer arrives: the next attempt goes through the answering router.
  (void)inject(1, {0x20}, hex("01 80 01 00 09"), true);
  take();
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 2, 1), 0);
  unchanged();
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mac, bytes{0x20});
  EXPECT_EQ(got[0].prio, 2);
  EXPECT_EQ(to_hex(got[0].npdu), "01 26 00 09 01 07 FF " + to_hex(req));
  // Busy, refused arguments and sizes: nothing sent, buffer unchanged.
  (void)inject(1, {0x20}, hex("01 80 04 00 09"), true);
  take();
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 1), -EBUSY);
  unchanged();
  struct {
    const char *what;
    bacnet_address_t dst;
    uint8_t prio, er;
  } const bad[] = {
      {"global broadcast with a MAC", bacnet_addr(65535, {1}), 0, 0},
      {"priority 4", bacnet_addr(2, {6}), 4, 0},
      {"reply expected from a broadcast", bacnet_addr(2, {}), 0, 1},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(network_send_pdu(&b.dst, a.buf(), b.prio, b.er), -EINVAL);
    unchanged();
  }
  apdu_t empty({});
  EXPECT_EQ(network_send_pdu(&d, empty.buf(), 0, 0), -EINVAL);
  EXPECT_TRUE(take().empty());
}

TEST_F(SendTest, OwnDeviceObeysThePathsLengthClasses) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  bacnet_address_t d = bacnet_addr(9, {7});
  apdu_t big(bytes(1491, 0x10));
  EXPECT_EQ(network_send_pdu(&d, big.buf(), 0, 0), -EMSGSIZE);  // 1 + 6 + 1491 > 1497
  // A Reject reason 4 for our own traffic confirms send class 1 (501) for a while.
  (void)inject(1, {0x20}, hex("01 80 03 04 00 09"));
  apdu_t fits(bytes(490, 0x10)), over(bytes(491, 0x10));
  EXPECT_EQ(network_send_pdu(&d, over.buf(), 0, 0), -EMSGSIZE);  // 491 + 7 + 4 > 501
  EXPECT_EQ(network_send_pdu(&d, fits.buf(), 0, 0), 0);
  EXPECT_EQ(over.content(), bytes(491, 0x10));
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(SendTest, WorstCaseNpciLeavesNoRoomForAnEthernetHeader) {
  start_quiet({{1}, {2}});
  ports_[1]->header = ETHER_FRAME_HEAD;
  // 26 bytes: DNET and SNET with 7-byte MACs and a proprietary message type.
  const bacnet_address_t dst{9, 7, {1, 2, 3, 4, 5, 6, 7}}, src{8, 7, {7, 6, 5, 4, 3, 2, 1}};
  npci_info_t info;
  ASSERT_EQ(npdu_get_npci_info(&info, &dst, &src, 0, 0, 0x80), 0);
  ASSERT_EQ(info.npci_len, NPCI_MAX_LEN);
  static_assert(NPCI_MAX_LEN + ETHER_FRAME_HEAD > BUF_HEADROOM);
  apdu_t a(hex("AA"));
  const buf_t record = a.s.buf;
  ASSERT_EQ(_buf_push_pci(a.buf(), &info), 0);
  const bytes before = a.content();
  const dl_mac_t mac{1, {6}};
  EXPECT_EQ(ports_[1]->ops.send_pdu(ports_[1], &mac, a.buf(), 0, 0), -ENOBUFS);  // dropped
  EXPECT_EQ(a.content(), before);
  EXPECT_EQ(a.s.buf.limit, record.limit);
  EXPECT_TRUE(take().empty());
}

TEST_F(SendTest, SinglePortDeviceAndNotStarted) {
  apdu_t a(hex("10 08"));
  bacnet_address_t d = bacnet_addr(0, {5});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 0), -1);  // not started
  start_quiet({{0}});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 0), 0);
  const auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mac, bytes{5});
  EXPECT_EQ(to_hex(got[0].npdu), "01 00 10 08");
}

// The I-Am's maximum APDU as sent.
std::string _iam_max(const sent_t &s) {
  const auto at = s.npdu.begin() + (s.npdu[1] & NPCI_DNET_PRESENT ? 6 : 2) + 7;
  return to_hex(bytes(at, at + 3));
}

TEST_F(SendTest, IAmAdvertisesNoMoreThanEachPortCarries) {
  start_quiet({{1, 1}, {2, 2}});
  ASSERT_EQ(max_apdu_smallest, 480);
  ASSERT_EQ(max_apdu_largest, 1476);
  apdu_t a(hex(k_iam));
  bacnet_address_t d = bacnet_addr(65535, {});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 0), 0);
  EXPECT_EQ(to_hex(a.content()), to_hex(hex(k_iam)));
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(_iam_max(got[0]), "22 01 E0");  // 480 on the 501-octet port
  EXPECT_EQ(_iam_max(got[1]), "22 05 C4");
  // One out-port: cut for that port alone.
  d = bacnet_addr(1, {});
  EXPECT_EQ(network_send_pdu(&d, a.buf(), 0, 0), 0);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(_iam_max(got[0]), "22 01 E0");
  EXPECT_EQ(to_hex(a.content()), to_hex(hex(k_iam)));
}

TEST_F(SendTest, VirtualDevicesSendFromTheBusNetwork) {
  start_quiet({{1}, {2}, {3, 2, 1, dl_type_t::vbus}});
  struct local_t {
    uint8_t src;
    bytes dst;
    bytes apdu;
  };
  static std::vector<local_t> local;
  local.clear();
  network_app_hooks_t h{};
  h.vbus_local_apdu = [](uint8_t src, const dl_mac_t *dst, buf_t *apdu, uint8_t) noexcept {
    local.push_back({src, dst != nullptr ? bytes(dst->addr, dst->addr + dst->len) : bytes{},
                     bytes(apdu->data, apdu->data + apdu->length)});
    return 0;
  };
  network_app_hooks_register(&h);
  apdu_t a(hex("10 08"));
  bacnet_address_t d = bacnet_addr(0, {7});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), 0);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].dst, bytes{7});
  EXPECT_TRUE(take().empty());
  d = bacnet_addr(3, {7});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), -ENETUNREACH);  // the bus's own number
  d = bacnet_addr(1, {4});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), 0);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 0u);
  EXPECT_EQ(got[0].mac, bytes{4});
  EXPECT_EQ(to_hex(got[0].npdu), "01 08 00 03 01 05 10 08");
  EXPECT_EQ(ports_[2]->rx_all, 1u);
  d = bacnet_addr(65535, {});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), 0);
  EXPECT_EQ(local.size(), 2u);
  got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 28 FF FF 00 00 03 01 05 FE 10 08");
  EXPECT_EQ(to_hex(a.content()), "10 08");
  EXPECT_EQ(network_vbus_send_pdu(0, &d, a.buf(), 0, 0), -EINVAL);
  EXPECT_EQ(network_vbus_send_pdu(255, &d, a.buf(), 0, 0), -EINVAL);
  // Without a network number the bus keeps its traffic: a remote send is no success.
  ports_[2]->net_num = 0;
  ports_[2]->net_num_quality = ROUTE_Q_NOT_CONFIGURED;
  d = bacnet_addr(1, {4});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), -ENETUNREACH);
  d = bacnet_addr(65535, {});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), 0);
  EXPECT_EQ(local.size(), 3u);
  EXPECT_TRUE(take().empty());
}

TEST_F(SendTest, NoVirtualBusPort) {
  start_quiet({{1}, {2}});
  apdu_t a(hex("10 08"));
  bacnet_address_t d = bacnet_addr(1, {4});
  EXPECT_EQ(network_vbus_send_pdu(5, &d, a.buf(), 0, 0), -1);
}

TEST_F(SendTest, SlaveProxySendsOnItsLineAndOnward) {
  start_quiet({{1, 1, 1, dl_type_t::mstp}, {2}});
  struct faked_t {
    bytes dst;
    uint8_t src;
    bytes npdu;
  };
  static std::vector<faked_t> faked;
  faked.clear();
  network_app_hooks_t h{};
  h.mstp_fake_pdu = [](datalink_t *, const dl_mac_t *dst, uint8_t src, buf_t *npdu, uint8_t) noexcept {
    faked.push_back({dst != nullptr ? bytes(dst->addr, dst->addr + dst->len) : bytes{}, src,
                     bytes(npdu->data, npdu->data + npdu->length)});
    return 0;
  };
  network_app_hooks_register(&h);
  datalink_t *p = ports_[0];
  apdu_t a(hex(k_iam));
  bacnet_address_t d = bacnet_addr(65535, {});
  EXPECT_EQ(network_mstp_fake_send(p, 9, &d, a.buf(), 0), 0);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 28 FF FF 00 00 01 01 09 FE " + to_hex(hex(k_iam)));
  ASSERT_EQ(faked.size(), 1u);
  EXPECT_EQ(faked[0].src, 9);
  EXPECT_EQ(to_hex(faked[0].npdu), "01 20 FF FF 00 FF " + to_hex(hex(k_iam)));
  // To a network of another port, and to the line's own network.
  d = bacnet_addr(2, {6});
  EXPECT_EQ(network_mstp_fake_send(p, 9, &d, a.buf(), 0), 0);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 08 00 01 01 09 " + to_hex(hex(k_iam)));
  d = bacnet_addr(1, {4});
  EXPECT_EQ(network_mstp_fake_send(p, 9, &d, a.buf(), 0), 0);
  ASSERT_EQ(faked.size(), 2u);
  EXPECT_EQ(faked[1].dst, bytes{4});
  EXPECT_EQ(to_hex(faked[1].npdu), "01 00 " + to_hex(hex(k_iam)));
  EXPECT_EQ(to_hex(a.content()), to_hex(hex(k_iam)));
  d = bacnet_addr(0, {4});
  EXPECT_EQ(network_mstp_fake_send(p, 9, &d, a.buf(), 0), -1);
  EXPECT_EQ(network_mstp_fake_send(ports_[1], 9, &d, a.buf(), 0), -1);  // not MS/TP
  // The line without a number: nothing leaves it on the slave's behalf.
  p->net_num = 0;
  p->net_num_quality = ROUTE_Q_NOT_CONFIGURED;
  d = bacnet_addr(2, {6});
  EXPECT_EQ(network_mstp_fake_send(p, 9, &d, a.buf(), 0), -ENETUNREACH);
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace rt_test
