// Network-layer messages received: the dispatch by message type and the
// handler of each type.
#include "network/network_control.h"

#include <cerrno>
#include <cstring>

#include "network/network_log.h"
#include "network/network_msg.h"
#include "network/network_pkt.h"
#include "network/network_relay.h"
#include "network/route.h"
#include "network/route_discovery.h"
#include "network/route_internal.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace {

bool _net_valid(int net) noexcept { return net >= 1 && net <= 65534; }
uint32_t _port_bit(const datalink_t *p) noexcept { return 1u << p->port_id; }

// The routing-table handler's helpers log under its name.
constexpr const char *k_init_rt = "handle_Initializing_Routing_Table";

// The message must be local: no SNET, no DNET.
bool _local_only(const dl_packet_t *pkt, const npci_info_t *npci, const char *fn) noexcept {
  if (!npci_has_snet(npci) && !npci_has_dnet(npci)) return true;
  LOG_WARN_AS(network_log_level, fn, "port(%d) it should always be local message", pkt->in_port);
  return false;
}

bool _args_ok(const dl_packet_t *pkt, const npci_info_t *npci, datalink_t **in, const char *fn) noexcept {
  *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (*in != nullptr) return true;
  LOG_ERROR_AS(network_log_level, fn, "null argument");
  return false;
}

// The gate of the network-number messages: they must be local and only a
// router heeds them. 1 to go on, else the handler's result.
int _router_local(const dl_packet_t *pkt, const npci_info_t *npci, datalink_t **in, const char *fn) noexcept {
  if (!_args_ok(pkt, npci, in, fn)) return -EINVAL;
  if (!_local_only(pkt, npci, fn)) return -1;
  if (network_is_router()) return 1;
  LOG_DEBUG_AS(network_log_level, fn, "discarded by Non-Router");
  return 0;
}


// Relays a network-layer message that carries a DNET, in a router.
void _relay_message(dl_packet_t *pkt, npci_info_t *npci) noexcept {
  if (!npci_has_dnet(npci) || !network_is_router()) return;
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
  LOG_WARN_AS(network_log_level, "network_control_handler", "port(%d) invalid src net(%d)", pkt->in_port,
              npci->src.net);
  return true;
}

}  // namespace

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
      if (!npci_has_dnet(npci) || npci->dst.net == BACNET_NET_GLOBAL_BCAST)
        (void)handle_Initializing_Routing_Table(pkt, npci);
      _relay_message(pkt, npci);
      return;
    case static_cast<uint8_t>(network_msg_type_t::init_routing_table_ack):
      if (!npci_has_snet(npci)) (void)route_hop_active(in, dl_mac_of(&pkt->src));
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
  if (network_is_router() && !npci_has_dnet(npci) && !(pkt->flags & DL_PACKET_BROADCAST)) {
    if (pkt->flags & NETWORK_PKT_SRC_BUSY) {
      LOG_INFO(network_log_level, "failed to reject unknown type because net(%d) is busy", npci->src.net);
    } else {
      (void)send_Reject_Message_To_Network(in, npci_has_snet(npci) ? &npci->src : nullptr, dl_mac_of(&pkt->src), 0,
                                           network_reject_reason_t::unknown_type, npci_priority(npci));
    }
  }
  _relay_message(pkt, npci);
}


int receive_I_Am_Router_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (!_local_only(pkt, npci, __func__)) return -1;
  LOG_DEBUG(network_log_level, "in_port(%d) npdu_len(%d) npci_len(%d)", in->port_id, pkt->buf.length,
            npci->npci_len);
  const auto body = network_msg_body(&pkt->buf, npci);
  uint16_t nets[DL_MAX_NPDU / 2];
  const int n = network_msg_decode_list(body, nets, std::size(nets));
  if (n <= 0) {
    LOG_WARN(network_log_level, "invalid nud_len(%d)", static_cast<int>(body.size()));
    return -1;
  }
  bool failed = false;
  for (int i = 0; i < n; ++i) {
    if (route_update_dynamic_entry(nets[i], route_state_t::reachable, in, dl_mac_of(&pkt->src), 0) < 0) {
      LOG_WARN(network_log_level, "update dynamic entry net(%d) failed", nets[i]);
      failed = true;
    }
  }
  if (!network_is_router()) {
    LOG_DEBUG(network_log_level, "ok");
    return 0;
  }
  if (failed) return -1;
  const int rc = route_broadcast_pdu(_port_bit(in), &pkt->buf, npci_priority(npci), 0);
  if (rc < 0) LOG_WARN(network_log_level, "bcast exclude port(%d) failed", in->port_id);
  else LOG_DEBUG(network_log_level, "bcast exclude port(%d)", in->port_id);
  return rc;
}

