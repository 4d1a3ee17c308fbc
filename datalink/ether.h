// BACnet/Ethernet port ("ETH"): NPDUs in IEEE 802.3 frames with the 802.2
// LLC header 0x82 0x82 0x03, through an AF_PACKET raw socket bound to one
// interface. Served on the default event loop; needs root.
//
// Frame: destination MAC (6), source MAC (6), big-endian length of LLC header
// + NPDU (2), DSAP 0x82, SSAP 0x82, control 0x03, the NPDU (at most 1497
// bytes), then whatever padding the sender added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "datalink/datalink.h"
#include "datalink/ifwatch.h"
#include "platform/el.h"

inline constexpr uint32_t ETHER_MAC_LEN = 6;
inline constexpr uint32_t ETHER_HEADER_LEN = 14;   // addresses and length field
inline constexpr uint32_t ETHER_LLC_LEN = 3;
inline constexpr uint32_t ETHER_FRAME_HEAD = ETHER_HEADER_LEN + ETHER_LLC_LEN;  // 17
inline constexpr uint32_t ETHER_MAX_NPDU = 1497;
inline constexpr uint32_t ETHER_MAX_FRAME = ETHER_FRAME_HEAD + ETHER_MAX_NPDU;  // 1514
// Receive room: a frame of this size or more is not ours and is dropped.
inline constexpr uint32_t ETHER_RX_ROOM = ETHER_MAX_FRAME + 1;  // 1515
// Frames shorter than this (without FCS) are padded with zeros when sent.
inline constexpr uint32_t ETHER_MIN_FRAME = 60;
inline constexpr uint32_t ETHER_MAC_TEXT_LEN = 17;  // "xx:xx:xx:xx:xx:xx"
// Frames taken per readiness event.
inline constexpr int ETHER_RX_BURST = 5;

struct datalink_ether_t : datalink_t {
  uint8_t mac[ETHER_MAC_LEN];  // the interface's hardware address
  el_watch_t watch;            // the raw socket; handler ether_event_handler
  dl_ifwatch_t ifwatch;        // the interface the socket is bound to, by index
};

// What a received frame is, judged by ether_frame_decode.
enum class ether_rx_t : uint8_t {
  truncated = 0,   // the length field claims more than the frame holds
  not_bacnet = 1,  // length below 3 or an LLC header other than 0x82 0x82 0x03
  other_dst = 2,   // a BACnet frame for another station (counted, not delivered)
  unicast = 3,     // to our MAC
  broadcast = 4,   // to ff:ff:ff:ff:ff:ff
};

// A decoded frame: views into the frame, valid while it is.
struct ether_frame_t {
  const uint8_t *dst;  // 6 bytes
  const uint8_t *src;  // 6 bytes
  uint16_t length;     // the length field
  std::span<const uint8_t> npdu;  // length - 3 bytes behind the LLC header (Unicast, Broadcast)
};

// Decodes a frame of at least ETHER_HEADER_LEN bytes (shorter: Truncated)
// against the port's own MAC. Reads nothing beyond frame.
ether_rx_t ether_frame_decode(std::span<const uint8_t> frame, const uint8_t own_mac[ETHER_MAC_LEN],
                              ether_frame_t *out) noexcept;

// The "ETH" creator: the port object is duplicated and the copy consumed; its
// one key "resource_name" names an "ETH" resource whose "ifname" is the
// interface (at most IFNAMSIZ - 1 characters). Root only. The port or none.
datalink_t *ether_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// The hardware address of an interface: 6, 0 when it is not Ethernet, -1 on failure.
int ether_get_hwaddr(const char *ifname, uint8_t out[ETHER_MAC_LEN]) noexcept;

// Operations (see datalink_ops_t).
int ether_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                   uint8_t expecting_reply) noexcept;
int ether_startup(datalink_t *port) noexcept;  // counters reset, watch registered
void ether_stop(datalink_t *port) noexcept;    // watch unregistered
void ether_destroy(datalink_t *port) noexcept;
int ether_get_local_mac(datalink_t *port, uint8_t *out) noexcept;  // 6
int ether_print_mac(char *text, const uint8_t *mac) noexcept;       // 17
// Six hex bytes of one or two digits joined by ':' and nothing else; 0 or -22.
int ether_parse_mac(dl_mac_t *out, const char *text) noexcept;
int ether_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept;
// The stored frame, unchanged.
uint32_t ether_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                              uint32_t length) noexcept;

// Readable events of the raw socket: up to ETHER_RX_BURST frames.
void ether_event_handler(el_watch_t *watch, uint32_t events) noexcept;
