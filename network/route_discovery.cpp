// Route discovery: searches, the packet cache and the route timer.
#include "network/route_discovery.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "network/network_log.h"
#include "network/network_msg.h"
#include "network/network_pkt.h"
#include "network/route_internal.h"
#include "platform/log.h"
#include "platform/util.h"

namespace {

// Log lines of the timer's and cache's steps carry the step's name.
constexpr const char *k_declare = "__query_network_declare_router";
constexpr const char *k_verify = "__route_verify";
constexpr const char *k_reject_cache = "__route_reject_cache";
constexpr const char *k_check_source = "__check_cache_source";

route_table_t &_rt() noexcept { return *route_table_state(); }

bool _broadcast(const dl_packet_t *pkt) noexcept { return (pkt->flags & DL_PACKET_BROADCAST) != 0; }

// ---- searches --------------------------------------------------------------------

// Renews a whois entry for a new demand from `asker`: the period adapts to
// how soon the demand came again.
void _whois_renew(route_entry_t *e, uint8_t asker, uint32_t now) noexcept {
  route_whois_t &w = e->whois;
  const uint32_t elapsed = now - w.stamp;
  const uint16_t period = adaptive_interval(w.period, elapsed, ROUTE_WHOIS_PERIOD_MIN,
                                            ROUTE_WHOIS_PERIOD_MAX, w.period / 2u);
  const int64_t x = asker != w.asker ? w.period : w.offset;
  int64_t offset = x - static_cast<int64_t>(elapsed);
  if (offset < 0) offset = 0;
  w.period = period;
  w.offset = static_cast<uint16_t>(offset);
  w.asker = asker;
  w.stamp = now;
}

// Starts or renews the search for net on behalf of pkt (none: the router
// itself) and asks every port but the asker's. None for a broadcast packet.
route_entry_t *_start_search(route_entry_t *e, int net, const dl_packet_t *pkt, uint32_t now) noexcept {
  if (pkt != nullptr && _broadcast(pkt)) return nullptr;
  const uint8_t asker = pkt != nullptr ? pkt->in_port : ROUTE_ALL_PORTS;
  if (e != nullptr) {
    _whois_renew(e, asker, now);
  } else if ((e = route_add_whois_nolock(net, asker)) == nullptr) {
    LOG_ERROR_AS(network_log_level, "route_try_find_entry_nolock", "create whois failed");
    return nullptr;
  }
  datalink_t *exclude = asker != ROUTE_ALL_PORTS ? network_get_port(asker) : nullptr;
  if (bcast_Who_Is_Router_To_Network(exclude, net) < 0) {
    if (exclude != nullptr)
      LOG_WARN_AS(network_log_level, "route_try_find_entry_nolock",
                  "send Who_Is_Router_To_Network exclude port(%d) failed", asker);
    else
      LOG_WARN_AS(network_log_level, "route_try_find_entry_nolock",
                  "send Who_Is_Router_To_Network to all port failed");
  }
  return e;
}

// A search is running (elapsed below its period): may the packet wait for it?
route_entry_t *_whois_running(route_entry_t *e, const dl_packet_t *pkt, uint32_t elapsed) noexcept {
  route_whois_t &w = e->whois;
  if (w.asker == ROUTE_ALL_PORTS)
    return static_cast<int64_t>(elapsed) - w.offset < ROUTE_CACHE_WINDOW ? e : nullptr;
  if (pkt == nullptr || pkt->in_port != w.asker) {
    if (elapsed >= w.offset) {
      // Another requester: the asker's own port is asked as well, and the
      // window starts again.
      const uint8_t asked = w.asker;
      w.asker = ROUTE_ALL_PORTS;
      w.offset = static_cast<uint16_t>(elapsed);
      datalink_t *p = network_get_port(asked);
      if (p != nullptr && send_Who_Is_Router_To_Network(p, nullptr, e->net) < 0)
        LOG_WARN_AS(network_log_level, "route_try_find_entry_nolock",
                    "send Who_Is_Router_To_Network to port(%d) failed", asked);
      return e;
    }
  }
  return elapsed < ROUTE_CACHE_WINDOW ? e : nullptr;
}

// ---- packet cache ------------------------------------------------------------------

route_cache_t *_cache_alloc(uint32_t npdu_len) noexcept {
  size_t size = offsetof(route_cache_t, pkt) + sizeof(dl_packet_t) + BUF_HEADROOM + npdu_len;
  if (size < sizeof(route_cache_t)) size = sizeof(route_cache_t);
  void *mem = ::operator new(size, std::nothrow);
  if (mem == nullptr) return nullptr;
  route_cache_t *rec = new (mem) route_cache_t{};
  (void)buf_init(&rec->pkt.buf, npdu_len);
  return rec;
}

// Takes a record out of both lists.
void _cache_unlink(route_cache_t *rec) noexcept {
  if (list_linked(&rec->cache_link)) --_rt().cache_count;
  list_remove(&rec->entry_link);
  list_remove(&rec->cache_link);
}

// Reject reason 1 for a packet that waited in vain, unless its source
// changed (check -1) or is busy (check above 0).
void _reject_cached(const route_cache_t *rec, int check) noexcept {
  if (check < 0) return;
  if (check > 0) {
    LOG_INFO_AS(network_log_level, k_reject_cache, "failed to reject because net(%d) is busy",
                rec->npci.src.net);
    return;
  }
  datalink_t *in = network_get_port(rec->pkt.in_port);
  if (in == nullptr) return;
  const bool snet = rec->npci.control & NPCI_SNET_PRESENT;
  (void)send_Reject_Message_To_Network(in, snet ? &rec->npci.src : nullptr, dl_mac_of(&rec->pkt.src),
                                       rec->npci.dst.net, network_reject_reason_t::no_route,
                                       rec->npci.control & NPCI_PRIORITY_MASK);
}

// Takes a packet out of the cache with a Reject (the lock is held).
void _cache_evict(route_cache_t *rec) noexcept {
  _reject_cached(rec, route_cache_check_source_nolock(rec, route_now()));
  route_cache_free_nolock(rec);
}

// A cached packet's wait ran out: it leaves the cache under the lock and is
// rejected with the lock released.
void route_cache_timeout(tw_timer_t *timer) noexcept {
  route_cache_t *rec = container_of(timer, &route_cache_t::timer);
  route_table_lock();
  _cache_unlink(rec);
  const int check = route_cache_check_source_nolock(rec, route_now());
  route_table_unlock();
  _reject_cached(rec, check);
  route_cache_free_nolock(rec);
}

// ---- route timer ------------------------------------------------------------------------

// What-Is-Network-Number on an unnumbered port and the port's
// I-Am-Router-To-Network announcement when it is due. Lock held, released
// around each send.
void _declare_router(unsigned pid, uint32_t now) noexcept {
  route_table_t &rt = _rt();
  datalink_t *p = rt.ports[pid];
  route_port_t &rp = rt.port_rt[pid];
  if (p->net_num_quality == ROUTE_Q_NOT_CONFIGURED && now - rp.whatis_time >= ROUTE_WHATIS_GAP) {
    rp.whatis_time = now;
    route_table_unlock();
    const int rc = bcast_What_Is_Network_Number(p);
    route_table_lock();
    if (rc < 0)
      LOG_WARN_AS(network_log_level, k_declare, "port(%d) send What_Is_Network_Number failed(%d)",
                  pid, rc);
    else
      LOG_DEBUG_AS(network_log_level, k_declare, "port(%d) send What_Is_Network_Number", pid);
  }
  const uint32_t bit = 1u << pid;
  if (rt.restart_interval & bit) {
    rt.restart_interval &= ~bit;
    rp.announce_interval = ROUTE_ANNOUNCE_FIRST;
    rp.announce_time = now;
  }
  if (rt.announce_now & bit) {
    rt.announce_now &= ~bit;
    rp.announce_interval = ROUTE_ANNOUNCE_FIRST;
    rp.announce_time = now;
  } else if (now - rp.announce_time > rp.announce_interval) {
    const uint32_t cap = rt.count * 60 > ROUTE_ANNOUNCE_MAX ? rt.count * 60 : ROUTE_ANNOUNCE_MAX;
    uint32_t next = rp.announce_interval * 3 / 2;
    if (next < ROUTE_ANNOUNCE_FIRST) next = ROUTE_ANNOUNCE_FIRST;
    rp.announce_time = now;
    rp.announce_interval = next < cap ? next : cap;
  } else {
    return;
  }
  // The router's directly attached networks, not its learned routes.
  uint16_t nets[ROUTE_MAX_PORTS];
  unsigned n = 0;
  for (unsigned i = 0; i < rt.port_count; ++i)
    if (i != pid && rt.ports[i]->net_num_quality != ROUTE_Q_NOT_CONFIGURED) nets[n++] = rt.ports[i]->net_num;
  if (n == 0) return;
  route_table_unlock();
  const int rc = send_I_Am_Router_To_Network(p, nets, n);
  route_table_lock();
  if (rc < 0)
    LOG_WARN_AS(network_log_level, k_declare, "port(%d) send I_Am_Router_To_Network failed", pid);
  else
    LOG_DEBUG_AS(network_log_level, k_declare, "port(%d) send I_Am_Router_to_Network", pid);
}

// Deletes the routes of a hop whose verification failed, as far as the
// budget goes. True when the hop went with its last route.
bool _delete_hop_routes(route_hop_t *h, unsigned *budget) noexcept {
  for (route_entry_t *e : list_range<&route_entry_t::link>(&h->routes)) {
    if (*budget == 0) return false;
    --*budget;
    LOG_WARN_AS(network_log_level, k_verify,
                "delete port(%d) to net(%d) cause Initialization_Routing_Table timeout", h->key.port, e->net);
    if (route_entry_free_nolock(e)) return true;  // h is gone: stop before its list head
  }
  return false;
}

// Verification of the port's silent hops: queries to those due, deletion of
// the routes of those that never answered. Lock held, released around sends.
void _verify_port(unsigned pid, uint32_t now, int budget, unsigned *delete_budget) noexcept {
  route_table_t &rt = _rt();
  route_port_t &rp = rt.port_rt[pid];
  while (budget > 0 && !list_empty(&rp.verify)) {
    route_hop_t *h = list_owner<&route_hop_t::port_link>(list_first(&rp.verify));
    if (static_cast<uint16_t>(static_cast<uint16_t>(now) - h->verify_time) < ROUTE_VERIFY_GAP) break;
    if (h->count < ROUTE_VERIFY_QUERIES) {
      ++h->count;
      h->verify_time = static_cast<uint16_t>(now);
      list_move_tail(&rp.verify, &h->port_link);
      const dl_mac_t mac = route_hop_mac(h);
      route_table_unlock();
      const int rc = query_Routing_Table(rt.ports[pid], nullptr, &mac);
      route_table_lock();
      if (rc < 0)
        LOG_WARN_AS(network_log_level, k_verify, "port(%d) send query routing table request fail(%d)",
                    pid, rc);
      else
        LOG_DEBUG_AS(network_log_level, k_verify, "port(%d) send query routing table request", pid);
      budget -= 16;
    } else {
      // Still flagged, at the head of the active list: its routes go below.
      list_remove(&h->port_link);
      list_push_head(&rp.active, &h->port_link);
      budget -= 1;
    }
  }
  while (*delete_budget > 0 && !list_empty(&rp.active)) {
    route_hop_t *h = list_owner<&route_hop_t::port_link>(list_first(&rp.active));
    if (!h->on_verify || !_delete_hop_routes(h, delete_budget)) break;
  }
}

// Aging of one slot per run.
void _age_one(uint32_t now) noexcept {
  route_table_t &rt = _rt();
  const uint32_t used = rt.entries.used;
  if (used == 0) return;
  rt.age_cursor = static_cast<uint16_t>(rt.age_cursor == 0 || rt.age_cursor > used ? used - 1u : rt.age_cursor - 1u);
  route_entry_t *e = route_slot_entry_nolock(rt.age_cursor);
  if (e == nullptr) return;
  if (e->kind() == route_kind_t::whois && now - e->whois.stamp > ROUTE_WHOIS_AGE) {
    route_entry_free_nolock(e);
  } else if (e->kind() == route_kind_t::learned && route_entry_elapsed(e, now) > ROUTE_STAMP_KEEP) {
    // Every timer has run out; keep the 17-bit stamp from wrapping into a
    // time that makes them look running again.
    e->learned.stamp = (now - ROUTE_STAMP_KEEP) & ROUTE_STAMP_MASK;
  }
}

}  // namespace

