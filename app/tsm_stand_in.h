// STAND-IN, NOT KEPT: the transaction state machine's entry for reply PDUs,
// until app/tsm.h lands; its tsm_apdu_handler replaces the one in
// tsm_stand_in.cpp (both defined: the link fails). A test may set the hook
// to see what reaches it.
#pragma once

#include <cstdint>

#include "app/svc.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

// A reply PDU (SimpleACK, ComplexACK, Error, Reject, Abort) for a request of
// the layer with this index.
void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept;

extern void (*tsm_stand_in_hook)(uint8_t index, const bacnet_address_t *src, buf_t *apdu,
                                 pdu_type type) noexcept;
