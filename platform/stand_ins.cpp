// STAND-INS, NOT KEPT: each piece below stands in for a subsystem that has
// not landed yet, so that routerd starts and serves its management socket.
// When a subsystem lands, its piece here is deleted (not merged), and its
// declaration in stand_ins.h gives way to the subsystem's own header.
#include "platform/stand_ins.h"

#include "datalink/capture_service.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/platform.h"

namespace {
constexpr int k_log_level = LOG_LEVEL_DEFAULT;
}  // namespace

// ---- network module: its startup only reads network.conf ---------------------

namespace {

int network_startup(json_item_t *) noexcept {
  json_item_t *conf = platform_load_network_conf();
  if (!conf) {
    LOG_ERROR(k_log_level, "read network config failed");
    return -1;
  }
  json_delete(conf);
  return 0;
}

void network_stop() noexcept {}

module_t g_network_module = {.name = "network", .startup = network_startup, .stop = network_stop};

}  // namespace

int network_init() noexcept {
  const int r = module_mng_register(&g_network_module);
  if (r < 0) LOG_ERROR(k_log_level, "module register failed(%d)", r);
  return r;
}

void network_deinit() noexcept { module_mng_unregister(&g_network_module); }

// ---- app module: its startup only reads app.conf ---------------------------------

namespace {

int app_startup(json_item_t *) noexcept {
  json_item_t *conf = app_conf_load();
  if (!conf) {
    LOG_ERROR(k_log_level, "read app config failed");
    return -1;
  }
  const bool ok = json_is_object(conf);
  json_delete(conf);
  if (!ok) {
    LOG_ERROR(k_log_level, "app config not json object");
    return -1;
  }
  return 0;
}

void app_stop() noexcept {}

module_t g_app_module = {.name = "app", .startup = app_startup, .stop = app_stop};

}  // namespace

int app_init() noexcept {
  const int r = module_mng_register(&g_app_module);
  if (r < 0) LOG_ERROR(k_log_level, "module register failed(%d)", r);
  return r;
}

void app_exit() noexcept { module_mng_unregister(&g_app_module); }

// ---- the other subsystems' JSON methods: only the capture methods so far -------------

void jserv_register_all() noexcept { (void)datalink_capture_json_service_register(); }

// ---- map modules: none yet ------------------------------------------------------------

int map_modules_register() noexcept { return 0; }
