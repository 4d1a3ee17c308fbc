// The module "app": its start-up steps (undone in reverse on failure and by
// the stop), app.conf with update.conf's "app" items and the router's own
// Device object.
#include "app/app_module.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "app/apdu_receive.h"
#include "app/apdu_send.h"
#include "app/address.h"
#include "app/cov.h"
#include "app/findmax.h"
#include "app/slave_proxy.h"
#include "app/device.h"
#include "app/object.h"
#include "app/svc_device.h"
#include "app/tsm.h"
#include "datalink/mstp.h"
#include "datalink/vbus.h"
#include "network/network_hooks.h"
#include "network/network_send.h"
#include "network/npdu.h"
#include "network/route.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/module_mng.h"
#include "platform/namechain.h"
#include "platform/platform.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;
constexpr const char *k_func = "app_startup";

// What the start-up steps hand each other.
struct startup_ctx_t {
  json_item_t *tree;        // app.conf with the update's items
  json_item_t *update_app;  // update.conf's "app", or none
  json_item_t *devices;     // update.conf's "app" "devices" (left in update_app)
};

struct app_state_t {
  app_map_hooks_t maps;
  uint8_t started;  // steps started, for the stop
};
app_state_t g_app;

int _cov_client(startup_ctx_t *) noexcept {
  const int r = cov_client_init();
  if (r < 0) LOG_ERROR_AS(k_log_level, k_func, "cov client init failed(%d)", r);
  return r;
}

// The update's items take the place of same-named app.conf items; "devices"
// stays with the update.
int _merge(startup_ctx_t *c) noexcept {
  if (!c->update_app) return 0;
  json_item_t *devices = json_detach_item_from_object(c->update_app, "devices");
  json_merge_object(c->tree, c->update_app, 0);
  if (devices && !json_add_item_to_object(c->update_app, "devices", devices)) {
    json_delete(devices);
    LOG_ERROR_AS(k_log_level, k_func, "not enough memory");
    return -ENOMEM;
  }
  c->devices = devices;
  return 0;
}

int _tsm(startup_ctx_t *c) noexcept {
  const int r = tsm_init(c->tree);
  if (r < 0) LOG_ERROR_AS(k_log_level, k_func, "tsm init failed(%d)", r);
  return r;
}

int _findmax(startup_ctx_t *c) noexcept {
  const int r = findmax_init(c->tree);
  if (r < 0) LOG_ERROR_AS(k_log_level, k_func, "test_path init failed(%d)", r);
  return r;
}

int _address(startup_ctx_t *c) noexcept {
  const int r = address_init(c->tree);
  if (r < 0) LOG_ERROR_AS(k_log_level, k_func, "address binding init failed(%d)", r);
  return r;
}

int _cov_notify(startup_ctx_t *c) noexcept {
  const int r = cov_notify_init(c->tree);
  if (r < 0) LOG_ERROR_AS(k_log_level, k_func, "cov notify init failed(%d)", r);
  return r;
}

int _name_delimiter(startup_ctx_t *c) noexcept {
  json_item_t *item = json_get_object_item(c->tree, "name_delimiter");
  if (!item) return 0;
  const char *s = json_get_string(item);
  if (!s || strlen(s) != 1) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid name_delimiter item");
    return -1;
  }
  if (!strchr("#$%&,./:;@\\|_-~*", s[0])) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid name_delimiter: %s", s);
    return -1;
  }
  if (s[0] != namechain_separator()) {
    namechain_set_separator(s[0]);
    LOG_INFO_AS(k_log_level, k_func, "name delimiter is changed to %s", s);
  }
  json_delete(item);
  return 0;
}

void _device_free(device_t *dev) noexcept {
  object_release_names(dev);
  object_destroy(dev);
}

