// The module "app": app.conf with update.conf's saved "app" items, the
// start-up of the application-layer components, the router's own Device
// object, the virtual devices' layers, and the bitmap of hosted devices whose
// configuration changed over the network.
#pragma once

#include <cstdint>

#include "app/app_layer.h"
#include "platform/json.h"

// Registers the module "app" and sets Protocol_Object_Types_Supported. 0 or negative.
[[nodiscard]] int app_init() noexcept;
void app_exit() noexcept;
// The module's startup (update.conf's tree or NULL) and stop.
[[nodiscard]] int app_startup(json_item_t *update) noexcept;
void app_stop() noexcept;

// The gateway's map modules, which the module starts after the router's
// Device object from app.conf "mappings" (and update.conf's "devices") and
// stops before it. The gateway sits above this library: routerd's start-up
// registers them. Unset: no module starts (every item of "mappings" is left
// and warned about), nothing to stop.
struct app_map_hooks_t {
  int (*start)(json_item_t *mappings, json_item_t *devices) noexcept;
  void (*stop)() noexcept;
};
// Takes a copy; none: unset.
void app_map_hooks_register(const app_map_hooks_t *hooks) noexcept;

// A zeroed layer registered on the virtual bus (its MAC as index), or NULL.
app_layer_t *app_layer_create() noexcept;
// Cleans the layer; any but default_app_layer is then unregistered and freed.
void app_layer_destroy(app_layer_t *layer) noexcept;
// Detaches and destroys the layer's Device object (every other object must
// be gone), cancels its DCC timer and clears its service tables.
void app_layer_clean(app_layer_t *layer) noexcept;

// One bit per layer index: the device's configuration changed over the network.
void app_cfg_changed_set(uint8_t index) noexcept;
void app_cfg_changed_clear(uint8_t index) noexcept;
[[nodiscard]] bool app_cfg_changed_test(uint8_t index) noexcept;
