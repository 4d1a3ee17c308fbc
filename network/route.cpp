// Route table: slot pages, the per-network index, learned, direct and
// whois entries with their timers and length classes, and the
// table-wide queries (summary, reachable lists, broadcast).
#include "network/route.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "network/network_log.h"
#include "network/route_internal.h"
#include "platform/conf.h"
#include "platform/log.h"
#include "platform/static_record.h"
#include "platform/tw.h"

uint16_t current_max_apdu = 1476;
uint16_t max_apdu_largest = 1476;
uint16_t max_apdu_smallest = 1476;

namespace {

// Never destroyed: links still in it at exit must not trip their destructors.
constinit static_record_t<route_table_t> s_record;
route_table_t &s_rt = s_record.value;

constexpr const char *k_quality_text[] = {"not configured", "learn from learned value",
                                          "learn from configured value", "configured"};
static_assert(std::size(k_quality_text) == ROUTE_Q_CONFIGURED + 1);

constexpr const char *k_state_text[] = {"reachable", "available",         "busy",
                                        "no route",  "reverse reachable", "msg too long"};
static_assert(std::size(k_state_text) == ROUTE_STATE_COUNT);

constexpr uint8_t k_whois_first_period = 6;

// route_now's view of the wheel: the tick it last saw and the wraps since route_init.
uint32_t s_last_tick = 0;
uint32_t s_wraps = 0;

bool _net_valid(int net) noexcept { return net >= 1 && net <= 65534; }

uint32_t _sub(uint32_t value, uint32_t elapsed) noexcept {
  return value > elapsed ? value - elapsed : 0;
}

datalink_t *_port(unsigned id) noexcept { return id < s_rt.port_count ? s_rt.ports[id] : nullptr; }

// The port is one of the table's.
bool _port_known(const datalink_t *p) noexcept {
  return p != nullptr && p->port_id < s_rt.port_count && s_rt.ports[p->port_id] == p;
}

// ---- slots -------------------------------------------------------------------------

route_entry_t *_slot_addr(uint32_t slot) noexcept { return page_pool_at(&s_rt.entries, slot); }

// A fresh entry in the lowest free slot, or in a new one at the top. Reusing
// the lowest slot first lets the top of the slot range drain, so pages can be
// returned without moving live entries.
route_entry_t *_alloc_route_entry() noexcept {
  route_entry_t *e = nullptr;
  const int slot = page_pool_alloc(&s_rt.entries, &e);
  if (slot < 0) {
    if (slot != -ENOSPC) LOG_ERROR(network_log_level, "mmap failed(%s)", strerror(-slot));
    return nullptr;
  }
  e->slot = static_cast<uint16_t>(slot);
  return e;
}

// Ends an entry's life in its slot; the slot range shrinks from the top past
// free slots and a page goes when its first slot does.
void _release_slot(route_entry_t *e) noexcept { page_pool_free(&s_rt.entries, e->slot); }

// ---- entries -----------------------------------------------------------------------

// Fresh learned state on hop h of port p: classes from the port, protected.
void _learned_reset(route_entry_t *e, const datalink_t *p, bool busy, uint32_t now) noexcept {
  const uint8_t pc = route_port_class(p);
  route_learned_t l{};
  l.kind = route_kind_t::learned;
  l.send_cls = pc;
  l.own_cls = pc;
  l.relay_cls = pc;
  l.reply_cls = 0;
  l.own_hold = s_rt.class_period;
  l.relay_hold = s_rt.class_period;
  l.smac_len = 0;
  l.verify_pending = 0;
  l.stamp = now & ROUTE_STAMP_MASK;
  l.busy = busy ? ROUTE_BUSY_TIME : 0;
  l.protect = ROUTE_PROTECT_TIME;
  l.verify = 0;
  l.reply_timer = 0;
  l.send_timer = 0;
  l.ttl = 255;
  e->learned = l;
}

// Takes over a whois entry's cached packets into `taken` and counts it.
void _take_whois(route_entry_t *e, list_link_t *taken) noexcept {
  if (e->kind() != route_kind_t::whois) return;
  list_splice_tail(taken, &e->link);
  ++s_rt.count;
}

// (Re)points an existing entry (whois or learned) at hop (p, mac). False,
// with the entry unchanged, when the hop cannot be had. Packets that waited
// for a search are relayed afterwards.
bool _route_update_entry(route_entry_t *e, datalink_t *p, const dl_mac_t *mac, bool busy,
                         uint32_t now) noexcept {
  route_hop_t *h = route_hop_get_nolock(p->port_id, mac);
  if (h == nullptr) return false;
  list_link_t taken;
  _take_whois(e, &taken);
  if (e->kind() == route_kind_t::learned && e->hop != h) route_entry_unlink_hop_nolock(e);
  _learned_reset(e, p, busy, now);
  if (e->hop != h) {
    e->hop = h;
    list_push_tail(&h->routes, &e->link);
  }
  if (!list_empty(&taken)) route_relay_cache_nolock(e, &taken);
  return true;
}

// A new entry for net: learned through (p, mac), or direct on p without mac.
route_entry_t *_route_add_entry(int net, bool busy, datalink_t *p, const dl_mac_t *mac,
                                uint32_t now) noexcept {
  route_entry_t *e = _alloc_route_entry();
  if (e == nullptr) {
    LOG_ERROR(network_log_level, "not enough memory to alloc route entry");
    return nullptr;
  }
  if (mac != nullptr) {
    route_hop_t *h = route_hop_get_nolock(p->port_id, mac);
    if (h == nullptr) {
      LOG_ERROR(network_log_level, "not enough memory to alloc route hop");
      _release_slot(e);
      return nullptr;
    }
    _learned_reset(e, p, busy, now);
    e->hop = h;
    list_push_tail(&h->routes, &e->link);
  } else {
    e->direct = route_direct_t{route_kind_t::direct, p->port_id};
  }
  e->net = static_cast<uint16_t>(net);
  ++s_rt.count;
  s_rt.index[net] = e->slot;
  return e;
}

// Direct on port from a whois or learned entry; a whois entry's packets go
// to `taken`.
void _make_direct(route_entry_t *e, uint8_t port, list_link_t *taken) noexcept {
  _take_whois(e, taken);
  if (e->kind() == route_kind_t::learned) route_entry_unlink_hop_nolock(e);
  e->direct = route_direct_t{route_kind_t::direct, port};
}

// Steps of one class hold timer over `elapsed` seconds (see the header of
// route_entry_rebase_nolock).
void _hold_step(uint8_t &cls, uint8_t &hold, uint32_t elapsed, uint8_t period) noexcept {
  if (hold == 0) return;  // stopped
  if (elapsed < hold) {
    hold = static_cast<uint8_t>(hold - elapsed);
    return;
  }
  const uint32_t over = elapsed - hold;
  if (over < period && cls > 0) {
    --cls;
    hold = cls > 0 ? static_cast<uint8_t>(period - over) : 0;
  } else {
    if (over >= period) cls = 0;
    hold = 0;
  }
}

// Class and timer processing of route_update_dynamic_entry (step 5) and its
// packed result.
int _route_apply_state(route_entry_t *e, route_state_t state, const datalink_t *p,
                       uint32_t arg) noexcept {
  route_learned_t &l = e->learned;
  const uint8_t pc = route_port_class(p);
  if (state == route_state_t::reverse_reachable) {
    l.smac_len = arg & 7;
    const uint8_t hops = (arg >> 8) & 0xFF;
    if (hops != 255) l.ttl = hops;
    uint8_t c = route_len_class(arg >> 16);
    if (c > pc) c = pc;
    if (c >= l.reply_cls) {
      l.reply_cls = c;
      l.reply_timer = s_rt.cache_time;
      if (l.send_cls < c) {
        l.send_cls = c;
        l.send_timer = 0;
      }
    }
  } else if (state == route_state_t::msg_too_long) {
    const bool relayed = (arg & 0xFF) != 0;
    const uint8_t cls = relayed ? l.relay_cls : l.own_cls;
    if (cls == 0) {
      LOG_WARN_AS(network_log_level, "route_update_dynamic_entry",
                  "port(%d) msg too long for net(%u) no corresponding source npdu", p->port_id, e->net);
    } else {
      const uint8_t c = static_cast<uint8_t>(cls - 1);
      if (l.send_cls >= c) {
        l.send_cls = c;
        l.send_timer = s_rt.cache_time;
      }
      if (l.reply_cls > c) {
        l.reply_cls = c;
        l.reply_timer = 0;
      }
    }
  }
  const bool fresh = l.send_timer != 0 || l.send_cls == pc;
  return static_cast<int>(l.busy | uint32_t{l.own_cls} << 8 | uint32_t{l.send_cls} << 16 |
                          uint32_t{fresh} << 24);
}

network_summary_t _port_summary(const datalink_t *p) noexcept {
  const uint32_t c = route_port_class(p);
  return p->port_id | NETWORK_SUMMARY_REPLY_FRESH | NETWORK_SUMMARY_SEND_FRESH | c << 12 | c << 14 |
         c << 16;
}

}  // namespace

