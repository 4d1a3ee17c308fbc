// NPDU codec: reads, writes and edits in place the network-layer protocol
// control information (NPCI) of BACnet NPDUs held in packet buffers. Stateless,
// allocates nothing; logs through the network layer's level.
#pragma once

#include <cstdint>

#include "network/bacnet_address.h"
#include "platform/buf.h"

inline constexpr uint8_t NPDU_PROTOCOL_VERSION = 1;

// Control octet.
inline constexpr uint8_t NPCI_PRIORITY_MASK = 0x03; // 0 normal .. 3 life safety
inline constexpr uint8_t NPCI_EXPECTING_REPLY = 0x04;
inline constexpr uint8_t NPCI_SNET_PRESENT = 0x08;
inline constexpr uint8_t NPCI_DNET_PRESENT = 0x20;
inline constexpr uint8_t NPCI_NETWORK_MESSAGE = 0x80;

// message_type of npdu_get_npci_info for an NPDU that carries an APDU.
inline constexpr unsigned NPDU_APDU = 256;
// Network-layer message types from here on carry a vendor identifier.
inline constexpr uint8_t NPDU_PROPRIETARY_MSG = 0x80;
// The maker's BACnet vendor identifier, carried by built proprietary messages.
inline constexpr uint16_t BACNET_VENDOR_ID = 1441;

// Largest NPCI: version, control, DNET block and SNET block with 7-byte MACs,
// hop count, proprietary message type and vendor identifier.
inline constexpr unsigned NPCI_MAX_LEN = 2 + (3 + BACNET_MAC_MAX) * 2 + 1 + 3;
static_assert(NPCI_MAX_LEN == 26);
static_assert(NPCI_MAX_LEN <= BUF_HEADROOM);

// NPCI of one NPDU, decoded or ready to encode.
struct npci_info_t {
  uint8_t control;     // bits 4 and 6 are kept as they came
  uint8_t hop_count;   // meaningful with DNET only
  uint8_t msg_type;    // with NPCI_NETWORK_MESSAGE only
  uint16_t vendor_id;  // message types 0x80..0xFF only
  uint8_t hop_offset;  // position of the hop count in the NPDU; 0 without DNET
  uint8_t npci_len;    // version byte up to the APDU or message body
  bacnet_address_t dst; // DNET/DLEN/DADR; net 0 when absent
  bacnet_address_t src; // SNET/SLEN/SADR; net 0 when absent
};

// ---- NPCI predicates --------------------------------------------------------------

constexpr bool npci_has_snet(const npci_info_t *npci) noexcept { return npci->control & NPCI_SNET_PRESENT; }
constexpr bool npci_has_dnet(const npci_info_t *npci) noexcept { return npci->control & NPCI_DNET_PRESENT; }
constexpr uint8_t npci_priority(const npci_info_t *npci) noexcept { return npci->control & NPCI_PRIORITY_MASK; }
constexpr uint8_t npci_expecting_reply(const npci_info_t *npci) noexcept {
  return (npci->control & NPCI_EXPECTING_REPLY) ? 1 : 0;
}

// Builds the NPCI of an NPDU that the router originates. dst and src may be
// null; an address with network 0 counts as absent. priority uses its two low
// bits; message_type 0..255 is a network-layer message, NPDU_APDU (or more)
// an APDU. 0 or -EINVAL (logged).
[[nodiscard]] int npdu_get_npci_info(npci_info_t *info, const bacnet_address_t *dst,
                                     const bacnet_address_t *src, uint8_t priority,
                                     int expecting_reply, unsigned message_type) noexcept;

// Writes info's NPCI at the buffer's data pointer; the buffer's length must
// already cover info->npci_len. Nothing is written when the record is
// inconsistent (a MAC longer than 7, a length that does not match its fields):
// -EPROTO. -EINVAL for missing arguments or a short buffer.
[[nodiscard]] int npdu_encode_pci(buf_t *buf, const npci_info_t *info) noexcept;

// Pushes info->npci_len bytes in front of the buffer and encodes the NPCI
// there. 0, or the code of the failing step with the buffer left unchanged.
[[nodiscard]] int _buf_push_pci(buf_t *buf, const npci_info_t *info) noexcept;

// Parses the NPCI at the buffer's data pointer without changing the buffer.
// Every field is read only after checking that the buffer holds it. 0,
// -EPROTO for a malformed or short NPDU (a warning at level 1 and up), -EINVAL
// for missing arguments.
[[nodiscard]] int npdu_decode_pci(const buf_t *buf, npci_info_t *info) noexcept;

// Relay: inserts SNET/SLEN/SADR in place (the buffer grows at the front by
// 3 + SLEN). 0, -EINVAL (bad source or NPDU), -1 (SNET already present) or
// buf_push's code (no headroom); the NPDU is unchanged on every failure.
[[nodiscard]] int npdu_add_src_field(buf_t *buf, const bacnet_address_t *src) noexcept;

// Relay: removes DNET/DLEN/DADR and the hop count in place (the buffer shrinks
// at the front by 4 + DLEN). 0, -EINVAL or -1; unchanged on failure.
[[nodiscard]] int npdu_remove_dst_field(buf_t *buf) noexcept;

// Virtual-bus send: finds the APDU in an NPDU handed down by the network layer
// and fills src with its SNET/SADR (network 0 without SNET). The APDU offset
// (> 0); 0 for a network-layer message or a DNET other than 65535; -1 for an
// NPDU too short or malformed; -EINVAL for missing arguments.
[[nodiscard]] int network_decode_npdu2apdu(const buf_t *buf, bacnet_address_t *src) noexcept;
