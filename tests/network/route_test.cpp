// Route table: learned, direct and busy routes, quality rules, length classes
// and the summary bits, slot stability and page growth, and the walks that
// delete what they stand on. Time runs on a driven timer wheel.
#include "network/route.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "network/network_log.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/tw.h"

namespace {

struct test_port_t : datalink_t {
  int sends = 0;
  int fail_send = 0;
  int net_changes = 0;
  network_summary_t seen = 0;  // what a callback saw when it asked the table
};

int _send(datalink_t *p, const dl_mac_t *, buf_t *, uint8_t, uint8_t) noexcept {
  auto *t = static_cast<test_port_t *>(p);
  ++t->sends;
  // A port operation may ask the table: it must not run under its lock.
  t->seen = network_get_summary(0);
  return t->fail_send ? -EIO : 0;
}
void _net_changed(datalink_t *p) noexcept {
  auto *t = static_cast<test_port_t *>(p);
  ++t->net_changes;
  if (t->net_num != 0) t->seen = network_get_summary(t->net_num);
}
void _destroy(datalink_t *p) noexcept {
  capture_ring_release(&p->capture);
  delete static_cast<test_port_t *>(p);
}
int _print_hex(char *text, const uint8_t *mac) noexcept {
  return snprintf(text, DL_MAC_TEXT_SIZE, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
}

struct port_spec_t {
  uint16_t net = 0;
  uint8_t cls = 2;
  uint8_t mac_len = 1;
  dl_type_t type = dl_type_t::dummy;
};

dl_mac_t mac1(uint8_t b) { return dl_mac_t{1, {b}}; }
dl_mac_t mac6(uint8_t a, uint8_t b) { return dl_mac_t{6, {10, 0, 0, a, b, 0xBA}}; }

// Start two wheel seconds before the 17-bit stamp wraps, so every timer
// crosses the wrap.
constexpr uint32_t k_start_tick = ((1u << 17) - 2) * 20;

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), k_start_tick), 0);
    ASSERT_EQ(route_init(), 0);
  }
  void TearDown() override {
    route_deinit();
    for (test_port_t *p : all_) _destroy(p);
    tw_exit(tw_default());
    el_exit(el_default());
    network_set_log_level(2);
  }

  // Publishes ports with these numbers (configured when non-zero) as the
  // port table; ports_ holds them by id.
  void make_ports(std::vector<port_spec_t> specs) {
    ports_.clear();
    std::vector<datalink_t *> list;
    for (const port_spec_t &s : specs) {
      auto *p = new test_port_t{};
      datalink_port_init(p);
      dl_set_type(p, s.type);
      dl_set_max_apdu_class(p, s.cls);
      dl_set_mac_len(p, s.mac_len);
      p->max_npdu = route_class_max_npdu(s.cls);
      p->ops.send_pdu = _send;
      p->ops.net_changed = _net_changed;
      p->ops.destroy = _destroy;
      if (s.mac_len == 6) p->ops.print_mac = _print_hex;
      p->port_id = static_cast<uint8_t>(ports_.size());
      p->net_num = s.net;
      p->net_num_quality = s.net != 0 || specs.size() == 1 ? ROUTE_Q_CONFIGURED : ROUTE_Q_NOT_CONFIGURED;
      ports_.push_back(p);
      all_.push_back(p);
      list.push_back(p);
    }
    route_set_ports(list.data(), static_cast<unsigned>(list.size()));
    for (test_port_t *p : ports_) {
      if (specs.size() > 1 && p->net_num != 0) {
        ASSERT_EQ(route_add_direct_entry(p->net_num, p), 0);
      }
    }
  }

  void advance(uint32_t seconds) { tw_advance(tw_default(), seconds * 20); }

  int learn(int net, unsigned port, dl_mac_t mac, route_state_t st = route_state_t::reachable,
            uint32_t arg = 0) {
    return route_update_dynamic_entry(net, st, ports_[port], &mac, arg);
  }

  // The entry as it stands, without check or search.
  route_entry_t *entry(int net) {
    route_table_lock();
    route_entry_t *e = route_get_entry_nolock(net);
    route_table_unlock();
    return e;
  }
  route_hop_t *hop(unsigned port, dl_mac_t mac) {
    route_table_lock();
    route_hop_t *h = route_hop_find_nolock(static_cast<uint8_t>(port), &mac);
    route_table_unlock();
    return h;
  }
  void rebase(int net) {
    route_table_lock();
    route_entry_rebase_nolock(route_get_entry_nolock(net), route_now());
    route_table_unlock();
  }
  // Puts a learned route on a pending verification that times out after `s` seconds.
  void pend(int net, uint8_t s) {
    route_table_lock();
    route_entry_t *e = route_get_entry_nolock(net);
    route_entry_rebase_nolock(e, route_now());
    e->learned.verify_pending = 1;
    e->learned.verify = s;
    route_table_unlock();
  }

  std::vector<test_port_t *> ports_;
  std::vector<test_port_t *> all_;
};

