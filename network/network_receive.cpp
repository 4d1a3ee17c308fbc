// Receive and local delivery of NPDUs: every NPDU a port hands up is
// decoded, teaches the route back to its source, and goes to the message
// dispatch, the router's own device or the relay path.
#include "network/network_receive.h"

#include <cerrno>
#include <cstring>

#include "network/apdu_delivery.h"
#include "network/network_control.h"
#include "network/network_hooks.h"
#include "network/network_log.h"
#include "network/network_pkt.h"
#include "network/network_relay.h"
#include "network/route.h"
#include "platform/log.h"

namespace {

void _warn_decode_failed(const dl_packet_t *pkt, const datalink_t *in) noexcept {
  if (network_log_level < LOG_LVL_WARN) return;
  char t[DL_MAC_TEXT_SIZE];
  LOG_WARN_AS(network_log_level, "network_receive_pdu", "port(%u) npdu from MAC(%s) decode pci failed",
              in->port_id, route_mac_text(in, pkt->src.mac, t));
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

// APDUs for this station (no DNET, or the global broadcast).
void _deliver_local(dl_packet_t *pkt, const npci_info_t *npci, datalink_t *in) noexcept {
  if (pkt->buf.length > in->max_npdu) return;
  if (in->net_num_quality == ROUTE_Q_NOT_CONFIGURED && !npci_has_snet(npci)) {
    LOG_DEBUG_AS(network_log_level, "network_receive_pdu", "disgard local handle from not configured port(%d)",
                 in->port_id);
    return;
  }
  network_apdu_handler(pkt, npci);
  if ((pkt->flags & DL_PACKET_BROADCAST) && dl_get_type(in) == dl_type_t::mstp &&
      network_app().slave_proxy_port_enabled(in))
    network_fake_mstp_apdu_handler(pkt, 255, npci);
}

}  // namespace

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
  const bool dnet = npci_has_dnet(&npci);
  // A global broadcast is both delivered and relayed.
  if (!dnet || npci.dst.net == BACNET_NET_GLOBAL_BCAST) _deliver_local(pkt, &npci, in);
  if (!dnet || !network_is_router()) return 0;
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
  if (dl_get_type(in) != dl_type_t::mstp) {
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
  if (!own && npci_has_snet(&npci)) {
    if (network_packet_learn_source(pkt, &npci) < 0) {
      LOG_WARN(network_log_level, "port(%d) invalid src net(%d) of incoming APDU", in->port_id, npci.src.net);
      return -1;
    }
    if (pkt->flags & NETWORK_PKT_SRC_BUSY) return 0;
  }
  if (npci.control & NPCI_NETWORK_MESSAGE) return 0;
  if (npci_has_dnet(&npci) && npci.dst.net != BACNET_NET_GLOBAL_BCAST) return 0;
  network_fake_mstp_apdu_handler(pkt, dst_mac, &npci);
  return 0;
}

// ---- local delivery ---------------------------------------------------------------------

namespace {

// The in-port of a packet handed up for delivery, with its NPCI pulled off
// (the caller puts `given` back). None after an error line.
datalink_t *_pull_npci(dl_packet_t *pkt, const npci_info_t *npci, buf_t *given, const char *fn) noexcept {
  datalink_t *in = pkt != nullptr && npci != nullptr ? network_get_port(pkt->in_port) : nullptr;
  if (in == nullptr) {
    LOG_ERROR_AS(network_log_level, fn, "null argument");
    return nullptr;
  }
  *given = pkt->buf;
  const int pulled = buf_pull(&pkt->buf, npci->npci_len);
  if (pulled < 0) {
    LOG_ERROR_AS(network_log_level, fn, "buf pull failed(%d)", pulled);
    return nullptr;
  }
  return in;
}

}  // namespace

void network_apdu_handler(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  buf_t given;
  datalink_t *in = _pull_npci(pkt, npci, &given, __func__);
  if (in == nullptr) return;
  const bool snet = npci_has_snet(npci);
  // What the path back carries: the learned send class toward a remote
  // source, else the in-port's limit.
  const uint16_t room = snet ? dl_class_max_apdu(network_pkt_send_class(pkt->flags)) : current_max_apdu;
  buf_space_t<DL_MAX_NPDU> reply;
  (void)buf_init(&reply.buf, room);
  const bacnet_address_t src = network_packet_source(pkt, npci);
  const uint16_t flags = static_cast<uint16_t>(((pkt->flags & DL_PACKET_BROADCAST) ? APDU_FLAG_BROADCAST : 0) |
                                               ((pkt->flags & NETWORK_PKT_SEND_FRESH) ? APDU_FLAG_PATH_KNOWN : 0));
  network_app().apdu_handler(network_app().default_app_layer, &pkt->buf, &reply.buf, &src, flags);
  pkt->buf = given;
  if (reply.buf.length == 0) return;
  if (pkt->flags & NETWORK_PKT_SRC_BUSY) {
    LOG_INFO(network_log_level, "failed to reply because net(%d) is busy", src.net);
    return;
  }
  npci_info_t rn;
  int rc = npdu_get_npci_info(&rn, snet ? &npci->src : nullptr, nullptr, npci_priority(npci), 0, NPDU_APDU);
  if (rc < 0) {
    LOG_WARN(network_log_level, "get npci info failed(%d)", rc);
    return;
  }
  if ((rc = _buf_push_pci(&reply.buf, &rn)) < 0) {
    LOG_ERROR(network_log_level, "reply_apdu push pci failed(%d)", rc);
    return;
  }
  if ((rc = in->ops.send_pdu(in, dl_mac_of(&pkt->src), &reply.buf, npci_priority(npci), 0)) < 0) {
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
