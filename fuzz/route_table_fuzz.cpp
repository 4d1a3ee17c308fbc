// Drives the route table with arbitrary updates (the values that network
// messages carry: networks, states, MACs, arguments, qualities) and time
// steps, and checks after each step that the index, the slots, the hops and
// the counts agree and that the table text stays well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datalink/datalink.h"
#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/tw.h"

int route_read_table(char *out, size_t size) noexcept;

namespace {

constexpr unsigned k_ports = 3;
datalink_t *g_ports[k_ports];

struct reader_t {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n != 0 ? (--n, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | uint32_t{u16()} << 16; }
};

// A network number, mostly from a small set so that updates meet.
int _net(reader_t &r) {
  const uint8_t b = r.u8();
  return b < 200 ? b % 24 + 1 : r.u16();
}

dl_mac_t _mac(reader_t &r) {
  dl_mac_t m{};
  const uint8_t b = r.u8();
  m.len = b % 8 == 7 ? 7 : (b & 1 ? 1 : 6) * (b % 8 != 0);
  for (unsigned i = 0; i < m.len; ++i) m.addr[i] = r.u8() % 4;
  return m;
}

void _check() {
  route_table_t *rt = route_table_state();
  route_table_lock();
  uint32_t counted = 0;
  for (uint32_t s = 0; s < rt->entries.used; ++s) {
    route_entry_t *e = route_slot_entry_nolock(s);
    if (e == nullptr) continue;
    if (e->slot != s || e->net == 0 || rt->index[e->net] != s) abort();
    switch (e->kind()) {
      case route_kind_t::learned:
        if (e->hop == nullptr || list_empty(&e->hop->routes)) abort();
        ++counted;
        break;
      case route_kind_t::direct:
        if (e->direct.port >= k_ports) abort();
        ++counted;
        break;
      case route_kind_t::whois:
        break;
      case route_kind_t::free:
        abort();
    }
  }
  if (counted != rt->count) abort();
  for (const hlist_head_t &b : rt->hops)
    for (hlist_node_t *n = b.first; n != nullptr; n = n->next)
      if (list_empty(&container_of(n, &route_hop_t::hash)->routes)) abort();
  for (unsigned i = 0; i < k_ports; ++i) {
    const datalink_t *p = g_ports[i];
    if ((p->net_num == 0) != (p->net_num_quality == 0)) abort();
    if (p->net_num != 0) {
      route_entry_t *e = route_get_entry_nolock(p->net_num);
      if (e == nullptr || e->kind() != route_kind_t::direct || e->direct.port != i) abort();
    }
  }
  route_table_unlock();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  network_set_log_level(-1);
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 || route_init() < 0)
    abort();
  for (unsigned i = 0; i < k_ports; ++i) {
    g_ports[i] = new datalink_t{};
    datalink_port_init(g_ports[i]);
    g_ports[i]->port_id = static_cast<uint8_t>(i);
    dl_set_max_apdu_class(g_ports[i], static_cast<uint8_t>(i));
  }
  route_set_ports(g_ports, k_ports);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader_t r{data, size};
  uint16_t list[64];
  char text[512];
  while (r.n != 0) {
    const uint8_t op = r.u8();
    datalink_t *port = g_ports[r.u8() % k_ports];
    switch (op % 12) {
      case 0:
      case 1: {
        const int net = _net(r);
        const auto st = static_cast<route_state_t>(r.u8() % 7);
        const dl_mac_t m = _mac(r);
        (void)route_update_dynamic_entry(net, st, port, &m, r.u32());
        break;
      }
      case 2:
        (void)route_update_direct_entry(_net(r), port, r.u8() % 5);
        break;
      case 3:
        (void)route_delete_direct_entry(_net(r));
        break;
      case 4:
        tw_advance(tw_default(), uint32_t{r.u8()} * 20 * (r.u8() % 16 + 1));
        break;
      case 5:
        (void)route_get_reachable_net_exclude_port(port, list, r.u8() % 65);
        break;
      case 6: {
        const dl_mac_t m = _mac(r);
        (void)route_port_get_reachable_net_on_mac_set_busy(port, r.u8() & 1, &m, list, r.u8() % 65);
        break;
      }
      case 7: {
        const size_t n = r.u8() * 2u;
        const int len = route_read_table(text, n);
        if (len < 0 || (n >= 8 && (static_cast<size_t>(len) >= n || text[len] != '\0'))) abort();
        break;
      }
      case 8:
        (void)network_get_summary(_net(r));
        break;
      case 9: {
        const int net = _net(r);
        route_table_lock();
        route_entry_t *e = route_get_entry_nolock(net);
        if (e != nullptr && e->kind() == route_kind_t::learned) {
          route_hop_increase_count_nolock(e->hop);
          (void)route_entry_update_send_len_nolock(e, r.u16() % 1600, r.u8() & 1);
          if (r.u8() & 1) {  // a pending verification, as the route timer starts them
            e->learned.verify_pending = 1;
            e->learned.verify = r.u8() % 16;
          }
        }
        route_table_unlock();
        break;
      }
      case 10: {
        const int net = _net(r);
        const bacnet_address_t a{static_cast<uint16_t>(net), 1, {r.u8()}};
        (void)network_confirm_apdu_reply(&a, r.u16() % 1600);
        (void)route_entry_update_reply_len(net, r.u16() % 1600);
        (void)route_entry_apply_reply_len(net);
        break;
      }
      case 11:
        route_set_protect_time(r.u16() * 4u);
        break;
    }
    _check();
  }
  route_clear_all();
  for (datalink_t *p : g_ports) {
    p->net_num = 0;
    p->net_num_quality = 0;
  }
  return 0;
}
