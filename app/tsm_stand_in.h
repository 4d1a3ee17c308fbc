// STAND-IN, NOT KEPT: the transaction state machine's entry for reply PDUs,
// its app.conf keys and its two settings, until app/tsm.h lands; its
// functions replace the ones in tsm_stand_in.cpp (both defined: the link
// fails). A test may set the hook to see what reaches it. tsm_init reads
// (and so consumes) the keys with their real defaults and bounds, so that
// configuration errors and unknown items are reported as they will be.
#pragma once

#include <cstdint>

#include "app/svc.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"
#include "platform/json.h"

// A reply PDU (SimpleACK, ComplexACK, Error, Reject, Abort) for a request of
// the layer with this index.
void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept;

extern void (*tsm_stand_in_hook)(uint8_t index, const bacnet_address_t *src, buf_t *apdu,
                                 pdu_type type) noexcept;

// Reads "apdu_timeout", "apdu_retries", "tsm_max_peer", "tsm_max_invoker"
// and "tsm_max_buf_size"; 0 or -1 (a key of the wrong type).
[[nodiscard]] int tsm_init(json_item_t *conf) noexcept;
void tsm_exit() noexcept;
[[nodiscard]] uint32_t tsm_get_apdu_timeout() noexcept;
[[nodiscard]] uint32_t tsm_get_apdu_retries() noexcept;
// Clamped to 2000..60000 ms / 0..10.
void tsm_set_apdu_timeout(uint32_t ms) noexcept;
void tsm_set_apdu_retries(uint32_t n) noexcept;
// {"apdu_timeout", "apdu_retries"}, or none.
json_item_t *tsm_get_cfg() noexcept;
