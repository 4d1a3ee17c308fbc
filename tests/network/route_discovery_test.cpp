// Route discovery on the driven clock: searches and the packet cache with
// its Rejects and bounds, the start-up messages, the announcement schedule,
// What-Is-Network-Number, active and passive verification, and aging.
#include "network/route_discovery.h"

#include "network/network_msg.h"
#include "routing_fixture.h"

namespace rt_test {
namespace {

constexpr uint8_t k_who_is = 0x00, k_i_am = 0x01, k_reject = 0x03, k_init_rt = 0x06, k_what_is = 0x12,
                  k_number_is = 0x13;

uint32_t now_s() { return tw_get_second(tw_default()); }

class DiscoveryTest : public RoutingTest {
 protected:
  // Sends of `type` on `port` while time runs for `seconds`, as the wheel
  // seconds at which they left.
  std::vector<uint32_t> watch(unsigned seconds, uint8_t type, unsigned port) {
    std::vector<uint32_t> at;
    for (unsigned i = 0; i < seconds * 20; ++i) {
      (void)tw_advance(tw_default(), 1);
      for (const sent_t &s : of_type(take(), type))
        if (s.port == port) at.push_back(now_s());
    }
    return at;
  }
};

TEST_F(DiscoveryTest, UnicastForUnknownNetworkWaitsForTheAnswer) {
  start_quiet({{1}, {2}, {3}});
  const bytes npdu = hex("01 20 00 09 01 07 FF 10 08");
  EXPECT_EQ(inject(0, {3}, npdu), 0);
  auto got = take();
  ASSERT_EQ(got.size(), 2u);  // Who-Is-Router-To-Network out of the other ports
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[1].port, 2u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 80 00 00 09");
  EXPECT_EQ(route_cache_count(), 1u);
  // A broadcast for the same network is never cached nor rejected.
  EXPECT_EQ(inject(0, {4}, npdu, true), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(route_cache_count(), 1u);
  advance(3);
  (void)inject(2, {0x30}, hex("01 80 01 00 09"), true);
  got = take();
  ASSERT_EQ(got.size(), 3u);  // the cached NPDU, then the I-Am passed on
  EXPECT_EQ(got[0].port, 2u);
  EXPECT_EQ(got[0].mac, bytes{0x30});
  EXPECT_EQ(to_hex(got[0].npdu), "01 28 00 09 01 07 00 01 01 03 FE 10 08");
  EXPECT_TRUE(got[0].locked);
  EXPECT_EQ(route_cache_count(), 0u);
  advance(10);
  EXPECT_TRUE(of_type(take(), k_reject).empty());
}

TEST_F(DiscoveryTest, UnansweredSearchRejectsAfterFourSeconds) {
  start_quiet({{1}, {2}});
  EXPECT_EQ(inject(0, {3}, hex("01 20 00 0A 01 07 FF 10 08")), 0);
  take();
  advance_ms(3950);
  EXPECT_TRUE(take().empty());
  advance_ms(50);
  const auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mac, bytes{3});
  EXPECT_EQ(to_hex(got[0].npdu), "01 80 03 01 00 0A");
  EXPECT_FALSE(got[0].locked);  // the timer releases the lock to send
  EXPECT_EQ(route_cache_count(), 0u);
}

TEST_F(DiscoveryTest, ThirdPacketDropsTheOldestAndLateOnesAreRejectedAtOnce) {
  start_quiet({{1}, {2}});
  for (uint8_t st : {3, 4, 5}) EXPECT_EQ(inject(0, {st}, hex("01 20 00 0B 01 07 FF 10 08")), 0);
  auto rejects = of_type(take(), k_reject);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].mac, bytes{3});
  EXPECT_EQ(route_cache_count(), 2u);
  advance(5);
  EXPECT_EQ(of_type(take(), k_reject).size(), 2u);
  // Five seconds after the query the search still runs, but it is too late to wait.
  EXPECT_EQ(inject(0, {6}, hex("01 20 00 0B 01 07 FF 10 08")), 0);
  rejects = of_type(take(), k_reject);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].mac, bytes{6});
  EXPECT_TRUE(rejects[0].locked);
  EXPECT_EQ(route_cache_count(), 0u);
}

