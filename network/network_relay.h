// The relay path of the network layer: NPDUs that carry a DNET go on toward
// it, under the forwarding rules. Runs on the default loop thread with the
// process-wide lock held.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "network/fwrule.h"
#include "network/npdu.h"
#include "network/route.h"

// Relays an NPDU that carries a DNET (hop count decremented here); takes
// route_table_rwlock for a remote DNET and holds it across the send.
int network_relay_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept;
// Relays toward entry (learned, direct, or none: no route); route_table_rwlock
// held. Also used for packets released from the packet cache. The send
// result, 0 (dropped), -1, -EINVAL, a rule result, or the Reject's result.
int network_relay_route(route_entry_t *entry, dl_packet_t *pkt, npci_info_t *npci) noexcept;

// The compiled forwarding rules with their hit rings, or none without a
// rule; the network module sets them at start and withdraws them at stop.
void network_relay_set_rules(fwrule_relay_t *relay, fwrule_gb_t *gb) noexcept;
[[nodiscard]] fwrule_relay_t *network_relay_rule() noexcept;
[[nodiscard]] fwrule_gb_t *network_gb_rule() noexcept;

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