// ---- texts ----------------------------------------------------------------------

const char *route_quality_text(unsigned quality) noexcept {
  return quality < std::size(k_quality_text) ? k_quality_text[quality] : "unknown";
}

const char *route_state_text(route_state_t state) noexcept {
  const unsigned s = static_cast<unsigned>(state);
  return s < std::size(k_state_text) ? k_state_text[s] : "unknown";
}

// ---- internals shared with the rest of the network layer ---------------------------

route_table_t *route_table_state() noexcept { return &s_rt; }

// The wheel's seconds, carried on across the wrap of its 32-bit tick: tick / 20
// alone drops from 214748364 to 0 there, which ends every running route timer
// at once (and later makes long-expired ones look running). Callers are
// serialised by the process-wide lock.
uint32_t route_now() noexcept {
  const uint32_t tick = tw_get_tick(tw_default());
  if (tick < s_last_tick && tw_tick_before(s_last_tick, tick)) ++s_wraps;
  s_last_tick = tick;
  return static_cast<uint32_t>((uint64_t{s_wraps} << 32 | tick) / (1000 / TW_TICK_MS));
}

uint32_t route_entry_elapsed(const route_entry_t *e, uint32_t now) noexcept {
  return (now - e->learned.stamp) & ROUTE_STAMP_MASK;
}

bool route_timer_running(const route_entry_t *e, uint32_t value, uint32_t now) noexcept {
  return value != 0 && route_entry_elapsed(e, now) < value;
}

route_entry_t *route_slot_entry_nolock(uint32_t slot) noexcept { return page_pool_get(&s_rt.entries, slot); }

route_entry_t *route_get_entry_nolock(int net) noexcept {
  if (!_net_valid(net)) return nullptr;
  const uint16_t slot = s_rt.index[net];
  return slot == ROUTE_NO_SLOT ? nullptr : _slot_addr(slot);
}