TEST_F(DiscoveryTest, AnotherRequesterAsksTheFirstAskersPortToo) {
  start_quiet({{1}, {2}, {3}});
  EXPECT_EQ(inject(0, {3}, hex("01 20 00 0C 01 07 FF 10 08")), 0);
  take();
  advance(2);
  EXPECT_EQ(inject(1, {4}, hex("01 20 00 0C 01 07 FF 10 08")), 0);
  const auto who = of_type(take(), k_who_is);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].port, 0u);
  EXPECT_EQ(route_cache_count(), 2u);
  // The second packet waits 4 s from its own query.
  advance(3);
  EXPECT_EQ(of_type(take(), k_reject).size(), 1u);
  advance(2);
  EXPECT_EQ(of_type(take(), k_reject).size(), 1u);
}

TEST_F(DiscoveryTest, CacheIsBoundedAndEmptiedByStop) {
  start_quiet({{1}, {2}});
  for (int net = 100; net < 117; ++net) {
    bytes npdu = hex("01 20 00 00 01 07 FF 10 08");
    npdu[3] = static_cast<uint8_t>(net);
    EXPECT_EQ(inject(0, {3}, npdu), 0);
    EXPECT_EQ(inject(0, {4}, npdu), 0);
  }
  EXPECT_EQ(route_cache_count(), ROUTE_CACHE_MAX);
  const auto rejects = of_type(take(), k_reject);
  ASSERT_EQ(rejects.size(), 2u);  // the two oldest, both for net 100
  EXPECT_EQ(to_hex(rejects[0].npdu), "01 80 03 01 00 64");
  EXPECT_EQ(to_hex(rejects[1].npdu), "01 80 03 01 00 64");
  route_stop();
  EXPECT_EQ(route_cache_count(), 0u);
  EXPECT_TRUE(take().empty());  // freed without Rejects
  EXPECT_EQ(tw_timer_count(tw_default()), 0u);
}

TEST_F(DiscoveryTest, HopAskingForItsOwnRouteLosesIt) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  EXPECT_EQ(inject(1, {0x20}, hex("01 20 00 09 01 07 FF 10 08")), 0);
  route_entry_t *e = entry(9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), route_kind_t::whois);
  const auto who = of_type(take(), k_who_is);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].port, 0u);
  EXPECT_EQ(route_cache_count(), 1u);
}

TEST_F(DiscoveryTest, StartUpMessagesAndWhatIsOnUnnumberedPorts) {
  start({{1}, {2}, {0}});
  advance_ms(450);
  EXPECT_TRUE(take().empty());
  advance_ms(50);
  const auto got = take();
  const auto number_is = of_type(got, k_number_is);
  ASSERT_EQ(number_is.size(), 2u);
  EXPECT_EQ(to_hex(number_is[0].npdu), "01 80 13 00 01 01");
  EXPECT_EQ(to_hex(number_is[1].npdu), "01 80 13 00 02 01");
  const auto who = of_type(got, k_who_is);
  ASSERT_EQ(who.size(), 3u);
  for (const sent_t &s : who) EXPECT_EQ(to_hex(s.npdu), "01 80 00");
  // The unnumbered port asks for its number at once, then every 30 s or so.
  const auto what = watch(100, k_what_is, 2);
  ASSERT_GE(what.size(), 3u);
  for (size_t i = 1; i < what.size(); ++i) {
    EXPECT_GE(what[i] - what[i - 1], 30u);
    EXPECT_LE(what[i] - what[i - 1], 34u);
  }
  EXPECT_TRUE(of_type(take(), k_what_is).empty());
}

TEST_F(DiscoveryTest, AnnouncementsSpreadOutAndRestartOnANumberChange) {
  start({{1}, {2}, {3}});
  std::vector<uint32_t> at = watch(5, k_i_am, 0);
  ASSERT_EQ(at.size(), 1u);
  // The other ports' networks, not learned routes.
  at = watch(4000, k_i_am, 0);
  const uint32_t expected[] = {60, 90, 135, 202, 303, 454, 681, 900, 900};
  ASSERT_GE(at.size(), std::size(expected));
  uint32_t last = at[0];
  for (size_t i = 0; i + 1 < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(at[i + 1] - at[i], expected[i + 1]);
    EXPECT_LE(at[i + 1] - at[i], expected[i + 1] + 5);
    last = at[i + 1];
  }
  (void)last;
  // Port 2's number changes: the other ports announce again at once and 60 s later.
  (void)inject(2, {5}, hex("01 80 06 01 00 07 03 00"));
  at = watch(70, k_i_am, 0);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GT(at[1] - at[0], 60u);
  EXPECT_LE(at[1] - at[0], 64u);
}

