// STAND-INS, NOT KEPT: the entry points of the application layer, the
// virtual bus and the MS/TP port that the network layer's receive and send
// paths call, until those parts land. Each declaration here gives way to the
// owning part's own header when it lands, and its body in app_stand_ins.cpp
// is deleted. The hooks let unit tests see what would have reached them.
#pragma once

#include <cstdint>
#include <span>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "network/network_stand_ins.h"
#include "platform/buf.h"

// ---- application layer ----------------------------------------------------------

// Local delivery to a hosted device: the APDU, a reply buffer whose room is
// what the path back carries, the source, and the delivery flags (low byte:
// arrived as broadcast; high byte: the path's maximum APDU is known). A reply
// is left in `reply` (length 0: none).
void apdu_handler(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                  uint16_t flags) noexcept;

// Service code of an APDU for the forwarding rules: the confirmed service
// choice, 1000 + the unconfirmed one, 10000 for other PDU types, -1 when too short.
[[nodiscard]] int apdu_service_code(const uint8_t *apdu, uint32_t len) noexcept;

// An APDU overheard on an MS/TP line for proxied slaves (dst_mac 255: broadcast).
void apdu_mstp_proxy_handler(datalink_t *port, buf_t *apdu, uint8_t dst_mac,
                             const bacnet_address_t *src) noexcept;

// The Max_APDU_Length_Accepted field of an outgoing I-Am.
struct iam_adjust_t {
  uint8_t *tag;    // its application tag inside the packet; none: nothing to rewrite
  uint8_t size;    // tag and value: 2 or 3 octets
  uint16_t value;  // as it stands in the packet
};
// Clears rec; for an I-Am whose maximum APDU exceeds max_apdu_smallest (or
// does not fit 16 bits: 65535) points it at that field.
void iam_adjust_init(std::span<uint8_t> apdu, iam_adjust_t *rec) noexcept;
// Rewrites the field in pkt to value (2 octets below 256, else 3), moving the
// rest of the packet when the size changes. 0, or -1 when nothing could be done.
int iam_adjust_set(buf_t *pkt, iam_adjust_t *rec, uint16_t value) noexcept;

// ---- virtual bus ------------------------------------------------------------------

// An APDU from virtual device src_mac to a destination on the bus (none or
// length 0: broadcast). 0 or negative.
int vbus_local_apdu(uint8_t src_mac, const dl_mac_t *dst, buf_t *apdu, uint8_t priority) noexcept;

// ---- MS/TP port and its slave proxy ---------------------------------------------------

// Sends an NPDU on an MS/TP port with src_station as the frame's source. 0 or negative.
int mstp_fake_pdu(datalink_t *port, const dl_mac_t *dst, uint8_t src_station, buf_t *npdu,
                  uint8_t priority) noexcept;
// True while the slave proxy of an MS/TP port is enabled.
[[nodiscard]] bool slave_proxy_port_enabled(const datalink_t *port) noexcept;

// ---- test hooks ---------------------------------------------------------------------

// Unit tests set these to see (and answer) what the stand-ins receive. Null:
// the stand-in does nothing (apdu: no reply; the sends: 0; enabled: false).
struct app_stand_in_hooks_t {
  void (*apdu)(buf_t *apdu, buf_t *reply, const bacnet_address_t *src, uint16_t flags) noexcept;
  void (*mstp_proxy)(datalink_t *port, buf_t *apdu, uint8_t dst_mac, const bacnet_address_t *src) noexcept;
  int (*vbus_local)(uint8_t src_mac, const dl_mac_t *dst, buf_t *apdu, uint8_t priority) noexcept;
  int (*mstp_fake)(datalink_t *port, const dl_mac_t *dst, uint8_t src_station, buf_t *npdu,
                   uint8_t priority) noexcept;
  bool (*proxy_enabled)(const datalink_t *port) noexcept;
};
extern app_stand_in_hooks_t app_stand_in_hooks;
