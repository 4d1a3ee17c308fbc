// Network-layer message exchanges on the wire: what arrives on a port and
// exactly what the router sends back or on, and the body decoders' bounds.
#include "network/network_msg.h"

#include "routing_fixture.h"

namespace rt_test {
namespace {

struct exchange_t {
  const char *what;
  unsigned port;
  uint8_t mac;
  const char *in;
  bool bcast;
  // Expected sends: port, MAC (-1 broadcast), NPDU.
  struct out_t {
    unsigned port;
    int mac;
    const char *npdu;
  };
  std::vector<out_t> out;
};

class MsgTest : public RoutingTest {
 protected:
  void run(const std::vector<exchange_t> &cases) {
    for (const exchange_t &c : cases) {
      SCOPED_TRACE(c.what);
      take();
      (void)inject(c.port, {c.mac}, hex(c.in), c.bcast);
      const auto got = take();
      ASSERT_EQ(got.size(), c.out.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].port, c.out[i].port);
        EXPECT_EQ(got[i].mac, c.out[i].mac < 0 ? bytes{} : bytes{static_cast<uint8_t>(c.out[i].mac)});
        EXPECT_EQ(to_hex(got[i].npdu), to_hex(hex(c.out[i].npdu)));
      }
    }
  }
};

TEST_F(MsgTest, WhoIsRouterIsAnsweredForeignOrForwarded) {
  start_quiet({{1}, {2}, {3}});
  ASSERT_GE(learn(9, 2, 0x30), 0);
  run({
      {"behind another port", 0, 5, "01 80 00 00 02", true, {{0, -1, "01 80 01 00 02"}}},
      {"learned behind another port", 0, 5, "01 80 00 00 09", true, {{0, -1, "01 80 01 00 09"}}},
      {"reached through the in-port", 2, 0x31, "01 80 00 00 09", true, {}},
      {"unknown: forwarded with our side as SNET", 0, 5, "01 80 00 00 2C", true,
       {{1, -1, "01 88 00 01 01 05 00 00 2C"}, {2, -1, "01 88 00 01 01 05 00 00 2C"}}},
      {"no network: everything reachable elsewhere", 1, 6, "01 80 00", true,
       {{1, -1, "01 80 01 00 01 00 03 00 09"}}},
      {"no network, relayed: refused", 1, 6, "01 88 00 09 01 07 00", true, {}},
      {"with a DNET: refused", 0, 5, "01 A0 00 02 00 FF 00 00 09", true, {}},
      {"bad length", 0, 5, "01 80 00 00 09 00", true, {}},
      {"network 65535", 0, 5, "01 80 00 FF FF", true, {}},
  });
}

TEST_F(MsgTest, WhoIsRouterWithoutNetworkListsAtMost112PerMessage) {
  start_quiet({{1}, {2}});
  for (int net = 100; net < 399; ++net) ASSERT_GE(learn(net, 1, 0x30), 0);
  (void)inject(0, {5}, hex("01 80 00"), true);
  const auto got = take();
  ASSERT_EQ(got.size(), 3u);
  const size_t bodies[] = {112, 112, 76};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].port, 0u);
    ASSERT_EQ(got[i].npdu.size(), 3 + 2 * bodies[i]);
  }
  // Port 1's own network first, then the learned ones.
  EXPECT_EQ(to_hex(bytes(got[0].npdu.begin(), got[0].npdu.begin() + 7)), "01 80 01 00 02 00 64");
  EXPECT_EQ(to_hex(bytes(got[2].npdu.end() - 2, got[2].npdu.end())), "01 8E");
}

