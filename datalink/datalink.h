// The datalink port object: the head `datalink_t` that every port kind
// extends, its fifteen operations with their defaults, creation by "dl_type",
// the records passed to the network layer, and the run-time change bitmap.
//
// A kind extends the head by inheritance (`struct datalink_bip_t : datalink_t
// { ... }`), allocates its record with `new (std::nothrow) T{}`, runs
// datalink_port_init, then replaces the operations it implements and sets its
// capture constants (capture_ring_set_kind). Its destroy operation calls
// capture_ring_release and deletes its own record type. Its creator (a
// datalink_create_t) is named in the kind table of datalink.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datalink/capture.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

struct json_item_t;

// Kind code held in flags bits 8-12, one per "dl_type" of network.conf.
enum class dl_type_t : uint8_t {
  bip = 1,    // "BIP"
  mstp = 2,   // "MSTP"
  eth = 5,    // "ETH"
  vbus = 6,   // "VBUS"
  dummy = 7,  // "DUMMY"
  btcp = 8,   // "BTCP"
};

// A destination or parsed MAC: length 0 is broadcast. It has the layout of
// the tail {mac_len, mac} of bacnet_address_t (see dl_mac_of).
struct dl_mac_t {
  uint8_t len;
  uint8_t addr[BACNET_MAC_MAX];
};
static_assert(sizeof(dl_mac_t) == 8);
static_assert(offsetof(bacnet_address_t, mac) - offsetof(bacnet_address_t, mac_len) ==
              offsetof(dl_mac_t, addr));
static_assert(sizeof(bacnet_address_t) - offsetof(bacnet_address_t, mac_len) == sizeof(dl_mac_t));

inline const dl_mac_t *dl_mac_of(const bacnet_address_t *a) noexcept {
  return reinterpret_cast<const dl_mac_t *>(&a->mac_len);
}
inline dl_mac_t *dl_mac_of(bacnet_address_t *a) noexcept {
  return reinterpret_cast<dl_mac_t *>(&a->mac_len);
}

// Flag bit 0 of dl_packet_t: the frame arrived as a broadcast. The other
// bits belong to the network layer and are handed over as 0.
inline constexpr uint8_t DL_PACKET_BROADCAST = 0x01;

// One received NPDU on its way up to the network layer. The buffer's storage
// follows the record (see dl_packet_space_t). The datalink owns both; the
// network layer may edit the buffer during the call and copies what it keeps.
struct dl_packet_t {
  uint8_t in_port;
  uint8_t flags;
  bacnet_address_t src;  // network 0 and the sender's MAC
  buf_t buf;             // the NPDU
};
static_assert(offsetof(dl_packet_t, buf) + sizeof(buf_t) == sizeof(dl_packet_t),
              "the buffer's storage must follow the packet record directly");

// A packet record with room for `Capacity` NPDU bytes:
//   dl_packet_space_t<1497> rx; buf_init(&rx.pkt.buf, 1497);
template <size_t Capacity>
struct dl_packet_space_t {
  dl_packet_t pkt;
  uint8_t room[BUF_HEADROOM + Capacity];
};
static_assert(offsetof(dl_packet_space_t<1>, room) == sizeof(dl_packet_t));

// The network layer's entries for what a port receives, registered on the
// port (dl_set_receiver) when the network layer takes it: every NPDU, and
// the frames an MS/TP port overhears for proxied slaves (dst_mac: the station
// addressed). Until then a port drops what it receives (-ENOTCONN).
using dl_receive_t = int (*)(dl_packet_t *pkt) noexcept;
using dl_receive_proxy_t = int (*)(dl_packet_t *pkt, uint8_t dst_mac) noexcept;

// Room that any kind's print_mac needs, NUL included.
inline constexpr size_t DL_MAC_TEXT_SIZE = 32;
// Largest NPDU of any port, the default max NPDU.
inline constexpr uint16_t DL_MAX_NPDU = 1497;

// Operation slots 1 to 14; the fifteenth, decode_capture, opens the capture
// block. Every operation accepts a null port (error line, then -22, 0 or none).
struct datalink_ops_t {
  // 0 or a negative errno. A null destination or length 0 is broadcast.
  int (*send_pdu)(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                  uint8_t expecting_reply) noexcept;
  int (*startup)(datalink_t *port) noexcept;
  void (*stop)(datalink_t *port) noexcept;
  void (*destroy)(datalink_t *port) noexcept;  // frees the port record
  void (*net_changed)(datalink_t *port) noexcept;
  json_item_t *(*get_cfg_changing)(datalink_t *port) noexcept;  // new object, caller frees
  json_item_t *(*get_mib)(datalink_t *port) noexcept;           // new object, caller frees
  void (*clear_historics_mib)(datalink_t *port) noexcept;
  // Writes the port's own MAC; returns its length or -22.
  int (*get_local_mac)(datalink_t *port, uint8_t *out) noexcept;
  // The kind's MAC text into text (DL_MAC_TEXT_SIZE bytes); characters written.
  int (*print_mac)(char *text, const uint8_t *mac) noexcept;
  // 0 or -22.
  int (*parse_mac)(dl_mac_t *out, const char *text) noexcept;
  // 1 when the address can be a unicast destination on this port, else 0.
  int (*check_dst)(datalink_t *port, const dl_mac_t *mac) noexcept;
  void (*lock)(datalink_t *port) noexcept;
  void (*unlock)(datalink_t *port) noexcept;
};

