// How a received APDU is handed up to a hosted device: the delivery flags
// and the shape of the application layer's entry. A leaf header: the virtual
// bus and the network layer include it to hand APDUs up through the hooks
// that the layer above registers, and call nothing above by name.
#pragma once

#include <cstdint>

struct app_layer_t;
struct bacnet_address_t;
struct buf_t;

// Delivery flags: low byte non-zero = arrived as a broadcast, high byte
// non-zero = the maximum APDU of the path back is known (no probe).
inline constexpr uint16_t APDU_FLAG_BROADCAST = 0x0001;
// With APDU_FLAG_BROADCAST: one broadcast handed to several hosted devices,
// this is not its first delivery (what the first one logged is not repeated).
inline constexpr uint16_t APDU_FLAG_REPEAT = 0x0002;
inline constexpr uint16_t APDU_FLAG_PATH_KNOWN = 0x0100;
inline constexpr uint16_t APDU_FLAG_BROADCAST_MASK = 0x00FF;
inline constexpr uint16_t APDU_FLAG_PATH_KNOWN_MASK = 0xFF00;

// One received APDU for a hosted device, a reply buffer whose room is what
// the path back carries, the source and the delivery flags; an answer is
// left in the reply (length 0: none) for the caller to send back.
using apdu_handler_t = void (*)(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                                uint16_t flags) noexcept;