TEST_F(DiscoveryTest, AnnouncementListsTheOtherPortsNetworks) {
  start({{1}, {2}, {3}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  advance(5);
  std::vector<std::string> seen(3);
  for (const sent_t &s : of_type(take(), k_i_am)) seen[s.port] = to_hex(s.npdu);
  EXPECT_EQ(seen[0], "01 80 01 00 02 00 03");
  EXPECT_EQ(seen[1], "01 80 01 00 01 00 03");
  EXPECT_EQ(seen[2], "01 80 01 00 01 00 02");
}

TEST_F(DiscoveryTest, SilentHopIsQueriedThreeTimesThenItsRoutesGo) {
  start({{1}, {2}});
  advance(2);
  ASSERT_GE(learn(9, 1, 0x20), 0);
  ASSERT_GE(learn(8, 1, 0x20), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(inject(0, {3}, hex("01 20 00 09 01 07 FF 10 08")), 0);
  const uint32_t t0 = now_s();
  take();
  std::vector<uint32_t> queries;
  uint32_t gone = 0;
  for (unsigned i = 0; i < 100 * 20 && gone == 0; ++i) {
    (void)tw_advance(tw_default(), 1);
    for (const sent_t &s : of_type(take(), k_init_rt)) {
      EXPECT_EQ(to_hex(s.npdu), "01 84 06 00");
      EXPECT_EQ(s.mac, bytes{0x20});
      EXPECT_FALSE(s.locked);
      queries.push_back(now_s());
    }
    if (entry(9) == nullptr) gone = now_s();
  }
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_GE(queries[0] - t0, 22u);
  EXPECT_LE(queries[0] - t0, 24u);
  EXPECT_GE(queries[1] - queries[0], 22u);
  EXPECT_LE(queries[1] - queries[0], 24u);
  EXPECT_GE(queries[2] - queries[1], 22u);
  EXPECT_GE(gone - queries[2], 22u);
  EXPECT_LE(gone - queries[2], 24u);
  EXPECT_EQ(entry(8), nullptr);
}

TEST_F(DiscoveryTest, AnsweringHopKeepsItsRoutes) {
  start({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  for (int i = 0; i < 8; ++i) (void)inject(0, {3}, hex("01 20 00 09 01 07 FF 10 08"));
  advance(25);
  ASSERT_EQ(of_type(take(), k_init_rt).size(), 1u);
  (void)inject(1, {0x20}, hex("01 80 07 01 00 09 01 00"));
  advance(100);
  EXPECT_TRUE(of_type(take(), k_init_rt).empty());
  ASSERT_NE(entry(9), nullptr);
  EXPECT_EQ(entry(9)->kind(), route_kind_t::learned);
}

TEST_F(DiscoveryTest, OverheardQueriesDeleteARouteTheHopDoesNotConfirm) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20), 0);
  ASSERT_GE(learn(8, 1, 0x20), 0);
  for (int i = 0; i < 3; ++i) {
    (void)inject(1, {0x21}, hex("01 80 00 00 09"), true);
    (void)inject(1, {0x21}, hex("01 80 00 00 08"), true);
  }
  (void)inject(1, {0x20}, hex("01 80 01 00 08"), true);  // the hop confirms net 8 only
  advance(11);
  EXPECT_NE(network_get_summary(9), 0u);
  advance(2);
  EXPECT_EQ(network_get_summary(9), 0u);  // deleted; a new search runs
  EXPECT_NE(network_get_summary(8), 0u);
}

TEST_F(DiscoveryTest, AgingFreesAbandonedSearches) {
  start({{1}, {2}});
  EXPECT_EQ(inject(0, {3}, hex("01 20 00 0D 01 07 FF 10 08")), 0);
  advance(530);
  ASSERT_NE(entry(13), nullptr);
  advance(30);
  EXPECT_EQ(entry(13), nullptr);
}

// A packet that waited in vain is rejected only toward a source whose route
// is still the one it came by and not busy.
TEST_F(DiscoveryTest, ExpiredPacketIsRejectedOnlyTowardAnUnchangedSource) {
  enum class change_t { none, source_busy, source_gone, in_port_unnumbered };
  struct case_t {
    const char *name;
    unsigned port;
    uint8_t mac;
    const char *npdu;
    change_t change;
    const char *reject;  // null: none
  };
  const char *remote = "01 28 00 09 01 07 00 05 01 44 FF 10 08", *local = "01 20 00 09 01 07 FF 10 08";
  const case_t cases[] = {
      {"remote source unchanged", 1, 0x44, remote, change_t::none, "01 A0 00 05 01 44 FF 03 01 00 09"},
      {"remote source busy", 1, 0x44, remote, change_t::source_busy, nullptr},
      {"remote source route deleted", 1, 0x44, remote, change_t::source_gone, nullptr},
      {"local source unchanged", 0, 0x03, local, change_t::none, "01 80 03 01 00 09"},
      {"in-port lost its number", 0, 0x03, local, change_t::in_port_unnumbered, nullptr},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    start_quiet({{1}, {2}, {3}});
    EXPECT_EQ(inject(c.port, {c.mac}, hex(c.npdu)), 0);
    ASSERT_EQ(route_cache_count(), 1u);
    switch (c.change) {
      case change_t::none:
        break;
      case change_t::source_busy:
        ASSERT_GE(learn(5, 1, 0x44, route_state_t::busy), 0);
        break;
      case change_t::source_gone:
        ASSERT_GE(learn(5, 1, 0x44, route_state_t::no_route), 0);
        break;
      case change_t::in_port_unnumbered:
        ASSERT_EQ(route_delete_direct_entry(1), 0);
        break;
    }
    take();
    advance(5);
    EXPECT_EQ(route_cache_count(), 0u);
    const auto rejects = of_type(take(), k_reject);
    if (c.reject == nullptr) {
      EXPECT_TRUE(rejects.empty());
    } else {
      ASSERT_EQ(rejects.size(), 1u);
      EXPECT_EQ(rejects[0].port, c.port);
      EXPECT_EQ(rejects[0].mac, bytes{c.mac});
      EXPECT_EQ(to_hex(rejects[0].npdu), c.reject);
    }
    route_stop();
    for (rec_port_t *p : ports_) rec_destroy(p);
    ports_.clear();
  }
}

// A searched network that gets bound to a port takes its waiting packets
// there; one that came in on that very port goes back as a Reject.
TEST_F(DiscoveryTest, WaitingPacketsFollowANetworkBoundToAPort) {
  start_quiet({{1}, {2}, {3}});
  EXPECT_EQ(inject(0, {3}, hex("01 20 00 09 01 07 FF 10 08")), 0);
  EXPECT_EQ(inject(1, {0x44}, hex("01 28 00 09 01 07 00 05 01 44 FF 10 08")), 0);
  ASSERT_EQ(route_cache_count(), 2u);
  take();
  (void)inject(2, {5}, hex("01 80 06 01 00 09 02 00"));  // net 9 on port 1, configured
  const auto got = take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[0].mac, bytes{0x07});
  EXPECT_EQ(to_hex(got[0].npdu), "01 08 00 01 01 03 10 08");
  EXPECT_TRUE(got[0].locked);
  EXPECT_EQ(got[1].port, 1u);
  EXPECT_EQ(got[1].mac, bytes{0x44});
  EXPECT_EQ(to_hex(got[1].npdu), "01 A0 00 05 01 44 FF 03 01 00 09");
  EXPECT_EQ(to_hex(got[2].npdu), "01 80 07");  // the Ack
  EXPECT_EQ(route_cache_count(), 0u);
  EXPECT_EQ(tw_timer_count(tw_default()), 0u);
  advance(10);
  EXPECT_TRUE(of_type(take(), k_reject).empty());
}

}  // namespace
}  // namespace rt_test

namespace rt_test {
namespace {

// The wheel's 32-bit tick wraps after 6.8 years of uptime; its seconds
// (tick / 20) would jump from 214748364 back to 0 there.
class TickWrapTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    tw_exit(tw_default());
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 0u - 3 * 20), 0);  // 3 s before the wrap
  }
};

TEST_F(TickWrapTest, RouteTimersRunOnAcrossTheWrap) {
  start_quiet({{1}, {2}});
  ASSERT_GE(learn(9, 1, 0x20, route_state_t::busy), 0);
  advance(10);
  EXPECT_TRUE(network_get_summary(9) & NETWORK_SUMMARY_BUSY);
  EXPECT_EQ(learn(9, 0, 0x30), -1);  // still protected against another router
  advance(25);
  EXPECT_FALSE(network_get_summary(9) & NETWORK_SUMMARY_BUSY);
}

}  // namespace
}  // namespace rt_test