// ---- slots and pages ----------------------------------------------------------------

TEST_F(RouteTest, SlotsStayPutWhileTheirEntryLivesAndPagesFollowTheTopSlot) {
  network_set_log_level(0);
  make_ports({{}, {}});
  route_table_t *rt = route_table_state();
  const int per = static_cast<int>(ROUTE_PER_PAGE);
  ASSERT_EQ(ROUTE_PER_PAGE, ROUTE_PAGE_SIZE / sizeof(route_entry_t));
  ASSERT_GE(ROUTE_PER_PAGE * ROUTE_PAGE_REFS, 65534u);
  const int n = 3 * per + 1;
  for (int net = 1; net <= n; ++net) ASSERT_GE(learn(net, 1, mac1(5)), 0) << net;
  EXPECT_EQ(rt->entries.used, static_cast<uint32_t>(n));
  for (unsigned pg = 0; pg < 4; ++pg) EXPECT_NE(rt->entries.pages[pg], nullptr) << pg;
  EXPECT_EQ(rt->entries.pages[4], nullptr);

  const int keep = 2 * per;  // the last entry of page 1
  route_entry_t *kept = entry(keep);
  ASSERT_EQ(kept->slot, keep - 1);
  for (int net = 2; net <= per + 5; ++net) ASSERT_EQ(learn(net, 1, mac1(5), route_state_t::no_route), 0);
  EXPECT_EQ(entry(keep), kept);
  EXPECT_EQ(kept->slot, keep - 1);
  EXPECT_EQ(entry(1)->slot, 0);

  // New entries take the lowest free slot.
  ASSERT_GE(learn(60000, 1, mac1(6)), 0);
  EXPECT_EQ(entry(60000)->slot, 1);

  // The slots above `keep` empty: the range shrinks and their pages go.
  for (int net = keep + 1; net <= n; ++net) ASSERT_EQ(learn(net, 1, mac1(5), route_state_t::no_route), 0);
  EXPECT_EQ(rt->entries.used, static_cast<uint32_t>(keep));
  EXPECT_NE(rt->entries.pages[1], nullptr);
  EXPECT_EQ(rt->entries.pages[2], nullptr);
  EXPECT_EQ(rt->entries.pages[3], nullptr);
  EXPECT_EQ(entry(keep), kept);
  EXPECT_EQ(rt->count, static_cast<uint32_t>(per - 3));  // 1, 60000 and per+6..keep
}

TEST_F(RouteTest, EveryNetworkNumberFitsTheTable) {
  network_set_log_level(0);
  make_ports({{}, {}});
  route_table_t *rt = route_table_state();
  for (int net = 1; net <= 65534; ++net) ASSERT_GE(learn(net, 1, mac1(static_cast<uint8_t>(net))), 0);
  EXPECT_EQ(rt->count, 65534u);
  EXPECT_EQ(rt->entries.used, 65534u);
  for (unsigned pg = 0; pg < ROUTE_PAGE_REFS; ++pg) ASSERT_NE(rt->entries.pages[pg], nullptr) << pg;
  EXPECT_EQ(network_summary_port(network_get_summary(65534)), 1);
  route_clear_all();
  EXPECT_EQ(rt->count, 0u);
  EXPECT_EQ(rt->entries.used, 0u);
  for (unsigned pg = 0; pg < ROUTE_PAGE_REFS; ++pg) ASSERT_EQ(rt->entries.pages[pg], nullptr) << pg;
  EXPECT_EQ(entry(7), nullptr);
}

// ---- learned routes -----------------------------------------------------------------

