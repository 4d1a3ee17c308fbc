// Network-layer messages: senders, handlers and body decoders.
#include "network/network_msg.h"

#include <cerrno>
#include <cstring>

#include "network/network_log.h"
#include "network/network_receive.h"
#include "network/route.h"
#include "network/route_discovery.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace {

bool _net_valid(int net) noexcept { return net >= 1 && net <= 65534; }
bool _is_router() noexcept { return network_get_port_count() >= 2; }
uint32_t _port_bit(const datalink_t *p) noexcept { return 1u << p->port_id; }
uint8_t _prio(const npci_info_t *npci) noexcept { return npci->control & NPCI_PRIORITY_MASK; }
bool _has_snet(const npci_info_t *npci) noexcept { return npci->control & NPCI_SNET_PRESENT; }
bool _has_dnet(const npci_info_t *npci) noexcept { return npci->control & NPCI_DNET_PRESENT; }

// The routing-table handler's helpers log under its name.
constexpr const char *k_init_rt = "handle_Initializing_Routing_Table";

// Builds a message in `b` (storage start, full headroom in front): the body,
// then the NPCI for dst (none: local) pushed in front. 0 or negative (logged
// as `fn`).
int _build(buf_t *b, uint32_t room, const bacnet_address_t *dst, network_msg_type_t type,
           std::span<const uint8_t> body, uint8_t prio, bool expecting_reply, const char *fn) noexcept {
  npci_info_t info;
  int rc = npdu_get_npci_info(&info, dst, nullptr, prio, expecting_reply, static_cast<unsigned>(type));
  if (rc < 0) {
    LOG_ERROR_AS(network_log_level, fn, "encode npci info failed(%d)", rc);
    return rc;
  }
  if (buf_init(b, room) < 0 || body.size() > room) return -EMSGSIZE;
  if (!body.empty()) memcpy(b->data, body.data(), body.size());
  b->length = static_cast<uint32_t>(body.size());
  if ((rc = _buf_push_pci(b, &info)) < 0) {
    LOG_ERROR_AS(network_log_level, fn, "encode pci failed(%d)", rc);
    return rc;
  }
  return 0;
}

// One message to mac (none: broadcast) on port.
template <size_t Room>
int _send(datalink_t *port, const dl_mac_t *mac, const bacnet_address_t *dst, network_msg_type_t type,
          std::span<const uint8_t> body, uint8_t prio, bool expecting_reply, const char *fn) noexcept {
  buf_space_t<Room> s;
  const int rc = _build(&s.buf, Room, dst, type, body, prio, expecting_reply, fn);
  if (rc < 0) return rc;
  return port->ops.send_pdu(port, mac, &s.buf, prio, expecting_reply ? 1 : 0);
}

// A list body of count numbers into out (room for NETWORK_MSG_MAX_NETS).
size_t _encode_list(uint8_t *out, const uint16_t *nets, unsigned count) noexcept {
  for (unsigned i = 0; i < count; ++i) bytes_put_be16(out + 2 * i, nets[i]);
  return 2u * count;
}

// Router-Busy/-Available with up to NETWORK_MSG_MAX_NETS numbers on every
// port but `exclude`; failures are logged and do not stop the others.
void _bcast_busy_chunk(datalink_t *exclude, bool busy, const uint16_t *nets, unsigned count) noexcept {
  uint8_t body[2 * NETWORK_MSG_MAX_NETS];
  const size_t len = _encode_list(body, nets, count);
  const auto type = busy ? network_msg_type_t::router_busy : network_msg_type_t::router_available;
  for (int i = 0; i < network_get_port_count(); ++i) {
    datalink_t *p = network_get_port(i);
    if (p == exclude) continue;
    const int rc = _send<NETWORK_MSG_LIST_BUF>(p, nullptr, nullptr, type, {body, len}, 0, false,
                                               "bcast_Router_Busy_or_Available_To_Network");
    if (rc < 0)
      LOG_WARN_AS(network_log_level, "bcast_Router_Busy_or_Available_To_Network", "port(%d) send faild(%d)", i,
                  rc);
  }
}

// The message must be local: no SNET, no DNET.
bool _local_only(const dl_packet_t *pkt, const npci_info_t *npci, const char *fn) noexcept {
  if (!_has_snet(npci) && !_has_dnet(npci)) return true;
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
  if (_is_router()) return 1;
  LOG_DEBUG_AS(network_log_level, fn, "discarded by Non-Router");
  return 0;
}

}  // namespace

// ---- decoders ----------------------------------------------------------------------

std::span<const uint8_t> network_msg_body(const buf_t *npdu, const npci_info_t *npci) noexcept {
  if (npdu == nullptr || npci == nullptr || npdu->data == nullptr || npci->npci_len >= npdu->length) return {};
  return {npdu->data + npci->npci_len, npdu->length - npci->npci_len};
}

int network_msg_decode_list(std::span<const uint8_t> body, uint16_t *out, size_t room) noexcept {
  if (body.size() % 2 != 0) return -EINVAL;
  const size_t n = body.size() / 2;
  if (n > room) return -EMSGSIZE;
  for (size_t i = 0; i < n; ++i) out[i] = bytes_get_be16(&body[2 * i]);
  return static_cast<int>(n);
}