int receive_Who_Is_Router_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (npci_has_dnet(npci)) {
    LOG_WARN(network_log_level, "port(%d) this message should always be sent to local network", in->port_id);
    return -1;
  }
  const auto body = network_msg_body(&pkt->buf, npci);
  uint16_t net = 0;
  const int has_net = network_msg_decode_who_is(body, &net);
  if (has_net == 0) {
    if (npci_has_snet(npci)) {
      LOG_WARN(network_log_level, "port(%d) Who_Is_Router_To_Network without dnet should not be relayed",
               in->port_id);
      return -1;
    }
    if (!network_is_router()) return 0;
    uint16_t nets[NETWORK_NET_LIST_ROOM];
    const int n = route_get_reachable_net_exclude_port(in, nets, NETWORK_NET_LIST_ROOM);
    if (n < 0) {
      LOG_ERROR(network_log_level, "get reachable net failed(%d)", n);
      return -1;
    }
    for (int at = 0; at < n; at += NETWORK_MSG_MAX_NETS) {
      const int k = n - at < static_cast<int>(NETWORK_MSG_MAX_NETS) ? n - at : NETWORK_MSG_MAX_NETS;
      if (send_I_Am_Router_To_Network(in, nets + at, static_cast<unsigned>(k)) < 0) {
        LOG_WARN(network_log_level, "port(%d) send I_Am_Router_To_Network failed", in->port_id);
        return -1;
      }
      LOG_DEBUG(network_log_level, "port(%d) send I_Am_Router_to_Network", in->port_id);
    }
    return 0;
  }
  if (has_net < 0) {
    LOG_WARN(network_log_level, "invalid payload len(%d)", static_cast<int>(body.size()));
    return -1;
  }
  if (!_net_valid(net)) {
    LOG_WARN(network_log_level, "invalid net(%d)", net);
    return -1;
  }
  const int port = route_who_is_find(net, pkt);
  if (port < 0) {
    LOG_WARN(network_log_level, "find net(%d) failed", net);
    return -1;
  }
  if (port != ROUTE_NO_PORT) {
    if (port == in->port_id) return 0;  // the asker is on the route's side
    const int rc = send_I_Am_Router_To_Network(in, &net, 1);
    if (rc < 0) LOG_WARN(network_log_level, "send I_Am_Router_to_Network failed(%d)", rc);
    else LOG_DEBUG(network_log_level, "send I_Am_Router_to_Network(%d)", net);
    return rc;
  }
  if (!network_is_router()) return 0;
  // Unknown here: the query goes on to the other networks, with our side as its source.
  if (!npci_has_snet(npci)) {
    if (in->net_num_quality == ROUTE_Q_NOT_CONFIGURED) return 0;
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      LOG_ERROR(network_log_level, "add SRC field failed(%d)", rc);
      return rc;
    }
  } else if (pkt->flags & NETWORK_PKT_SRC_INVALID) {
    return -1;
  }
  return route_broadcast_pdu(_port_bit(in), &pkt->buf, npci_priority(npci), 0);
}

