// STAND-INS, NOT KEPT: entry points of application-layer components that the
// Device object and the application module call but that land separately
// (transaction state machine, maximum-APDU discovery, COV client and
// notifier, map modules, address binding cache, virtual bus, DCC, I-Am).
// Each declaration gives way to the owning component's header when it lands,
// and its body in app_stand_ins.cpp is deleted.
#pragma once

#include <cstdint>

#include "app/app_layer.h"
#include "app/object.h"
#include "network/bacnet_address.h"
#include "platform/json.h"

// ---- transaction state machine: its app.conf keys and the two settings ----------
[[nodiscard]] int tsm_init(json_item_t *conf) noexcept;
void tsm_exit() noexcept;
[[nodiscard]] uint32_t tsm_get_apdu_timeout() noexcept;
[[nodiscard]] uint32_t tsm_get_apdu_retries() noexcept;
// Clamped to 2000..60000 ms / 0..10.
void tsm_set_apdu_timeout(uint32_t ms) noexcept;
void tsm_set_apdu_retries(uint32_t n) noexcept;
json_item_t *tsm_get_cfg() noexcept;

// ---- maximum-APDU discovery ----------------------------------------------------------
[[nodiscard]] int findmax_init(json_item_t *conf) noexcept;

// ---- COV client registry and notifier: the notifier's app.conf keys ------------------
[[nodiscard]] int cov_client_init() noexcept;
void cov_client_exit() noexcept;
[[nodiscard]] int cov_notify_init(json_item_t *conf) noexcept;
void cov_notify_exit() noexcept;

// ---- map modules -----------------------------------------------------------------------
[[nodiscard]] int object_map_start(json_item_t *mappings, json_item_t *devices) noexcept;
void object_map_stop() noexcept;

// ---- address binding cache: its app.conf keys and the local devices ------------------
[[nodiscard]] int address_init(json_item_t *conf) noexcept;
void address_exit() noexcept;
[[nodiscard]] int address_local_add(uint8_t mac, uint32_t instance) noexcept;
int address_local_del(uint32_t instance) noexcept;
// 0x7FFFFFFF for a local device.
[[nodiscard]] int query_address_from_device(uint8_t caller, uint32_t instance, uint16_t *max_apdu,
                                            bacnet_address_t *addr) noexcept;
// Device_Address_Binding reader.
int read_address_binding(property_access_t *a, read_range_t *range) noexcept;

// ---- DCC ------------------------------------------------------------------------------------
void dcc_timer_cancel(app_layer_t *layer) noexcept;
void dcc_set_status_duration(dcc_status_t *dcc, dcc_state state, uint32_t minutes) noexcept;
