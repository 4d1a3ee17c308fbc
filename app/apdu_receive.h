// The application layer's entry: every received APDU into a hosted device
// (decode, device-communication-control gate, refusals, reply sizing,
// dispatch to the service tables and the transaction state machine).
#pragma once

#include <cstdint>
#include <span>

#include "network/apdu_delivery.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

struct app_layer_t;
struct datalink_t;

// One received APDU for a hosted device: decodes its header, applies the DCC
// gate, refuses what is not supported (Reject 9, Abort 4), limits the reply
// to the requester's maximum APDU, may start a maximum-APDU probe, and calls
// the registered handler; reply PDUs go to the transaction state machine.
// The reply buffer's room is what the path back carries; an answer is left
// in it (length 0: none) for the caller to send back.
void apdu_handler(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                  uint16_t flags) noexcept;

// An APDU overheard on an MS/TP line for proxied slaves (dst_mac: its
// destination on the line, 255 broadcast): an unconfirmed Who-Is whose
// limits decode goes to the slave proxy; anything else is ignored.
void apdu_mstp_proxy_handler(datalink_t *port, buf_t *apdu, uint8_t dst_mac, const bacnet_address_t *src) noexcept;

// 0 for a 4-octet SegmentACK, else -1 (logged).
[[nodiscard]] int apdu_decode_segment_ack(std::span<const uint8_t> apdu) noexcept;
