// Send paths of the application layer: the router's own device, the virtual
// devices of the virtual bus, and the MS/TP slave proxy sending for a slave.
// Each resolves the destination network, builds the NPCI in the APDU
// buffer's headroom, applies the forwarding rules where the NPDU leaves on
// behalf of another station, and calls the out-port's send operation.
//
// The caller's buffer is given back as it came on every return (NPCI
// pulled, an I-Am's rewritten maximum APDU set back). Results: the port's
// send result, or -EINVAL (bad arguments), -1 (not started, not a router,
// no virtual bus, not MS/TP), -EBUSY (route busy), -ENETUNREACH (no route
// yet, or the port the NPDU would leave from has no network number),
// -EMSGSIZE (too long for the path), or a forwarding rule's 0 (dropped).
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"
#include "network/network_hooks.h"
#include "platform/buf.h"

// The router's own device.
int network_send_pdu(const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
                     uint8_t expecting_reply) noexcept;
// A virtual device (vmac 1..254) on the virtual bus.
int network_vbus_send_pdu(uint8_t vmac, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
                          uint8_t expecting_reply) noexcept;
// The slave proxy for MS/TP slave slave_mac on MS/TP port `port` (never expecting a reply).
int network_mstp_fake_send(datalink_t *port, uint8_t slave_mac, const bacnet_address_t *dst, buf_t *apdu,
                           uint8_t priority) noexcept;
// Broadcasts an NPDU on every port whose bit is clear in mask and whose
// maximum NPDU fits it, an I-Am's maximum APDU (rec, may be none) cut to
// each port's limit and set back afterwards. 0, or -1 when a port failed.
int adjust_broadcast_pdu(uint32_t mask, buf_t *npdu, uint8_t priority, iam_adjust_t *rec) noexcept;
