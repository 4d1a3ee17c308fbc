// Receive path of the network layer: every NPDU a port hands up is decoded,
// teaches the route back to its source network, and is handled as a
// network-layer message, delivered to the router's own device, or relayed
// under the forwarding rules. Runs on the default loop thread with the
// process-wide lock held. The network module registers both entries on
// every port (dl_set_receiver).
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/npdu.h"

// Entry of every NPDU a port receives (not the MS/TP proxy frames). 0 or a
// non-negative relay result; -EINVAL, the decoder's code or -1.
int network_receive_pdu(dl_packet_t *pkt) noexcept;
// Entry of the frames an MS/TP port overhears for proxied slaves (dst_mac:
// the station the frame was addressed to). Nothing is relayed on this path.
int network_receive_mstp_proxy_pdu(dl_packet_t *pkt, uint8_t dst_mac) noexcept;

// Local delivery to the router's own device; a reply goes back to the
// sender. The packet's buffer is as given afterwards.
void network_apdu_handler(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// Delivery to the slave proxy; the buffer is as given afterwards.
void network_fake_mstp_apdu_handler(dl_packet_t *pkt, uint8_t dst_mac, const npci_info_t *npci) noexcept;
