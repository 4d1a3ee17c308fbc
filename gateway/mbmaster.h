// The map module "modbus_master": each configured Modbus slave appears as
// BACnet objects (a virtual device of its own with a virtual bus, else a
// structured view in the router's device), polled in read bands, written
// from BACnet, with three communication-status objects per slave in the
// view "modbusMaster" and the management method "get mapping mib".
//
// Seams to the layers below:
// - app: the public object model only (object.h, obj_value.h setters,
//   obj_view.h, cov.h reliability, app_module.h layers, svc_device.h DCC);
//   BACnet writes arrive only through each object's value_hook.
// - datalink: reqrsp.h for the RS-485 bus, usb_resource_search for the
//   adapter of a resource; the virtual bus through app_layer_create and
//   map_vbus_present.
// - network: nothing.
// - platform: tw.h, el.h, tp.h, json.h, connect_mng.h, namechain, text.
// Threads: all of it runs on the default event loop thread with the
// process-wide lock held (start and stop while the loop is held off); the
// transports complete there too.
#pragma once

#include "platform/connect_mng.h"
#include "platform/json.h"

// Registers / unregisters the module record; 0 or the registry's code.
[[nodiscard]] int mbmaster_map_init() noexcept;
void mbmaster_map_exit() noexcept;

// The module's start from its "mappings" member: 0, -EINVAL (none, or not an
// object or array), or -1 after an error chain with nothing left behind.
[[nodiscard]] int mbmaster_map_start(json_item_t *conf, json_item_t *devices) noexcept;
// Destroys everything the start made.
void mbmaster_map_stop() noexcept;
// "get mapping mib" with "name" "modbus_master" (already removed).
json_item_t *mbmaster_mib(connect_info_t *conn, json_item_t *request) noexcept;