unsigned route_cache_count() noexcept { return _rt().cache_count; }

// ---- lookups -------------------------------------------------------------------------------

route_entry_t *route_try_find_entry_nolock(int net, dl_packet_t *pkt) noexcept {
  if (net < 1 || net > 65534) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return nullptr;
  }
  route_entry_t *e = route_get_entry_nolock(net);
  // A direct network, the common case of a relay, needs no clock.
  if (e != nullptr && e->kind() == route_kind_t::direct) return e;
  const uint32_t now = route_now();
  if (e != nullptr) {
    switch (e->kind()) {
      case route_kind_t::direct:  // returned before the clock was read
        return e;
      case route_kind_t::learned:
        if (pkt != nullptr && route_hop_is(e->hop, pkt->in_port, dl_mac_of(&pkt->src))) {
          // The next hop asks us to relay to net: it has lost it.
          LOG_WARN(network_log_level, "port(%d) to net(%d) is implicitly deleted by hop's relay request",
                   pkt->in_port, net);
          route_entry_free_nolock(e);
          e = nullptr;
        } else if (route_entry_timeout_nolock(e, now, nullptr)) {
          e = nullptr;
        } else {
          return e;
        }
        break;
      case route_kind_t::whois: {
        if (pkt != nullptr && _broadcast(pkt)) return nullptr;  // broadcasts are never cached
        const uint32_t elapsed = now - e->whois.stamp;
        if (elapsed < e->whois.period) return _whois_running(e, pkt, elapsed);
        break;
      }
      case route_kind_t::free:
        e = nullptr;
        break;
    }
  }
  return _start_search(e, net, pkt, now);
}