route_entry_t *route_add_whois_nolock(int net, uint8_t asker) noexcept {
  if (!_net_valid(net) || s_rt.index[net] != ROUTE_NO_SLOT) return nullptr;
  route_entry_t *e = _alloc_route_entry();
  if (e == nullptr) {
    LOG_ERROR(network_log_level, "not enough memory");
    return nullptr;
  }
  e->whois = route_whois_t{route_kind_t::whois, asker, k_whois_first_period, 0, route_now()};
  e->net = static_cast<uint16_t>(net);
  s_rt.index[net] = e->slot;
  return e;
}

bool route_entry_free_nolock(route_entry_t *e) noexcept {
  bool hop_gone = false;
  if (e->net != 0) s_rt.index[e->net] = ROUTE_NO_SLOT;
  switch (e->kind()) {
    case route_kind_t::learned:
      hop_gone = route_entry_unlink_hop_nolock(e);
      --s_rt.count;
      break;
    case route_kind_t::direct:
      --s_rt.count;
      break;
    case route_kind_t::whois:
      if (!list_empty(&e->link)) route_cache_release_nolock(e);
      break;
    case route_kind_t::free:
      break;
  }
  list_remove(&e->link);
  e->net = 0;
  _release_slot(e);
  return hop_gone;
}

void route_entry_rebase_nolock(route_entry_t *e, uint32_t now) noexcept {
  if (e->kind() != route_kind_t::learned) return;
  route_learned_t &l = e->learned;
  const uint32_t el = route_entry_elapsed(e, now);
  if (l.verify_pending) l.verify = _sub(l.verify, el);
  l.busy = _sub(l.busy, el);
  l.protect = _sub(l.protect, el);
  l.reply_timer = _sub(l.reply_timer, el);
  l.send_timer = _sub(l.send_timer, el);
  uint8_t cls = l.own_cls, hold = l.own_hold;
  _hold_step(cls, hold, el, s_rt.class_period);
  l.own_cls = cls;
  l.own_hold = hold;
  cls = l.relay_cls;
  hold = l.relay_hold;
  _hold_step(cls, hold, el, s_rt.class_period);
  l.relay_cls = cls;
  l.relay_hold = hold;
  l.stamp = now & ROUTE_STAMP_MASK;
}

bool route_entry_timeout_nolock(route_entry_t *e, uint32_t now, bool *hop_gone) noexcept {
  if (hop_gone != nullptr) *hop_gone = false;
  if (e->kind() != route_kind_t::learned) return false;
  route_learned_t &l = e->learned;
  const uint32_t el = route_entry_elapsed(e, now);
  if (l.verify_pending && el >= l.verify) {
    LOG_WARN(network_log_level, "port(%d) to net(%d) delete because whois query timeout",
             e->hop->key.port, e->net);
    const bool gone = route_entry_free_nolock(e);
    if (hop_gone != nullptr) *hop_gone = gone;
    return true;
  }
  if (l.busy != 0 && el >= l.busy) {
    l.busy = 0;
    LOG_INFO(network_log_level, "port(%d) to net(%d) busy timeout", e->hop->key.port, e->net);
  }
  if (l.protect != 0 && el >= l.protect) l.protect = 0;
  if (l.reply_timer != 0 && el >= l.reply_timer) l.reply_timer = 0;
  if (l.send_timer != 0 && el >= l.send_timer) l.send_timer = 0;
  return false;
}

unsigned route_hop_delete_entries_nolock(route_hop_t *hop, unsigned budget, bool *hop_gone) noexcept {
  *hop_gone = false;
  unsigned n = 0;
  for (route_entry_t *e : list_range<&route_entry_t::link>(&hop->routes)) {
    if (n == budget) break;
    ++n;
    if (route_entry_free_nolock(e)) {
      *hop_gone = true;
      break;  // the hop is gone: its list head with it
    }
  }
  return n;
}

// ---- set-up -----------------------------------------------------------------------