TEST_F(MsgTest, IAmRouterTeachesRoutesAndTravelsOn) {
  start_quiet({{1}, {2}, {3}});
  run({
      {"learned and re-broadcast unchanged", 2, 0x30, "01 80 01 00 0A 00 0B", true,
       {{0, -1, "01 80 01 00 0A 00 0B"}, {1, -1, "01 80 01 00 0A 00 0B"}}},
      {"odd body", 2, 0x30, "01 80 01 00 0C 00", true, {}},
      {"empty body", 2, 0x30, "01 80 01", true, {}},
      {"a direct network in the list: not passed on", 2, 0x30, "01 80 01 00 0D 00 01", true, {}},
      {"relayed copy: must be local", 2, 0x30, "01 88 00 09 01 07 01 00 0E", true, {}},
  });
  for (int net : {10, 11, 13}) {
    route_entry_t *e = entry(net);
    ASSERT_NE(e, nullptr) << net;
    EXPECT_EQ(e->kind(), route_kind_t::learned);
    EXPECT_EQ(e->hop->key.port, 2);
    EXPECT_EQ(e->hop->key.mac[0], 0x30);
  }
  EXPECT_EQ(entry(12), nullptr);
  EXPECT_EQ(entry(14), nullptr);
}

TEST_F(MsgTest, RejectUpdatesTheRouteThroughItsSender) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x30), 0);
  ASSERT_GE(learn(8, 1, 0x30), 0);
  // Reason 1 from a station that is not the route's next hop deletes nothing.
  (void)inject(1, {0x31}, hex("01 80 03 01 00 09"));
  ASSERT_NE(entry(9), nullptr);
  // Reason 2 from the hop: busy for 30 s.
  (void)inject(1, {0x30}, hex("01 80 03 02 00 08"));
  EXPECT_TRUE(network_get_summary(8) & NETWORK_SUMMARY_BUSY);
  (void)inject(1, {0x30}, hex("01 80 05 00 08"), true);
  EXPECT_FALSE(network_get_summary(8) & NETWORK_SUMMARY_BUSY);
  EXPECT_EQ(take().size(), 1u);  // Router-Available passed on to port 0
  // Reason 1 from the hop deletes the route.
  (void)inject(1, {0x30}, hex("01 80 03 01 00 09"));
  EXPECT_EQ(entry(9), nullptr);
  // Bad bodies and broadcasts to a network are refused.
  (void)inject(1, {0x30}, hex("01 80 03 01 00 08 00"));
  (void)inject(1, {0x30}, hex("01 A0 FF FF 00 FF 03 01 00 08"), true);
  EXPECT_NE(entry(8), nullptr);
  EXPECT_TRUE(take().empty());
}

TEST_F(MsgTest, RejectOnItsWayBackIsRelayedTowardTheRefusedSource) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x30), 0);
  // From router 0x30 on net 2: net 7 is unknown to it; the Reject goes to
  // station 05 on our net 1.
  run({{"relayed to the source", 1, 0x30, "01 A0 00 01 01 05 FF 03 01 00 07", false,
        {{0, 5, "01 88 00 02 01 30 03 01 00 07"}}}});
}

TEST_F(MsgTest, EmptyRouterBusyMarksEverythingBehindTheSender) {
  start_quiet({{1}, {2}, {3}});
  ASSERT_GE(learn(9, 2, 0x30), 0);
  ASSERT_GE(learn(10, 2, 0x30), 0);
  ASSERT_GE(learn(11, 2, 0x31), 0);
  run({{"busy: our own Router-Busy lists them", 2, 0x30, "01 80 04", true,
        {{0, -1, "01 80 04 00 09 00 0A"}, {1, -1, "01 80 04 00 09 00 0A"}}}});
  EXPECT_TRUE(network_get_summary(9) & NETWORK_SUMMARY_BUSY);
  EXPECT_TRUE(network_get_summary(10) & NETWORK_SUMMARY_BUSY);
  EXPECT_FALSE(network_get_summary(11) & NETWORK_SUMMARY_BUSY);
  run({
      {"a list is passed on unchanged", 2, 0x30, "01 80 05 00 09", true,
       {{0, -1, "01 80 05 00 09"}, {1, -1, "01 80 05 00 09"}}},
      {"an invalid network in the list", 2, 0x30, "01 80 04 00 0A FF FF", true, {}},
      {"nothing behind an unknown sender", 2, 0x32, "01 80 04", true, {}},
  });
  EXPECT_FALSE(network_get_summary(9) & NETWORK_SUMMARY_BUSY);
  EXPECT_TRUE(network_get_summary(10) & NETWORK_SUMMARY_BUSY);
  // Busy runs out on its own after 30 s.
  advance(31);
  EXPECT_FALSE(network_get_summary(10) & NETWORK_SUMMARY_BUSY);
}

