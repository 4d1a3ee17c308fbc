// MS/TP slave proxy: on every MS/TP port that enables it, the proxy probes
// the line's stations with confirmed reads of the router's own device to
// learn which slave device sits at which MAC, keeps a binding per slave, and
// answers each Who-Is that covers a bound slave with an I-Am sent from the
// slave's MAC. Bindings can also be given by hand ("manual_binding").
//
// Threads and locks: everything runs on the default loop with the
// process-wide lock held. The proxy mutex (initialised statically) ranks
// after the process-wide lock and before the transaction state machine's and
// the MS/TP port's mutexes; I-Ams are sent with it released.
#pragma once

#include <cstdint>

#include "app/slave_proxy_port.h"
#include "app/tsm.h"
#include "network/bacnet_address.h"

struct app_layer_t;
struct buf_t;
struct datalink_t;
struct json_item_t;
struct list_op_t;
struct property_access_t;
struct read_range_t;

inline constexpr unsigned SLAVE_PROXY_PORTS_MAX = 8;

// ---- called by the MS/TP port --------------------------------------------------------

// Fills the defaults and reads the "proxy" object (none: an empty one).
// 0, or -1 after an error line.
int slave_proxy_port_init(datalink_t *port, slave_proxy_port_t *sp, json_item_t *proxy) noexcept;
// Drops the port's automatic bindings and pending probes and restarts its
// scan. The caller holds the proxy mutex; before start-up it touches only
// the record itself.
void slave_proxy_port_reset(slave_proxy_port_t *sp) noexcept;
// The port's network number changed: the reset under the proxy mutex.
void slave_proxy_port_net_changed(slave_proxy_port_t *sp) noexcept;
// The port record goes away: what it still holds is freed.
void slave_proxy_port_exit(slave_proxy_port_t *sp) noexcept;
// {} when disabled, else {"proxing": [...]}; none without memory.
json_item_t *slave_proxy_get_mib(slave_proxy_port_t *sp) noexcept;
// {"enable", "auto_discovery", "manual_binding": ["mac:device_id", ...]}.
json_item_t *slave_proxy_get_cfg_changing(slave_proxy_port_t *sp) noexcept;

// Registers the calls above with the MS/TP port kind.
void slave_proxy_init() noexcept;

// ---- called by the network module -------------------------------------------------------

// 0, -1 or -ENOMEM (more than 8 MS/TP ports, or no memory for the lists).
int slave_proxy_startup() noexcept;
void slave_proxy_stop() noexcept;
[[nodiscard]] unsigned slave_proxy_port_count() noexcept;

// ---- the Who-Is path --------------------------------------------------------------------

// A Who-Is seen on MS/TP port `port` (dst_mac 255: broadcast) from src.
void remote_proxied_whois(datalink_t *port, uint8_t dst_mac, const bacnet_address_t *src, uint32_t low,
                          uint32_t high) noexcept;

// ---- the router's Device object ----------------------------------------------------------

// 0, or -1 with "invalid mstp id(%d)".
int slave_proxy_get(unsigned index, bool *enable, bool *auto_discovery) noexcept;
int slave_proxy_enable(unsigned index, bool enable, bool auto_discovery) noexcept;
// Property readers and writers of Slave_Address_Binding and
// Manual_Slave_Address_Binding (op none: WriteProperty).
int slave_binding_encode(property_access_t *a, read_range_t *range) noexcept;
int manual_binding_encode(property_access_t *a, read_range_t *range) noexcept;
int slave_binding_set(property_access_t *a, list_op_t *op) noexcept;
int manual_binding_set(property_access_t *a, list_op_t *op) noexcept;

// ---- what the proxy calls outside (replaced by tests) ------------------------------------

struct slave_proxy_ops_t {
  tsm_delegate_t *(*request)(app_layer_t *layer, const bacnet_address_t *dst, const buf_t *request,
                             uint8_t priority, tsm_callback_t callback, void *user) noexcept;
  void (*destroy)(tsm_delegate_t *delegate) noexcept;
  void *(*get_data)(const tsm_delegate_t *delegate) noexcept;
  // MS/TP ports in order (none: the first), and the proxy record of one.
  datalink_t *(*next_port)(datalink_t *port) noexcept;
  slave_proxy_port_t *(*port_record)(datalink_t *port) noexcept;
  int (*station)(datalink_t *port) noexcept;  // the port's own station, 0..255
  int (*queued)(datalink_t *port) noexcept;   // frames waiting in its send queue
  void (*bound)(datalink_t *port, uint8_t mac, bool bound) noexcept;
  int (*send_iam)(datalink_t *port, uint8_t slave_mac, const bacnet_address_t *dst, buf_t *apdu) noexcept;
  int (*address_add)(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *addr) noexcept;
  bool (*dcc_enabled)() noexcept;  // the router's own device may initiate
};
// none: the real calls.
void slave_proxy_set_ops(const slave_proxy_ops_t *ops) noexcept;

// Counts for tests.
struct slave_proxy_stats_t {
  uint32_t entries;  // binding entries of every port
  uint32_t probes;   // pending probes of every port
  uint32_t queued;   // entries waiting in the I-Am queue
  uint16_t slave_list, manual_list;
};
void slave_proxy_get_stats(slave_proxy_stats_t *out) noexcept;