// The router's own Device object from "default_device" (and the instance of
// the update's first device), attached to default_app_layer.
int _device(startup_ctx_t *c) noexcept {
  json_item_t *conf = json_detach_item_from_object(c->tree, "default_device");
  if (!conf) {
    // What app_conf_load would have made of it: the router's own model.
    conf = json_parse(R"({"instance": 4194303, "name": "demo_device", "model": "Korvana"})");
    if (!conf) {
      LOG_ERROR_AS(k_log_level, k_func, "not enough memory");
      return -ENOMEM;
    }
  }
  auto *dev = static_cast<device_t *>(object_create(object_cls_get_primary_device(), 0));
  if (!dev) {
    LOG_ERROR_AS(k_log_level, k_func, "create device failed");
    json_delete(conf);
    return -1;
  }
  if (json_item_t *first = json_get_array_item(c->devices, 0)) {
    json_detach_item(first);
    if (json_item_t *inst = json_detach_item_from_object(first, "instance")) {
      if (json_is_object(conf)) {
        json_delete_item_from_object(conf, "instance");
        json_add_item_to_object_cs(conf, "instance", inst);
      } else {
        json_delete(inst);
      }
    }
    json_delete(first);
  }
  int r = device_json_init(dev, conf);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "device init failed");
    json_delete(conf);
    _device_free(dev);
    return r;
  }
  for (json_item_t *item : json_children(conf))
    LOG_WARN_AS(k_log_level, k_func, "unknown item in default_device: %s", item->key);
  json_delete(conf);
  r = object_attach(&default_app_layer, dev);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "device binding failed");
    _device_free(dev);
    return r;
  }
  return 0;
}

void _mappings_stop() noexcept {
  if (g_app.maps.stop) g_app.maps.stop();
}

void _device_stop() noexcept { app_layer_clean(&default_app_layer); }

int _mappings(startup_ctx_t *c) noexcept {
  json_item_t *mappings = json_get_object_item(c->tree, "mappings");
  if (mappings && !json_is_object(mappings)) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid mappings item");
    return -1;
  }
  if (!mappings) {
    mappings = json_create_object();
    if (!mappings || !json_add_item_to_object_cs(c->tree, "mappings", mappings)) {
      json_delete(mappings);
      LOG_ERROR_AS(k_log_level, k_func, "not enough memory");
      return -ENOMEM;
    }
  }
  const int r = g_app.maps.start ? g_app.maps.start(mappings, c->devices) : 0;
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "object map startup failed");
    return r;
  }
  for (json_item_t *item : json_children(mappings))
    LOG_WARN_AS(k_log_level, k_func, "unknown item in mappings: %s", item->key);
  json_delete(mappings);
  if (c->devices) {
    json_delete(c->devices);
    c->devices = nullptr;
  }
  return 0;
}

int _handlers(startup_ctx_t *) noexcept {
  apdu_handlers_init(&default_app_layer);
  return 0;
}

struct startup_step_t {
  const char *name;
  int (*start)(startup_ctx_t *c) noexcept;
  void (*stop)() noexcept;
};

// In start order; a failure stops the steps before it, last first.
constexpr startup_step_t k_steps[] = {
    {"cov client", _cov_client, cov_client_exit},
    {"merge update", _merge, nullptr},
    {"tsm", _tsm, tsm_exit},
    {"findmax", _findmax, findmax_exit},
    {"address", _address, address_exit},
    {"cov notify", _cov_notify, cov_notify_exit},
    {"name delimiter", _name_delimiter, nullptr},
    {"device", _device, _device_stop},
    {"mappings", _mappings, _mappings_stop},
    {"handlers", _handlers, nullptr},
};
static_assert(std::size(k_steps) < 256);

void _stop_steps(size_t n) noexcept {
  while (n > 0) {
    --n;
    if (k_steps[n].stop) k_steps[n].stop();
  }
}

module_t g_app_module = {.name = "app", .startup = app_startup, .stop = app_stop};

// A queued device's announcement: its I-Am, globally broadcast.
void _announce_iam(app_layer_t *layer) noexcept { Send_I_Am(layer, nullptr); }

}  // namespace