TEST_F(RouteTest, AnotherRouterTakesARouteOnlyAfterItsProtection) {
  make_ports({{1}, {2}});
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  advance(30);
  EXPECT_EQ(learn(7, 1, mac1(6)), -1);
  EXPECT_EQ(entry(7)->hop, hop(1, mac1(5)));
  advance(31);
  EXPECT_GE(learn(7, 1, mac1(6)), 0);
  EXPECT_EQ(entry(7)->hop, hop(1, mac1(6)));
  EXPECT_EQ(hop(1, mac1(5)), nullptr);  // went with its last route
}

TEST_F(RouteTest, OnlyTheNextHopCanDeleteItsRoute) {
  make_ports({{1}, {2}});
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  EXPECT_EQ(learn(7, 1, mac1(6), route_state_t::no_route), -1);
  EXPECT_EQ(learn(7, 0, mac1(5), route_state_t::no_route), -1);
  ASSERT_NE(entry(7), nullptr);
  EXPECT_EQ(learn(7, 1, mac1(5), route_state_t::no_route), 0);
  EXPECT_EQ(entry(7), nullptr);
  EXPECT_EQ(hop(1, mac1(5)), nullptr);
  EXPECT_EQ(learn(7, 1, mac1(5), route_state_t::no_route), 0);  // nothing left to delete
}

TEST_F(RouteTest, BusyLastsThirtySecondsUnlessAvailableComesFirst) {
  make_ports({{1}, {2}});
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  const int r = learn(7, 1, mac1(5), route_state_t::busy);
  ASSERT_GE(r, 0);
  EXPECT_EQ(r & 0x1F, ROUTE_BUSY_TIME);
  EXPECT_TRUE(network_get_summary(7) & NETWORK_SUMMARY_BUSY);
  advance(29);
  EXPECT_TRUE(network_get_summary(7) & NETWORK_SUMMARY_BUSY);
  advance(2);
  EXPECT_FALSE(network_get_summary(7) & NETWORK_SUMMARY_BUSY);

  ASSERT_GE(learn(7, 1, mac1(5), route_state_t::busy), 0);
  EXPECT_EQ(learn(7, 1, mac1(5), route_state_t::available) & 0x1F, 0);
  EXPECT_FALSE(network_get_summary(7) & NETWORK_SUMMARY_BUSY);
}