int receive_Reject_Message_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (npci_has_dnet(npci) && npci->dst.mac_len == 0) {
    LOG_WARN(network_log_level, "reject message should not be remote/global broadcast");
    return -1;
  }
  const auto body = network_msg_body(&pkt->buf, npci);
  uint8_t reason = 0;
  uint16_t net = 0;
  if (network_msg_decode_reject(body, &reason, &net) < 0) {
    LOG_WARN(network_log_level, "invalid payload len(%d)", static_cast<int>(body.size()));
    return -1;
  }
  route_state_t state;
  uint32_t arg = 0;
  switch (reason) {
    case static_cast<uint8_t>(network_reject_reason_t::no_route):
      state = route_state_t::no_route;
      break;
    case static_cast<uint8_t>(network_reject_reason_t::busy):
      state = route_state_t::busy;
      break;
    case static_cast<uint8_t>(network_reject_reason_t::too_long):
      state = route_state_t::msg_too_long;
      arg = npci_has_dnet(npci) ? 1 : 0;  // on its way elsewhere: the refused NPDU was a relayed one
      break;
    default:
      // Any other reason only tells that the sender is alive.
      if (!npci_has_snet(npci)) (void)route_hop_active(in, dl_mac_of(&pkt->src));
      LOG_DEBUG(network_log_level, "dnet(%d) reject_reason(%d)", net, reason);
      return 0;
  }
  if (!_net_valid(net)) {
    LOG_WARN(network_log_level, "invalid dnet(%d) to reject", net);
    return -1;
  }
  const int rc = route_update_dynamic_entry(net, state, in, dl_mac_of(&pkt->src), arg);
  if (rc < 0) {
    if (!(pkt->flags & DL_PACKET_BROADCAST))
      LOG_WARN(network_log_level, "update net(%d) reason(%d) route fail", net, reason);
    return rc;
  }
  LOG_DEBUG(network_log_level, "dnet(%d) reject_reason(%d)", net, reason);
  return 0;
}

int receive_Router_Busy_or_Available_To_Network(dl_packet_t *pkt, const npci_info_t *npci, bool busy) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (!_local_only(pkt, npci, __func__)) return -1;
  const char *what = busy ? "Busy" : "Available";
  LOG_DEBUG(network_log_level, "in_port(%d) %s npdu_len(%d) npci_len(%d)", in->port_id, what,
            pkt->buf.length, npci->npci_len);
  const auto body = network_msg_body(&pkt->buf, npci);
  uint16_t nets[NETWORK_NET_LIST_ROOM];
  const int n = network_msg_decode_list(body, nets, NETWORK_NET_LIST_ROOM);
  if (n < 0) {
    LOG_WARN(network_log_level, "invalid nud_len(%d)", static_cast<int>(body.size()));
    return -1;
  }
  const auto state = busy ? route_state_t::busy : route_state_t::available;
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      if (!_net_valid(nets[i])) {
        LOG_WARN(network_log_level, "invalid net(%d)", nets[i]);
        return -1;
      }
    }
    bool failed = false;
    for (int i = 0; i < n; ++i) {
      if (route_update_dynamic_entry(nets[i], state, in, dl_mac_of(&pkt->src), 0) < 0) {
        LOG_WARN(network_log_level, "dynamic update net(%d) %s failed", nets[i], what);
        failed = true;
      }
    }
    if (failed) return -1;
    if (!network_is_router()) return 0;
    const int rc = route_broadcast_pdu(_port_bit(in), &pkt->buf, npci_priority(npci), 0);
    LOG_DEBUG(network_log_level, "bcast to ports exclude in_port(%d), rv = %d", in->port_id, rc);
    return rc;
  }
  // An empty list stands for every network behind the sender.
  const int k = route_port_get_reachable_net_on_mac_set_busy(in, busy, dl_mac_of(&pkt->src), nets,
                                                             NETWORK_NET_LIST_ROOM);
  if (k < 0) {
    LOG_WARN(network_log_level, "get reachable net failed(%d)", k);
    return -1;
  }
  if (k == 0) {
    LOG_WARN(network_log_level, "no reachable net");
    return 0;
  }
  if (network_is_router()) {
    const int rc = bcast_Router_Busy_or_Available_To_Network(in, busy, nets, static_cast<unsigned>(k));
    if (rc < 0) LOG_WARN(network_log_level, "bcast Route %s failed(%d)", what, rc);
  }
  LOG_DEBUG(network_log_level, "ok");
  return 0;
}

