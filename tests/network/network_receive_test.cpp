// Receive path: relays with their NPCI edits, the Rejects and their reasons,
// local delivery and its reply, the lock held across relayed sends only,
// headroom, and the forwarding rules of a started network module.
#include "network/network_receive.h"

#include "datalink/ether.h"
#include "network/network.h"
#include "network/network_msg.h"
#include "network/network_relay.h"
#include "network/network_send.h"
#include "network_module_fixture.h"
#include "routing_fixture.h"

namespace rt_test {
namespace {

struct case_t {
  const char *what;
  unsigned port;
  uint8_t mac;
  const char *in;
  bool bcast;
  int out_port;    // -1: nothing sent
  int out_mac;     // -1: broadcast
  const char *out;
};

// What the router's own device receives; it answers with `g_reply`.
struct delivered_t {
  bytes apdu;
  bacnet_address_t src;
  uint16_t flags;
  uint32_t room;
};
std::vector<delivered_t> g_delivered;
bytes g_reply;

void _apdu_hook(app_layer_t *, buf_t *apdu, buf_t *reply, const bacnet_address_t *src, uint16_t flags) noexcept {
  g_delivered.push_back({bytes(apdu->data, apdu->data + apdu->length), *src, flags,
                         static_cast<uint32_t>(reply->limit - reply->data)});
  if (!g_reply.empty()) memcpy(reply->data, g_reply.data(), g_reply.size());
  reply->length = static_cast<uint32_t>(g_reply.size());
}

class ReceiveTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    g_delivered.clear();
    g_reply.clear();
    network_app_hooks_t h{};
    h.apdu_handler = _apdu_hook;
    network_app_hooks_register(&h);
  }
  void run(const std::vector<case_t> &cases, bool locked = true) {
    for (const case_t &c : cases) {
      SCOPED_TRACE(c.what);
      take();
      (void)inject(c.port, {c.mac}, hex(c.in), c.bcast);
      const auto got = take();
      if (c.out_port < 0) {
        EXPECT_TRUE(got.empty()) << to_hex(got.empty() ? bytes{} : got[0].npdu);
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].port, static_cast<unsigned>(c.out_port));
      EXPECT_EQ(got[0].mac, c.out_mac < 0 ? bytes{} : bytes{static_cast<uint8_t>(c.out_mac)});
      EXPECT_EQ(to_hex(got[0].npdu), to_hex(hex(c.out)));
      EXPECT_EQ(got[0].locked, locked);
    }
  }
};

TEST_F(ReceiveTest, RelaysEditTheNpciInPlace) {
  start_quiet({{1}, {2}, {3}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  run({
      {"from afar to a station on a direct network", 1, 0x20, "01 28 00 01 01 05 00 09 01 07 FE 10 08", false, 0,
       5, "01 08 00 09 01 07 10 08"},
      {"local station to a direct network gains SNET", 0, 3, "01 20 00 02 01 06 FF 10 08", false, 1, 6,
       "01 08 00 01 01 03 10 08"},
      {"through the next hop, DNET and hop count stay", 0, 3, "01 24 00 09 01 07 FF 00 05 01 0C", false, 1,
       0x20, "01 2C 00 09 01 07 00 01 01 03 FE 00 05 01 0C"},
      {"broadcast on a direct network", 0, 3, "01 20 00 03 00 FF 10 08", false, 2, -1, "01 08 00 01 01 03 10 08"},
      {"hop count 1 reaches 0 at the next hop: dropped", 0, 3, "01 20 00 09 01 07 01 10 08", false, -1, 0, ""},
      {"hop count 1 to a direct network is delivered", 0, 3, "01 20 00 02 01 06 01 10 08", false, 1, 6,
       "01 08 00 01 01 03 10 08"},
      {"hop count 0: dropped", 0, 3, "01 20 00 02 01 06 00 10 08", false, -1, 0, ""},
      {"priority and expecting-reply travel", 0, 3, "01 27 00 02 01 06 FF 00 05 01 0C", false, 1, 6,
       "01 0F 00 01 01 03 00 05 01 0C"},
  });
  (void)inject(0, {3}, hex("01 27 00 02 01 06 FF 00 05 01 0C"));
  auto last = take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].prio, 3);
  EXPECT_EQ(last[0].er, 1);
  // The way back to net 9 was learned from the SNET, with its hop count.
  route_entry_t *e = entry(9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->learned.ttl, 0xFE);
  // An NPDU without DNET is not relayed at all.
  EXPECT_TRUE(take().empty());
}

