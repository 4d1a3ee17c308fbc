// STAND-IN, NOT KEPT: see mstp_proxy_stand_in.h.
#include "datalink/mstp_proxy_stand_in.h"

#include <cerrno>
#include <initializer_list>

#include "platform/json.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_DATALINK;

json_item_t *_block(const slave_proxy_port_t *sp) noexcept {
  json_item_t *o = json_create_object();
  if (o == nullptr) return nullptr;
  json_item_t *mb = sp->manual_binding ? json_duplicate(sp->manual_binding) : json_create_array();
  if (!json_add_item_to_object_cs(o, "enable", json_create_bool(sp->enable)) ||
      !json_add_item_to_object_cs(o, "auto_discovery", json_create_bool(sp->auto_discovery)) ||
      !json_add_item_to_object_cs(o, "manual_binding", mb)) {
    json_delete(o);
    return nullptr;
  }
  return o;
}
}  // namespace

int slave_proxy_port_init(datalink_t *, slave_proxy_port_t *sp, json_item_t *proxy) noexcept {
  *sp = slave_proxy_port_t{};
  if (!json_is_object(proxy)) return -EINVAL;
  for (const char *k : {"enable", "auto_discovery"}) {
    json_item_t *v = json_get_object_item(proxy, k);
    if (v == nullptr) continue;
    if (!json_is_bool(v)) {
      LOG_ERROR(k_log_level, "invalid %s", k);
      return -EINVAL;
    }
    (k[0] == 'e' ? sp->enable : sp->auto_discovery) = json_is_true(v);
    json_delete_item_from_object(proxy, k);
  }
  sp->manual_binding = json_detach_item_from_object(proxy, "manual_binding");
  return 0;
}

void slave_proxy_port_exit(slave_proxy_port_t *sp) noexcept {
  json_delete(sp->manual_binding);
  sp->manual_binding = nullptr;
}

void slave_proxy_port_reset(slave_proxy_port_t *) noexcept {}

json_item_t *slave_proxy_get_mib(const slave_proxy_port_t *sp) noexcept { return _block(sp); }

json_item_t *slave_proxy_get_cfg_changing(const slave_proxy_port_t *sp) noexcept { return _block(sp); }