int route_init() noexcept {
  if (s_rt.initialised) return 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Taking it twice is a fault: where assertions are on, it is refused (and
  // aborts) instead of hanging. Elsewhere a plain mutex: the relay takes it
  // for every NPDU, and the checking kind costs twice as much.
#ifndef NDEBUG
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#else
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
#endif
  const int rc = pthread_mutex_init(&s_rt.route_table_rwlock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    LOG_ERROR(network_log_level, "route_table_rwlock init failed(%d)", rc);
    return -1;
  }
  for (uint16_t &slot : s_rt.index) slot = ROUTE_NO_SLOT;
  s_rt.class_period = ROUTE_CLASS_PERIOD_DEFAULT;
  s_rt.cache_time = ROUTE_CACHE_TIME_DEFAULT;
  s_last_tick = tw_get_tick(tw_default());
  s_wraps = 0;
  s_rt.initialised = 1;
  return 0;
}

void route_deinit() noexcept {
  if (!s_rt.initialised) return;
  route_stop();
  route_clear_all();
  pthread_mutex_destroy(&s_rt.route_table_rwlock);
  s_rt.port_count = 0;
  for (datalink_t *&p : s_rt.ports) p = nullptr;
  s_rt.startup_delay = 0;
  s_rt.announce_now = 0;
  s_rt.restart_interval = 0;
  s_rt.port_cursor = 0;
  s_rt.started = 0;
  s_rt.initialised = 0;
}

void route_table_lock() noexcept {
  const int rc = pthread_mutex_lock(&s_rt.route_table_rwlock);
  if (rc != 0) {
    LOG_ERROR(network_log_level, "route_table_rwlock lock failed(%d)", rc);
    abort();
  }
}

void route_table_unlock() noexcept {
  const int rc = pthread_mutex_unlock(&s_rt.route_table_rwlock);
  if (rc != 0) {
    LOG_ERROR(network_log_level, "route_table_rwlock unlock failed(%d)", rc);
    abort();
  }
}

void route_clear_all() noexcept {
  route_table_guard guard;
  route_cache_free_all_nolock();
  for (uint32_t slot = 0; slot < s_rt.entries.used; ++slot) {
    route_entry_t *e = page_pool_get(&s_rt.entries, slot);
    if (e == nullptr) continue;
    if (e->kind() == route_kind_t::whois && !list_empty(&e->link)) route_cache_release_nolock(e);
    list_remove(&e->link);
    e->hop = nullptr;
  }
  page_pool_clear(&s_rt.entries);
  for (hlist_head_t &b : s_rt.hops) {
    for (route_hop_t *h : hlist_range<&route_hop_t::hash>(&b)) {
      hlist_remove(&h->hash);
      list_remove(&h->port_link);
      delete h;
    }
  }
  delete s_rt.spare_hop;
  s_rt.spare_hop = nullptr;
  for (uint16_t &slot : s_rt.index) slot = ROUTE_NO_SLOT;
  s_rt.age_cursor = 0;
  s_rt.count = 0;
}

// ---- port table -------------------------------------------------------------------

int network_get_port_count() noexcept { return s_rt.port_count; }

bool network_is_router() noexcept { return s_rt.port_count >= 2; }

datalink_t *network_get_port(int index) noexcept {
  return index >= 0 ? _port(static_cast<unsigned>(index)) : nullptr;
}

route_port_t *route_get_port_record(int index) noexcept {
  return index >= 0 && static_cast<unsigned>(index) < s_rt.port_count ? &s_rt.port_rt[index] : nullptr;
}

uint8_t route_get_startup_delay() noexcept { return s_rt.startup_delay; }

void route_set_ports(datalink_t *const *ports, unsigned count) noexcept {
  route_table_guard guard;
  s_rt.port_count = static_cast<uint8_t>(count < ROUTE_MAX_PORTS ? count : ROUTE_MAX_PORTS);
  for (unsigned i = 0; i < ROUTE_MAX_PORTS; ++i) {
    s_rt.ports[i] = i < s_rt.port_count ? ports[i] : nullptr;
    route_port_t &r = s_rt.port_rt[i];
    r.whatis_time = static_cast<uint32_t>(-30);
    r.announce_time = 0;
    r.announce_interval = 0;
  }
}

// ---- updates -------------------------------------------------------------------

int route_update_dynamic_entry(int net, route_state_t state, datalink_t *port, const dl_mac_t *mac,
                               uint32_t arg) noexcept {
  if (port == nullptr || mac == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  if (static_cast<unsigned>(state) >= ROUTE_STATE_COUNT) {
    LOG_ERROR(network_log_level, "invalid state(%d)", static_cast<int>(state));
    return -EINVAL;
  }
  if (mac->len == 0) {
    LOG_ERROR(network_log_level, "next hop to net(%d) should not be broadcast", net);
    return -EINVAL;
  }
  if (mac->len > ROUTE_HOP_MAC_MAX) {
    LOG_ERROR(network_log_level, "invalid next hop mac len(%d) to net(%d)", mac->len, net);
    return -EINVAL;
  }
  if (!_port_known(port)) {
    LOG_ERROR(network_log_level, "invalid port(%d)", port->port_id);
    return -EINVAL;
  }
  char mt[DL_MAC_TEXT_SIZE];
  const char *st = route_state_text(state);
  const bool to_busy = state == route_state_t::busy;
  route_table_guard guard;
  const uint32_t now = route_now();
  route_entry_t *e = route_get_entry_nolock(net);
  if (e == nullptr || e->kind() == route_kind_t::whois) {
    if (state == route_state_t::no_route) {
      route_hop_touch_nolock(port, mac);
      LOG_DEBUG(network_log_level, "net(%d) duplicated delete", net);
      return 0;
    }
    if (e == nullptr) {
      if ((e = _route_add_entry(net, to_busy, port, mac, now)) == nullptr) {
        LOG_ERROR(network_log_level, "add route entry failed");
        return -1;
      }
    } else if (!_route_update_entry(e, port, mac, to_busy, now)) {
      LOG_ERROR(network_log_level, "update route entry failed");
      return -1;
    }
    LOG_INFO(network_log_level, "add port(%d) to net(%d) state(%s)", port->port_id, net, st);
  } else if (e->kind() == route_kind_t::learned && route_hop_is(e->hop, port->port_id, mac)) {
    route_learned_t &l = e->learned;
    route_hop_heard_nolock(e->hop);
    const bool was_busy = l.busy != 0;
    route_entry_rebase_nolock(e, now);
    switch (state) {
      case route_state_t::busy:
        if (l.busy == 0) LOG_INFO(network_log_level, "port(%d) to net(%d) busy", port->port_id, net);
        l.busy = ROUTE_BUSY_TIME;
        break;
      case route_state_t::no_route:
        LOG_WARN(network_log_level, "port(%u) to net(%u) deleted", port->port_id,
                 static_cast<unsigned>(net));
        route_entry_free_nolock(e);
        return 0;
      case route_state_t::available:
        if (l.busy != 0) LOG_INFO(network_log_level, "port(%d) to net(%d) leave busy", port->port_id, net);
        l.busy = 0;
        break;
      case route_state_t::reachable:
      case route_state_t::reverse_reachable:
      case route_state_t::msg_too_long:
        if (was_busy && l.busy == 0)
          LOG_INFO(network_log_level, "port(%d) to net(%d) busy timeout", port->port_id, net);
        break;
    }
    l.protect = ROUTE_PROTECT_TIME;
    l.verify = 0;
    l.verify_pending = 0;
  } else if (e->kind() == route_kind_t::learned) {
    const int old_port = e->hop->key.port;
    if (state == route_state_t::no_route) {
      LOG_WARN(network_log_level, "port(%d) to net(%d) refuse deleting from unmatched port(%d) MAC: %s",
               old_port, net, port->port_id, route_mac_text(port, mac->addr, mt));
      route_hop_touch_nolock(port, mac);
      return -1;
    }
    if (route_timer_running(e, e->learned.protect, now)) {
      LOG_WARN(network_log_level,
               "port(%d) to net(%d) is protected against change to port(%d) state(%s) MAC: %s",
               old_port, net, port->port_id, st, route_mac_text(port, mac->addr, mt));
      route_hop_touch_nolock(port, mac);
      return -1;
    }
    if (!_route_update_entry(e, port, mac, to_busy, now)) {
      LOG_ERROR(network_log_level, "update net entry failed(%d)", -ENOMEM);
      return -1;
    }
    LOG_INFO(network_log_level, "net(%d) route on port(%d) changed to port(%d) with state(%s) MAC: %s",
             net, old_port, port->port_id, st, route_mac_text(port, mac->addr, mt));
  } else {
    // A direct network is never taken over by a router's update, not even
    // deleted by one; another router claiming it gets our announcement soon.
    const uint8_t dport = e->direct.port;
    LOG_WARN(network_log_level, "direct net(%d) on port(%d) refuse port(%d) state(%s) through MAC: %s",
             net, dport, port->port_id, st, route_mac_text(port, mac->addr, mt));
    if (state != route_state_t::no_route && port->port_id != dport)
      s_rt.restart_interval |= 1u << port->port_id;
    route_hop_touch_nolock(port, mac);
    return -1;
  }
  return _route_apply_state(e, state, port, arg);
}

int route_update_direct_entry(int net, datalink_t *port, uint8_t quality) noexcept {
  if (s_rt.port_count < 2) {
    LOG_ERROR(network_log_level, "not a router");
    return -1;
  }
  if (!_port_known(port)) {
    LOG_ERROR(network_log_level, "null argument");
    return -1;
  }
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  if (quality < ROUTE_Q_LEARNED_LEARNED || quality > ROUTE_Q_CONFIGURED) {
    LOG_ERROR(network_log_level, "invalid network state(%d)", quality);
    return -EINVAL;
  }
  datalink_t *lost = nullptr;
  {
    route_table_guard guard;
    const uint8_t pq = port->net_num_quality;
    const uint16_t old = port->net_num;
    const uint8_t pid = port->port_id;
    if (net == old) {
      if (quality > pq) {
        LOG_INFO(network_log_level, "direct net(%d) on port(%d) with state(%s) upgrade to state(%s)", net,
                 pid, route_quality_text(pq), route_quality_text(quality));
        port->net_num_quality = quality;
        // A number that turns configured is one to save.
        if (quality == ROUTE_Q_CONFIGURED) datalink_cfg_changed_set(pid);
      }
      return 0;
    }
    if (quality < pq) {
      LOG_WARN(network_log_level, "direct net(%d) on port(%d) with state(%s) refuse net(%d) with state(%s)",
               old, pid, route_quality_text(pq), net, route_quality_text(quality));
      return -1;
    }
    // The old binding must be in place before anything changes, so that a
    // refusal leaves the table as it was.
    route_entry_t *oe = old != 0 ? route_get_entry_nolock(old) : nullptr;
    if (old != 0 && (oe == nullptr || oe->kind() != route_kind_t::direct || oe->direct.port != pid)) {
      LOG_ERROR(network_log_level, "direct net(%d) of port(%d) is not found in table", old, pid);
      return -1;
    }
    const uint32_t now = route_now();
    list_link_t taken;
    route_entry_t *e = route_get_entry_nolock(net);
    if (e == nullptr) {
      if ((e = _route_add_entry(net, false, port, nullptr, now)) == nullptr) {
        LOG_ERROR(network_log_level, "add net entry failed");
        return -1;
      }
    } else if (e->kind() == route_kind_t::whois) {
      _make_direct(e, pid, &taken);
    } else if (e->kind() == route_kind_t::learned) {
      LOG_WARN(network_log_level, "port(%d) to net(%d) is implicitly deleted", e->hop->key.port, net);
      _make_direct(e, pid, &taken);
    } else {
      datalink_t *q = _port(e->direct.port);
      const uint8_t qq = q != nullptr ? q->net_num_quality : 0;
      if (q != nullptr && quality < qq) {
        LOG_WARN(network_log_level,
                 "direct net(%d) on port(%d) with state(%s) refuse port(%d) with state(%s)", net,
                 q->port_id, route_quality_text(qq), pid, route_quality_text(quality));
        return -1;
      }
      if (q != nullptr) {
        LOG_WARN(network_log_level, "direct net(%d) on port(%d) with state(%s) is implicitly deleted", net,
                 q->port_id, route_quality_text(qq));
        if (qq == ROUTE_Q_CONFIGURED) datalink_cfg_changed_set(q->port_id);
        q->net_num = 0;
        q->net_num_quality = ROUTE_Q_NOT_CONFIGURED;
        lost = q;
      }
      e->direct.port = pid;
    }
    if (oe != nullptr) {
      LOG_INFO(network_log_level, "direct net(%d) on port(%d) with state(%s) update to net(%d) state(%s)",
               old, pid, route_quality_text(pq), net, route_quality_text(quality));
      route_entry_free_nolock(oe);
    } else {
      LOG_INFO(network_log_level, "bind direct net(%d) on port(%d) with state(%s)", net, pid,
               route_quality_text(quality));
    }
    const uint32_t all = s_rt.port_count >= 32 ? ~0u : (1u << s_rt.port_count) - 1;
    s_rt.announce_now |= all & ~(1u << pid);
    if (quality == ROUTE_Q_CONFIGURED) datalink_cfg_changed_set(pid);
    port->net_num = static_cast<uint16_t>(net);
    port->net_num_quality = quality;
    if (!list_empty(&taken)) route_relay_cache_nolock(e, &taken);
  }
  port->ops.net_changed(port);
  if (lost != nullptr) lost->ops.net_changed(lost);
  return 0;
}

int route_delete_direct_entry(int net) noexcept {
  if (s_rt.port_count < 2) {
    LOG_ERROR(network_log_level, "not a router");
    return -1;
  }
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  datalink_t *p = nullptr;
  {
    route_table_guard guard;
    route_entry_t *e = route_get_entry_nolock(net);
    if (e == nullptr || e->kind() == route_kind_t::whois) return 0;
    if (e->kind() == route_kind_t::learned) {
      LOG_WARN(network_log_level, "net(%d) is not direct entry", net);
      return 0;
    }
    p = _port(e->direct.port);
    route_entry_free_nolock(e);
    if (p != nullptr) {
      LOG_WARN(network_log_level, "delete direct net(%d) state(%s) on port(%d)", net,
               route_quality_text(p->net_num_quality), p->port_id);
      if (p->net_num_quality == ROUTE_Q_CONFIGURED) datalink_cfg_changed_set(p->port_id);
      p->net_num = 0;
      p->net_num_quality = ROUTE_Q_NOT_CONFIGURED;
    }
  }
  if (p != nullptr) p->ops.net_changed(p);
  return 0;
}

int route_add_direct_entry(int net, datalink_t *port) noexcept {
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  route_table_guard guard;
  route_entry_t *e = route_get_entry_nolock(net);
  list_link_t taken;
  if (e == nullptr) {
    if (_route_add_entry(net, false, port, nullptr, route_now()) == nullptr) {
      LOG_ERROR(network_log_level, "add net entry failed");
      return -1;
    }
  } else if (e->kind() == route_kind_t::whois) {
    _make_direct(e, port->port_id, &taken);
  } else {
    LOG_ERROR(network_log_level, "bind net(%d) on port(%d) failed cause entry is already present", net,
              port->port_id);
    return -1;
  }
  LOG_INFO(network_log_level, "bind direct net(%d) on port(%d)", net, port->port_id);
  if (!list_empty(&taken)) route_relay_cache_nolock(e, &taken);
  return 0;
}

namespace {

struct route_table_cfg_t {
  json_item_t *table;
};
constexpr conf_key_t k_route_table_keys[] = {
    {.key = "route_table", .kind = conf_kind_t::array, .flags = CONF_QUIET, .lim = {},
     .field = offsetof(route_table_cfg_t, table), .set = nullptr, .adjust = nullptr,
     .def_text = nullptr, .msgs = nullptr},
};

// One "route_table" entry. Its keys are read one by one in this order, each
// checked before the next is read, so an entry reports its first fault.
struct route_entry_cfg_t {
  int dnet;
  int out_port;
  char *next_hop;
};
constexpr conf_key_t k_route_entry_keys[] = {
    {.key = "dnet", .kind = conf_kind_t::integer, .flags = CONF_REQUIRED, .lim = {0, INT_MIN, INT_MAX},
     .field = offsetof(route_entry_cfg_t, dnet)},
    {.key = "out_port", .kind = conf_kind_t::integer, .flags = CONF_REQUIRED, .lim = {0, INT_MIN, INT_MAX},
     .field = offsetof(route_entry_cfg_t, out_port)},
    {.key = "next_hop", .kind = conf_kind_t::string, .flags = CONF_REQUIRED,
     .field = offsetof(route_entry_cfg_t, next_hop)},
};

// Reads entry i of "route_table" and learns its route. 0 or negative after an error line.
int _route_table_entry(json_item_t *item, int i, const char *func) noexcept {
  if (!json_is_object(item)) {
    LOG_ERROR_AS(network_log_level, func, "get entry[%d] item failed", i);
    return -1;
  }
  char fault[40];
  snprintf(fault, sizeof fault, "get entry[%d] %%s item failed", i);
  const conf_msgs_t msgs{.bad_type = fault, .absent = fault};
  route_entry_cfg_t c{};
  datalink_t *port = nullptr;
  for (conf_key_t k : k_route_entry_keys) {
    k.msgs = &msgs;
    if (conf_read(item, {&k, 1}, &c, func, network_log_level) < 0) return -1;
    if (k.field == offsetof(route_entry_cfg_t, dnet) && (c.dnet < 0 || c.dnet >= 65535)) {
      LOG_ERROR_AS(network_log_level, func, "entry[%d] invalid dnet(%d)", i, c.dnet);
      return -1;
    }
    if (k.field == offsetof(route_entry_cfg_t, out_port) && (port = network_get_port(c.out_port)) == nullptr) {
      LOG_ERROR_AS(network_log_level, func, "get entry[%d] invalid out_port(%d)", i, c.out_port);
      LOG_ERROR_AS(network_log_level, func, "invalid out_port(%d)", c.out_port);
      return -1;
    }
  }
  dl_mac_t mac{};
  int rv = port->ops.parse_mac(&mac, c.next_hop);
  if (rv < 0) {
    LOG_ERROR_AS(network_log_level, func, "parse next_hop(%s) failed", c.next_hop);
  } else if (port->ops.check_dst(port, &mac) != 1) {
    LOG_ERROR_AS(network_log_level, func, "next_hop(%s) is invalid destination", c.next_hop);
    rv = -EINVAL;
  } else if ((rv = route_update_dynamic_entry(c.dnet, route_state_t::reachable, port, &mac, 0)) < 0) {
    LOG_ERROR_AS(network_log_level, func, "add dynamic net(%d) entry failed", c.dnet);
  } else {
    rv = 0;
  }
  free(c.next_hop);
  return rv;
}

}  // namespace

int route_table_config(json_item_t *network_cfg) noexcept {
  if (network_cfg == nullptr) {
    LOG_ERROR(network_log_level, "NULL network_cfg");
    return -EINVAL;
  }
  route_table_cfg_t cfg{};
  if (conf_read(network_cfg, k_route_table_keys, &cfg, __func__, network_log_level) < 0) return -1;
  if (cfg.table == nullptr) return 0;
  int i = 0;
  int rv = 0;
  for (json_item_t *item : json_children(cfg.table))
    if ((rv = _route_table_entry(item, i++, __func__)) < 0) break;
  json_delete(cfg.table);
  return rv;
}

void route_set_protect_time(uint32_t ms) noexcept {
  uint32_t s = ms / 1000;
  if (s < ROUTE_CLASS_PERIOD_MIN) s = ROUTE_CLASS_PERIOD_MIN;
  if (s > ROUTE_CLASS_PERIOD_MAX) s = ROUTE_CLASS_PERIOD_MAX;
  route_table_guard guard;
  s_rt.class_period = static_cast<uint8_t>(s);
}

void route_set_cache_time(uint16_t seconds) noexcept {
  route_table_guard guard;
  s_rt.cache_time = seconds;
}

uint16_t route_get_cache_time() noexcept { return s_rt.cache_time; }
uint8_t route_get_class_period() noexcept { return s_rt.class_period; }

// ---- summary -----------------------------------------------------------------------

network_summary_t network_get_summary(int net) noexcept {
  if (net == BACNET_NET_GLOBAL_BCAST) {
    LOG_ERROR(network_log_level, "invalid bcast net");
    return NETWORK_SUMMARY_INVALID;
  }
  if (net < 0 || net > BACNET_NET_GLOBAL_BCAST) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return NETWORK_SUMMARY_INVALID;
  }
  if (net == 0) {
    if (s_rt.port_count == 1) return _port_summary(s_rt.ports[0]);
    for (unsigned i = 0; i < s_rt.port_count; ++i)
      if (dl_get_type(s_rt.ports[i]) == dl_type_t::vbus) return _port_summary(s_rt.ports[i]);
    LOG_ERROR(network_log_level, "invalid dnet 0");
    return NETWORK_SUMMARY_INVALID;
  }
  route_table_guard guard;
  network_summary_t s = 0;
  route_entry_t *e = route_try_find_entry_nolock(net, nullptr);
  if (e != nullptr && e->kind() == route_kind_t::direct) {
    if (const datalink_t *p = _port(e->direct.port)) s = _port_summary(p);
  } else if (e != nullptr && e->kind() == route_kind_t::learned) {
    const datalink_t *p = route_hop_port(e->hop);
    const route_learned_t &l = e->learned;
    const uint32_t now = route_now();
    const uint32_t pc = route_port_class(p);
    s = p->port_id | NETWORK_SUMMARY_VIA_HOP | uint32_t{l.reply_cls} << 12 |
        uint32_t{l.send_cls} << 14 | pc << 16;
    if (route_timer_running(e, l.busy, now)) s |= NETWORK_SUMMARY_BUSY;
    if (route_timer_running(e, l.reply_timer, now) || l.reply_cls == 0) s |= NETWORK_SUMMARY_REPLY_FRESH;
    if (route_timer_running(e, l.send_timer, now) || l.send_cls == pc) s |= NETWORK_SUMMARY_SEND_FRESH;
  }
  return s;
}

// ---- bookkeeping --------------------------------------------------------------------

int route_entry_update_send_len_nolock(route_entry_t *entry, uint32_t len, bool relayed) noexcept {
  if (entry == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (len < 229 || entry->kind() != route_kind_t::learned) return 0;
  route_entry_rebase_nolock(entry, route_now());
  route_learned_t &l = entry->learned;
  const uint8_t c = route_len_class(len);
  if (relayed && c >= l.relay_cls) {
    l.relay_cls = c;
    l.relay_hold = s_rt.class_period;
  } else if (!relayed && c >= l.own_cls) {
    l.own_cls = c;
    l.own_hold = s_rt.class_period;
  }
  return 0;
}

int route_entry_update_reply_len(int net, uint32_t len) noexcept {
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  if (len < 229) {
    LOG_ERROR(network_log_level, "unnecessary len(%u) report", len);
    return -1;
  }
  route_table_guard guard;
  route_entry_t *e = route_get_entry_nolock(net);
  int rv = 0;
  if (e == nullptr || e->kind() == route_kind_t::whois) {
    LOG_ERROR(network_log_level, "no dnet(%u) found", static_cast<unsigned>(net));
    rv = -1;
  } else if (e->kind() == route_kind_t::direct) {
    LOG_ERROR(network_log_level, "dnet(%u) shall be undirect net", static_cast<unsigned>(net));
    rv = -1;
  } else {
    route_entry_rebase_nolock(e, route_now());
    const uint8_t c = route_len_class(len);
    if (c < e->learned.own_cls) {
      LOG_ERROR(network_log_level, "unnecessary len(%u) report", len);
      rv = -1;
    } else {
      e->learned.own_cls = c;
      e->learned.own_hold = s_rt.class_period;
    }
  }
  return rv;
}

int network_confirm_apdu_reply(const bacnet_address_t *src, uint32_t apdu_len) noexcept {
  if (src == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (src->net == BACNET_NET_LOCAL || src->net == BACNET_NET_GLOBAL_BCAST) return 0;
  if (apdu_len < 207) return 1;
  route_table_guard guard;
  route_entry_t *e = route_get_entry_nolock(src->net);
  if (e != nullptr && e->kind() == route_kind_t::learned) {
    const datalink_t *p = route_hop_port(e->hop);
    route_learned_t &l = e->learned;
    const uint8_t c = route_len_class(dl_get_mac_len(p) + apdu_len + 5);
    route_entry_rebase_nolock(e, route_now());
    if (c >= l.reply_cls) {
      const uint8_t pc = route_port_class(p);
      l.reply_cls = c < pc ? c : pc;
      l.reply_timer = s_rt.cache_time;
      if (l.send_cls < l.reply_cls) {
        l.send_cls = l.reply_cls;
        l.send_timer = 0;
      }
    }
  }
  return 0;
}

int route_entry_apply_reply_len(int net) noexcept {
  if (!_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  route_table_guard guard;
  route_entry_t *e = route_get_entry_nolock(net);
  int rv = -1;
  if (e != nullptr && e->kind() == route_kind_t::learned) {
    route_entry_rebase_nolock(e, route_now());
    e->learned.send_cls = e->learned.reply_cls;
    e->learned.send_timer = s_rt.cache_time;
    rv = 0;
  }
  return rv;
}

// ---- lists --------------------------------------------------------------------------

namespace {
// Appends the networks of the hops of one hop list to out, checking each
// entry first (an entry the check deletes is skipped; its hop may go with
// it). False when the list filled up.
bool _collect_hop_list(list_link_t *hops, uint16_t *out, int room, int *n, uint32_t now) noexcept {
  for (route_hop_t *h : list_range<&route_hop_t::port_link>(hops)) {
    for (route_entry_t *e : list_range<&route_entry_t::link>(&h->routes)) {
      bool hop_gone = false;
      if (route_entry_timeout_nolock(e, now, &hop_gone)) {
        if (hop_gone) break;
        continue;
      }
      if (*n >= room) return false;
      out[(*n)++] = e->net;
    }
  }
  return true;
}
}  // namespace

int route_get_reachable_net_exclude_port(datalink_t *port, uint16_t *list, int room) noexcept {
  if (port == nullptr || list == nullptr || room < 0) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  if (room == 0) return 0;
  int n = 0;
  bool full = false;
  {
    route_table_guard guard;
    const uint32_t now = route_now();
    for (unsigned i = 0; i < s_rt.port_count && !full; ++i) {
      const datalink_t *p = s_rt.ports[i];
      if (p == port) continue;
      if (p->net_num_quality != ROUTE_Q_NOT_CONFIGURED) {
        if (n >= room) {
          full = true;
          break;
        }
        list[n++] = p->net_num;
      }
      full = !_collect_hop_list(&s_rt.port_rt[i].active, list, room, &n, now) ||
             !_collect_hop_list(&s_rt.port_rt[i].verify, list, room, &n, now);
    }
  }
  if (full) LOG_WARN(network_log_level, "dnet buffer is already full");
  return n;
}

int route_port_get_reachable_net_on_mac_set_busy(datalink_t *port, bool busy, const dl_mac_t *mac,
                                                 uint16_t *list, int room) noexcept {
  if (port == nullptr || mac == nullptr || list == nullptr || room < 1) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  if (mac->len == 0) {
    LOG_ERROR(network_log_level, "mac should not be broadcast");
    return -EINVAL;
  }
  route_table_guard guard;
  route_hop_t *h = route_hop_find_nolock(port->port_id, mac);
  if (h == nullptr) return 0;
  route_hop_heard_nolock(h);
  const uint32_t now = route_now();
  int n = 0;
  for (route_entry_t *e : list_range<&route_entry_t::link>(&h->routes)) {
    bool hop_gone = false;
    if (route_entry_timeout_nolock(e, now, &hop_gone)) {
      if (hop_gone) break;
      continue;
    }
    if (n >= room) {
      LOG_WARN(network_log_level, "dnet buffer is already full");
      break;
    }
    list[n++] = e->net;
    if (busy) {
      route_entry_rebase_nolock(e, now);
      e->learned.busy = ROUTE_BUSY_TIME;
    } else {
      e->learned.busy = 0;
    }
  }
  return n;
}

int route_broadcast_pdu(uint32_t mask, buf_t *npdu, uint8_t priority, uint8_t expecting_reply) noexcept {
  if (npdu == nullptr || npdu->data == nullptr || npdu->length == 0) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  int rv = 0;
  for (unsigned i = 0; i < s_rt.port_count; ++i) {
    datalink_t *p = s_rt.ports[i];
    if ((mask >> i) & 1 || p->max_npdu < npdu->length) continue;
    if (p->ops.send_pdu(p, nullptr, npdu, priority, expecting_reply) < 0) {
      LOG_WARN(network_log_level, "port(%d) broadcast pdu failed", p->port_id);
      rv = -1;
    }
  }
  return rv;
}