TEST_F(ReceiveTest, GlobalBroadcastIsDeliveredAndRelayedWithSource) {
  start_quiet({{1}, {2}, {3, 0, 1, dl_type_t::dummy, 100}});
  (void)inject(0, {3}, hex("01 20 FF FF 00 FF 10 08"), true);
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(to_hex(g_delivered[0].apdu), "10 08");
  EXPECT_EQ(g_delivered[0].src.net, 1);
  EXPECT_EQ(g_delivered[0].flags, 0x0101);  // broadcast, path known
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  for (const sent_t &s : got) {
    EXPECT_TRUE(s.mac.empty());
    EXPECT_EQ(to_hex(s.npdu), "01 28 FF FF 00 00 01 01 03 FE 10 08");
  }
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[1].port, 2u);
  // A port whose maximum NPDU is too small is left out.
  bytes big = hex("01 20 FF FF 00 FF 10 08");
  big.resize(150, 0xAB);
  (void)inject(0, {3}, big, true);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 1u);
  // Hop count 1 reaches 0 here: delivered, not relayed.
  (void)inject(0, {3}, hex("01 20 FF FF 00 01 10 08"), true);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(g_delivered.size(), 3u);
}

TEST_F(ReceiveTest, RefusedRelaysAreRejectedWithTheirReason) {
  start_quiet({{1}, {2}, {3, 0}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  ASSERT_GE(learn(8, 1, 0x20, route_state_t::busy), 0);
  bytes long_npdu = hex("01 20 00 03 01 06 FF 10 08");
  long_npdu.resize(240, 0xAB);
  const std::string long_hex = to_hex(long_npdu);
  run({
      {"route leads back to the in-port", 1, 0x21, "01 20 00 09 01 07 FF 10 08", false, 1, 0x21,
       "01 80 03 01 00 09"},
      {"direct network of the in-port", 0, 3, "01 20 00 01 01 04 FF 10 08", false, 0, 3, "01 80 03 01 00 01"},
      {"route busy", 0, 3, "01 20 00 08 01 07 FF 10 08", false, 0, 3, "01 80 03 02 00 08"},
      {"too long for the out-port", 0, 3, long_hex.c_str(), false, 0, 3, "01 80 03 04 00 03"},
      {"DLEN does not fit the out-port", 0, 3, "01 20 00 02 02 06 06 FF 10 08", false, 0, 3,
       "01 80 03 06 00 02"},
      {"back toward a remote source", 1, 0x20, "01 28 00 01 02 05 05 00 09 01 07 FE 10 08", false, 1, 0x20,
       "01 A0 00 09 01 07 FF 03 06 00 01"},
      {"no reject for a broadcast", 1, 0x21, "01 20 00 09 01 07 FF 10 08", true, -1, 0, ""},
  });
  // The source route is busy: no Reject goes back to it.
  ASSERT_GE(learn(9, 1, 0x20, route_state_t::busy), 0);
  run({{"busy source", 1, 0x20, "01 28 00 01 02 05 05 00 09 01 07 FE 10 08", false, -1, 0, ""}});
}

TEST_F(ReceiveTest, WarningsFollowTheModulesLogLevel) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  const auto lines = [this](int level) {
    network_set_log_level(level);
    testing::internal::CaptureStdout();
    (void)inject(0, {3}, hex("01 20 00 09 01 07 01 10 08"));     // hop count runs out before the hop
    (void)inject(0, {3}, hex("01 80 06 01 00 05 01"));            // partial routing-table entry
    (void)inject(0, {3}, hex("01 80 06 01 00 05 01 00 EE"));      // padding behind the entries
    (void)inject(0, {3}, hex("01 80 06 00 00"));                  // a query longer than one byte
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_NE(lines(1).find("[WARN]"), std::string::npos);
  EXPECT_EQ(lines(0), "");
}

TEST_F(ReceiveTest, TooLongForTheInPortIsNeitherDeliveredNorRelayed) {
  start_quiet({{1, 0}, {2}});
  bytes npdu = hex("01 20 00 02 01 06 FF 10 08");
  npdu.resize(229, 0);
  (void)inject(0, {3}, npdu);
  const auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 80 03 04 00 02");
  npdu = hex("01 00 10 08");
  npdu.resize(229, 0);
  (void)inject(0, {3}, npdu);
  EXPECT_TRUE(g_delivered.empty());
}

TEST_F(ReceiveTest, LocalDeliveryAnswersAlongTheRequestsPath) {
  start_quiet({{1, 1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  g_reply = hex("30 01 0C");
  const bytes req = hex("01 04 00 05 01 0C");
  dl_packet_space_t<64> s{};
  (void)buf_init(&s.pkt.buf, 64);
  memcpy(s.pkt.buf.data, req.data(), req.size());
  s.pkt.buf.length = static_cast<uint32_t>(req.size());
  s.pkt.in_port = 0;
  s.pkt.src = {0, 1, {3}};
  const buf_t before = s.pkt.buf;
  EXPECT_EQ(network_receive_pdu(&s.pkt), 0);
  // The caller's buffer is as it was; the APDU was seen without its NPCI.
  EXPECT_EQ(s.pkt.buf.data, before.data);
  EXPECT_EQ(s.pkt.buf.length, before.length);
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(to_hex(g_delivered[0].apdu), "00 05 01 0C");
  EXPECT_EQ(g_delivered[0].room, 480u);  // the in-port's class
  EXPECT_EQ(current_max_apdu, 480);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mac, bytes{3});
  EXPECT_EQ(to_hex(got[0].npdu), "01 00 30 01 0C");
  EXPECT_FALSE(got[0].locked);
  // From afar: answered to the SNET through the sender.
  (void)inject(1, {0x20}, hex("01 0C 00 09 01 07 00 05 01 0C"));
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[1].src.net, 9);
  EXPECT_EQ(g_delivered[1].src.mac[0], 7);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[0].mac, bytes{0x20});
  EXPECT_EQ(to_hex(got[0].npdu), "01 20 00 09 01 07 FF 30 01 0C");
  // A busy source route: handled, not answered.
  ASSERT_GE(learn(9, 1, 0x20, route_state_t::busy), 0);
  (void)inject(1, {0x20}, hex("01 0C 00 09 01 07 00 05 01 0C"));
  EXPECT_EQ(g_delivered.size(), 3u);
  EXPECT_TRUE(take().empty());
}

TEST_F(ReceiveTest, RefusedLocalDeliveries) {
  start_quiet({{1}, {0}});
  struct {
    const char *what;
    unsigned port;
    const char *npdu;
    int rc;
  } const cases[] = {
      {"SNET is one of our direct networks", 0, "01 08 00 01 01 09 10 08", -1},
      {"unnumbered in-port, no SNET", 1, "01 00 10 08", 0},
      {"SNET 0 is refused by the decoder", 0, "01 08 00 00 01 09 10 08", -EPROTO},
      {"SLEN 0 is refused by the decoder", 0, "01 08 00 07 00 10 08", -EPROTO},
      {"not an NPDU", 0, "02 00 10 08", -EPROTO},
      {"no APDU in a global broadcast", 0, "01 20 FF FF 00 FF", -1},
      {"no APDU to relay", 0, "01 20 00 02 01 06 FF", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inject(c.port, {3}, hex(c.npdu)), c.rc);
  }
  EXPECT_TRUE(g_delivered.empty());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(entry(7), nullptr);
}

TEST_F(ReceiveTest, UnnumberedPortRelaysOnlyWhatCarriesASource) {
  start_quiet({{1}, {0}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  run({
      {"local station of an unnumbered port", 1, 3, "01 20 00 01 01 05 FF 10 08", false, -1, 0, ""},
      {"with SNET", 1, 0x20, "01 28 00 01 01 05 00 09 01 07 FE 10 08", false, 0, 5, "01 08 00 09 01 07 10 08"},
  });
}

// A received NPDU whose buffer has `headroom` bytes in front of it.
struct tight_packet_t {
  dl_packet_space_t<64> s{};
  tight_packet_t(const bytes &npdu, unsigned headroom, unsigned port, uint8_t mac) {
    s.pkt.buf.data = reinterpret_cast<uint8_t *>(&s.pkt.buf + 1) + headroom;
    s.pkt.buf.limit = s.pkt.buf.data + 32;
    memcpy(s.pkt.buf.data, npdu.data(), npdu.size());
    s.pkt.buf.length = static_cast<uint32_t>(npdu.size());
    s.pkt.in_port = static_cast<uint8_t>(port);
    s.pkt.src = {0, 1, {mac}};
  }
};

TEST_F(ReceiveTest, HeaderPushesThatDoNotFitDropThePacket) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  ports_[1]->header = ETHER_FRAME_HEAD;
  const bytes npdu = hex("01 20 00 09 01 07 FF 10 08");
  // No room for the SNET the relay inserts: dropped, nothing written in front.
  tight_packet_t a(npdu, 3, 0, 3);
  EXPECT_LT(network_receive_pdu(&a.s.pkt), 0);
  EXPECT_TRUE(take().empty());
  // Room for the SNET (4) but not for the out-port's header.
  tight_packet_t b(npdu, 4 + ETHER_FRAME_HEAD - 1, 0, 3);
  EXPECT_LT(network_receive_pdu(&b.s.pkt), 0);
  EXPECT_TRUE(take().empty());
  tight_packet_t c(npdu, 4 + ETHER_FRAME_HEAD, 0, 3);
  EXPECT_EQ(network_receive_pdu(&c.s.pkt), 0);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(ReceiveTest, MstpProxyPathDeliversOverheardApdusOnly) {
  start_quiet({{1, 2, 1, dl_type_t::mstp}, {2}});
  struct seen_t {
    uint8_t dst;
    bytes apdu;
  };
  static std::vector<seen_t> seen;
  seen.clear();
  network_app_hooks_t h{};
  h.apdu_mstp_proxy_handler = [](datalink_t *, buf_t *apdu, uint8_t dst, const bacnet_address_t *) noexcept {
    seen.push_back({dst, bytes(apdu->data, apdu->data + apdu->length)});
  };
  network_app_hooks_register(&h);
  auto feed = [&](unsigned port, uint8_t src, const char *npdu, uint8_t dst) {
    dl_packet_space_t<64> s{};
    (void)buf_init(&s.pkt.buf, 64);
    const bytes b = hex(npdu);
    memcpy(s.pkt.buf.data, b.data(), b.size());
    s.pkt.buf.length = static_cast<uint32_t>(b.size());
    s.pkt.in_port = static_cast<uint8_t>(port);
    s.pkt.src = {0, 1, {src}};
    return network_receive_mstp_proxy_pdu(&s.pkt, dst);
  };
  EXPECT_EQ(feed(0, 4, "01 00 10 08", 9), 0);
  EXPECT_EQ(feed(0, 4, "01 20 00 05 01 07 FF 10 08", 9), 0);  // remote DNET: ends here
  EXPECT_EQ(feed(0, 4, "01 80 12", 9), 0);                    // network message: ends here
  EXPECT_EQ(feed(1, 4, "01 00 10 08", 9), -1);                // not an MS/TP port
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dst, 9);
  EXPECT_EQ(to_hex(seen[0].apdu), "10 08");
  EXPECT_TRUE(take().empty());
  // A broadcast received normally reaches the proxy too while it is enabled.
  h = {};
  h.slave_proxy_port_enabled = [](const datalink_t *) noexcept { return true; };
  network_app_hooks_register(&h);
  (void)inject(0, {4}, hex("01 00 10 08"), true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].dst, 255);
}

// The forwarding rules of a network module started from network.conf.
class RuleTest : public NetworkModuleFixture {
 protected:
  void SetUp() override {
    g_sent.clear();
    NetworkModuleFixture::SetUp();
  }
  void start(const char *conf) {
    write_network_conf(conf);
    ASSERT_EQ(network_startup(nullptr), 0);
    for (int i = 0; i < network_get_port_count(); ++i) network_get_port(i)->ops.send_pdu = plain_send;
    (void)tw_timer_unregister(tw_default(), &route_table_state()->timer);
  }
  int inject(unsigned port, uint8_t mac, const bytes &npdu, bool bcast) {
    return inject_packet(port, {mac}, npdu, bcast);
  }
};

TEST_F(RuleTest, RelayRuleDropsWhatItNamesAndGbRuleMasksPorts) {
  start(R"({"port": [{"enable": true, "net_num": 1, "dl_type": "DUMMY"},
                     {"enable": true, "net_num": 2, "dl_type": "DUMMY"},
                     {"enable": true, "net_num": 3, "dl_type": "DUMMY"}],
            "route_table": [{"dnet": 5, "out_port": 1, "next_hop": "32"}],
            "relayfwrule": "svc == 12 && dnet == 5", "gbfwrule": "inport == 1 ? 0xFF : 0"})");
  // ReadProperty to net 5: dropped by the rule and logged, no Reject.
  (void)inject(0, 3, hex("01 24 00 05 01 07 FF 00 05 01 0C 0C 00 00 00 01 19 4D"), false);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_NE(network_relay_rule(), nullptr);
  EXPECT_EQ(network_relay_rule()->count, 1u);
  // An I-Am (1000) passes.
  (void)inject(0, 3, hex("01 20 00 05 01 07 FF 10 00 C4 02 00 00 01"), false);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].port, 1u);
  g_sent.clear();
  // A global broadcast from port 1 reaches no port; from port 0 both others.
  (void)inject(1, 0x21, hex("01 20 FF FF 00 FF 10 08"), true);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(network_gb_rule()->count, 1u);
  EXPECT_EQ(network_gb_rule()->log[0].mask, 5u);
  (void)inject(0, 3, hex("01 20 FF FF 00 FF 10 08"), true);
  EXPECT_EQ(g_sent.size(), 2u);
  g_sent.clear();
  // Network-layer messages are never checked; an undecodable APDU is not broadcast.
  (void)inject(1, 0x21, hex("01 A0 FF FF 00 FF 02 00 09 00"), true);
  EXPECT_EQ(g_sent.size(), 2u);
  g_sent.clear();
  (void)inject(0, 3, hex("01 20 FF FF 00 FF 00"), true);
  EXPECT_TRUE(g_sent.empty());
  // A virtual device's ReadProperty to net 5: dropped by the rule before any
  // send, its buffer given back as it came.
  dl_set_type(network_get_port(2), dl_type_t::vbus);
  buf_space_t<64> a;
  (void)buf_init(&a.buf, 64);
  const bytes rp = hex("00 05 01 0C 0C 00 00 00 01 19 4D");
  memcpy(a.buf.data, rp.data(), rp.size());
  a.buf.length = static_cast<uint32_t>(rp.size());
  uint8_t *const data = a.buf.data;
  const bacnet_address_t to5{5, 1, {7}};
  EXPECT_EQ(network_vbus_send_pdu(9, &to5, &a.buf, 0, 1), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(a.buf.data, data);
  EXPECT_EQ(bytes(a.buf.data, a.buf.data + a.buf.length), rp);
  EXPECT_EQ(network_relay_rule()->count, 2u);
}

}  // namespace
}  // namespace rt_test
