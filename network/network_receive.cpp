// Receive, relay and local delivery of NPDUs.
#include "network/network_receive.h"

#include <cerrno>
#include <cstring>

#include "network/network_hooks.h"
#include "network/network.h"
#include "network/network_log.h"
#include "network/network_msg.h"
#include "network/route_discovery.h"
#include "platform/log.h"

namespace {

bool _has_snet(const npci_info_t *npci) noexcept { return npci->control & NPCI_SNET_PRESENT; }
bool _has_dnet(const npci_info_t *npci) noexcept { return npci->control & NPCI_DNET_PRESENT; }
uint8_t _prio(const npci_info_t *npci) noexcept { return npci->control & NPCI_PRIORITY_MASK; }
uint8_t _expecting_reply(const npci_info_t *npci) noexcept {
  return (npci->control & NPCI_EXPECTING_REPLY) ? 1 : 0;
}
bool _is_router() noexcept { return network_get_port_count() >= 2; }

void _warn_decode_failed(const dl_packet_t *pkt, const datalink_t *in) noexcept {
  if (network_log_level < LOG_LVL_WARN) return;
  char t[DL_MAC_TEXT_SIZE];
  log_write("[WARN]", "network_receive_pdu", "port(%u) npdu from MAC(%s) decode pci failed", in->port_id,
            route_mac_text(in, pkt->src.mac, t));
}

// Decodes the NPCI and sets what every received NPDU sets: the APDU limit of
// its in-port and the sender's network. 0 or the decoder's code.
int _decode(dl_packet_t *pkt, datalink_t *in, npci_info_t *npci) noexcept {
  const int rc = npdu_decode_pci(&pkt->buf, npci);
  if (rc < 0) {
    _warn_decode_failed(pkt, in);
    return rc;
  }
  current_max_apdu = dl_max_apdu(in);
  pkt->src.net = in->net_num;
  return 0;
}

// Relays a network-layer message that carries a DNET, in a router.
void _relay_message(dl_packet_t *pkt, npci_info_t *npci) noexcept {
  if (!_has_dnet(npci) || !_is_router()) return;
  if (pkt->flags & NETWORK_PKT_SRC_INVALID) {
    LOG_WARN_AS(network_log_level, "network_control_handler", "port(%d) invalid src net(%d)", pkt->in_port,
                npci->src.net);
    return;
  }
  if (network_relay_handler(pkt, npci) < 0)
    LOG_WARN_AS(network_log_level, "network_control_handler", "relay network control message failed");
}

bool _src_invalid(const dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  if (!(pkt->flags & NETWORK_PKT_SRC_INVALID)) return false;
  if (network_log_level >= LOG_LVL_WARN)
    log_write("[WARN]", "network_control_handler", "port(%d) invalid src net(%d)", pkt->in_port, npci->src.net);
  return true;
}

void network_control_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept {
  LOG_DEBUG(network_log_level, "msg_type(%d)", npci->msg_type);
  datalink_t *in = network_get_port(pkt->in_port);
  switch (npci->msg_type) {
    case static_cast<uint8_t>(network_msg_type_t::who_is_router):
      (void)receive_Who_Is_Router_To_Network(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::i_am_router):
      (void)receive_I_Am_Router_To_Network(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::i_could_be_router):
    case static_cast<uint8_t>(network_msg_type_t::establish_connection):
    case static_cast<uint8_t>(network_msg_type_t::disconnect_connection):
      _relay_message(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::reject):
      if (_src_invalid(pkt, npci)) return;
      if (receive_Reject_Message_To_Network(pkt, npci) >= 0) _relay_message(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::router_busy):
    case static_cast<uint8_t>(network_msg_type_t::router_available):
      (void)receive_Router_Busy_or_Available_To_Network(
          pkt, npci, npci->msg_type == static_cast<uint8_t>(network_msg_type_t::router_busy));
      return;
    case static_cast<uint8_t>(network_msg_type_t::init_routing_table):
      if (!_has_dnet(npci) || npci->dst.net == BACNET_NET_GLOBAL_BCAST)
        (void)handle_Initializing_Routing_Table(pkt, npci);
      _relay_message(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::init_routing_table_ack):
      if (!_has_snet(npci)) (void)route_hop_active(in, dl_mac_of(&pkt->src));
      _relay_message(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::what_is_network_number):
      (void)receive_What_Is_Network_Number(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::network_number_is):
      (void)receive_Network_Number_Is(pkt, npci);
      return;
    default:
      break;
  }
  // Unknown types, proprietary ones included.
  if (_src_invalid(pkt, npci)) return;
  if (_is_router() && !_has_dnet(npci) && !(pkt->flags & DL_PACKET_BROADCAST)) {
    if (pkt->flags & NETWORK_PKT_SRC_BUSY) {
      LOG_INFO(network_log_level, "failed to reject unknown type because net(%d) is busy", npci->src.net);
    } else {
      (void)send_Reject_Message_To_Network(in, _has_snet(npci) ? &npci->src : nullptr, dl_mac_of(&pkt->src), 0,
                                           network_reject_reason_t::unknown_type, _prio(npci));
    }
  }
  _relay_message(pkt, npci);
}

// APDUs for this station (no DNET, or the global broadcast).
void _deliver_local(dl_packet_t *pkt, const npci_info_t *npci, datalink_t *in) noexcept {
  if (pkt->buf.length > in->max_npdu) return;
  if (in->net_num_quality == ROUTE_Q_NOT_CONFIGURED && !_has_snet(npci)) {
    if (network_log_level >= LOG_LVL_DEBUG)
      log_write("[DEBUG]", "network_receive_pdu", "disgard local handle from not configured port(%d)",
                in->port_id);
    return;
  }
  network_apdu_handler(pkt, npci);
  if ((pkt->flags & DL_PACKET_BROADCAST) && dl_get_type(in) == dl_type_t::MSTP && network_app().slave_proxy_port_enabled(in))
    network_fake_mstp_apdu_handler(pkt, 255, npci);
}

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
      log_write("[WARN]", "network_relay_route", "direct net(%u) on port(%u) requested by local MAC(%s)",
                npci->dst.net, out->port_id, route_mac_text(in, pkt->src.mac, t));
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
      log_write("[ERROR]", "network_relay_route", "remove DST field failed(%d)", rc);
      return _done(rc);
    }
    mac = *dl_mac_of(&npci->dst);
  }
  if (!_has_snet(npci)) {
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      log_write("[ERROR]", "network_relay_route", "port(%d) add SRC field failed(%d)", in->port_id, rc);
      return _done(rc);
    }
  }
  if (pkt->buf.length > out->max_npdu) return _reject(network_reject_reason_t::too_long);
  if (via_hop) {
    route_hop_increase_count_nolock(e->hop);
    (void)route_entry_update_send_len_nolock(e, pkt->buf.length, true);
  }
  const int rc = out->ops.send_pdu(out, &mac, &pkt->buf, _prio(npci), _expecting_reply(npci));
  if (rc < 0)
    LOG_WARN_AS(network_log_level, "network_relay_route", "out_port(%d) relay failed(%d)", out->port_id, rc);
  else if (network_log_level >= LOG_LVL_DEBUG)
    log_write("[DEBUG]", "network_relay_route", "out_port(%d) relay(%d)", out->port_id, rc);
  return _done(rc);
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------

