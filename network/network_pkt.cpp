// The route back to a packet's source: learned from it, and told how long
// the replies toward it are.
#include "network/network_pkt.h"

#include <cerrno>

#include "network/route.h"

int network_packet_learn_source(dl_packet_t *pkt, const npci_info_t *npci) noexcept {
  pkt->flags = static_cast<uint8_t>((pkt->flags & DL_PACKET_BROADCAST) | NETWORK_PKT_SEND_FRESH);
  if (!npci_has_snet(npci)) return 0;
  datalink_t *in = network_get_port(pkt->in_port);
  // The way back is through the sender; estimate what the source sent.
  int32_t est = static_cast<int32_t>(pkt->buf.length) - (3 + npci->src.mac_len);
  if (npci_has_dnet(npci)) est -= 4 + npci->dst.mac_len;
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
  return npci_has_snet(npci) ? npci->src : pkt->src;
}

void network_report_reply_len(const dl_packet_t *pkt, const npci_info_t *npci, uint32_t npdu_len) noexcept {
  if (!npci_has_snet(npci)) return;
  const uint32_t est = npdu_len + 3 + pkt->src.mac_len;
  const uint32_t limit = network_pkt_own_class(pkt->flags) >= 2 ? 501 : 228;
  if (est > limit) (void)route_entry_update_reply_len(npci->src.net, est);
}
