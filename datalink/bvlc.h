// BACnet Virtual Link Layer of the BACnet/IP port: the BVLL message codec,
// the Broadcast Distribution Table and Foreign Device Table of a BBMD, what a
// port does on each received BVLC function, the BDT push between BBMDs and
// the registration of a port as a foreign device.
//
// Everything here runs on the default event loop thread with the process-wide
// lock held (socket handlers and timer-wheel callbacks). The FDT and the BDT
// each have a read-write lock; no code holds both at once.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/buf.h"
#include "platform/list.h"
#include "platform/tw.h"

struct datalink_bip_t;
struct json_item_t;

inline constexpr uint8_t BVLC_TYPE_BIP = 0x81;
inline constexpr uint32_t BVLC_HEADER_LEN = 4;
inline constexpr uint32_t BVLC_FORWARDED_HEADER_LEN = 10;  // header + originator
inline constexpr uint32_t BVLC_ENTRY_LEN = 10;             // one BDT or FDT entry on the wire
inline constexpr uint32_t BVLC_MAX_NPDU = 1497;            // largest NPDU a message carries
// Largest datagram that can be valid (a Forwarded-NPDU with the largest NPDU).
inline constexpr uint32_t BVLC_MAX_DATAGRAM = BVLC_FORWARDED_HEADER_LEN + BVLC_MAX_NPDU;
inline constexpr uint16_t BIP_DEFAULT_UDP_PORT = 47808;
inline constexpr uint16_t BIP_MIN_UDP_PORT = 1024;
inline constexpr uint32_t BDT_MAX_PEERS = 148;
inline constexpr uint32_t FDT_MAX_ENTRIES = 149;
inline constexpr uint32_t FDT_BUCKETS = 32;
inline constexpr uint32_t FDT_GRACE_SECONDS = 30;
inline constexpr uint32_t BVLC_ALL_ONES = 0xFFFFFFFFu;

enum class bvlc_function_t : uint8_t {
  result = 0x00,
  write_bdt = 0x01,
  read_bdt = 0x02,
  read_bdt_ack = 0x03,
  forwarded_npdu = 0x04,
  register_foreign_device = 0x05,
  read_fdt = 0x06,
  read_fdt_ack = 0x07,
  delete_fdt_entry = 0x08,
  distribute_broadcast_to_network = 0x09,
  original_unicast_npdu = 0x0A,
  original_broadcast_npdu = 0x0B,
};
inline constexpr uint8_t BVLC_FUNCTION_COUNT = 12;

enum class bvlc_result_t : uint16_t {
  success = 0x0000,
  write_bdt_nak = 0x0010,
  read_bdt_nak = 0x0020,
  register_foreign_device_nak = 0x0030,
  read_fdt_nak = 0x0040,
  delete_fdt_entry_nak = 0x0050,
  distribute_broadcast_nak = 0x0060,
};

// ---- codec -------------------------------------------------------------------

// One decoded BVLL message; body points into the message.
struct bvlc_msg_t {
  bvlc_function_t function;
  uint16_t length;    // the whole message, equal to its BVLC length field
  uint16_t value;     // Result: the code; Register-Foreign-Device: the time-to-live
  uint32_t addr;      // Forwarded-NPDU: originator; Delete-FDT-Entry: the entry (host order)
  uint16_t port;      // the same, UDP port (host order)
  uint16_t entries;   // Write-BDT, Read-BDT-Ack, Read-FDT-Ack: entries in the body
  std::span<const uint8_t> body;  // the NPDU, or the table entries
};

// The frame checks of a received datagram, in this order: type 0x81
// (-EPROTO); the carried part (length - 10 for a Forwarded-NPDU, length - 4
// otherwise, taken unsigned, so a datagram shorter than its header fails)
// below 1498 (-EMSGSIZE); the BVLC length field equal to the datagram's size
// (-EBADMSG). Returns the function byte (any value, also 12 and above).
[[nodiscard]] int bvlc_check_frame(std::span<const uint8_t> dgram) noexcept;

// bvlc_check_frame, then the function (-EOPNOTSUPP for 12 and above) and its
// body (-EBADMSG): Result and Register-Foreign-Device 6 bytes in all,
// Read-BDT and Read-FDT 4, Delete-FDT-Entry 10, Write-BDT and Read-FDT-Ack a
// multiple of 10 bytes of entries, Read-BDT-Ack a non-zero multiple of 10.
// Returns the message length.
[[nodiscard]] int bvlc_decode(std::span<const uint8_t> msg, bvlc_msg_t *out) noexcept;