TEST_F(RouteTest, RefusesBadUpdates) {
  make_ports({{1}, {2}});
  const dl_mac_t m = mac1(5), bcast{}, seven{7, {1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(route_update_dynamic_entry(7, route_state_t::reachable, nullptr, &m, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(7, route_state_t::reachable, ports_[1], nullptr, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(0, route_state_t::reachable, ports_[1], &m, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(65535, route_state_t::reachable, ports_[1], &m, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(7, static_cast<route_state_t>(6), ports_[1], &m, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(7, route_state_t::reachable, ports_[1], &bcast, 0), -EINVAL);
  EXPECT_EQ(route_update_dynamic_entry(7, route_state_t::reachable, ports_[1], &seven, 0), -EINVAL);
  test_port_t stranger{};
  EXPECT_EQ(route_update_dynamic_entry(7, route_state_t::reachable, &stranger, &m, 0), -EINVAL);
  EXPECT_EQ(entry(7), nullptr);
}

TEST_F(RouteTest, DirectNetworksRefuseRouterUpdates) {
  make_ports({{1}, {2}});
  EXPECT_EQ(learn(1, 1, mac1(5)), -1);
  EXPECT_EQ(route_table_state()->restart_interval, 1u << 1);  // that router hears from us soon
  EXPECT_EQ(learn(1, 1, mac1(5), route_state_t::no_route), -1);
  ASSERT_NE(entry(1), nullptr);
  EXPECT_EQ(entry(1)->kind(), route_kind_t::direct);
  EXPECT_EQ(hop(1, mac1(5)), nullptr);
}

TEST_F(RouteTest, HopsAreUniquePerPortAndMac) {
  network_set_log_level(0);
  make_ports({{1}, {2, 2, 6}, {3, 2, 6}});
  for (int i = 0; i < 300; ++i)
    ASSERT_GE(learn(100 + i, 1, mac6(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8))), 0);
  ASSERT_GE(learn(50, 2, mac6(7, 0)), 0);
  for (int i = 0; i < 300; ++i) {
    route_hop_t *h = hop(1, mac6(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(entry(100 + i)->hop, h);
  }
  EXPECT_NE(hop(2, mac6(7, 0)), hop(1, mac6(7, 0)));
  EXPECT_EQ(entry(50)->hop, hop(2, mac6(7, 0)));
}

TEST_F(RouteTest, SilentHopGoesOnVerificationAtTheEighthSend) {
  make_ports({{1}, {2}});
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  route_hop_t *h = hop(1, mac1(5));
  route_port_t *r = route_get_port_record(1);
  route_table_lock();
  for (int i = 0; i < 7; ++i) route_hop_increase_count_nolock(h);
  EXPECT_FALSE(h->on_verify);
  EXPECT_EQ(h->count, 7);
  route_hop_increase_count_nolock(h);
  route_table_unlock();
  EXPECT_TRUE(h->on_verify);
  EXPECT_EQ(h->count, 0);
  EXPECT_EQ(r->verify.next, &h->port_link);
  const dl_mac_t m = mac1(5);
  EXPECT_EQ(route_hop_active(ports_[1], &m), 0);
  EXPECT_FALSE(h->on_verify);
  EXPECT_EQ(r->active.prev, &h->port_link);
}

// ---- network numbers ----------------------------------------------------------------

TEST_F(RouteTest, NumberQualityOnlyEverRises) {
  make_ports({{1}, {0}, {0}});
  test_port_t *p0 = ports_[0], *p1 = ports_[1], *p2 = ports_[2];
  datalink_cfg_changed_reset();
  route_table_state()->announce_now = 0;

  EXPECT_EQ(route_update_direct_entry(9, p0, ROUTE_Q_LEARNED_LEARNED), -1);  // cannot replace configured
  EXPECT_EQ(route_update_direct_entry(1, p0, ROUTE_Q_LEARNED_LEARNED), 0);
  EXPECT_EQ(p0->net_num, 1);
  EXPECT_EQ(p0->net_num_quality, ROUTE_Q_CONFIGURED);

  EXPECT_EQ(route_update_direct_entry(5, p1, ROUTE_Q_LEARNED_LEARNED), 0);
  EXPECT_EQ(p1->net_num, 5);
  EXPECT_EQ(p1->net_num_quality, ROUTE_Q_LEARNED_LEARNED);
  EXPECT_EQ(p1->net_changes, 1);
  EXPECT_EQ(route_table_state()->announce_now, 0b101u);
  EXPECT_FALSE(datalink_cfg_changed_test(1));  // a learned number is not to be saved
  EXPECT_EQ(route_update_direct_entry(5, p1, ROUTE_Q_LEARNED_CONFIGURED), 0);
  EXPECT_EQ(p1->net_num_quality, ROUTE_Q_LEARNED_CONFIGURED);

  EXPECT_EQ(route_update_direct_entry(5, p2, ROUTE_Q_LEARNED_LEARNED), -1);
  EXPECT_EQ(p2->net_num, 0);

  // A configured number takes the network from the port that only learned it.
  EXPECT_EQ(route_update_direct_entry(5, p0, ROUTE_Q_CONFIGURED), 0);
  EXPECT_EQ(p0->net_num, 5);
  EXPECT_EQ(p1->net_num, 0);
  EXPECT_EQ(p1->net_num_quality, ROUTE_Q_NOT_CONFIGURED);
  EXPECT_EQ(p1->net_changes, 2);
  EXPECT_EQ(p0->net_changes, 1);
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_EQ(entry(5)->direct.port, 0);
  EXPECT_TRUE(datalink_cfg_changed_test(0));
  // net_changed ran without the table's lock: it could ask for a summary.
  EXPECT_EQ(network_summary_port(p0->seen), 0);
  EXPECT_TRUE(p0->seen & NETWORK_SUMMARY_SEND_FRESH);

  // A learned route becomes the port's direct network.
  ASSERT_GE(learn(8, 0, mac1(3)), 0);
  EXPECT_EQ(route_update_direct_entry(8, p2, ROUTE_Q_LEARNED_CONFIGURED), 0);
  EXPECT_EQ(entry(8)->kind(), route_kind_t::direct);
  EXPECT_EQ(hop(0, mac1(3)), nullptr);
  EXPECT_EQ(route_table_state()->count, 2u);

  EXPECT_EQ(route_update_direct_entry(0, p2, ROUTE_Q_CONFIGURED), -EINVAL);
  EXPECT_EQ(route_update_direct_entry(9, p2, 0), -EINVAL);
  EXPECT_EQ(route_update_direct_entry(9, p2, 4), -EINVAL);
}

TEST_F(RouteTest, ABrokenBindingRefusesWithoutChangingTheTable) {
  make_ports({{1}, {2}});
  // The port claims a number whose entry is gone.
  route_table_lock();
  route_entry_free_nolock(route_get_entry_nolock(2));
  route_table_unlock();
  EXPECT_EQ(route_update_direct_entry(9, ports_[1], ROUTE_Q_CONFIGURED), -1);
  EXPECT_EQ(entry(9), nullptr);
  EXPECT_EQ(ports_[1]->net_num, 2);
}

TEST_F(RouteTest, DeleteDirectUnbindsThePort) {
  make_ports({{1}, {2}});
  datalink_cfg_changed_reset();
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  EXPECT_EQ(route_delete_direct_entry(7), 0);  // learned: left alone
  EXPECT_NE(entry(7), nullptr);
  EXPECT_EQ(route_delete_direct_entry(9), 0);  // nothing there
  EXPECT_EQ(route_delete_direct_entry(2), 0);
  EXPECT_EQ(entry(2), nullptr);
  EXPECT_EQ(ports_[1]->net_num, 0);
  EXPECT_EQ(ports_[1]->net_num_quality, ROUTE_Q_NOT_CONFIGURED);
  EXPECT_EQ(ports_[1]->net_changes, 1);
  EXPECT_TRUE(datalink_cfg_changed_test(1));
  EXPECT_EQ(route_delete_direct_entry(65535), -EINVAL);
}

TEST_F(RouteTest, OnePortIsNotARouter) {
  make_ports({{0}});
  EXPECT_EQ(route_update_direct_entry(5, ports_[0], ROUTE_Q_CONFIGURED), -1);
  EXPECT_EQ(route_delete_direct_entry(5), -1);
  EXPECT_GE(learn(7, 0, mac1(5)), 0);  // it still learns its routes
}

// ---- length classes and the summary ----------------------------------------------------

TEST_F(RouteTest, TrafficClassesStepDownOncePerClassPeriod) {
  make_ports({{1}, {2, 2}});
  route_set_protect_time(10000);
  struct {
    int net;
    uint32_t at;
    uint8_t cls;
  } const cases[] = {{11, 5, 2}, {12, 15, 1}, {13, 25, 0}};
  for (const auto &c : cases) ASSERT_GE(learn(c.net, 1, mac1(5)), 0);
  uint32_t now = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.net);
    advance(c.at - now);
    now = c.at;
    rebase(c.net);
    EXPECT_EQ(entry(c.net)->learned.own_cls, c.cls);
    EXPECT_EQ(entry(c.net)->learned.relay_cls, c.cls);
  }
  // Stepped-down classes keep stepping: 12 is at 1 since second 15, 0 from second 20 on.
  advance(1);
  rebase(12);
  EXPECT_EQ(entry(12)->learned.own_cls, 0);
}

TEST_F(RouteTest, LongRepliesRaiseTheOwnClass) {
  make_ports({{1}, {2, 2}});
  route_set_protect_time(10000);
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  advance(25);
  rebase(7);
  ASSERT_EQ(entry(7)->learned.own_cls, 0);
  EXPECT_EQ(route_entry_update_reply_len(7, 200), -1);
  EXPECT_EQ(entry(7)->learned.own_cls, 0);
  EXPECT_EQ(route_entry_update_reply_len(7, 300), 0);
  EXPECT_EQ(entry(7)->learned.own_cls, 1);
  EXPECT_EQ(route_entry_update_reply_len(2, 300), -1);  // direct
  EXPECT_EQ(route_entry_update_reply_len(9, 300), -1);  // unknown

  route_entry_t *e = entry(7);
  route_table_lock();
  EXPECT_EQ(route_entry_update_send_len_nolock(e, 600, true), 0);
  EXPECT_EQ(route_entry_update_send_len_nolock(nullptr, 600, true), -EINVAL);
  route_table_unlock();
  EXPECT_EQ(entry(7)->learned.relay_cls, 2);
}

TEST_F(RouteTest, ArrivalsAndTooLongRejectsSetTheLengthClasses) {
  make_ports({{1}, {2, 2}});
  // From the network: an NPDU of about 400 bytes, hop count 3, source MAC length 1.
  const uint32_t arg = 1 | 3u << 8 | 400u << 16;
  const int r = learn(7, 1, mac1(5), route_state_t::reverse_reachable, arg);
  ASSERT_GE(r, 0);
  EXPECT_EQ((r >> 16) & 3, 2);  // send class from the port
  EXPECT_EQ((r >> 24) & 1, 1);
  const route_learned_t &l = entry(7)->learned;
  EXPECT_EQ(l.reply_cls, 1);
  EXPECT_EQ(l.ttl, 3u);
  EXPECT_EQ(l.smac_len, 1u);
  network_summary_t s = network_get_summary(7);
  EXPECT_EQ(network_summary_port(s), 1);
  EXPECT_TRUE(s & NETWORK_SUMMARY_VIA_HOP);
  EXPECT_EQ(network_summary_reply_class(s), 1);
  EXPECT_TRUE(s & NETWORK_SUMMARY_REPLY_FRESH);
  EXPECT_EQ(network_summary_send_class(s), 2);
  EXPECT_TRUE(s & NETWORK_SUMMARY_SEND_FRESH);
  EXPECT_EQ(network_summary_port_class(s), 2);

  // Too long for the path: the own class (2) minus one is all that fits.
  ASSERT_GE(learn(7, 1, mac1(5), route_state_t::msg_too_long, 0), 0);
  s = network_get_summary(7);
  EXPECT_EQ(network_summary_send_class(s), 1);
  EXPECT_TRUE(s & NETWORK_SUMMARY_SEND_FRESH);  // confirmed for the cache time

  advance(ROUTE_CACHE_TIME_DEFAULT + 1);
  s = network_get_summary(7);
  EXPECT_FALSE(s & NETWORK_SUMMARY_SEND_FRESH);
  EXPECT_FALSE(s & NETWORK_SUMMARY_REPLY_FRESH);
  EXPECT_FALSE(s & NETWORK_SUMMARY_BUSY);
}

TEST_F(RouteTest, ConfirmedRepliesRaiseTheReplyClassUpToThePort) {
  make_ports({{1}, {2, 1}});
  ASSERT_GE(learn(7, 1, mac1(5)), 0);
  const bacnet_address_t local{0, 1, {5}}, remote{7, 1, {9}}, all{65535, 0, {}};
  EXPECT_EQ(network_confirm_apdu_reply(&local, 1000), 0);
  EXPECT_EQ(network_confirm_apdu_reply(&all, 1000), 0);
  EXPECT_EQ(network_confirm_apdu_reply(&remote, 206), 1);
  EXPECT_EQ(network_confirm_apdu_reply(nullptr, 206), -EINVAL);
  EXPECT_EQ(entry(7)->learned.reply_cls, 0);
  EXPECT_EQ(network_confirm_apdu_reply(&remote, 1000), 0);
  EXPECT_EQ(entry(7)->learned.reply_cls, 1);  // bounded by the class-1 port
  EXPECT_EQ(route_entry_apply_reply_len(7), 0);
  EXPECT_EQ(entry(7)->learned.send_cls, 1);
  EXPECT_EQ(route_entry_apply_reply_len(2), -1);
}

TEST_F(RouteTest, SummaryOfNetworkZeroAndOfInvalidNetworks) {
  make_ports({{0, 1}});
  network_summary_t s = network_get_summary(0);
  EXPECT_EQ(network_summary_port(s), 0);
  EXPECT_EQ(s & (NETWORK_SUMMARY_BUSY | NETWORK_SUMMARY_VIA_HOP), 0u);
  EXPECT_TRUE(s & NETWORK_SUMMARY_REPLY_FRESH);
  EXPECT_TRUE(s & NETWORK_SUMMARY_SEND_FRESH);
  EXPECT_EQ(network_summary_send_class(s), 1);
  EXPECT_EQ(network_summary_port_class(s), 1);
  EXPECT_EQ(network_get_summary(65535), NETWORK_SUMMARY_INVALID);
  EXPECT_EQ(network_get_summary(-1), NETWORK_SUMMARY_INVALID);

  route_deinit();
  ASSERT_EQ(route_init(), 0);
  make_ports({{1}, {2}});
  EXPECT_EQ(network_get_summary(0), NETWORK_SUMMARY_INVALID);
  EXPECT_EQ(network_summary_port(network_get_summary(2)), 1);
  EXPECT_EQ(network_get_summary(9), 0u);  // a search runs
  EXPECT_EQ(entry(9)->kind(), route_kind_t::whois);

  route_deinit();
  ASSERT_EQ(route_init(), 0);
  make_ports({{1}, {2}, {3, 2, 1, dl_type_t::vbus}});
  EXPECT_EQ(network_summary_port(network_get_summary(0)), 2);
}

// ---- walks that delete what they stand on ---------------------------------------------

TEST_F(RouteTest, ReachableListSkipsRoutesWhoseVerificationTimedOut) {
  make_ports({{1}, {2}, {3}});
  ASSERT_GE(learn(10, 1, mac1(5)), 0);
  ASSERT_GE(learn(11, 1, mac1(5)), 0);
  ASSERT_GE(learn(12, 1, mac1(6)), 0);
  ASSERT_GE(learn(13, 2, mac1(7)), 0);
  pend(10, 12);
  pend(11, 12);
  route_hop_t *h13 = entry(13)->hop;
  route_table_lock();
  for (int i = 0; i < 8; ++i) route_hop_increase_count_nolock(h13);  // on verification
  route_table_unlock();
  advance(13);
  uint16_t list[8];
  ASSERT_EQ(route_get_reachable_net_exclude_port(ports_[0], list, 8), 4);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 4), (std::vector<uint16_t>{2, 12, 3, 13}));
  EXPECT_EQ(entry(10), nullptr);
  EXPECT_EQ(entry(11), nullptr);
  EXPECT_EQ(hop(1, mac1(5)), nullptr);

  EXPECT_EQ(route_get_reachable_net_exclude_port(ports_[0], list, 2), 2);
  EXPECT_EQ(route_get_reachable_net_exclude_port(ports_[0], list, 0), 0);
  EXPECT_EQ(route_get_reachable_net_exclude_port(ports_[0], list, -1), -EINVAL);
  EXPECT_EQ(route_get_reachable_net_exclude_port(nullptr, list, 8), -EINVAL);
  EXPECT_EQ(route_get_reachable_net_exclude_port(ports_[1], list, 8), 3);  // 1, 3, 13
}

TEST_F(RouteTest, BusyForAllRoutesOfAHop) {
  make_ports({{1}, {2}});
  for (int net : {20, 21, 22}) ASSERT_GE(learn(net, 1, mac1(5)), 0);
  ASSERT_GE(learn(23, 1, mac1(6)), 0);
  pend(21, 3);
  advance(4);
  const dl_mac_t m = mac1(5), other = mac1(9), bcast{};
  uint16_t list[8];
  ASSERT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], true, &m, list, 8), 2);
  EXPECT_EQ(list[0], 20);
  EXPECT_EQ(list[1], 22);
  EXPECT_EQ(entry(21), nullptr);
  EXPECT_TRUE(network_get_summary(20) & NETWORK_SUMMARY_BUSY);
  EXPECT_FALSE(network_get_summary(23) & NETWORK_SUMMARY_BUSY);
  ASSERT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], false, &m, list, 1), 1);
  EXPECT_FALSE(network_get_summary(20) & NETWORK_SUMMARY_BUSY);
  EXPECT_TRUE(network_get_summary(22) & NETWORK_SUMMARY_BUSY);  // the list was full before it
  EXPECT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], true, &other, list, 8), 0);
  EXPECT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], true, &bcast, list, 8), -EINVAL);
  EXPECT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], true, &m, list, 0), -EINVAL);

  // Every route of the hop times out: the hop goes in the middle of the walk.
  pend(20, 1);
  pend(22, 1);
  advance(2);
  EXPECT_EQ(route_port_get_reachable_net_on_mac_set_busy(ports_[1], true, &m, list, 8), 0);
  EXPECT_EQ(hop(1, m), nullptr);
}

