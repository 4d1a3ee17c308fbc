// Network-layer messages: the senders that build one message and hand it to a
// port, and the bounded body decoders (the handlers are network_control's).
//
// Every message the router originates has no SNET, priority 0 and no reply
// expected unless said otherwise. Lists go out in messages of at most
// NETWORK_MSG_MAX_NETS network numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "network/npdu.h"

enum class network_msg_type_t : uint8_t {
  who_is_router = 0x00,
  i_am_router = 0x01,
  i_could_be_router = 0x02,
  reject = 0x03,
  router_busy = 0x04,
  router_available = 0x05,
  init_routing_table = 0x06,
  init_routing_table_ack = 0x07,
  establish_connection = 0x08,
  disconnect_connection = 0x09,
  what_is_network_number = 0x12,
  network_number_is = 0x13,
};

// Reasons of Reject-Message-To-Network.
enum class network_reject_reason_t : uint8_t {
  other = 0,
  no_route = 1,      // not a router to DNET
  busy = 2,          // router busy
  unknown_type = 3,  // unknown network message type
  too_long = 4,      // message too long
  security = 5,
  bad_dlen = 6,      // DLEN does not match the out-port's MAC length
};

// Network numbers in one list message (fits the smallest length class).
inline constexpr unsigned NETWORK_MSG_MAX_NETS = 112;
// Room of the lists collected from the route table.
inline constexpr unsigned NETWORK_NET_LIST_ROOM = 1120;
// Buffers the messages are built in.
inline constexpr unsigned NETWORK_MSG_LIST_BUF = 1476;
inline constexpr unsigned NETWORK_MSG_SHORT_BUF = 50;

// ---- body decoders (each bounded by the body's size) ---------------------------------

// The body of a received message behind its NPCI (empty when the NPCI fills it).
[[nodiscard]] std::span<const uint8_t> network_msg_body(const buf_t *npdu, const npci_info_t *npci) noexcept;
// A list of network numbers (I-Am-Router-To-Network, Router-Busy/-Available):
// the count (0 for an empty body) with up to `room` numbers written; -EINVAL
// for an odd body, -EMSGSIZE when more than room numbers are listed.
[[nodiscard]] int network_msg_decode_list(std::span<const uint8_t> body, uint16_t *out, size_t room) noexcept;
// Who-Is-Router-To-Network: 0 without a network, 1 with *net set, -EINVAL otherwise.
[[nodiscard]] int network_msg_decode_who_is(std::span<const uint8_t> body, uint16_t *net) noexcept;
// Reject-Message-To-Network: 0, or -EINVAL for a body other than 3 bytes.
[[nodiscard]] int network_msg_decode_reject(std::span<const uint8_t> body, uint8_t *reason,
                                            uint16_t *net) noexcept;
// Network-Number-Is: 0, or -EINVAL for a body other than 3 bytes.
[[nodiscard]] int network_msg_decode_net_number_is(std::span<const uint8_t> body, uint16_t *net,
                                                   uint8_t *flag) noexcept;

// One port entry of Initialize-Routing-Table and its Ack.
struct network_rt_entry_t {
  uint16_t net;
  uint8_t port_id;  // router port id + 1; 0 deletes the network
  std::span<const uint8_t> info;
};
// The entry at *pos (the first lies at 1, behind the count): 1 with *pos
// moved behind it, 0 at the body's end, -EINVAL for an entry cut short.
[[nodiscard]] int network_msg_decode_rt_entry(std::span<const uint8_t> body, size_t *pos,
                                              network_rt_entry_t *out) noexcept;

// ---- senders (the port's send result or a negative code) -------------------------------

// I-Am-Router-To-Network with 1..NETWORK_MSG_MAX_NETS networks, broadcast on port.
int send_I_Am_Router_To_Network(datalink_t *port, const uint16_t *nets, unsigned count) noexcept;
// Who-Is-Router-To-Network to mac (none: broadcast), naming net (0: no network).
int send_Who_Is_Router_To_Network(datalink_t *port, const dl_mac_t *mac, int net) noexcept;
// The same on every port but `exclude` (none: all). 0, or -EINVAL for net 65535.
int bcast_Who_Is_Router_To_Network(datalink_t *exclude, int net) noexcept;
// Router-Busy-To-Network (busy) or Router-Available-To-Network with the list,
// in messages of at most NETWORK_MSG_MAX_NETS, on every port but `exclude`. 0 or -EINVAL.
int bcast_Router_Busy_or_Available_To_Network(datalink_t *exclude, bool busy, const uint16_t *nets,
                                              unsigned count) noexcept;
// Network-Number-Is with net, flagged configured or learned, broadcast on port.
int bcast_Network_Number_Is(datalink_t *port, int net, bool configured) noexcept;
// What-Is-Network-Number, broadcast on port.
int bcast_What_Is_Network_Number(datalink_t *port) noexcept;
// Reject-Message-To-Network {reason, net} to mac, addressed to dst (the
// refused NPDU's SNET/SADR; none when it had none) at the given priority.
int send_Reject_Message_To_Network(datalink_t *port, const bacnet_address_t *dst, const dl_mac_t *mac,
                                   int net, network_reject_reason_t reason, uint8_t priority) noexcept;
// Initialize-Routing-Table with no entries (a query), expecting a reply, to mac.
int query_Routing_Table(datalink_t *port, const bacnet_address_t *dst, const dl_mac_t *mac) noexcept;