int network_packet_learn_source(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  pkt->flags = static_cast<uint8_t>((pkt->flags & DL_PACKET_BROADCAST) | NETWORK_PKT_SEND_FRESH);
  if (!_has_snet(npci)) return 0;
  datalink_t *in = network_get_port(pkt->in_port);
  // The way back is through the sender; estimate what the source sent.
  int32_t est = static_cast<int32_t>(pkt->buf.length) - (3 + npci->src.mac_len);
  if (_has_dnet(npci)) est -= 4 + npci->dst.mac_len;
  est += pkt->src.mac_len + 4;
  if (est < 0) est = 0;
  if (est > 0xFFFF) est = 0xFFFF;
  const uint32_t arg = npci->src.mac_len | uint32_t{npci->hop_count} << 8 | static_cast<uint32_t>(est) << 16;
  const int rc = in != nullptr ? route_update_dynamic_entry(npci->src.net, route_state_t::reverse_reachable, in,
                                                           dl_mac_of(&pkt->src), arg)
                               : -EINVAL;
  if (rc < 0) {
    pkt->flags |= NETWORK_PKT_SRC_INVALID;
    return -1;
  }
  const uint32_t r = static_cast<uint32_t>(rc);
  uint8_t f = pkt->flags & DL_PACKET_BROADCAST;
  if (r & 0x1F) f |= NETWORK_PKT_SRC_BUSY;
  f |= static_cast<uint8_t>(((r >> 8) & 3) << NETWORK_PKT_OWN_CLASS_SHIFT);
  if ((r >> 24) & 1) f |= NETWORK_PKT_SEND_FRESH;
  f |= static_cast<uint8_t>(((r >> 16) & 3) << NETWORK_PKT_SEND_CLASS_SHIFT);
  pkt->flags = f;
  return 0;
}