using dl_op_slot_t = void (*)() noexcept;
static_assert(sizeof(datalink_ops_t) == 14 * sizeof(dl_op_slot_t));
static_assert(offsetof(datalink_ops_t, destroy) == 3 * sizeof(dl_op_slot_t));
static_assert(offsetof(datalink_ops_t, print_mac) == 9 * sizeof(dl_op_slot_t));
static_assert(offsetof(datalink_ops_t, unlock) == 13 * sizeof(dl_op_slot_t));

// The head of every port record.
struct datalink_t {
  uint16_t net_num;         // 0 while unknown; written by the network layer
  uint8_t port_id;          // 0..15; written by the network layer
  uint8_t net_num_quality;  // 0..3; written by the network layer
  // bits 0-3 MAC length, 4-7 start-up delay (6 s units), 8-12 dl_type_t,
  // 13-14 maximum-APDU class (0: 206, 1: 480, 2: 1476), 15 always 0
  uint16_t flags;
  uint16_t max_npdu;
  uint32_t tx_all;  // NPDUs handed to the port for sending
  uint32_t tx_ok;   // NPDUs the port accepted for sending
  uint32_t rx_all;  // NPDUs received
  uint32_t rx_ok;   // NPDUs received and handed on
  datalink_ops_t ops;
  capture_ring_t capture;  // opens with decode_capture, the fifteenth operation
  dl_receive_t receive;                    // set by dl_set_receiver
  dl_receive_proxy_t receive_mstp_proxy;   // set by dl_set_receiver
};
static_assert(offsetof(datalink_t, capture) == offsetof(datalink_t, ops) + sizeof(datalink_ops_t),
              "decode_capture follows the fourteen other operations");
static_assert(offsetof(capture_ring_t, decode_capture) == 0);

// ---- flags -------------------------------------------------------------------

inline constexpr uint16_t DL_FLAG_MAC_LEN_MASK = 0x000f;
inline constexpr uint16_t DL_FLAG_DELAY_SHIFT = 4;
inline constexpr uint16_t DL_FLAG_DELAY_MASK = 0x00f0;
inline constexpr uint16_t DL_FLAG_TYPE_SHIFT = 8;
inline constexpr uint16_t DL_FLAG_TYPE_MASK = 0x1f00;
inline constexpr uint16_t DL_FLAG_CLASS_SHIFT = 13;
inline constexpr uint16_t DL_FLAG_CLASS_MASK = 0x6000;

constexpr uint8_t dl_get_mac_len(const datalink_t *p) noexcept {
  return static_cast<uint8_t>(p->flags & DL_FLAG_MAC_LEN_MASK);
}
constexpr void dl_set_mac_len(datalink_t *p, uint8_t len) noexcept {
  p->flags = static_cast<uint16_t>((p->flags & ~DL_FLAG_MAC_LEN_MASK) | (len & DL_FLAG_MAC_LEN_MASK));
}
// Start-up delay in units of 6 seconds (0..15).
constexpr uint8_t dl_get_startup_delay(const datalink_t *p) noexcept {
  return static_cast<uint8_t>((p->flags & DL_FLAG_DELAY_MASK) >> DL_FLAG_DELAY_SHIFT);
}
constexpr void dl_set_startup_delay(datalink_t *p, uint8_t units) noexcept {
  p->flags = static_cast<uint16_t>((p->flags & ~DL_FLAG_DELAY_MASK) |
                                   ((units << DL_FLAG_DELAY_SHIFT) & DL_FLAG_DELAY_MASK));
}
// The kind code as stored (an unused code is possible only on a record not
// made by datalink_port_create).
constexpr dl_type_t dl_get_type(const datalink_t *p) noexcept {
  return static_cast<dl_type_t>((p->flags & DL_FLAG_TYPE_MASK) >> DL_FLAG_TYPE_SHIFT);
}
constexpr void dl_set_type(datalink_t *p, dl_type_t t) noexcept {
  p->flags = static_cast<uint16_t>((p->flags & ~DL_FLAG_TYPE_MASK) |
                                   ((static_cast<unsigned>(t) << DL_FLAG_TYPE_SHIFT) & DL_FLAG_TYPE_MASK));
}
// Maximum-APDU class 0..2.
constexpr uint8_t dl_get_max_apdu_class(const datalink_t *p) noexcept {
  return static_cast<uint8_t>((p->flags & DL_FLAG_CLASS_MASK) >> DL_FLAG_CLASS_SHIFT);
}
constexpr void dl_set_max_apdu_class(datalink_t *p, uint8_t cls) noexcept {
  p->flags = static_cast<uint16_t>((p->flags & ~DL_FLAG_CLASS_MASK) |
                                   ((cls << DL_FLAG_CLASS_SHIFT) & DL_FLAG_CLASS_MASK));
}
// Largest APDU of a maximum-APDU class: 206, 480, 1476 (class 3 counts as 2).
constexpr uint16_t dl_class_max_apdu(uint8_t cls) noexcept {
  constexpr uint16_t k_apdu[4] = {206, 480, 1476, 1476};
  return k_apdu[cls & 3];
}
constexpr uint16_t dl_max_apdu(const datalink_t *p) noexcept {
  return dl_class_max_apdu(dl_get_max_apdu_class(p));
}

