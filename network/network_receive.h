// Receive path of the network layer: every NPDU a port hands up is decoded,
// teaches the route back to its source network, and is handled as a
// network-layer message, delivered to the router's own device, or relayed
// under the forwarding rules. Runs on the default loop thread with the
// process-wide lock held.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/npdu.h"
#include "network/route.h"

// dl_packet_t flags that the network layer sets on every NPDU (bit 0,
// DL_PACKET_BROADCAST, is the datalink's).
inline constexpr uint8_t NETWORK_PKT_SRC_INVALID = 0x02;  // the SNET could not be learned
inline constexpr uint8_t NETWORK_PKT_SRC_BUSY = 0x04;     // the route to the source is busy
inline constexpr uint8_t NETWORK_PKT_OWN_CLASS_SHIFT = 3; // bits 3-4: own-traffic class of that route
inline constexpr uint8_t NETWORK_PKT_SEND_FRESH = 0x20;   // its send class is confirmed
inline constexpr uint8_t NETWORK_PKT_SEND_CLASS_SHIFT = 6; // bits 6-7: its send class

constexpr uint8_t network_pkt_own_class(uint8_t flags) noexcept { return (flags >> 3) & 3; }
constexpr uint8_t network_pkt_send_class(uint8_t flags) noexcept { return (flags >> 6) & 3; }

// Entry of every NPDU a port receives (not the MS/TP proxy frames). 0 or a
// non-negative relay result; -EINVAL, the decoder's code or -1.
int network_receive_pdu(dl_packet_t *pkt) noexcept;
// Entry of the frames an MS/TP port overhears for proxied slaves (dst_mac:
// the station the frame was addressed to). Nothing is relayed on this path.
int network_receive_mstp_proxy_pdu(dl_packet_t *pkt, uint8_t dst_mac) noexcept;

// Relays an NPDU that carries a DNET (hop count decremented here); takes
// route_table_rwlock for a remote DNET and holds it across the send.
int network_relay_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept;
// Relays toward entry (learned, direct, or none: no route); route_table_rwlock
// held. Also used for packets released from the packet cache. The send
// result, 0 (dropped), -1, -EINVAL, a rule result, or the Reject's result.
int network_relay_route(route_entry_t *entry, dl_packet_t *pkt, npci_info_t *npci) noexcept;
// Local delivery to the router's own device; a reply goes back to the
// sender. The packet's buffer is as given afterwards.
void network_apdu_handler(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// Delivery to the slave proxy; the buffer is as given afterwards.
void network_fake_mstp_apdu_handler(dl_packet_t *pkt, uint8_t dst_mac, const npci_info_t *npci) noexcept;

// Recomputes flag bits 1-7 of a decoded packet and, with SNET, learns the
// route back through its sender. 0, or -1 when the SNET could not be learned
// (flag bit 1 set).
int network_packet_learn_source(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// The NPDU's source: SNET/SADR when present, else the sender on the in-port's network.
[[nodiscard]] bacnet_address_t network_packet_source(const dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// After a reply of npdu_len bytes went back to a remote source: reports it
// when it is long for the source route's own-traffic class.
void network_report_reply_len(const dl_packet_t *pkt, const npci_info_t *npci, uint32_t npdu_len) noexcept;

// The forwarding rules over an APDU behind npci_len bytes of NPCI.
// Relay rule: 1 pass (also without a compiled rule), 0 drop, -1 undecodable
// APDU, -EINVAL without a buffer.
[[nodiscard]] int network_relay_check_rule(uint8_t in_port, uint8_t out_port, const bacnet_address_t *src,
                                           const bacnet_address_t *dst, const buf_t *npdu,
                                           uint32_t npci_len) noexcept;
// Global-broadcast rule: the mask of ports not to forward to (0 without a
// compiled rule); -1 (all bits) for an undecodable APDU or no buffer.
[[nodiscard]] int64_t network_gb_check_rule(uint8_t in_port, const bacnet_address_t *src, const buf_t *npdu,
                                            uint32_t npci_len) noexcept;