TEST_F(MsgTest, InitializeRoutingTableQueryListsNumberedPorts) {
  start_quiet({{1}, {0}, {3}});
  run({
      {"query", 0, 5, "01 80 06 00", false, {{0, 5, "01 80 07 02 00 01 01 00 00 03 03 00"}}},
      {"query from afar goes back to its SNET", 2, 0x30, "01 88 00 09 01 07 06 00", false,
       {{2, 0x30, "01 A0 00 09 01 07 FF 07 02 00 01 01 00 00 03 03 00"}}},
      {"broadcast query refused", 0, 5, "01 80 06 00", true, {}},
      {"query with padding refused", 0, 5, "01 80 06 00 00", false, {}},
      {"no body", 0, 5, "01 80 06", false, {}},
  });
}

TEST_F(MsgTest, InitializeRoutingTableWithoutNumberedPortsIsNotAnswered) {
  start_quiet({{0}, {0}});
  run({{"query", 0, 5, "01 80 06 00", false, {}}});
}

TEST_F(MsgTest, InitializeRoutingTableUpdatesBindNetworksAsConfigured) {
  start_quiet({{1}, {2}, {0}});
  run({
      {"bind net 7 to port 3", 0, 5, "01 80 06 01 00 07 03 02 AA BB", false, {{0, 5, "01 80 07"}}},
      {"a lying count: the entries before the cut stay", 0, 5, "01 80 06 03 00 08 02 00 00 09", false, {}},
      {"padding behind the entries", 0, 5, "01 80 06 01 00 0A 01 00 FF", false, {}},
      {"no such port", 0, 5, "01 80 06 01 00 0B 04 00", false, {}},
      {"network 0", 0, 5, "01 80 06 01 00 00 01 00", false, {}},
  });
  EXPECT_EQ(ports_[2]->net_num, 7);
  EXPECT_EQ(ports_[2]->net_num_quality, ROUTE_Q_CONFIGURED);
  EXPECT_EQ(ports_[1]->net_num, 8);
  EXPECT_EQ(ports_[0]->net_num, 10);
  // Port id 0 deletes a direct network.
  run({{"delete net 8", 0, 5, "01 80 06 01 00 08 00 00", false, {{0, 5, "01 80 07"}}}});
  EXPECT_EQ(ports_[1]->net_num, 0);
  EXPECT_EQ(ports_[1]->net_num_quality, ROUTE_Q_NOT_CONFIGURED);
}

TEST_F(MsgTest, NetworkNumbersAreAskedForAndLearned) {
  start_quiet({{1}, {0}, {0}});
  run({
      {"what-is on a numbered port", 0, 5, "01 80 12", true, {{0, -1, "01 80 13 00 01 01"}}},
      {"what-is on an unnumbered port", 1, 5, "01 80 12", true, {}},
      {"what-is with a body", 0, 5, "01 80 12 00", true, {}},
      {"flag 2 refused", 1, 6, "01 80 13 00 05 02", true, {}},
      {"learned from a configured value", 1, 6, "01 80 13 00 05 01", true, {}},
      {"a lower quality cannot replace it", 1, 6, "01 80 13 00 06 00", true, {}},
      {"learned from a learned value", 2, 7, "01 80 13 00 06 00", true, {}},
      {"now answered", 1, 5, "01 80 12", true, {{1, -1, "01 80 13 00 05 00"}}},
  });
  EXPECT_EQ(ports_[1]->net_num, 5);
  EXPECT_EQ(ports_[1]->net_num_quality, ROUTE_Q_LEARNED_CONFIGURED);
  EXPECT_EQ(ports_[2]->net_num, 6);
  EXPECT_EQ(ports_[2]->net_num_quality, ROUTE_Q_LEARNED_LEARNED);
  // A configured number elsewhere takes the network from a port that only learned it.
  run({{"configured by Initialize-Routing-Table", 0, 5, "01 80 06 01 00 06 01 00", false, {{0, 5, "01 80 07"}}}});
  EXPECT_EQ(ports_[0]->net_num, 6);
  EXPECT_EQ(ports_[2]->net_num, 0);
}