// Registers the network layer's receive entries on a port (none: the
// dropping defaults again).
void dl_set_receiver(datalink_t *port, dl_receive_t pdu, dl_receive_proxy_t mstp_proxy) noexcept;

// The "dl_type" text of a kind.
const char *dl_type_name(dl_type_t t) noexcept;

// ---- defaults ------------------------------------------------------------------

// Counts tx_all and tx_ok, sends nothing; 0 (-22 for a null port or NPDU).
int dl_default_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                        uint8_t expecting_reply) noexcept;
int dl_default_startup(datalink_t *port) noexcept;  // 0
void dl_default_stop(datalink_t *port) noexcept;
// Releases the capture block and deletes a bare datalink_t record.
void dl_default_destroy(datalink_t *port) noexcept;
void dl_default_net_changed(datalink_t *port) noexcept;
json_item_t *dl_default_get_cfg_changing(datalink_t *port) noexcept;  // an empty object
// {"tx_all", "tx_ok", "rx_all", "rx_ok"}; kinds start their own MIB from it.
json_item_t *datalink_get_mib(datalink_t *port) noexcept;
// Zeroes the four counters.
void datalink_clear_historics_mib(datalink_t *port) noexcept;
int dl_get_local_mac(datalink_t *port, uint8_t *out) noexcept;  // writes 0, returns 1
int dl_print_mac(char *text, const uint8_t *mac) noexcept;       // the first byte as "%d"
// One byte: an unsigned number (leading blanks, then 0x hexadecimal, leading
// 0 octal, else decimal) that fills the text and is below 256.
int dl_parse_mac(dl_mac_t *out, const char *text) noexcept;
int dl_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept;  // 1 when the length is 1
void dl_default_lock(datalink_t *port) noexcept;
void dl_default_unlock(datalink_t *port) noexcept;

// The default table; a kind derives its own in a constant expression:
//   constexpr datalink_ops_t k_bip_ops = [] {
//     datalink_ops_t o = datalink_default_ops;
//     o.send_pdu = bip_send_pdu;
//     return o;
//   }();
inline constexpr datalink_ops_t datalink_default_ops = {
    dl_default_send_pdu, dl_default_startup,          dl_default_stop,
    dl_default_destroy,  dl_default_net_changed,      dl_default_get_cfg_changing,
    datalink_get_mib,    datalink_clear_historics_mib, dl_get_local_mac,
    dl_print_mac,        dl_parse_mac,                 dl_check_dst,
    dl_default_lock,     dl_default_unlock,
};

// ---- creation ----------------------------------------------------------------

// Fills the defaults into a fresh head: max NPDU 1497, maximum-APDU class 2,
// MAC length 1, start-up delay 0 (the kind bits stay), the default
// operations, default decode_capture, link types 0, 1 us per time unit, no
// milestones, the dropping receive entries. The capture block's size is left as it is.
void datalink_port_init(datalink_t *port) noexcept;

// A kind's creator: takes the keys it uses out of the port object (the saved
// object of update.conf may be none) and returns its port or none.
using datalink_create_t = datalink_t *(*)(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// Creates the port of one network.conf "port" element by its "dl_type".
// "capture_size" and "dl_type" are taken out of port_obj; the kind's creator
// takes its own keys. Returns the port, or none after an error line.
datalink_t *datalink_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// The dummy port's creator (a bare head with every default).
datalink_t *dummy_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// ---- run-time configuration changes ---------------------------------------------

// One bit per port id (0..255) set while a run-time change waits to be reported.
void datalink_cfg_changed_reset() noexcept;
void datalink_cfg_changed_set(unsigned port_id) noexcept;
void datalink_cfg_changed_clear(unsigned port_id) noexcept;
bool datalink_cfg_changed_test(unsigned port_id) noexcept;
// New array of 8 numbers: bit j of number k stands for port id 32k + j.
json_item_t *datalink_cfg_changed_json() noexcept;

// ---- lock guard ------------------------------------------------------------------

// Holds a port's lock operation for a scope (capture start, stop and reads).
class dl_lock_guard {
 public:
  explicit dl_lock_guard(datalink_t *port) noexcept : port_(port) { port_->ops.lock(port_); }
  ~dl_lock_guard() { port_->ops.unlock(port_); }
  dl_lock_guard(const dl_lock_guard &) = delete;
  dl_lock_guard &operator=(const dl_lock_guard &) = delete;

 private:
  datalink_t *port_;
};
