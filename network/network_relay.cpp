// The relay path: NPDUs that carry a DNET go on toward it under the
// forwarding rules, through a learned next hop or onto a directly
// connected network, or wait in the packet cache for a search.
#include "network/network_relay.h"

#include <cerrno>

#include "network/network_hooks.h"
#include "network/network_log.h"
#include "network/network_msg.h"
#include "network/network_pkt.h"
#include "network/route_discovery.h"
#include "network/route_internal.h"
#include "platform/log.h"
#include "platform/tw.h"

namespace {

// The relay of cached packets logs under this name.
constexpr const char *k_relay_cache = "__route_relay_cache";

// The forwarding rules the network module compiled.
struct relay_state_t {
  fwrule_relay_t *relay;
  fwrule_gb_t *gb;
};
constinit relay_state_t g_relay{};

// The outcome of a relay attempt: a result to return (reject `other`, a
// reason the router never sends), or a reason to reject with.
struct relay_outcome_t {
  int rc;
  network_reject_reason_t reject;
};
constexpr relay_outcome_t _done(int rc) noexcept { return {rc, network_reject_reason_t::other}; }
constexpr relay_outcome_t _reject(network_reject_reason_t r) noexcept { return {0, r}; }

relay_outcome_t _relay_route(route_entry_t *e, dl_packet_t *pkt, npci_info_t *npci, datalink_t *in) noexcept {
  const bool bcast = pkt->flags & DL_PACKET_BROADCAST;
  if (e == nullptr) return bcast ? _done(0) : _reject(network_reject_reason_t::no_route);
  const bool via_hop = e->kind() == route_kind_t::learned;
  datalink_t *out = via_hop ? route_hop_port(e->hop) : network_get_port(e->direct.port);
  if (out == nullptr) return _done(-1);
  if (out == in) {
    if (!via_hop && network_log_level >= LOG_LVL_WARN) {
      char t[DL_MAC_TEXT_SIZE];
      LOG_WARN_AS(network_log_level, "network_relay_route",
                  "direct net(%u) on port(%u) requested by local MAC(%s)", npci->dst.net, out->port_id,
                  route_mac_text(in, pkt->src.mac, t));
    }
    return bcast ? _done(0) : _reject(network_reject_reason_t::no_route);
  }
  if (via_hop && npci->hop_count == 0) {
    LOG_WARN_AS(network_log_level, "network_relay_route", "not relay msg because hop count reaches to 0");
    return _done(-1);
  }
  if (pkt->buf.length > in->max_npdu) return _reject(network_reject_reason_t::too_long);
  if (!(npci->control & NPCI_NETWORK_MESSAGE) && network_relay_rule() != nullptr) {
    const bacnet_address_t src = network_packet_source(pkt, npci);
    const int rc = network_relay_check_rule(in->port_id, out->port_id, &src, &npci->dst, &pkt->buf, npci->npci_len);
    if (rc < 1) return _done(rc);
  }
  dl_mac_t mac;
  if (via_hop) {
    if (route_timer_running(e, e->learned.busy, route_now())) return _reject(network_reject_reason_t::busy);
    mac = route_hop_mac(e->hop);
  } else {
    if (npci->dst.mac_len != 0 && npci->dst.mac_len != dl_get_mac_len(out))
      return _reject(network_reject_reason_t::bad_dlen);
    const int rc = npdu_remove_dst_field(&pkt->buf);
    if (rc < 0) {
      LOG_ERROR_AS(network_log_level, "network_relay_route", "remove DST field failed(%d)", rc);
      return _done(rc);
    }
    mac = *dl_mac_of(&npci->dst);
  }
  if (!npci_has_snet(npci)) {
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      LOG_ERROR_AS(network_log_level, "network_relay_route", "port(%d) add SRC field failed(%d)", in->port_id,
                   rc);
      return _done(rc);
    }
  }
  if (pkt->buf.length > out->max_npdu) return _reject(network_reject_reason_t::too_long);
  if (via_hop) {
    route_hop_increase_count_nolock(e->hop);
    (void)route_entry_update_send_len_nolock(e, pkt->buf.length, true);
  }
  const int rc = out->ops.send_pdu(out, &mac, &pkt->buf, npci_priority(npci), npci_expecting_reply(npci));
  if (rc < 0)
    LOG_WARN_AS(network_log_level, "network_relay_route", "out_port(%d) relay failed(%d)", out->port_id, rc);
  else
    LOG_DEBUG_AS(network_log_level, "network_relay_route", "out_port(%d) relay(%d)", out->port_id, rc);
  return _done(rc);
}

// The service code of the APDU behind npci_len bytes of NPCI, -1 for none.
int _service_code(const buf_t *npdu, uint32_t npci_len) noexcept {
  if (npci_len >= npdu->length) return -1;
  return network_app().apdu_service_code(npdu->data + npci_len, npdu->length - npci_len);
}

}  // namespace

void network_relay_set_rules(fwrule_relay_t *relay, fwrule_gb_t *gb) noexcept {
  g_relay.relay = relay;
  g_relay.gb = gb;
}

fwrule_relay_t *network_relay_rule() noexcept { return g_relay.relay; }
fwrule_gb_t *network_gb_rule() noexcept { return g_relay.gb; }

