// Start-up and undoing of the runtime, and the configuration files. The daemon works in the directory it is started in.
#include "platform/platform.h"

#include <csignal>

#include "platform/el.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/tp.h"
#include "platform/tw.h"
#include "platform/util_file.h"

#ifndef LOG_LEVEL_PLATFORM
#define LOG_LEVEL_PLATFORM LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_PLATFORM;

// Each flag makes its step idempotent.
struct platform_state_t {
  uint8_t platform_inited;
  uint8_t started;
};
constinit platform_state_t g_platform{};

}  // namespace

int platform_init() noexcept {
  if (g_platform.platform_inited) return 0;
  signal(SIGPIPE, SIG_IGN);
  int r = el_init(el_default());
  if (r < 0) {
    LOG_ERROR(k_log_level, "init default event loop failed(%d)", r);
    return r;
  }
  r = tw_init(tw_default(), el_default());
  if (r < 0) {
    LOG_ERROR(k_log_level, "init timer wheel failed(%d)", r);
    el_exit(el_default());
    return r;
  }
  r = el_init(el_fast());
  if (r < 0) {
    LOG_ERROR(k_log_level, "init fast event loop failed(%d)", r);
    tw_exit(tw_default());
    el_exit(el_default());
    return r;
  }
  r = module_mng_init();
  if (r < 0) {
    LOG_ERROR(k_log_level, "module manager init failed(%d)", r);
    el_exit(el_fast());
    tw_exit(tw_default());
    el_exit(el_default());
    return r;
  }
  g_platform.platform_inited = 1;
  return 0;
}

int platform_start() noexcept {
  if (g_platform.started) return 0;
  int r = module_mng_startup();
  if (r < 0) {
    LOG_ERROR(k_log_level, "module manager run failed(%d)", r);
    return r;
  }
  r = el_start(el_default(), false);
  if (r < 0) {
    LOG_ERROR(k_log_level, "default event loop start failed(%d)", r);
    module_mng_stop();
    return r;
  }
  r = el_start(el_fast(), true);
  if (r < 0) {
    LOG_ERROR(k_log_level, "fast event loop start failed(%d)", r);
    el_stop(el_default());
    module_mng_stop();
    return r;
  }
  r = tp_start(tp_default());
  if (r < 0) {
    LOG_ERROR(k_log_level, "thread pool start failed(%d)", r);
    el_stop(el_fast());
    el_stop(el_default());
    module_mng_stop();
    return r;
  }
  g_platform.started = 1;
  return 0;
}

void platform_stop() noexcept {
  if (!g_platform.started) return;
  el_stop(el_fast());
  el_stop(el_default());
  module_mng_stop();
  g_platform.started = 0;
}

json_item_t *app_conf_load() noexcept {
  json_item_t *root = load_json_file("app.conf", false);
  json_item_t *dev = json_get_object_item(root, "default_device");
  if (!json_is_object(dev)) return root;
  // The identity of the router's own device is not the configuration's to set.
  json_delete_item_from_object(dev, "model");
  json_delete_item_from_object(dev, "application");
  // Only update.conf may protect the device: say so rather than leave a
  // password in app.conf that looks as if it were in force.
  if (json_delete_item_from_object(dev, "password"))
    LOG_WARN(k_log_level, "password in app.conf ignored and removed: only update.conf sets the device password");
  json_item_t *model = json_create_string("Korvana");
  if (!model || !json_add_item_to_object_cs(dev, "model", model)) {
    LOG_ERROR(k_log_level, "not enough memory");
    json_delete(model);
    json_delete(root);
    return nullptr;
  }
  return root;
}

json_item_t *platform_load_network_conf() noexcept { return load_json_file("network.conf", false); }

json_item_t *platform_load_update_conf() noexcept { return load_json_file("update.conf", true); }