int receive_What_Is_Network_Number(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (const int gate = _router_local(pkt, npci, &in, __func__); gate != 1) return gate;
  LOG_DEBUG(network_log_level, "in_port(%d) npdu_len(%d) npci_len(%d)", in->port_id, pkt->buf.length,
            npci->npci_len);
  const auto body = network_msg_body(&pkt->buf, npci);
  if (!body.empty()) {
    LOG_WARN(network_log_level, "port(%d) payload should be 0, but %d", in->port_id, static_cast<int>(body.size()));
    return -EINVAL;
  }
  if (in->net_num_quality == ROUTE_Q_NOT_CONFIGURED) return 0;
  return bcast_Network_Number_Is(in, in->net_num, in->net_num_quality == ROUTE_Q_CONFIGURED);
}

int receive_Network_Number_Is(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (const int gate = _router_local(pkt, npci, &in, __func__); gate != 1) return gate;
  const auto body = network_msg_body(&pkt->buf, npci);
  uint16_t net = 0;
  uint8_t flag = 0;
  if (network_msg_decode_net_number_is(body, &net, &flag) < 0) {
    LOG_WARN(network_log_level, "port(%d) payload should be 3, but %d", in->port_id, static_cast<int>(body.size()));
    return -EINVAL;
  }
  if (flag >= 2) {
    LOG_WARN(network_log_level, "unknown flag(%d)", flag);
    return -EINVAL;
  }
  // Learned from a learned value (1) or from a configured one (2).
  if (route_update_direct_entry(net, in, static_cast<uint8_t>(flag + 1)) < 0) {
    LOG_WARN(network_log_level, "update port network number failed");
    return -1;
  }
  return 0;
}