// BVLL header {0x81, function, length big-endian} into out[0..3]; 4, or
// -EMSGSIZE when out is shorter.
int bvlc_encode_header(std::span<uint8_t> out, bvlc_function_t function, uint16_t length) noexcept;
// BVLC-Result with code; 6 or -EMSGSIZE.
int bvlc_encode_result(std::span<uint8_t> out, uint16_t code) noexcept;
// Register-Foreign-Device with the time-to-live; 6 or -EMSGSIZE.
int bvlc_encode_register(std::span<uint8_t> out, uint16_t ttl) noexcept;

// ---- tables ------------------------------------------------------------------

// One BDT entry, host byte order. Mask all ones: a two-hop peer (messages go
// to the peer); any other mask: one-hop (to address | ~mask).
struct bdt_entry_t {
  uint32_t addr;
  uint16_t port;
  uint32_t mask;
};

// Entry number i of a table body: address 4, port 2, mask 4, big-endian.
bdt_entry_t bvlc_get_bdt_entry(std::span<const uint8_t> body, size_t i) noexcept;
// Writes the 10 wire bytes of e at out.
void bvlc_put_bdt_entry(uint8_t *out, const bdt_entry_t &e) noexcept;

// BDT order: by UDP port as the 16-bit number whose more significant byte is
// the port's second byte on the wire, then by address, both addresses masked
// with the AND of the two masks and compared unsigned. 0 means a conflict
// (same port, overlapping address ranges).
[[nodiscard]] int bdt_compare(const bdt_entry_t &a, const bdt_entry_t &b) noexcept;

// "%u.%u.%u.%u:%u", or "%u.%u.%u.%u/%u:%u" with the mask's prefix length when
// it is not all ones (the "BDT" element syntax); a transient text.
const char *bdt_entry_text(const bdt_entry_t &e) noexcept;
// Leading one bits of a mask.
[[nodiscard]] unsigned bvlc_mask_prefix(uint32_t mask) noexcept;

// Peers sorted in BDT order while a table is built.
struct bdt_set_t {
  uint32_t count = 0;
  bdt_entry_t entries[BDT_MAX_PEERS];
};

// One registered foreign device.
struct bbmd_table;
struct fdt_entry_t {
  uint32_t addr;      // host order
  uint16_t port;      // host order
  uint16_t lifetime;  // seconds: the registered time-to-live + 30, at most 65535
  tw_timer_t timer;   // aging, handler bvlc_fdt_aging
  hlist_node_t link;  // in its bucket
  bbmd_table *table;  // the owner, none once unlinked
};

// The tables of a BBMD port.
struct bbmd_table {
  pthread_rwlock_t fdt_lock;  // FDT buckets and count
  datalink_bip_t *port;
  uint32_t fdt_count;
  hlist_head_t fdt[FDT_BUCKETS];
  pthread_rwlock_t bdt_lock;  // BDT, count, router_broadcast and the push fields
  uint32_t bdt_count;
  bdt_entry_t *bdt;        // the peers in BDT order (the own entry is not stored)
  uint32_t push_interval;  // seconds, 0: no push
  uint32_t push_step;      // milliseconds between two pushes
  uint32_t push_cursor;    // next peer to push to
  tw_timer_t push_timer;   // handler bvlc_bdt_push
  uint32_t local_mask;     // host order; all ones on "PPP" or under NAT
  sockaddr_in real_local;  // under NAT: the interface address and UDP port
  uint32_t real_mask;      // under NAT: the interface netmask (host order)
  uint8_t accept_bdt_push;
  uint8_t accept_fd_reg;
  uint8_t nat;
  uint8_t router_broadcast;  // the own entry carries local_mask
  uint8_t multi_bbmd;
  uint8_t inited_locks;      // bit 0 FDT lock, bit 1 BDT lock
};

// The registration of a foreign-device port with its BBMD.
struct fd_client_t {
  tw_timer_t timer;  // handler bip_fd_register_func
  datalink_bip_t *port;
  uint16_t ttl;                // seconds
  uint16_t register_interval;  // seconds
  sockaddr_in dst_bbmd;
};

// The BBMD data of a port: locks initialised, tables empty. None after an
// error line ("not enough memory", "init fdt rwlock failed(%d)", "init bdt
// rwlock failed(%d)", then "create bbmd data failed").
bbmd_table *bip_bbmd_create(datalink_bip_t *port) noexcept;
// Cancels every FDT timer and the push timer, frees entries, BDT and table.
void bip_bbmd_destroy(bbmd_table *table) noexcept;

