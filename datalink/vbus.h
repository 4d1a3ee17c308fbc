// Virtual bus: the datalink of the gateway's virtual devices. Each virtual
// device is an application layer with a one-octet MAC on a network that
// exists only inside the daemon (MAC 0 is the router's own device, 1..254
// the virtual devices in registration order). APDUs never travel as frames:
// the bus queues copies with their source and destination, and a deferred
// task of the default loop hands them to apdu_handler of the addressed layer,
// at most VBUS_DELIVERIES_PER_RUN a run. Replies go back through the network
// layer, or onto the bus when the requester sits on it.
//
// Everything runs on the default loop thread under the process-wide lock;
// registration happens while the map modules start or stop.
//
// The bus sits below the network and application layers and calls up into
// them only through vbus_upper_t, which the application module registers.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/apdu_delivery.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

struct app_layer_t;
struct json_item_t;

inline constexpr unsigned VBUS_MAX_LAYERS = 254;
inline constexpr unsigned VBUS_DELIVERIES_PER_RUN = 5;
// Largest APDU the bus carries.
inline constexpr uint32_t VBUS_MAX_APDU = 1476;

// What the bus calls above itself. Unset members: an NPDU from the router is
// ignored, nothing is delivered, a reply to another network is not sent.
struct vbus_upper_t {
  app_layer_t *default_layer;  // the router's own device (MAC 0)
  // Where the APDU starts in an NPDU the router hands down, and its source
  // (SNET/SADR, network 0 without): the offset, 0 to ignore it, -1 malformed.
  int (*decode_npdu2apdu)(const buf_t *npdu, bacnet_address_t *src) noexcept;
  // Delivery to a hosted device; a reply is left in `reply`.
  apdu_handler_t apdu_handler;
  // A virtual device's reply to a station on another network.
  int (*send)(uint8_t vmac, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
              uint8_t expecting_reply) noexcept;
  // The path size in force for the handler (the network layer's
  // current_max_apdu): the bus sets it before each delivery.
  uint16_t *current_max_apdu;
};
// Takes a copy of the record; none: every member unset.
void vbus_set_upper(const vbus_upper_t *upper) noexcept;

// The kind "VBUS" (at most one). Reads no key of the port object.
datalink_t *vbus_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;
// The bus's port, or none.
[[nodiscard]] datalink_t *vbus_get_port() noexcept;
// The bus's network number: 0 without a bus or while it has none.
[[nodiscard]] uint16_t vbus_net_num() noexcept;

// Gives a virtual device's layer the next MAC (count + 1; MACs freed in the
// middle are not reused). 0, -1 when already registered, -EINVAL otherwise.
int vbus_register_app_layer(app_layer_t *layer) noexcept;
// Empties the layer's slot; its index becomes 255. 0 or -EINVAL.
int vbus_unregister_app_layer(app_layer_t *layer) noexcept;
// MAC 0: the router's own layer; a registered MAC: its layer; else none.
[[nodiscard]] app_layer_t *vbus_get_app_layer(uint8_t mac) noexcept;
// The highest MAC in use.
[[nodiscard]] unsigned vbus_app_layer_count() noexcept;

// An APDU from a device on the bus (src_mac) to a destination on the bus
// (none or length 0: broadcast). 0 or negative; the APDU is copied.
int vbus_local_apdu(uint8_t src_mac, const dl_mac_t *dst, buf_t *apdu, uint8_t priority) noexcept;
