// Capture-control objects: the map module "capture_control" shows and drives
// each capture-capable port's packet capture through two writable multi-state
// values of the router's own device (buffer size and start/stop command) in
// the structured view "captureControl". Default loop thread, process-wide
// lock held (BACnet writes and the management method).
#pragma once

#include <cstdint>

#include "app/object.h"
#include "datalink/datalink.h"
#include "platform/json.h"

// Registers / unregisters the module record; 0 or the registry's code.
[[nodiscard]] int capcontrol_init() noexcept;
void capcontrol_exit() noexcept;

// The module's start: the view and the two objects of every capture-capable
// port. 0 (also without a Device object in the router's device: nothing
// made), -EINVAL, -1 (already started, view not made), or the failing code
// with nothing left behind.
[[nodiscard]] int capcontrol_start(json_item_t *conf, json_item_t *devices) noexcept;
// The module's stop: every object and the view go; the captures keep running.
void capcontrol_destroy_objects() noexcept;

// Value hooks of the buffer-size and the command objects.
void capcontrol_size_refresh(object_t *obj) noexcept;
void capcontrol_cmd_write(object_t *obj) noexcept;

// Lets the port's objects follow its capture after the management method
// changed it (a port without objects: nothing).
void capcontrol_sync_port(datalink_t *port) noexcept;

// Links (on) or unlinks the port's node in the list of Start commands waiting
// for capture memory; retries them from the head.
void capcontrol_pending_set(uint8_t port_id, bool on) noexcept;
void capcontrol_start_pending() noexcept;