// The entry check of "BDT" elements and of received Write-BDT peers: UDP port
// >= 1024, a contiguous mask that is not /31, not the port's own BBMD, not
// the real local subnet under NAT, no conflict with an entry already in set;
// the accepted entry is inserted in BDT order. 1 when inserted, else 0 with a
// warning.
[[nodiscard]] int check_bdt_entry(datalink_bip_t *port, bdt_set_t *set, const bdt_entry_t &e) noexcept;
// A new array holding the set (none for an empty set, -ENOMEM as nullptr with
// *ok false).
bdt_entry_t *bdt_copy_sorted(const bdt_set_t *set, bool *ok) noexcept;
// 1 when a peer has exactly this address and UDP port, else 0 (binary
// search; caller holds the BDT lock).
[[nodiscard]] int bdt_find_exist(const bbmd_table *table, const sockaddr_in *addr) noexcept;
// The port's own BDT entry (local address, the NAT address under NAT; mask
// local_mask with router_broadcast, else all ones); caller holds the BDT lock.
bdt_entry_t bvlc_own_bdt_entry(const datalink_bip_t *port) noexcept;

// Bucket of an address and port (host order) in the FDT hash.
[[nodiscard]] uint32_t fdt_bucket(uint32_t addr, uint16_t port) noexcept;
// Milliseconds until an entry ages, wrap-safe unsigned (a late entry gives a
// huge value); and the seconds that Read-FDT-Ack reports for it.
[[nodiscard]] uint32_t fdt_remaining_ms(const fdt_entry_t *e) noexcept;
inline constexpr uint32_t FDT_REMAINING_MAX_MS = 65535000;

// Appends {"dst_fd", "time-to-live", "seconds_remaining"} of every entry to
// array (bucket order; late entries left out). 0, or -ENOMEM.
[[nodiscard]] int bvlc_fdt_json(datalink_bip_t *port, json_item_t *array) noexcept;

// ---- receive handlers ------------------------------------------------------------
// (port, sender, the whole message): 0 or a positive count on success, a
// negative value when the message was refused. A missing message or buffer:
// "null argument", -EINVAL.

int bvlc_receive_bvlc_result(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_write_bdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_read_bdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_read_bdt_ack(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_register_foreign_device(datalink_bip_t *port, const sockaddr_in *src,
                                         buf_t *msg) noexcept;
int bvlc_receive_read_fdt(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_read_fdt_ack(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
int bvlc_receive_delete_fdt_entry(datalink_bip_t *port, const sockaddr_in *src, buf_t *msg) noexcept;
// Success: the caller delivers the NPDU; buffer start and length as given.
int bvlc_receive_distribute_bcast_to_network(datalink_bip_t *port, const sockaddr_in *src,
                                             buf_t *msg) noexcept;
int bvlc_receive_original_broadcast_npdu(datalink_bip_t *port, const sockaddr_in *src,
                                         buf_t *msg) noexcept;
// Success: *src now holds the originating address; the caller delivers the
// NPDU behind the 10-byte header. unicast: it came in on the unicast socket.
int bvlc_receive_forwarded_npdu(datalink_bip_t *port, sockaddr_in *src, buf_t *msg,
                                bool unicast) noexcept;

// ---- senders -----------------------------------------------------------------

int bvlc_send_bvlc_result(datalink_bip_t *port, const sockaddr_in *dst, uint16_t code) noexcept;
// Prepends 81 04, the length (NPDU + 10), the originator's address and port;
// -1 when the buffer has no room for 10 bytes.
int bvlc_push_forwarded_header(buf_t *buf, const sockaddr_in *originator) noexcept;
// Sends the message in buf to every peer's (address | ~mask) and port.
int bvlc_bdt_forward_npdu(datalink_bip_t *port, const buf_t *buf) noexcept;
// Sends the message to every foreign device except excluded (none: all).
int bvlc_fdt_forward_npdu(datalink_bip_t *port, const sockaddr_in *excluded, const buf_t *buf) noexcept;
// Write-BDT with the own entry first, then the peers in BDT order.
int bvlc_send_write_bdt(datalink_bip_t *port, const sockaddr_in *dst) noexcept;
// Register-Foreign-Device with ttl; -1 for a port that is not a foreign device.
int bvlc_register_with_bbmd(datalink_bip_t *port, const sockaddr_in *bbmd, uint16_t ttl) noexcept;

// The BDT push: every peer in turn gets a Write-BDT, each once per
// push_interval. Start: cursor 0, first push at the next tick (no peer: no
// timer). Both do nothing for a port without push.
void bvlc_bdt_push_start(datalink_bip_t *port) noexcept;
void bvlc_bdt_push_stop(datalink_bip_t *port) noexcept;

// Timer handlers.
void bvlc_fdt_aging(tw_timer_t *timer) noexcept;
void bvlc_bdt_push(tw_timer_t *timer) noexcept;
void bip_fd_register_func(tw_timer_t *timer) noexcept;
