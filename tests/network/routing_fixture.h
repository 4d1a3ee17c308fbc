// Test ports that record what the router sends, a started route table on a
// driven timer wheel, and packet injection, for the receive, send, message
// and discovery tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datalink/datalink.h"
#include "network/app_hooks_test_util.h"
#include "network/network_hooks.h"
#include "network/network_log.h"
#include "network/network_receive.h"
#include "network/npdu.h"
#include "network/route.h"
#include "network/route_discovery.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/hex_test_util.h"
#include "platform/json.h"
#include "platform/tw.h"

namespace rt_test {

using bytes = std::vector<uint8_t>;

inline std::string to_hex(const bytes &b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

struct sent_t {
  unsigned port;
  bytes mac;  // empty: broadcast
  bytes npdu;
  uint8_t prio;
  uint8_t er;
  bool locked;  // route_table_rwlock was held by the sender
};

inline std::vector<sent_t> g_sent;

struct rec_port_t : datalink_t {
  unsigned header = 0;  // bytes a datalink would push in front (e.g. 17 for Ethernet)
  int fail = 0;
};

inline bool route_lock_held() {
  pthread_mutex_t *m = &route_table_state()->route_table_rwlock;
  const int rc = pthread_mutex_trylock(m);
  if (rc == 0) {
    pthread_mutex_unlock(m);
    return false;
  }
  return true;
}

// Records a send on any port (also bare DUMMY heads).
inline int plain_send(datalink_t *p, const dl_mac_t *dst, buf_t *b, uint8_t prio, uint8_t er) noexcept {
  ++p->tx_all;
  sent_t s{p->port_id, {}, bytes(b->data, b->data + b->length), prio, er, route_lock_held()};
  if (dst != nullptr && dst->len != 0) s.mac.assign(dst->addr, dst->addr + dst->len);
  g_sent.push_back(s);
  ++p->tx_ok;
  return 0;
}

inline int rec_send(datalink_t *p, const dl_mac_t *dst, buf_t *b, uint8_t prio, uint8_t er) noexcept {
  auto *t = static_cast<rec_port_t *>(p);
  if (t->header != 0) {
    // Like a datalink: its header goes into the headroom, or the frame is dropped.
    if (buf_push(b, t->header) < 0) return -ENOBUFS;
    memset(b->data, 0xEE, t->header);
    (void)buf_pull(b, t->header);
  }
  if (t->fail) return -EIO;
  return plain_send(p, dst, b, prio, er);
}

inline void rec_destroy(datalink_t *p) noexcept {
  capture_ring_release(&p->capture);
  delete static_cast<rec_port_t *>(p);
}

inline int rec_local_mac(datalink_t *p, uint8_t *out) noexcept {
  memset(out, 0, dl_get_mac_len(p));
  out[0] = 0x7F;  // the router's own station on every test port
  return dl_get_mac_len(p);
}

// Hands an NPDU to network_receive_pdu as port `port` received it from mac.
inline int inject_packet(unsigned port, const bytes &mac, const bytes &npdu, bool bcast) {
  dl_packet_space_t<1600> s{};
  (void)buf_init(&s.pkt.buf, 1600);
  memcpy(s.pkt.buf.data, npdu.data(), npdu.size());
  s.pkt.buf.length = static_cast<uint32_t>(npdu.size());
  s.pkt.in_port = static_cast<uint8_t>(port);
  s.pkt.flags = bcast ? DL_PACKET_BROADCAST : 0;
  s.pkt.src.mac_len = static_cast<uint8_t>(mac.size());
  memcpy(s.pkt.src.mac, mac.data(), mac.size());
  return network_receive_pdu(&s.pkt);
}

struct port_spec_t {
  uint16_t net = 0;
  uint8_t cls = 2;
  uint8_t mac_len = 1;
  dl_type_t type = dl_type_t::dummy;
  uint16_t max_npdu = 0;  // 0: the class's largest
};

// Start one second before the 17-bit stamp wraps, so learned timers cross it.
constexpr uint32_t k_start_tick = ((1u << 17) - 1) * 20;

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    register_app_hooks();
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), k_start_tick), 0);
    ASSERT_EQ(route_init(), 0);
  }
  void TearDown() override {
    route_deinit();  // stops routing: cached packets and timers go
    EXPECT_EQ(route_cache_count(), 0u);
    EXPECT_EQ(tw_timer_count(tw_default()), 0u);
    for (rec_port_t *p : ports_) rec_destroy(p);
    ports_.clear();
    tw_exit(tw_default());
    el_exit(el_default());
    network_app_hooks_register(nullptr);
    network_set_log_level(2);
  }

  // Ports with these numbers (configured when non-zero), started as the
  // network module starts them; the first route timer is left armed.
  void start(std::vector<port_spec_t> specs) {
    std::vector<datalink_t *> list;
    for (const port_spec_t &s : specs) {
      auto *p = new rec_port_t{};
      datalink_port_init(p);
      dl_set_type(p, s.type);
      dl_set_max_apdu_class(p, s.cls);
      dl_set_mac_len(p, s.mac_len);
      p->max_npdu = s.max_npdu != 0 ? s.max_npdu : route_class_max_npdu(s.cls);
      p->ops.send_pdu = rec_send;
      p->ops.destroy = rec_destroy;
      p->ops.get_local_mac = rec_local_mac;
      p->port_id = static_cast<uint8_t>(ports_.size());
      p->net_num = specs.size() > 1 ? s.net : 0;
      p->net_num_quality = s.net != 0 || specs.size() == 1 ? ROUTE_Q_CONFIGURED : ROUTE_Q_NOT_CONFIGURED;
      ports_.push_back(p);
      list.push_back(p);
    }
    route_set_ports(list.data(), static_cast<unsigned>(list.size()));
    json_item_t *cfg = json_parse("{}");
    ASSERT_EQ(route_startup(cfg), 0);
    json_delete(cfg);
  }
  // Start-up without its timer traffic: the route timer is disarmed.
  void start_quiet(std::vector<port_spec_t> specs) {
    start(std::move(specs));
    (void)tw_timer_unregister(tw_default(), &route_table_state()->timer);
  }

  void advance_ms(uint32_t ms) { (void)tw_advance(tw_default(), ms / TW_TICK_MS); }
  void advance(uint32_t seconds) { advance_ms(seconds * 1000); }

  int inject(unsigned port, bytes mac, const bytes &npdu, bool bcast = false) {
    return inject_packet(port, mac, npdu, bcast);
  }

  int learn(int net, unsigned port, uint8_t mac, route_state_t st = route_state_t::reachable) {
    const dl_mac_t m{1, {mac}};
    return route_update_dynamic_entry(net, st, ports_[port], &m, 0);
  }

  route_entry_t *entry(int net) {
    route_table_lock();
    route_entry_t *e = route_get_entry_nolock(net);
    route_table_unlock();
    return e;
  }

  // What was sent, and forgets it.
  std::vector<sent_t> take() {
    std::vector<sent_t> s;
    s.swap(g_sent);
    return s;
  }
  // The sends whose NPDU is a network-layer message of this type.
  static std::vector<sent_t> of_type(const std::vector<sent_t> &all, uint8_t type) {
    std::vector<sent_t> out;
    for (const sent_t &s : all) {
      buf_t b{const_cast<uint8_t *>(s.npdu.data()), const_cast<uint8_t *>(s.npdu.data()) + s.npdu.size(),
              static_cast<uint32_t>(s.npdu.size())};
      npci_info_t n;
      if (npdu_decode_pci(&b, &n) == 0 && (n.control & NPCI_NETWORK_MESSAGE) && n.msg_type == type)
        out.push_back(s);
    }
    return out;
  }

  std::vector<rec_port_t *> ports_;
};

}  // namespace rt_test
