// The module "network": route table set-up, the start-up from network.conf
// and update.conf, the forwarding rules, and the stop that undoes it all.
#include "network/network.h"

#include <cerrno>
#include <new>

#include "datalink/mstp.h"
#include "datalink/vbus.h"
#include "network/expr.h"
#include "network/fwrule.h"
#include "network/network_hooks.h"
#include "network/network_log.h"
#include "network/network_receive.h"
#include "network/network_relay.h"
#include "network/route.h"
#include "platform/conf.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/platform.h"
#include "platform/static_record.h"

namespace {

struct network_state_t {
  uint8_t started = 0;
  module_t module;  // named and given its operations by network_init
};
constinit static_record_t<network_state_t> s_record;
network_state_t &s_net = s_record.value;

struct rule_cfg_t {
  char *text;
};
constexpr conf_msgs_t k_relay_msgs = {.missing = nullptr, .too_small = nullptr, .too_large = nullptr,
                                      .bad_type = "relayfwrule should be string", .absent = nullptr};
constexpr conf_msgs_t k_gb_msgs = {.missing = nullptr, .too_small = nullptr, .too_large = nullptr,
                                   .bad_type = "gbfwrule should be string", .absent = nullptr};
constexpr conf_key_t k_relay_keys[] = {
    {.key = "relayfwrule", .kind = conf_kind_t::string, .flags = CONF_QUIET, .lim = {},
     .field = offsetof(rule_cfg_t, text), .set = nullptr, .adjust = nullptr, .def_text = nullptr,
     .msgs = &k_relay_msgs},
};
constexpr conf_key_t k_gb_keys[] = {
    {.key = "gbfwrule", .kind = conf_kind_t::string, .flags = CONF_QUIET, .lim = {},
     .field = offsetof(rule_cfg_t, text), .set = nullptr, .adjust = nullptr, .def_text = nullptr,
     .msgs = &k_gb_msgs},
};

// Withdraws the rules from the relay path and frees them.
void _free_rules() noexcept {
  fwrule_relay_t *relay = network_relay_rule();
  fwrule_gb_t *gb = network_gb_rule();
  network_relay_set_rules(nullptr, nullptr);
  if (relay != nullptr) expr_free(relay->expr);
  if (gb != nullptr) expr_free(gb->expr);
  delete relay;
  delete gb;
}

// The start-up's messages carry its name.
constexpr const char *k_startup = "network_startup";

// Compiles one rule text (folded, at most FWRULE_MAX_DEPTH deep) into a new
// rule record R with an empty hit ring. 0 (no rule without text) or -1.
template <class R>
int _compile_rule(const char *text, const char *name, const char *const *vars, int nvars,
                  R **out) noexcept {
  if (text == nullptr) return 0;
  expr_node_t *e = expr_compile(text, vars, nvars, true);
  if (e == nullptr) {
    LOG_ERROR_AS(network_log_level, k_startup, "compile %s failed: %s", name, expr_last_error());
    return -1;
  }
  if (expr_depth(e) > FWRULE_MAX_DEPTH) {
    LOG_ERROR_AS(network_log_level, k_startup, "%s too deep expression", name);
    expr_free(e);
    return -1;
  }
  R *r = new (std::nothrow) R{};
  if (r == nullptr) {
    LOG_ERROR_AS(network_log_level, k_startup, "no enough memory");
    expr_free(e);
    return -1;
  }
  r->expr = e;
  *out = r;
  return 0;
}

// Reads and compiles "relayfwrule" and "gbfwrule" (each key removed) and
// hands them to the relay path. 0 or -1.
int _load_rules(json_item_t *cfg) noexcept {
  fwrule_relay_t *relay = nullptr;
  fwrule_gb_t *gb = nullptr;
  rule_cfg_t rc{};
  if (conf_read(cfg, k_relay_keys, &rc, k_startup, network_log_level) < 0) return -1;
  int rv = _compile_rule(rc.text, "relayfwrule", fwrule_relay_names, FWRULE_RELAY_VARS, &relay);
  conf_release(k_relay_keys, &rc);
  if (rv == 0 && (rv = conf_read(cfg, k_gb_keys, &rc, k_startup, network_log_level)) == 0) {
    rv = _compile_rule(rc.text, "gbfwrule", fwrule_gb_names, FWRULE_GB_VARS, &gb);
    conf_release(k_gb_keys, &rc);
  }
  network_relay_set_rules(relay, gb);  // the caller frees them on a failure
  return rv < 0 ? -1 : 0;
}

}  // namespace

int network_init() noexcept {
  int rv = route_init();
  if (rv < 0) {
    LOG_ERROR(network_log_level, "route init failed(%d)", rv);
    return rv;
  }
  s_net.module.name = "network";
  s_net.module.startup = network_startup;
  s_net.module.stop = network_stop;
  if ((rv = module_mng_register(&s_net.module)) < 0) {
    LOG_ERROR(network_log_level, "module register failed(%d)", rv);
    route_deinit();
    return rv;
  }
  // The calls down into the MS/TP port and the virtual bus are the network
  // layer's own; tests replace them through the same record.
  const network_app_hooks_t down = {
      .slave_proxy_port_enabled = mstp_slave_proxy_enabled,
      .vbus_local_apdu = vbus_local_apdu,
      .mstp_fake_pdu = mstp_fake_pdu,
  };
  network_app_hooks_register(&down);
  LOG_DEBUG(network_log_level, "OK");
  return 0;
}

void network_deinit() noexcept {
  network_stop();
  module_mng_unregister(&s_net.module);
  route_deinit();
}

int network_startup(json_item_t *update_conf) noexcept {
  json_item_t *cfg = platform_load_network_conf();
  if (cfg == nullptr) {
    LOG_ERROR(network_log_level, "read network config failed");
    return -1;
  }
  json_item_t *saved = json_get_object_item(update_conf, "network");
  int rv = route_port_create(cfg, saved);
  if (rv < 0) {
    LOG_ERROR(network_log_level, "route port init failed(%d)", rv);
    json_delete(cfg);
    return rv;
  }
  // Every port hands what it receives up to the receive path.
  for (int i = 0; i < network_get_port_count(); ++i)
    dl_set_receiver(network_get_port(i), network_receive_pdu, network_receive_mstp_proxy_pdu);
  if ((rv = route_startup(cfg)) < 0) {
    LOG_ERROR(network_log_level, "route startup failed(%d)", rv);
    route_port_destroy_all();
    json_delete(cfg);
    return rv;
  }
  if ((rv = route_table_config(cfg)) < 0) {
    LOG_ERROR(network_log_level, "route config failed(%d)", rv);
  } else if ((rv = network_app().slave_proxy_startup()) < 0) {
    LOG_ERROR(network_log_level, "slave proxy startup failed(%d)", rv);
  } else if (_load_rules(cfg) < 0) {
    _free_rules();
    network_app().slave_proxy_stop();
    rv = -1;
  }
  if (rv < 0) {
    route_stop();
    route_port_destroy_all();
    json_delete(cfg);
    return rv;
  }
  conf_warn_unknown(cfg, __func__, network_log_level, "unknown config item: %s");
  json_delete(cfg);
  json_delete_item_from_object(update_conf, "network");
  s_net.started = 1;
  return 0;
}

void network_stop() noexcept {
  if (!s_net.started) return;
  _free_rules();
  network_app().slave_proxy_stop();
  route_stop();
  route_port_destroy_all();
  s_net.started = 0;
}

bool network_is_started() noexcept { return s_net.started != 0; }