bacnet_address_t network_packet_source(const dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  return _has_snet(npci) ? npci->src : pkt->src;
}

void network_report_reply_len(const dl_packet_t *pkt, const npci_info_t *npci, uint32_t npdu_len) noexcept {
  if (!_has_snet(npci)) return;
  const uint32_t est = npdu_len + 3 + pkt->src.mac_len;
  const uint32_t limit = network_pkt_own_class(pkt->flags) >= 2 ? 501 : 228;
  if (est > limit) (void)route_entry_update_reply_len(npci->src.net, est);
}

int network_relay_check_rule(uint8_t in_port, uint8_t out_port, const bacnet_address_t *src,
                             const bacnet_address_t *dst, const buf_t *npdu, uint32_t npci_len) noexcept {
  if (npdu == nullptr || src == nullptr || dst == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  fwrule_relay_t *rule = network_relay_rule();
  if (rule == nullptr) return 1;
  const int svc = npci_len < npdu->length ? network_app().apdu_service_code(npdu->data + npci_len, npdu->length - npci_len) : -1;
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
  const int svc = npci_len < npdu->length ? network_app().apdu_service_code(npdu->data + npci_len, npdu->length - npci_len) : -1;
  if (svc < 0) {
    LOG_WARN(network_log_level, "discard invalid apdu when DPI");
    return -1;
  }
  return fwrule_gb_check(rule, in_port, src, svc, static_cast<unsigned>(network_get_port_count()), route_now());
}

// ---- receive --------------------------------------------------------------------------

int network_receive_pdu(dl_packet_t *pkt) noexcept {
  datalink_t *in = pkt != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  npci_info_t npci;
  int rc = _decode(pkt, in, &npci);
  if (rc < 0) return rc;
  (void)network_packet_learn_source(pkt, &npci);
  if (npci.control & NPCI_NETWORK_MESSAGE) {
    network_control_handler(pkt, &npci);
    return 0;
  }
  if (pkt->flags & NETWORK_PKT_SRC_INVALID) {
    LOG_WARN(network_log_level, "port(%d) invalid src net(%d) of incoming NPDU", in->port_id, npci.src.net);
    return -1;
  }
  // The decoder leaves an NPDU without APDU to its caller: nothing to deliver or relay.
  if (npci.npci_len >= pkt->buf.length) {
    LOG_WARN(network_log_level, "port(%d) npdu without apdu", in->port_id);
    return -1;
  }
  const bool dnet = _has_dnet(&npci);
  // A global broadcast is both delivered and relayed.
  if (!dnet || npci.dst.net == BACNET_NET_GLOBAL_BCAST) _deliver_local(pkt, &npci, in);
  if (!dnet || !_is_router()) return 0;
  rc = network_relay_handler(pkt, &npci);
  if (rc < 0) LOG_WARN(network_log_level, "relay failed");
  return rc;
}

int network_receive_mstp_proxy_pdu(dl_packet_t *pkt, uint8_t dst_mac) noexcept {
  datalink_t *in = pkt != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  if (dl_get_type(in) != dl_type_t::MSTP) {
    LOG_ERROR(network_log_level, "port(%d) not mstp", in->port_id);
    return -1;
  }
  if (pkt->src.mac_len != 1) {
    LOG_ERROR(network_log_level, "port(%d) invalid src mac len(%d)", in->port_id, pkt->src.mac_len);
    return -1;
  }
  uint8_t local[BACNET_MAC_MAX + 1] = {};
  const int local_len = in->ops.get_local_mac(in, local);
  npci_info_t npci;
  const int rc = _decode(pkt, in, &npci);
  if (rc < 0) return rc;
  pkt->flags = static_cast<uint8_t>((pkt->flags & DL_PACKET_BROADCAST) | NETWORK_PKT_SEND_FRESH);
  const bool own = local_len == 1 && local[0] == pkt->src.mac[0];
  if (!own && _has_snet(&npci)) {
    if (network_packet_learn_source(pkt, &npci) < 0) {
      LOG_WARN(network_log_level, "port(%d) invalid src net(%d) of incoming APDU", in->port_id, npci.src.net);
      return -1;
    }
    if (pkt->flags & NETWORK_PKT_SRC_BUSY) return 0;
  }
  if (npci.control & NPCI_NETWORK_MESSAGE) return 0;
  if (_has_dnet(&npci) && npci.dst.net != BACNET_NET_GLOBAL_BCAST) return 0;
  network_fake_mstp_apdu_handler(pkt, dst_mac, &npci);
  return 0;
}

// ---- relay ---------------------------------------------------------------------------

int network_relay_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept {
  datalink_t *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (!_is_router()) {
    LOG_ERROR(network_log_level, "device is not a Router");
    return -1;
  }
  if (!_has_dnet(npci)) {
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
  if (!_has_snet(npci) && in->net_num_quality == ROUTE_Q_NOT_CONFIGURED) {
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
  if (!_has_snet(npci)) {
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      LOG_ERROR(network_log_level, "port(%d) add SRC field failed(%d)", in->port_id, rc);
      return -1;
    }
  }
  const int rc = route_broadcast_pdu(1u << in->port_id | mask, &pkt->buf, _prio(npci), _expecting_reply(npci));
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
  return send_Reject_Message_To_Network(in, _has_snet(npci) ? &npci->src : nullptr, dl_mac_of(&pkt->src),
                                        npci->dst.net, r.reject, _prio(npci));
}

// ---- local delivery ---------------------------------------------------------------------

namespace {

// The in-port of a packet handed up for delivery, with its NPCI pulled off
// (the caller puts `given` back). None after an error line.
datalink_t *_pull_npci(dl_packet_t *pkt, const npci_info_t *npci, buf_t *given, const char *fn) noexcept {
  datalink_t *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    log_write("[ERROR]", fn, "null argument");
    return nullptr;
  }
  *given = pkt->buf;
  const int pulled = buf_pull(&pkt->buf, npci->npci_len);
  if (pulled < 0) {
    log_write("[ERROR]", fn, "buf pull failed(%d)", pulled);
    return nullptr;
  }
  return in;
}

}  // namespace

void network_apdu_handler(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  buf_t given;
  datalink_t *in = _pull_npci(pkt, npci, &given, __func__);
  if (in == nullptr) return;
  const bool snet = _has_snet(npci);
  // What the path back carries: the learned send class toward a remote
  // source, else the in-port's limit.
  const uint16_t room = snet ? dl_class_max_apdu(network_pkt_send_class(pkt->flags)) : current_max_apdu;
  buf_space_t<DL_MAX_NPDU> reply;
  (void)buf_init(&reply.buf, room);
  const bacnet_address_t src = network_packet_source(pkt, npci);
  const uint16_t flags = static_cast<uint16_t>(((pkt->flags & DL_PACKET_BROADCAST) ? 0x0001 : 0) |
                                               ((pkt->flags & NETWORK_PKT_SEND_FRESH) ? 0x0100 : 0));
  network_app().apdu_handler(network_app().default_app_layer, &pkt->buf, &reply.buf, &src, flags);
  pkt->buf = given;
  if (reply.buf.length == 0) return;
  if (pkt->flags & NETWORK_PKT_SRC_BUSY) {
    LOG_INFO(network_log_level, "failed to reply because net(%d) is busy", src.net);
    return;
  }
  npci_info_t rn;
  int rc = npdu_get_npci_info(&rn, snet ? &npci->src : nullptr, nullptr, _prio(npci), 0, NPDU_APDU);
  if (rc < 0) {
    LOG_WARN(network_log_level, "get npci info failed(%d)", rc);
    return;
  }
  if ((rc = _buf_push_pci(&reply.buf, &rn)) < 0) {
    LOG_ERROR(network_log_level, "reply_apdu push pci failed(%d)", rc);
    return;
  }
  if ((rc = in->ops.send_pdu(in, dl_mac_of(&pkt->src), &reply.buf, _prio(npci), 0)) < 0) {
    LOG_WARN(network_log_level, "dl send failed(%d)", rc);
    return;
  }
  network_report_reply_len(pkt, npci, reply.buf.length);
}

void network_fake_mstp_apdu_handler(dl_packet_t *pkt, uint8_t dst_mac, const npci_info_t *npci) noexcept {
  buf_t given;
  datalink_t *in = _pull_npci(pkt, npci, &given, __func__);
  if (in == nullptr) return;
  const bacnet_address_t src = network_packet_source(pkt, npci);
  network_app().apdu_mstp_proxy_handler(in, &pkt->buf, dst_mac, &src);
  pkt->buf = given;
}
