// The network-layer messages a port receives: the dispatch by message type
// (called by network_receive_pdu) and the handler of each type.
#pragma once

#include "datalink/datalink.h"
#include "network/npdu.h"

// Handles a received network-layer message (NPCI decoded, source learned),
// relaying what carries a DNET in a router.
void network_control_handler(dl_packet_t *pkt, npci_info_t *npci) noexcept;

// ---- handlers of received messages (0 or negative; the packet's in-port is known) -------

int receive_Who_Is_Router_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
int receive_I_Am_Router_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
int receive_Reject_Message_To_Network(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
int receive_Router_Busy_or_Available_To_Network(dl_packet_t *pkt, const npci_info_t *npci,
                                                bool busy) noexcept;
int receive_What_Is_Network_Number(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
int receive_Network_Number_Is(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
// Messages without DNET or with DNET 65535.
int handle_Initializing_Routing_Table(dl_packet_t *pkt, const npci_info_t *npci) noexcept;
