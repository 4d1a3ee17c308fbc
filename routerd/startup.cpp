// Start-up glue of routerd: the order in which the subsystems come up, and
// the registrations that hand each one what it needs of the others.
#include "routerd/startup.h"

#include <cstddef>
#include <iterator>

#include "app/app_methods.h"
#include "app/app_module.h"
#include "datalink/capture_service.h"
#include "gateway/capcontrol.h"
#include "gateway/freeclient.h"
#include "gateway/map.h"
#include "gateway/mbmaster.h"
#include "network/network.h"
#include "network/route.h"
#include "platform/log.h"
#include "platform/json_service.h"
#include "platform/platform.h"

#ifndef LOG_LEVEL_PLATFORM
#define LOG_LEVEL_PLATFORM LOG_LEVEL_DEFAULT
#endif
// bacnet_init reports its success at debug level under a level of its own, 3.
#ifndef LOG_LEVEL_BACNET_INIT
#define LOG_LEVEL_BACNET_INIT 3
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_PLATFORM;
constexpr int k_bacnet_log_level = LOG_LEVEL_BACNET_INIT;

// The gateway's map modules in registration order, which is also the order
// they start in from "mappings". Each init registers the module's record with
// the map registry; its exit unregisters it. The name is the module's in the
// line a failed init logs.
struct map_module_row_t {
  const char *name;
  int (*init)() noexcept;
  void (*exit)() noexcept;
};
constexpr map_module_row_t k_map_modules[] = {
    {"capture", capcontrol_init, capcontrol_exit},
    {"modbus master", mbmaster_map_init, mbmaster_map_exit},
    {"free client", freeclient_map_init, freeclient_map_exit},
};

// Exits the first n modules, last first.
void _map_modules_exit(size_t n) noexcept {
  while (n > 0) k_map_modules[--n].exit();
}

// Makes bacnet_init idempotent.
struct startup_state_t {
  uint8_t bacnet_inited;
};
constinit startup_state_t g_startup{};

}  // namespace

int bacnet_init() noexcept {
  if (g_startup.bacnet_inited) return 0;
  int r = network_init();
  if (r < 0) {
    LOG_ERROR(k_log_level, "network init failed(%d)", r);
    return r;
  }
  r = app_init();
  if (r < 0) {
    LOG_ERROR(k_log_level, "app init failed(%d)", r);
    network_deinit();
    return r;
  }
  // The application module starts and stops the map modules through these.
  const app_map_hooks_t maps = {.start = object_map_start, .stop = object_map_stop};
  app_map_hooks_register(&maps);
  g_startup.bacnet_inited = 1;
  LOG_DEBUG(k_bacnet_log_level, "OK");
  return 0;
}

void bacnet_exit() noexcept {
  platform_stop();
  if (!g_startup.bacnet_inited) return;
  app_map_hooks_register(nullptr);
  app_exit();
  network_deinit();
  g_startup.bacnet_inited = 0;
}

int map_modules_register() noexcept {
  for (size_t i = 0; i < std::size(k_map_modules); ++i) {
    const int r = k_map_modules[i].init();
    if (r < 0) {
      LOG_ERROR(k_log_level, "%s map init failed", k_map_modules[i].name);
      _map_modules_exit(i);
      return r;
    }
  }
  return 0;
}

void map_modules_unregister() noexcept { _map_modules_exit(std::size(k_map_modules)); }

void jserv_register_all() noexcept {
  (void)app_methods_register();
  (void)network_methods_register();
  (void)datalink_capture_json_service_register(network_get_port, capcontrol_sync_port);
  (void)json_service_register("get mapping mib", object_map_mib);
}

int bin_register_all() noexcept { return datalink_capture_bin_service_register(network_get_port); }
