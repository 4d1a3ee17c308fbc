// Management methods of the application layer: "get cfg changing", "get cfg
// status" and "read/write object". Default loop, process-wide lock held.
#pragma once

#include "platform/connect_mng.h"
#include "platform/json.h"

[[nodiscard]] json_item_t *jserv_get_cfg_changing(connect_info_t *conn, json_item_t *request) noexcept;
[[nodiscard]] json_item_t *jserv_get_cfg_status(connect_info_t *conn, json_item_t *request) noexcept;
[[nodiscard]] json_item_t *jserv_readwrite_object(connect_info_t *conn, json_item_t *request) noexcept;
// Registers the three methods; 0.
int app_methods_register() noexcept;
