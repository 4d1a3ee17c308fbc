// Network-layer messages: the senders and the body decoders.
#include "network/network_msg.h"

#include <cerrno>
#include <cstring>

#include "network/network_log.h"
#include "network/route.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace {

bool _net_valid(int net) noexcept { return net >= 1 && net <= 65534; }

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