TEST_F(RouteTest, HopRoutesAreDeletedWithinABudget) {
  make_ports({{1}, {2}});
  for (int net = 30; net < 35; ++net) ASSERT_GE(learn(net, 1, mac1(5)), 0);
  route_hop_t *h = hop(1, mac1(5));
  bool gone = true;
  route_table_lock();
  EXPECT_EQ(route_hop_delete_entries_nolock(h, 3, &gone), 3u);
  EXPECT_FALSE(gone);
  EXPECT_EQ(route_hop_delete_entries_nolock(h, 512, &gone), 2u);
  EXPECT_TRUE(gone);
  route_table_unlock();
  EXPECT_EQ(hop(1, mac1(5)), nullptr);
  EXPECT_EQ(route_table_state()->count, 2u);
}

// ---- broadcast -------------------------------------------------------------------------

TEST_F(RouteTest, BroadcastSkipsMaskedAndTooSmallPortsAndReportsFailures) {
  make_ports({{1, 2}, {2, 1}, {3, 2}});
  ports_[2]->fail_send = 1;
  buf_space_t<600> space;
  ASSERT_EQ(buf_init(&space.buf, 600), 0);
  space.buf.length = 600;
  EXPECT_EQ(route_broadcast_pdu(1u << 0, &space.buf, 0, 0), -1);
  EXPECT_EQ(ports_[0]->sends, 0);
  EXPECT_EQ(ports_[1]->sends, 0);  // 501 bytes at most
  EXPECT_EQ(ports_[2]->sends, 1);
  ports_[2]->fail_send = 0;
  EXPECT_EQ(route_broadcast_pdu(0, &space.buf, 0, 0), 0);
  EXPECT_EQ(ports_[0]->sends, 1);
  // The send ran without the table's lock held.
  EXPECT_EQ(ports_[0]->seen, NETWORK_SUMMARY_INVALID);
  space.buf.length = 0;
  EXPECT_EQ(route_broadcast_pdu(0, &space.buf, 0, 0), -EINVAL);
  EXPECT_EQ(route_broadcast_pdu(0, nullptr, 0, 0), -EINVAL);
}

