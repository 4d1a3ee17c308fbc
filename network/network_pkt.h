// What the receive, relay, message and send paths share about a received
// packet: the network layer's flags in dl_packet_t, and the route back to
// the packet's source.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "network/npdu.h"

// dl_packet_t flags that the network layer sets on every NPDU (bit 0,
// DL_PACKET_BROADCAST, is the datalink's).
inline constexpr uint8_t NETWORK_PKT_SRC_INVALID = 0x02;  // the SNET could not be learned
inline constexpr uint8_t NETWORK_PKT_SRC_BUSY = 0x04;     // the route to the source is busy
inline constexpr uint8_t NETWORK_PKT_OWN_CLASS_SHIFT = 3; // bits 3-4: own-traffic class of that route
inline constexpr uint8_t NETWORK_PKT_SEND_FRESH = 0x20;   // its send class is confirmed
inline constexpr uint8_t NETWORK_PKT_SEND_CLASS_SHIFT = 6; // bits 6-7: its send class

constexpr uint8_t network_pkt_own_class(uint8_t flags) noexcept { return (flags >> 3) & 3; }
constexpr uint8_t network_pkt_send_class(uint8_t flags) noexcept { return (flags >> 6) & 3; }

// Recomputes flag bits 1-7 of a decoded packet and, with SNET, learns the
// route back through its sender. 0, or -1 when the SNET could not be learned
// (flag bit 1 set).
int network_packet_learn_source(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// The NPDU's source: SNET/SADR when present, else the sender on the in-port's network.
[[nodiscard]] bacnet_address_t network_packet_source(const dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// After a reply of npdu_len bytes went back to a remote source: reports it
// when it is long for the source route's own-traffic class.
void network_report_reply_len(const dl_packet_t *pkt, const npci_info_t *npci, uint32_t npdu_len) noexcept;
