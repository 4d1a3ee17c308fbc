// STAND-INS, NOT KEPT: each piece below stands in for a subsystem that has
// not landed yet, so that routerd starts and serves its management socket.
// When a subsystem lands, its piece here is deleted (not merged), and its
// declaration in stand_ins.h gives way to the subsystem's own header.
#include "platform/stand_ins.h"

#include "datalink/capture_service.h"
#include "network/network.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/platform.h"

namespace {
constexpr int k_log_level = LOG_LEVEL_DEFAULT;
}  // namespace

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

// ---- the other subsystems' JSON methods: the network module's and the captures' so far --

void jserv_register_all() noexcept {
  (void)network_methods_register();
  (void)datalink_capture_json_service_register();
}

// ---- map modules: none yet ------------------------------------------------------------

int map_modules_register() noexcept { return 0; }
