// STAND-IN, NOT KEPT: see app_module_stand_in.h.
#include "app/app_module_stand_in.h"

#include "app/apdu.h"
#include "app/app_layer_stand_in.h"
#include "app/whois_stand_in.h"
#include "datalink/vbus.h"
#include "network/network_hooks.h"
#include "network/network_send.h"
#include "network/npdu.h"
#include "network/route.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/platform.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

// Its startup only reads app.conf.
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
  if (r < 0) {
    LOG_ERROR(k_log_level, "module register failed(%d)", r);
    return r;
  }
  const network_app_hooks_t hooks = {
      .default_app_layer = &default_app_layer,
      .apdu_handler = nullptr,
      .apdu_service_code = apdu_service_code,
      .iam_adjust_init = iam_adjust_init,
      .iam_adjust_set = iam_adjust_set,
      .send_whois_remote = Send_WhoIs_Remote,
      .apdu_mstp_proxy_handler = nullptr,
      .slave_proxy_startup = nullptr,
      .slave_proxy_stop = nullptr,
      .slave_proxy_port_enabled = nullptr,
      .vbus_local_apdu = vbus_local_apdu,
      .mstp_fake_pdu = nullptr,
  };
  network_app_hooks_register(&hooks);
  const vbus_upper_t bus = {
      .default_layer = &default_app_layer,
      .decode_npdu2apdu = network_decode_npdu2apdu,
      .apdu_handler = nullptr,
      .send = network_vbus_send_pdu,
      .current_max_apdu = &current_max_apdu,
  };
  vbus_set_upper(&bus);
  return 0;
}

void app_exit() noexcept {
  vbus_set_upper(nullptr);
  network_app_hooks_register(nullptr);
  module_mng_unregister(&g_app_module);
}