TEST_F(MsgTest, UnknownTypesAreRejectedWithReason3WhenUnicast) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x30), 0);
  run({
      {"proprietary, unicast", 0, 5, "01 80 80 05 A1 AA", false, {{0, 5, "01 80 03 03 00 00"}}},
      {"proprietary, broadcast", 0, 5, "01 80 80 05 A1 AA", true, {}},
      {"unassigned type from afar", 1, 0x30, "01 88 00 09 01 07 20", false,
       {{1, 0x30, "01 A0 00 09 01 07 FF 03 03 00 00"}}},
      {"with a DNET: relayed, not rejected", 0, 5, "01 A0 00 02 01 06 FF 20 01", false,
       {{1, 6, "01 88 00 01 01 05 20 01"}}},
      {"I-Could-Be-Router is only relayed", 0, 5, "01 A0 00 02 01 06 FF 02 00 09 00", false,
       {{1, 6, "01 88 00 01 01 05 02 00 09 00"}}},
  });
}

TEST_F(MsgTest, NonRouterOnlyLearns) {
  start_quiet({{0}});
  run({
      {"unknown type", 0, 5, "01 80 80 05 A1", false, {}},
      {"what-is", 0, 5, "01 80 12", true, {}},
      {"who-is-router without net", 0, 5, "01 80 00", true, {}},
      {"i-am-router learned, not passed on", 0, 0x30, "01 80 01 00 09", true, {}},
      {"initialize-routing-table", 0, 5, "01 80 06 00", false, {}},
  });
  EXPECT_NE(entry(9), nullptr);
}

TEST(MsgDecode, DecodersStayInsideTheBody) {
  uint16_t nets[4];
  EXPECT_EQ(network_msg_decode_list(hex("00 01 00 02"), nets, 4), 2);
  EXPECT_EQ(nets[1], 2);
  EXPECT_EQ(network_msg_decode_list(hex("00 01 00"), nets, 4), -EINVAL);
  EXPECT_EQ(network_msg_decode_list(hex("00 01 00 02 00 03"), nets, 2), -EMSGSIZE);
  EXPECT_EQ(network_msg_decode_list({}, nets, 4), 0);
  uint16_t net = 0;
  EXPECT_EQ(network_msg_decode_who_is({}, &net), 0);
  EXPECT_EQ(network_msg_decode_who_is(hex("12 34"), &net), 1);
  EXPECT_EQ(net, 0x1234);
  EXPECT_EQ(network_msg_decode_who_is(hex("12"), &net), -EINVAL);
  uint8_t reason = 0, flag = 0;
  EXPECT_EQ(network_msg_decode_reject(hex("04 00 07"), &reason, &net), 0);
  EXPECT_EQ(reason, 4);
  EXPECT_EQ(network_msg_decode_reject(hex("04 00"), &reason, &net), -EINVAL);
  EXPECT_EQ(network_msg_decode_net_number_is(hex("00 05 01 00"), &net, &flag), -EINVAL);
  // Initialize-Routing-Table entries: an info length pointing past the end is refused.
  const bytes body = hex("02 00 07 01 02 AA BB 00 08 02 05 CC");
  size_t pos = 1;
  network_rt_entry_t e;
  ASSERT_EQ(network_msg_decode_rt_entry(body, &pos, &e), 1);
  EXPECT_EQ(e.net, 7);
  EXPECT_EQ(e.port_id, 1);
  EXPECT_EQ(e.info.size(), 2u);
  EXPECT_EQ(network_msg_decode_rt_entry(body, &pos, &e), -EINVAL);
  EXPECT_EQ(pos, 7u);
  pos = body.size();
  EXPECT_EQ(network_msg_decode_rt_entry(body, &pos, &e), 0);
}

}  // namespace
}  // namespace rt_test
