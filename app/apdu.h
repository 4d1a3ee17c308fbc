// The APDU layer: the entry of every received APDU into a hosted device
// (decode, device-communication-control gate, refusals, reply sizing,
// dispatch), the exit of the APDUs a hosted device initiates, and what the
// router's forwarding and send paths ask of an APDU (its service code, the
// maximum APDU of an outgoing I-Am).
#pragma once

#include <cstdint>
#include <span>

#include "network/apdu_delivery.h"
#include "network/bacnet_address.h"
#include "network/network_hooks.h"
#include "platform/buf.h"

struct findmax_req_t;

// One received APDU for a hosted device: decodes its header, applies the DCC
// gate, refuses what is not supported (Reject 9, Abort 4), limits the reply
// to the requester's maximum APDU, may start a maximum-APDU probe, and calls
// the registered handler; reply PDUs go to the transaction state machine.
// The reply buffer's room is what the path back carries; an answer is left
// in it (length 0: none) for the caller to send back.
void apdu_handler(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                  uint16_t flags) noexcept;

// Sends an APDU that the layer initiates (the router's device through the
// network layer, a virtual device on the virtual bus with its index as the
// MAC); priority 0..3. The send result; -EINVAL for a null argument, -EBUSY
// while the DCC state is not enable.
int apdu_send(app_layer_t *layer, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
              bool expecting_reply) noexcept;

// An APDU overheard on an MS/TP line for proxied slaves (dst_mac: its
// destination on the line, 255 broadcast): an unconfirmed Who-Is whose
// limits decode goes to the slave proxy; anything else is ignored.
void apdu_mstp_proxy_handler(datalink_t *port, buf_t *apdu, uint8_t dst_mac, const bacnet_address_t *src) noexcept;

// 0 for a 4-octet SegmentACK, else -1 (logged).
[[nodiscard]] int apdu_decode_segment_ack(std::span<const uint8_t> apdu) noexcept;

// The one maximum-APDU probe that may run (null when none), and the
// timer-wheel second at which the last one ended.
extern findmax_req_t *apdu_findmax_req;
extern uint32_t apdu_findmax_end_time;

// Service code of an APDU for the forwarding rules: the confirmed service
// choice, 1000 + the unconfirmed one, 10000 for other PDU types, -1 when too short.
[[nodiscard]] int apdu_service_code(const uint8_t *apdu, uint32_t len) noexcept;

// Clears rec; for an I-Am whose maximum APDU exceeds max_apdu_smallest (or
// does not fit 16 bits: 65535) points it at that field, recording the
// field's encoded size with its tag (2 to 5 octets).
void iam_adjust_init(std::span<uint8_t> apdu, iam_adjust_t *rec) noexcept;
// Rewrites the field in pkt to value (2 octets below 256, else 3), moving the
// rest of the packet when the size changes. 0, or -1 when nothing could be done.
int iam_adjust_set(buf_t *pkt, iam_adjust_t *rec, uint16_t value) noexcept;
