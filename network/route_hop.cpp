// The hop hash: the next-hop routers (port, MAC) of the learned entries, their
// per-port active and verification lists, and the MAC texts of log lines.
#include <cstring>
#include <new>

#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/tw.h"

namespace {

constexpr uint8_t k_verify_after = 8;  // NPDUs sent through a silent hop before verification

route_table_t &rt() noexcept { return *route_table_state(); }

route_hop_key_t _hop_key(uint8_t port, const dl_mac_t *mac) noexcept {
  route_hop_key_t k{};
  k.port = port;
  k.mac_len = mac->len;
  memcpy(k.mac, mac->addr, mac->len < ROUTE_HOP_MAC_MAX ? mac->len : ROUTE_HOP_MAC_MAX);
  return k;
}

uint32_t _hop_bucket(const route_hop_key_t &k) noexcept {
  uint8_t b[8];
  memcpy(b, &k, 8);
  const uint32_t lo = bytes_get_le32(b);
  const uint32_t hi = bytes_get_le32(b + 4);
  return ((lo + hi) * 0x61C88647u) >> 20;
}
static_assert(ROUTE_HOP_BUCKETS == 1u << 12);

route_hop_t *_hop_lookup(const route_hop_key_t &k) noexcept {
  for (route_hop_t *h : hlist_range<&route_hop_t::hash>(&rt().hops[_hop_bucket(k)]))
    if (memcmp(&h->key, &k, sizeof k) == 0) return h;
  return nullptr;
}

// A hop without entries leaves the hash and its port list; it becomes the
// spare, and an older spare is freed.
void _hop_release(route_hop_t *h) noexcept {
  hlist_remove(&h->hash);
  list_remove(&h->port_link);
  h->on_verify = 0;
  delete rt().spare_hop;
  rt().spare_hop = h;
}

}  // namespace

const char *route_mac_text(const datalink_t *port, const uint8_t *mac, char (&buf)[DL_MAC_TEXT_SIZE]) noexcept {
  buf[0] = '\0';
  if (port != nullptr && mac != nullptr && port->ops.print_mac != nullptr) (void)port->ops.print_mac(buf, mac);
  buf[DL_MAC_TEXT_SIZE - 1] = '\0';
  return buf;
}

bool route_hop_is(const route_hop_t *hop, uint8_t port, const dl_mac_t *mac) noexcept {
  if (hop == nullptr || hop->key.port != port || hop->key.mac_len != mac->len) return false;
  return memcmp(hop->key.mac, mac->addr, mac->len < ROUTE_HOP_MAC_MAX ? mac->len : ROUTE_HOP_MAC_MAX) == 0;
}

dl_mac_t route_hop_mac(const route_hop_t *hop) noexcept {
  dl_mac_t m{};
  m.len = hop->key.mac_len;
  memcpy(m.addr, hop->key.mac, m.len < ROUTE_HOP_MAC_MAX ? m.len : ROUTE_HOP_MAC_MAX);
  return m;
}

void route_hop_heard_nolock(route_hop_t *h) noexcept {
  h->count = 0;
  if (h->on_verify) {
    h->on_verify = 0;
    list_move_tail(&rt().port_rt[h->key.port].active, &h->port_link);
  }
}

route_hop_t *route_hop_get_nolock(uint8_t port, const dl_mac_t *mac) noexcept {
  const route_hop_key_t k = _hop_key(port, mac);
  if (route_hop_t *h = _hop_lookup(k)) {
    route_hop_heard_nolock(h);
    return h;
  }
  route_hop_t *h = rt().spare_hop;
  if (h != nullptr) rt().spare_hop = nullptr;
  else if ((h = new (std::nothrow) route_hop_t{}) == nullptr) return nullptr;
  h->key = k;
  h->on_verify = 0;
  h->count = 0;
  h->verify_time = 0;
  hlist_add_head(&rt().hops[_hop_bucket(k)], &h->hash);
  list_push_tail(&rt().port_rt[port].active, &h->port_link);
  return h;
}

bool route_entry_unlink_hop_nolock(route_entry_t *e) noexcept {
  route_hop_t *h = e->hop;
  list_remove(&e->link);
  e->hop = nullptr;
  if (h != nullptr && list_empty(&h->routes)) {
    _hop_release(h);
    return true;
  }
  return false;
}

route_hop_t *route_hop_find_nolock(uint8_t port, const dl_mac_t *mac) noexcept {
  if (mac == nullptr || mac->len == 0 || mac->len > ROUTE_HOP_MAC_MAX) return nullptr;
  return _hop_lookup(_hop_key(port, mac));
}

datalink_t *route_hop_port(const route_hop_t *hop) noexcept {
  return hop != nullptr ? network_get_port(hop->key.port) : nullptr;
}

void route_hop_increase_count_nolock(route_hop_t *hop) noexcept {
  if (hop == nullptr || hop->on_verify) return;
  if (++hop->count < k_verify_after) return;
  hop->count = 0;
  hop->on_verify = 1;
  hop->verify_time = static_cast<uint16_t>(route_now());
  list_move_tail(&rt().port_rt[hop->key.port].verify, &hop->port_link);
}

void route_hop_touch_nolock(datalink_t *port, const dl_mac_t *mac) noexcept {
  if (port == nullptr) return;
  if (route_hop_t *h = route_hop_find_nolock(port->port_id, mac)) route_hop_heard_nolock(h);
}

int route_hop_active(datalink_t *port, const dl_mac_t *mac) noexcept {
  if (port == nullptr || mac == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  route_table_guard guard;
  route_hop_touch_nolock(port, mac);
  return 0;
}
