// The network module "network": sets up the route table, reads network.conf
// at start (ports, static routes, cache time, forwarding rules), and answers
// the management methods "get port mib", "get fw mib", "query route" and
// "read route table".
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/fwrule.h"
#include "platform/json.h"
#include "platform/json_service.h"

// route_init and registration of the module "network". 0 or negative.
[[nodiscard]] int network_init() noexcept;
// network_stop, unregistration, route_deinit.
void network_deinit() noexcept;
// The module's startup (update.conf tree or none) and stop (only on a failed
// start of a later module).
[[nodiscard]] int network_startup(json_item_t *update_conf) noexcept;
void network_stop() noexcept;
[[nodiscard]] bool network_is_started() noexcept;

// The port's run-time configuration changes with "net_num" (its number when
// configured, else 0), a new object; none for an unknown port.
[[nodiscard]] json_item_t *network_get_cfg_changing(int port_id) noexcept;
// The port's MIB with "net_num" and "net_num_quality" (clear: its historic
// counters are reset first); a new object, or none.
[[nodiscard]] json_item_t *route_get_port_mib(int port_id, bool clear) noexcept;
// The route to net as an object (empty for none or a running search; may
// start a search); an idle learned route is refreshed with a Who-Is to the
// network. None when the object cannot be made.
[[nodiscard]] json_item_t *route_query_net(int net) noexcept;
// The table as text into out (size bytes, NUL-terminated); the text's
// length. 0 for size below 8; -EINVAL for no buffer with a size.
int route_read_table(char *out, size_t size) noexcept;

// Size of the "read route table" reply buffer.
inline constexpr size_t NETWORK_ROUTE_TABLE_TEXT = 32768;

// The method handlers.
json_item_t *network_get_port_mib(connect_info_t *conn, json_item_t *request) noexcept;
json_item_t *network_get_fw_mib(connect_info_t *conn, json_item_t *request) noexcept;
json_item_t *network_query_route(connect_info_t *conn, json_item_t *request) noexcept;
json_item_t *network_read_route_table(connect_info_t *conn, json_item_t *request) noexcept;
// Registers the four methods with the JSON service; 0 or the first failure.
[[nodiscard]] int network_methods_register() noexcept;
