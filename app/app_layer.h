// The application-layer context of one hosted BACnet device: its Device
// object and object tree, its device-communication-control state, its two
// service dispatch tables and the Protocol_Services_Supported bits kept in
// step with them; the layers' life and the bitmap of those whose
// configuration changed. Runs on the default loop under the process-wide lock.
#pragma once

#include <cstdint>
#include <span>

#include "app/app_log.h"
#include "app/svc.h"
#include "app/tag.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"
#include "platform/rbtree.h"
#include "platform/tw.h"

struct object_t;  // object model
struct app_layer_t;


// A confirmed service handler writes its whole answer at reply->data and sets
// reply->length (0: no answer); what does not fit reply->limit is answered
// with an Abort (segmentation-not-supported). `req` is valid during the call.
using confirmed_handler_t = void (*)(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                     const bacnet_address_t *src) noexcept;
// An unconfirmed handler gets the octets after the two-octet header.
using unconfirmed_handler_t = void (*)(app_layer_t *layer, std::span<const uint8_t> data,
                                       buf_t *reply, const bacnet_address_t *src) noexcept;

// Device-communication-control states (the first three are the service's values).
enum class dcc_state : uint32_t {
  enable = 0,
  disable = 1,
  disable_initiation = 2,
  offline = 3,  // set by the gateway only
};

// DCC state and its duration timer, embedded in the layer.
struct dcc_status_t {
  dcc_state state;
  tw_timer_t timer;
};

// Protocol_Services_Supported: 41 bits, kept in 8 octets.
inline constexpr unsigned SERVICES_SUPPORTED_BITS = 41;
inline constexpr unsigned SERVICES_SUPPORTED_BYTES = 8;
// No bit in the services-supported string for this service choice.
inline constexpr uint8_t SERVICE_NO_BIT = 0xFF;

// Layer index: 0 the router's own device, 1..254 the MAC on the virtual bus.
inline constexpr uint8_t APP_LAYER_UNREGISTERED = 255;

struct app_layer_t {
  object_t *device;            // hosted Device object; null: client mode
  rb_root_t objects;           // the layer's objects by identifier
  dcc_status_t dcc;
  confirmed_handler_t confirmed[CONFIRMED_SERVICE_COUNT];        // null: not supported
  unconfirmed_handler_t unconfirmed[UNCONFIRMED_SERVICE_COUNT];
  uint8_t services_supported[SERVICES_SUPPORTED_BYTES];
  uint8_t index;
};

// The router's own device, index 0.
extern app_layer_t default_app_layer;

// Bit of Protocol_Services_Supported for a service choice; SERVICE_NO_BIT for
// choices without one (confirmed 30..33, unconfirmed 11..14) and out of range.
[[nodiscard]] uint8_t apdu_confirmed_service_bit(uint8_t choice) noexcept;
[[nodiscard]] uint8_t apdu_unconfirmed_service_bit(uint8_t choice) noexcept;

// Store a handler (or null) for a service choice and set (or clear) its
// services-supported bit. 0, or -EINVAL for a null layer, a choice out of
// range, or a handler for a choice without a bit.
int apdu_set_confirmed_handler(app_layer_t *layer, uint8_t choice, confirmed_handler_t handler) noexcept;
int apdu_set_unconfirmed_handler(app_layer_t *layer, uint8_t choice, unconfirmed_handler_t handler) noexcept;
// Clears both tables and every service bit.
void apdu_handlers_clear(app_layer_t *layer) noexcept;
// Points the view at the layer's 41 service bits.
void apdu_services_supported(app_layer_t *layer, bitstring_t *bits) noexcept;

// A zeroed layer registered on the virtual bus (its MAC as index), or NULL.
app_layer_t *app_layer_create() noexcept;
// Cleans the layer; any but default_app_layer is then unregistered and freed.
void app_layer_destroy(app_layer_t *layer) noexcept;
// Detaches and destroys the layer's Device object (every other object must
// be gone), cancels its DCC timer and clears its service tables.
void app_layer_clean(app_layer_t *layer) noexcept;
// Sets the layer's DCC state; disable or disable-initiation with minutes > 0
// arms the duration timer (back to enable when it expires), anything else
// cancels it.
void dcc_set_status_duration(dcc_status_t *dcc, dcc_state state, uint32_t minutes) noexcept;
// Cancels the DCC duration timer (a layer being cleaned).
void dcc_timer_cancel(dcc_status_t *dcc) noexcept;

// One bit per layer index: the device's configuration changed over the network.
void app_cfg_changed_set(uint8_t index) noexcept;
void app_cfg_changed_clear(uint8_t index) noexcept;
[[nodiscard]] bool app_cfg_changed_test(uint8_t index) noexcept;
// Every bit cleared (the module 'app' stops).
void app_cfg_changed_clear_all() noexcept;
