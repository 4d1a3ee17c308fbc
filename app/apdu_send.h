// The application layer's exit: the APDUs a hosted device initiates, and
// what the router's forwarding and send paths ask of an APDU (its service
// code, the maximum APDU of an outgoing I-Am).
#pragma once

#include <cstdint>
#include <span>

#include "network/bacnet_address.h"
#include "network/network_hooks.h"
#include "platform/buf.h"

// Sends an APDU that the layer initiates (the router's device through the
// network layer, a virtual device on the virtual bus with its index as the
// MAC); priority 0..3. The send result; -EINVAL for a null argument, -EBUSY
// while the DCC state is not enable.
int apdu_send(app_layer_t *layer, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
              bool expecting_reply) noexcept;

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