// ---- static routes ----------------------------------------------------------------------

TEST_F(RouteTest, StaticRoutes) {
  make_ports({{1}, {2}});
  struct {
    const char *conf;
    int rv;
    const char *line;
  } const cases[] = {
      {R"({})", 0, nullptr},
      {R"({"route_table": [5]})", -1, "[ERROR]route_table_config: get entry[0] item failed\r\n"},
      {R"({"route_table": [{"out_port": 1, "next_hop": "5"}]})", -1,
       "[ERROR]route_table_config: get entry[0] dnet item failed\r\n"},
      {R"({"route_table": [{"dnet": 65535, "out_port": 1, "next_hop": "5"}]})", -1,
       "[ERROR]route_table_config: entry[0] invalid dnet(65535)\r\n"},
      {R"({"route_table": [{"dnet": 7, "out_port": "1", "next_hop": "5"}]})", -1,
       "[ERROR]route_table_config: get entry[0] out_port item failed\r\n"},
      {R"({"route_table": [{"dnet": 7, "out_port": 2, "next_hop": "5"}]})", -1,
       "[ERROR]route_table_config: get entry[0] invalid out_port(2)\r\n"
       "[ERROR]route_table_config: invalid out_port(2)\r\n"},
      {R"({"route_table": [{"dnet": 7, "out_port": 1, "next_hop": 5}]})", -1,
       "[ERROR]route_table_config: get entry[0] next_hop item failed\r\n"},
      {R"({"route_table": [{"dnet": 7, "out_port": 1, "next_hop": "256"}]})", -EINVAL,
       "[ERROR]route_table_config: parse next_hop(256) failed\r\n"},
      {R"({"route_table": [{"dnet": 0, "out_port": 1, "next_hop": "5"}]})", -EINVAL,
       "[ERROR]route_table_config: add dynamic net(0) entry failed\r\n"},
      {R"({"route_table": [{"dnet": 7, "out_port": 1, "next_hop": "0x10"}, {"dnet": 8}]})", -1,
       "[ERROR]route_table_config: get entry[1] out_port item failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    json_item_t *cfg = json_parse(c.conf);
    ASSERT_NE(cfg, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(route_table_config(cfg), c.rv);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(json_get_object_item(cfg, "route_table"), nullptr);
    json_delete(cfg);
  }
  json_item_t *cfg = json_parse(R"({"route_table": {}})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(route_table_config(cfg), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]route_table_config: invalid route_table item type\r\n");
  json_delete(cfg);
  // Routes before the failure stay: an ordinary learned route.
  ASSERT_NE(entry(7), nullptr);
  EXPECT_EQ(entry(7)->hop, hop(1, mac1(16)));
  EXPECT_EQ(route_table_config(nullptr), -EINVAL);
}

}  // namespace