int network_relay_check_rule(uint8_t in_port, uint8_t out_port, const bacnet_address_t *src,
                             const bacnet_address_t *dst, const buf_t *npdu, uint32_t npci_len) noexcept {
  if (npdu == nullptr || src == nullptr || dst == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  fwrule_relay_t *rule = network_relay_rule();
  if (rule == nullptr) return 1;
  const int svc = _service_code(npdu, npci_len);
  if (svc < 0) {
    LOG_WARN(network_log_level, "discard invalid apdu when DPI");
    return -1;
  }
  return fwrule_relay_check(rule, in_port, out_port, src, dst, svc, route_now());
}

int64_t network_gb_check_rule(uint8_t in_port, const bacnet_address_t *src, const buf_t *npdu,
                              uint32_t npci_len) noexcept {
  if (npdu == nullptr || src == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -1;
  }
  fwrule_gb_t *rule = network_gb_rule();
  if (rule == nullptr) return 0;
  const int svc = _service_code(npdu, npci_len);
  if (svc < 0) {
    LOG_WARN(network_log_level, "discard invalid apdu when DPI");
    return -1;
  }
  return fwrule_gb_check(rule, in_port, src, svc, static_cast<unsigned>(network_get_port_count()), route_now());
}

int network_relay_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept {
  datalink_t *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (!network_is_router()) {
    LOG_ERROR(network_log_level, "device is not a Router");
    return -1;
  }
  if (!npci_has_dnet(npci)) {
    LOG_ERROR(network_log_level, "dnet field is not present in npdu");
    return -1;
  }
  if (npci->hop_count == 0) {
    LOG_WARN(network_log_level, "discard msg because hop count = 0");
    return -1;
  }
  // The decoded count (255 of a relayed NPDU reads as 254) goes back decremented.
  --npci->hop_count;
  pkt->buf.data[npci->hop_offset] = npci->hop_count;
  if (!npci_has_snet(npci) && in->net_num_quality == ROUTE_Q_NOT_CONFIGURED) {
    LOG_DEBUG(network_log_level, "port(%d) abort relay local message from not configured network", in->port_id);
    return 0;
  }
  if (npci->dst.net != BACNET_NET_GLOBAL_BCAST) {
    // The lock is held across the send (and the cache relays under it too).
    route_table_guard guard;
    route_entry_t *e = route_try_find_entry_nolock(npci->dst.net, pkt);
    if (e != nullptr && e->kind() == route_kind_t::whois) {
      const int rc = route_cache_packet_nolock(e, pkt, npci);
      if (rc < 0) LOG_WARN(network_log_level, "cache packet failed(%d)", rc);
      return rc;
    }
    const int rc = network_relay_route(e, pkt, npci);
    if (rc < 0) LOG_WARN(network_log_level, "relay failed(%d)", rc);
    return rc;
  }
  if (npci->hop_count == 0) {
    LOG_WARN(network_log_level, "discard global broadcast msg because hop count reaches to 0");
    return -1;
  }
  if (pkt->buf.length > in->max_npdu) return 0;
  uint32_t mask = 0;
  if (!(npci->control & NPCI_NETWORK_MESSAGE) && network_gb_rule() != nullptr) {
    const bacnet_address_t src = network_packet_source(pkt, npci);
    const int64_t m = network_gb_check_rule(in->port_id, &src, &pkt->buf, npci->npci_len);
    if (m < 0) return -1;
    mask = static_cast<uint32_t>(m);
  }
  if (!npci_has_snet(npci)) {
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      LOG_ERROR(network_log_level, "port(%d) add SRC field failed(%d)", in->port_id, rc);
      return -1;
    }
  }
  const int rc = route_broadcast_pdu(1u << in->port_id | mask, &pkt->buf, npci_priority(npci), npci_expecting_reply(npci));
  if (rc < 0) LOG_WARN(network_log_level, "bcast npdu exclude in_port(%d) failed(%d)", in->port_id, rc);
  return rc;
}

int network_relay_route(route_entry_t *entry, dl_packet_t *pkt, npci_info_t *npci) noexcept {
  datalink_t *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (entry != nullptr && entry->kind() == route_kind_t::whois) {
    LOG_ERROR(network_log_level, "shall not be a whois entry");
    return -1;
  }
  const relay_outcome_t r = _relay_route(entry, pkt, npci, in);
  if (r.reject == network_reject_reason_t::other) return r.rc;
  if (pkt->flags & NETWORK_PKT_SRC_BUSY) {
    LOG_INFO(network_log_level, "failed to reject because net(%d) is busy", npci->src.net);
    return 0;
  }
  return send_Reject_Message_To_Network(in, npci_has_snet(npci) ? &npci->src : nullptr, dl_mac_of(&pkt->src),
                                        npci->dst.net, r.reject, npci_priority(npci));
}

// ---- packets that waited for a search -----------------------------------------------

void route_relay_cache_nolock(route_entry_t *entry, list_link_t *packets) noexcept {
  const uint32_t now = route_now();
  for (route_cache_t *rec : list_range<&route_cache_t::entry_link>(packets)) {
    list_remove(&rec->entry_link);
    (void)tw_timer_unregister(tw_default(), &rec->timer);
    const int check = route_cache_check_source_nolock(rec, now);
    if (check >= 0) {
      if (check > 0) rec->pkt.flags |= NETWORK_PKT_SRC_BUSY;
      else rec->pkt.flags &= static_cast<uint8_t>(~NETWORK_PKT_SRC_BUSY);
      const int rc = network_relay_route(entry, &rec->pkt, &rec->npci);
      if (rc < 0) LOG_WARN_AS(network_log_level, k_relay_cache, "route failed(%d)", rc);
    }
    route_cache_free_nolock(rec);
  }
  list_remove(packets);
}