namespace {

// Initialize-Routing-Table with entries: binds or deletes each network as
// configured, then acknowledges. Entries applied before a failure stay.
int _routing_table_update(dl_packet_t *pkt, const npci_info_t *npci, datalink_t *in,
                          std::span<const uint8_t> body, const npci_info_t *ack) noexcept {
  const unsigned count = body[0];
  const int ports = network_get_port_count();
  size_t pos = 1;
  for (unsigned i = 0; i < count; ++i) {
    network_rt_entry_t ent;
    if (network_msg_decode_rt_entry(body, &pos, &ent) <= 0) {
      LOG_WARN_AS(network_log_level, k_init_rt, "port(%d) partial port field", in->port_id);
      return -EINVAL;
    }
    if (!_net_valid(ent.net)) {
      LOG_WARN_AS(network_log_level, k_init_rt, "invalid net(%d)", ent.net);
      return -1;
    }
    if (ent.port_id > ports) {
      LOG_WARN_AS(network_log_level, k_init_rt, "from in_port(%d), no such port(%d)", in->port_id,
                  ent.port_id - 1);
      return -1;
    }
    const int rc = ent.port_id == 0 ? route_delete_direct_entry(ent.net)
                                    : route_update_direct_entry(ent.net, network_get_port(ent.port_id - 1),
                                                                ROUTE_Q_CONFIGURED);
    if (rc < 0) {
      LOG_WARN_AS(network_log_level, k_init_rt, "update for delete entry failed(%d)", rc);
      return rc;
    }
  }
  if (pos != body.size()) {
    LOG_WARN_AS(network_log_level, k_init_rt, "from in_port(%d), unknown padding data %d bytes", in->port_id,
                static_cast<int>(body.size() - pos));
    return -1;
  }
  // The networks moved: the route back to the requester is learned anew.
  if (network_packet_learn_source(pkt, npci) < 0) return -EINVAL;
  if (pkt->flags & NETWORK_PKT_SRC_BUSY) return 0;
  buf_space_t<NETWORK_MSG_SHORT_BUF> s;
  (void)buf_init(&s.buf, NETWORK_MSG_SHORT_BUF);
  int rc = _buf_push_pci(&s.buf, ack);
  if (rc == 0) rc = in->ops.send_pdu(in, dl_mac_of(&pkt->src), &s.buf, npci_priority(npci), 0);
  if (rc < 0)
    LOG_WARN_AS(network_log_level, k_init_rt, "port(%d) send ack failed(%d)", in->port_id, rc);
  else
    LOG_DEBUG(network_log_level, "port(%d) set port_nums(%u)", in->port_id, count);
  return rc;
}

// Initialize-Routing-Table without entries: the numbered ports, as far as the
// path back to the requester carries them.
int _routing_table_query(dl_packet_t *pkt, const npci_info_t *npci, datalink_t *in,
                         std::span<const uint8_t> body, const npci_info_t *ack) noexcept {
  if (pkt->flags & (NETWORK_PKT_SRC_INVALID | NETWORK_PKT_SRC_BUSY)) return -EINVAL;
  if (body.size() > 1) {
    LOG_WARN_AS(network_log_level, k_init_rt, "in_port(%d) payload should be 1, but %d", in->port_id,
                static_cast<int>(body.size()));
    return -EINVAL;
  }
  uint32_t room = in->max_npdu;
  if (npci_has_snet(npci)) {
    room = route_class_max_npdu(network_pkt_send_class(pkt->flags));
    const uint32_t cut = pkt->src.mac_len + 3u;
    room = room > cut ? room - cut : 0;
  }
  buf_space_t<NETWORK_MSG_LIST_BUF> s;
  (void)buf_init(&s.buf, NETWORK_MSG_LIST_BUF);
  uint8_t *p = s.buf.data;
  unsigned n = 0;
  uint32_t len = ack->npci_len + 1u;
  for (int i = 0; i < network_get_port_count(); ++i) {
    const datalink_t *port = network_get_port(i);
    if (port->net_num_quality == ROUTE_Q_NOT_CONFIGURED) continue;
    if (len + 4 > room) break;
    bytes_put_be16(p + 1 + 4 * n, port->net_num);
    p[3 + 4 * n] = static_cast<uint8_t>(i + 1);
    p[4 + 4 * n] = 0;
    ++n;
    len += 4;
  }
  if (n == 0) return 0;
  p[0] = static_cast<uint8_t>(n);
  s.buf.length = 1 + 4 * n;
  if (_buf_push_pci(&s.buf, ack) < 0 || in->ops.send_pdu(in, dl_mac_of(&pkt->src), &s.buf, npci_priority(npci), 0) < 0) {
    LOG_WARN_AS(network_log_level, k_init_rt, "port(%d) send failed", in->port_id);
    return -1;
  }
  if (npci_has_snet(npci)) network_report_reply_len(pkt, npci, s.buf.length);
  LOG_DEBUG(network_log_level, "port(%d) report port_nums(%u)", in->port_id, n);
  return 0;
}

}  // namespace

int handle_Initializing_Routing_Table(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (!network_is_router()) {
    LOG_DEBUG(network_log_level, "discarded by Non-Router");
    return 0;
  }
  if (pkt->flags & DL_PACKET_BROADCAST) {
    LOG_WARN(network_log_level, "bcasted request is not accepted");
    return -EINVAL;
  }
  const auto body = network_msg_body(&pkt->buf, npci);
  if (body.empty()) {
    LOG_WARN(network_log_level, "in_port(%d) npdu should have payload", in->port_id);
    return -EINVAL;
  }
  npci_info_t ack;
  const int rc = npdu_get_npci_info(&ack, npci_has_snet(npci) ? &npci->src : nullptr, nullptr, npci_priority(npci), 0,
                                    static_cast<unsigned>(network_msg_type_t::init_routing_table_ack));
  if (rc < 0) {
    LOG_ERROR(network_log_level, "encode npci info failed(%d)", rc);
    return rc;
  }
  return body[0] > 0 ? _routing_table_update(pkt, npci, in, body, &ack)
                     : _routing_table_query(pkt, npci, in, body, &ack);
}
