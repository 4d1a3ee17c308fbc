// The module "app": app.conf with update.conf's saved "app" items, the
// start-up of the application-layer components and the router's own Device
// object. The layers themselves are app/app_layer.h's.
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

// Registers the default handler set of a hosted device.
void apdu_handlers_init(app_layer_t *layer) noexcept;
