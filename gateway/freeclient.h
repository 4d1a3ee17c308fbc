// The map module "free_client": RS-485 and TCP field devices whose protocol a
// Lua bus script speaks, shown as BACnet devices (virtual devices on the
// virtual bus, else structured views of the router's device) with their
// points and a communication-status object each.
//
// Seams to the layers below: the public object model (object.h, obj_value.h
// setters, obj_view.h, cov.h, device.h's plain device class, app_module.h
// app_layer_create/destroy, svc_device.h dcc_set_status_duration) with BACnet
// writes arriving only through value_hook; datalink reqrsp.h and
// usb_resource_search; platform tcpconn.h, tw.h, tp.h, global_lock.h, json.h.
//
// Threads: start, stop, the value hooks and the mib run on the default loop
// with the process-wide lock held (or while the loop is held off). Bus
// scripts run on thread-pool workers, one call at a time, and take the
// process-wide lock before they touch anything of the default loop.
#pragma once

#include "platform/connect_mng.h"
#include "platform/json.h"

// Registers / unregisters the module record; 0 or the registry's code.
[[nodiscard]] int freeclient_map_init() noexcept;
void freeclient_map_exit() noexcept;

// The module's start: scripts, buses, devices, points and their objects, and
// the scripts' start. 0 (also without a Device object in the router's
// device: nothing made), -EINVAL for no or a non-object configuration, -1
// for every other failure with nothing left behind.
[[nodiscard]] int freeclient_map_start(json_item_t *conf, json_item_t *devices) noexcept;
// Stops the scripts and frees every bus, device, point, object and script.
void freeclient_map_stop() noexcept;

// "get mapping mib" {"name":"free_client", ...}: "script", or "bus" and
// "device". The reply object, or NULL after dropping the request.
json_item_t *freeclient_mib(connect_info_t *conn, json_item_t *request) noexcept;