int route_who_is_find(int net, dl_packet_t *pkt) noexcept {
  if (pkt == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (net < 1 || net > 65534) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  const bool invalid_src = pkt->flags & NETWORK_PKT_SRC_INVALID;
  route_table_guard guard;
  const uint32_t now = route_now();
  route_entry_t *e = route_get_entry_nolock(net);
  if (e != nullptr && e->kind() == route_kind_t::whois) {
    // The caller forwards the query itself.
    if (!invalid_src) _whois_renew(e, pkt->in_port, now);
    return ROUTE_NO_PORT;
  }
  if (e != nullptr && e->kind() == route_kind_t::learned) {
    route_learned_t &l = e->learned;
    if (route_entry_timeout_nolock(e, now, nullptr)) {
      e = nullptr;
    } else if (route_hop_is(e->hop, pkt->in_port, dl_mac_of(&pkt->src))) {
      LOG_WARN(network_log_level, "port(%d) to net(%d) is implicitly deleted by hop's who-is", pkt->in_port, net);
      route_entry_free_nolock(e);
      e = nullptr;
    } else {
      // Other stations on the hop's side keep asking for net: the hop may
      // have lost it without telling. The third such query starts a
      // verification that only the hop's own announcement ends.
      if (_broadcast(pkt) && pkt->in_port == e->hop->key.port && !l.verify_pending &&
          ++l.verify >= ROUTE_PASSIVE_QUERIES) {
        route_entry_rebase_nolock(e, now);
        l.verify_pending = 1;
        l.verify = ROUTE_PASSIVE_TIMEOUT;
      }
      return e->hop->key.port;
    }
  }
  if (e != nullptr && e->kind() == route_kind_t::direct) {
    if (e->direct.port == pkt->in_port) {
      char t[DL_MAC_TEXT_SIZE];
      LOG_ERROR(network_log_level, "direct net(%d) on port(%d) query by local device MAC: %s", net,
                pkt->in_port, route_mac_text(network_get_port(pkt->in_port), pkt->src.mac, t));
    }
    return e->direct.port;
  }
  if (!invalid_src && route_add_whois_nolock(net, pkt->in_port) == nullptr)
    LOG_ERROR(network_log_level, "create whois failed");
  return ROUTE_NO_PORT;
}

// ---- packet cache ------------------------------------------------------------------

int route_cache_packet_nolock(route_entry_t *whois, const dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  if (whois == nullptr || pkt == nullptr || npci == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (whois->kind() != route_kind_t::whois) {
    LOG_ERROR(network_log_level, "not a whois entry");
    return -1;
  }
  if (npci->hop_count == 0) {
    LOG_WARN(network_log_level, "hop count reaches 0");
    return -1;
  }
  const route_whois_t &w = whois->whois;
  int64_t t = static_cast<int64_t>(route_now() - w.stamp);
  if (w.asker == ROUTE_ALL_PORTS) t -= w.offset;
  if (t < 0) t = 0;
  if (t >= 2) --t;
  if (t >= 4) {
    LOG_ERROR(network_log_level, "wait overflow");
    return -1;
  }
  // No datalink delivers more; the cache's bytes stay bounded with its count.
  if (pkt->buf.length > DL_MAX_NPDU) {
    LOG_WARN(network_log_level, "too long npdu(%u) to cache", pkt->buf.length);
    return -1;
  }
  route_cache_t *rec = _cache_alloc(pkt->buf.length);
  if (rec == nullptr) {
    LOG_ERROR(network_log_level, "not enough memory");
    return -ENOMEM;
  }
  const int rc = tw_timer_register(tw_default(), &rec->timer, static_cast<uint64_t>(4000 - 1000 * t),
                                   route_cache_timeout);
  if (rc < 0) {
    LOG_ERROR(network_log_level, "arm cache timer failed(%d)", rc);
    route_cache_free_nolock(rec);
    return -1;
  }
  route_table_t &rt = _rt();
  if (list_count(&whois->link) >= ROUTE_CACHE_PER_ENTRY)
    _cache_evict(list_owner<&route_cache_t::entry_link>(list_first(&whois->link)));
  if (rt.cache_count >= ROUTE_CACHE_MAX)
    _cache_evict(list_owner<&route_cache_t::cache_link>(list_first(&rt.cache_list)));
  rec->npci = *npci;
  rec->pkt.in_port = pkt->in_port;
  rec->pkt.flags = pkt->flags;
  rec->pkt.src = pkt->src;
  memcpy(rec->pkt.buf.data, pkt->buf.data, pkt->buf.length);
  rec->pkt.buf.length = pkt->buf.length;
  list_push_tail(&whois->link, &rec->entry_link);
  list_push_tail(&rt.cache_list, &rec->cache_link);
  ++rt.cache_count;
  return 0;
}

int route_cache_check_source_nolock(const route_cache_t *rec, uint32_t now) noexcept {
  if (rec->npci.control & NPCI_SNET_PRESENT) {
    route_entry_t *e = route_get_entry_nolock(rec->npci.src.net);
    if (e != nullptr && e->kind() == route_kind_t::learned && !route_entry_timeout_nolock(e, now, nullptr) &&
        route_hop_is(e->hop, rec->pkt.in_port, dl_mac_of(&rec->pkt.src))) {
      if (!route_timer_running(e, e->learned.busy, now)) return 0;
      return static_cast<int>(e->learned.busy - route_entry_elapsed(e, now));
    }
    LOG_DEBUG_AS(network_log_level, k_check_source,
                 "route to src_net(%u) is changed, delete cached packet", rec->npci.src.net);
    return -1;
  }
  const datalink_t *in = network_get_port(rec->pkt.in_port);
  if (in != nullptr && in->net_num_quality != ROUTE_Q_NOT_CONFIGURED) return 0;
  LOG_DEBUG_AS(network_log_level, k_check_source,
               "src port(%d) changed to not configured, delete cached packet", rec->pkt.in_port);
  return -1;
}

void route_cache_free_nolock(route_cache_t *rec) noexcept {
  (void)tw_timer_unregister(tw_default(), &rec->timer);
  _cache_unlink(rec);
  rec->~route_cache_t();
  ::operator delete(rec);
}

void route_cache_free_all_nolock() noexcept {
  route_table_t &rt = _rt();
  for (route_cache_t *rec : list_range<&route_cache_t::cache_link>(&rt.cache_list)) route_cache_free_nolock(rec);
  rt.cache_count = 0;
}

void route_cache_release_nolock(route_entry_t *whois) noexcept {
  for (route_cache_t *rec : list_range<&route_cache_t::entry_link>(&whois->link)) route_cache_free_nolock(rec);
}

// ---- route timers ---------------------------------------------------------------------

void Network_Number_Is_Who_Is_Router(tw_timer_t *timer) noexcept {
  route_table_t &rt = _rt();
  const unsigned count = rt.port_count;
  if (count >= 2) {
    for (unsigned i = 0; i < count; ++i) {
      datalink_t *p = rt.ports[i];
      route_table_lock();
      const uint8_t q = p->net_num_quality;
      const uint16_t net = p->net_num;
      route_table_unlock();
      if (q == ROUTE_Q_NOT_CONFIGURED) continue;
      if (bcast_Network_Number_Is(p, net, q == ROUTE_Q_CONFIGURED) < 0)
        LOG_WARN(network_log_level, "port(%d) send Network_Number_Is failed", p->port_id);
    }
  }
  (void)bcast_Who_Is_Router_To_Network(nullptr, 0);
  const int rc = tw_timer_register(tw_default(), timer, ROUTE_TIMER_FIRST_GAP, route_timer_handler);
  if (rc < 0) LOG_ERROR(network_log_level, "re-schedule timer failed(%d)", rc);
}

void route_timer_handler(tw_timer_t *timer) noexcept {
  route_table_t &rt = _rt();
  {
    // The steps let go of the lock around each send they make.
    route_table_guard guard;
    const uint32_t now = route_now();
    const unsigned count = rt.port_count;
    if (count > 0) {
      // At most 8 ports a run: one port each run up to 8 ports.
      const unsigned n = (count + 7) / 8;
      const int budget = static_cast<int>(count * 16 / n);
      unsigned delete_budget = ROUTE_DELETE_BUDGET;
      for (unsigned k = 0; k < n; ++k) {
        const unsigned pid = (rt.port_cursor + k) % count;
        if (count >= 2) _declare_router(pid, now);
        _verify_port(pid, now, budget, &delete_budget);
      }
      rt.port_cursor = (rt.port_cursor + n) % count;
    }
    _age_one(now);
  }
  uint8_t jitter = 0;
  (void)get_random_buf(&jitter, 1);
  const int rc = tw_timer_register(tw_default(), timer, ROUTE_TIMER_PERIOD + jitter, route_timer_handler);
  if (rc < 0) LOG_ERROR(network_log_level, "re-schedule timer failed(%d)", rc);
}