int network_msg_decode_who_is(std::span<const uint8_t> body, uint16_t *net) noexcept {
  if (body.empty()) return 0;
  if (body.size() != 2) return -EINVAL;
  *net = bytes_get_be16(body.data());
  return 1;
}

int network_msg_decode_reject(std::span<const uint8_t> body, uint8_t *reason, uint16_t *net) noexcept {
  if (body.size() != 3) return -EINVAL;
  *reason = body[0];
  *net = bytes_get_be16(&body[1]);
  return 0;
}

int network_msg_decode_net_number_is(std::span<const uint8_t> body, uint16_t *net, uint8_t *flag) noexcept {
  if (body.size() != 3) return -EINVAL;
  *net = bytes_get_be16(body.data());
  *flag = body[2];
  return 0;
}

int network_msg_decode_rt_entry(std::span<const uint8_t> body, size_t *pos, network_rt_entry_t *out) noexcept {
  const size_t at = *pos;
  if (at >= body.size()) return 0;
  if (body.size() - at < 4) return -EINVAL;
  const size_t info_len = body[at + 3];
  if (body.size() - at - 4 < info_len) return -EINVAL;
  out->net = bytes_get_be16(&body[at]);
  out->port_id = body[at + 2];
  out->info = body.subspan(at + 4, info_len);
  *pos = at + 4 + info_len;
  return 1;
}

// ---- senders -----------------------------------------------------------------------

int send_I_Am_Router_To_Network(datalink_t *port, const uint16_t *nets, unsigned count) noexcept {
  if (port == nullptr || nets == nullptr || count == 0 || count > NETWORK_MSG_MAX_NETS) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  uint8_t body[2 * NETWORK_MSG_MAX_NETS];
  const size_t len = _encode_list(body, nets, count);
  const int rc = _send<NETWORK_MSG_LIST_BUF>(port, nullptr, nullptr, network_msg_type_t::i_am_router,
                                             {body, len}, 0, false, __func__);
  LOG_DEBUG(network_log_level, "port(%d), rv = %d", port->port_id, rc);
  return rc;
}

int send_Who_Is_Router_To_Network(datalink_t *port, const dl_mac_t *mac, int net) noexcept {
  if (port == nullptr) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  if (net < 0 || net >= BACNET_NET_GLOBAL_BCAST) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  uint8_t body[2];
  bytes_put_be16(body, static_cast<uint16_t>(net));
  const int rc = _send<NETWORK_MSG_SHORT_BUF>(port, mac, nullptr, network_msg_type_t::who_is_router,
                                              {body, net != 0 ? 2u : 0u}, 0, false, __func__);
  LOG_DEBUG(network_log_level, "port(%d), net(%d), rv = %d", port->port_id, net, rc);
  return rc;
}

int bcast_Who_Is_Router_To_Network(datalink_t *exclude, int net) noexcept {
  if (net < 0 || net >= BACNET_NET_GLOBAL_BCAST) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return -EINVAL;
  }
  for (int i = 0; i < network_get_port_count(); ++i) {
    datalink_t *p = network_get_port(i);
    if (p == exclude) continue;
    const int rc = send_Who_Is_Router_To_Network(p, nullptr, net);
    if (rc < 0) LOG_WARN(network_log_level, "port(%d) send faild(%d)", i, rc);
  }
  return 0;
}

int bcast_Router_Busy_or_Available_To_Network(datalink_t *exclude, bool busy, const uint16_t *nets,
                                              unsigned count) noexcept {
  if (exclude == nullptr || nets == nullptr || count == 0) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  for (unsigned at = 0; at < count; at += NETWORK_MSG_MAX_NETS)
    _bcast_busy_chunk(exclude, busy, nets + at,
                      count - at < NETWORK_MSG_MAX_NETS ? count - at : NETWORK_MSG_MAX_NETS);
  return 0;
}

int bcast_Network_Number_Is(datalink_t *port, int net, bool configured) noexcept {
  if (port == nullptr || !_net_valid(net)) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  uint8_t body[3];
  bytes_put_be16(body, static_cast<uint16_t>(net));
  body[2] = configured ? 1 : 0;
  const int rc = _send<NETWORK_MSG_SHORT_BUF>(port, nullptr, nullptr, network_msg_type_t::network_number_is,
                                              body, 0, false, __func__);
  if (rc < 0) LOG_WARN(network_log_level, "port(%d) send faild(%d)", port->port_id, rc);
  return rc;
}

int bcast_What_Is_Network_Number(datalink_t *port) noexcept {
  if (port == nullptr) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  return _send<NETWORK_MSG_SHORT_BUF>(port, nullptr, nullptr, network_msg_type_t::what_is_network_number, {},
                                      0, false, __func__);
}

