// STAND-IN, NOT KEPT: the slave proxy's per-port block as the MS/TP port
// needs it until the slave proxy lands. It keeps the "proxy" object's
// "enable", "auto_discovery" and "manual_binding" as configured, reports them
// as MIB and change report, and binds nothing. The slave proxy's own header
// and source replace this file and mstp_proxy_stand_in.cpp.
#pragma once

#include <cstdint>

struct json_item_t;
struct datalink_t;

struct slave_proxy_port_t {
  bool enable;
  bool auto_discovery;
  json_item_t *manual_binding;  // as configured, or none
};

// Takes its keys out of the "proxy" object (it stays the caller's). 0 or -EINVAL.
int slave_proxy_port_init(datalink_t *port, slave_proxy_port_t *sp, json_item_t *proxy) noexcept;
void slave_proxy_port_exit(slave_proxy_port_t *sp) noexcept;
void slave_proxy_port_reset(slave_proxy_port_t *sp) noexcept;
json_item_t *slave_proxy_get_mib(const slave_proxy_port_t *sp) noexcept;
json_item_t *slave_proxy_get_cfg_changing(const slave_proxy_port_t *sp) noexcept;