namespace {

struct confirmed_entry_t {
  confirmed_service choice;
  confirmed_handler_t handler;
};
struct unconfirmed_entry_t {
  unconfirmed_service choice;
  unconfirmed_handler_t handler;
};

// The default service set of a hosted device, in registration order.
constexpr confirmed_entry_t default_confirmed[] = {
    {confirmed_service::read_property, handler_read_property},
    {confirmed_service::read_prop_multiple, handler_read_property_multiple},
    {confirmed_service::read_range, handler_read_range},
    {confirmed_service::write_property, handler_write_property},
    {confirmed_service::write_prop_multiple, handler_write_property_multiple},
    {confirmed_service::add_list_element, handler_add_list_element},
    {confirmed_service::remove_list_element, handler_del_list_element},
    {confirmed_service::subscribe_cov, handler_subscribeCOV},
    {confirmed_service::device_communication_control, handler_device_communication_control},
    {confirmed_service::reinitialize_device, handler_reinitialize_device},
    {confirmed_service::cov_notification, handler_ccov_notification},
};
constexpr unconfirmed_entry_t default_unconfirmed[] = {
    {unconfirmed_service::i_am, handler_i_am},
    {unconfirmed_service::who_is, handler_who_is},
    {unconfirmed_service::who_has, handler_who_has},
    {unconfirmed_service::i_have, handler_i_have},
    {unconfirmed_service::cov_notification, handler_ucov_notification},
};

}  // namespace

void apdu_handlers_init(app_layer_t *layer) noexcept {
  for (const auto &e : default_confirmed) (void)apdu_set_confirmed_handler(layer, uint8_t(e.choice), e.handler);
  for (const auto &e : default_unconfirmed)
    (void)apdu_set_unconfirmed_handler(layer, uint8_t(e.choice), e.handler);
}

int app_init() noexcept {
  int r = module_mng_register(&g_app_module);
  if (r < 0) {
    LOG_ERROR(k_log_level, "module register failed(%d)", r);
    return r;
  }
  r = object_types_supported_init();
  if (r < 0) {
    LOG_ERROR(k_log_level, "object system init failed(%d)", r);
    module_mng_unregister(&g_app_module);
    return r;
  }
  const network_app_hooks_t hooks = {
      .default_app_layer = &default_app_layer,
      .apdu_handler = apdu_handler,
      .apdu_service_code = apdu_service_code,
      .iam_adjust_init = iam_adjust_init,
      .iam_adjust_set = iam_adjust_set,
      .send_whois_remote = Send_WhoIs_Remote,
      .apdu_mstp_proxy_handler = apdu_mstp_proxy_handler,
      .slave_proxy_startup = slave_proxy_startup,
      .slave_proxy_stop = slave_proxy_stop,
  };
  network_app_hooks_register(&hooks);
  slave_proxy_init();
  const vbus_upper_t bus = {
      .default_layer = &default_app_layer,
      .decode_npdu2apdu = network_decode_npdu2apdu,
      .apdu_handler = apdu_handler,
      .send = network_vbus_send_pdu,
      .current_max_apdu = &current_max_apdu,
  };
  vbus_set_upper(&bus);
  device_set_announce(_announce_iam);
  LOG_DEBUG(k_log_level, "OK");
  return 0;
}

void app_exit() noexcept {
  device_set_announce(nullptr);
  mstp_proxy_register(nullptr);
  vbus_set_upper(nullptr);
  network_app_hooks_register(nullptr);
  module_mng_unregister(&g_app_module);
}

int app_startup(json_item_t *update) noexcept {
  startup_ctx_t c{};
  c.tree = app_conf_load();
  if (!c.tree) {
    LOG_ERROR(k_log_level, "read app config failed");
    return -1;
  }
  if (!json_is_object(c.tree)) {
    LOG_ERROR(k_log_level, "app config not json object");
    json_delete(c.tree);
    return -1;
  }
  c.update_app = json_get_object_item(update, "app");
  if (!json_is_object(c.update_app)) c.update_app = nullptr;
  for (size_t i = 0; i < std::size(k_steps); ++i) {
    const int r = k_steps[i].start(&c);
    if (r < 0) {
      _stop_steps(i);
      json_delete(c.tree);
      return r;
    }
  }
  g_app.started = static_cast<uint8_t>(std::size(k_steps));
  for (json_item_t *item : json_children(c.tree)) LOG_WARN(k_log_level, "unknown item: %s", item->key);
  json_delete(c.tree);
  if (c.update_app) json_delete(c.update_app);
  LOG_DEBUG(k_log_level, "OK");
  return 0;
}

void app_stop() noexcept {
  if (!g_app.started) return;
  app_cfg_changed_clear_all();
  _stop_steps(g_app.started);
  g_app.started = 0;
}

void app_map_hooks_register(const app_map_hooks_t *hooks) noexcept { g_app.maps = hooks ? *hooks : app_map_hooks_t{}; }