int send_Reject_Message_To_Network(datalink_t *port, const bacnet_address_t *dst, const dl_mac_t *mac,
                                   int net, network_reject_reason_t reason, uint8_t priority) noexcept {
  if (port == nullptr || mac == nullptr || net < 0 || net > BACNET_NET_GLOBAL_BCAST) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  uint8_t body[3];
  body[0] = static_cast<uint8_t>(reason);
  bytes_put_be16(body + 1, static_cast<uint16_t>(net));
  const int rc = _send<NETWORK_MSG_SHORT_BUF>(port, mac, dst, network_msg_type_t::reject, body, priority,
                                              false, __func__);
  LOG_DEBUG(network_log_level, "port(%d), rv = %d", port->port_id, rc);
  return rc;
}

int query_Routing_Table(datalink_t *port, const bacnet_address_t *dst, const dl_mac_t *mac) noexcept {
  if (port == nullptr || mac == nullptr) {
    LOG_ERROR(network_log_level, "invalid argument");
    return -EINVAL;
  }
  const uint8_t body[1] = {0};
  const int rc = _send<NETWORK_MSG_SHORT_BUF>(port, mac, dst, network_msg_type_t::init_routing_table, body, 0,
                                              true, __func__);
  LOG_DEBUG(network_log_level, "port(%d), rv = %d", port->port_id, rc);
  return rc;
}

// ---- handlers ----------------------------------------------------------------------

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
  if (!_is_router()) {
    LOG_DEBUG(network_log_level, "ok");
    return 0;
  }
  if (failed) return -1;
  const int rc = route_broadcast_pdu(_port_bit(in), &pkt->buf, _prio(npci), 0);
  if (rc < 0) LOG_WARN(network_log_level, "bcast exclude port(%d) failed", in->port_id);
  else LOG_DEBUG(network_log_level, "bcast exclude port(%d)", in->port_id);
  return rc;
}

int receive_Who_Is_Router_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (_has_dnet(npci)) {
    LOG_WARN(network_log_level, "port(%d) this message should always be sent to local network", in->port_id);
    return -1;
  }
  const auto body = network_msg_body(&pkt->buf, npci);
  uint16_t net = 0;
  const int has_net = network_msg_decode_who_is(body, &net);
  if (has_net == 0) {
    if (_has_snet(npci)) {
      LOG_WARN(network_log_level, "port(%d) Who_Is_Router_To_Network without dnet should not be relayed",
               in->port_id);
      return -1;
    }
    if (!_is_router()) return 0;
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
  if (!_is_router()) return 0;
  // Unknown here: the query goes on to the other networks, with our side as its source.
  if (!_has_snet(npci)) {
    if (in->net_num_quality == ROUTE_Q_NOT_CONFIGURED) return 0;
    const int rc = npdu_add_src_field(&pkt->buf, &pkt->src);
    if (rc < 0) {
      LOG_ERROR(network_log_level, "add SRC field failed(%d)", rc);
      return rc;
    }
  } else if (pkt->flags & NETWORK_PKT_SRC_INVALID) {
    return -1;
  }
  return route_broadcast_pdu(_port_bit(in), &pkt->buf, _prio(npci), 0);
}

int receive_Reject_Message_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (_has_dnet(npci) && npci->dst.mac_len == 0) {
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
      arg = _has_dnet(npci) ? 1 : 0;  // on its way elsewhere: the refused NPDU was a relayed one
      break;
    default:
      // Any other reason only tells that the sender is alive.
      if (!_has_snet(npci)) (void)route_hop_active(in, dl_mac_of(&pkt->src));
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
    if (!_is_router()) return 0;
    const int rc = route_broadcast_pdu(_port_bit(in), &pkt->buf, _prio(npci), 0);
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
  if (_is_router()) {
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
  if (rc == 0) rc = in->ops.send_pdu(in, dl_mac_of(&pkt->src), &s.buf, _prio(npci), 0);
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
  if (_has_snet(npci)) {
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
  if (_buf_push_pci(&s.buf, ack) < 0 || in->ops.send_pdu(in, dl_mac_of(&pkt->src), &s.buf, _prio(npci), 0) < 0) {
    LOG_WARN_AS(network_log_level, k_init_rt, "port(%d) send failed", in->port_id);
    return -1;
  }
  if (_has_snet(npci)) network_report_reply_len(pkt, npci, s.buf.length);
  LOG_DEBUG(network_log_level, "port(%d) report port_nums(%u)", in->port_id, n);
  return 0;
}

}  // namespace

int handle_Initializing_Routing_Table(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  datalink_t *in;
  if (!_args_ok(pkt, npci, &in, __func__)) return -EINVAL;
  if (!_is_router()) {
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
  const int rc = npdu_get_npci_info(&ack, _has_snet(npci) ? &npci->src : nullptr, nullptr, _prio(npci), 0,
                                    static_cast<unsigned>(network_msg_type_t::init_routing_table_ack));
  if (rc < 0) {
    LOG_ERROR(network_log_level, "encode npci info failed(%d)", rc);
    return rc;
  }
  return body[0] > 0 ? _routing_table_update(pkt, npci, in, body, &ack)
                     : _routing_table_query(pkt, npci, in, body, &ack);
}
