// The Device class: identity and protocol properties, Object_List, the
// transaction settings, start and stop (local binding, announce queue), and
// ReinitializeDevice.
#include "app/device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/app_layer.h"
#include "app/app_module.h"
#include "app/cov.h"
#include "app/address.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "app/slave_proxy.h"
#include "app/svc_device.h"
#include "app/tsm.h"
#include "datalink/mstp.h"
#include "datalink/vbus.h"
#include "network/route.h"
#include "platform/log.h"
#include "platform/static_record.h"
#include "platform/tw.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

// Process-wide announce queue, its timer and the restart flag.
struct device_state_t {
  list_link_t queue;
  tw_timer_t timer;
  bool timer_armed = false;
  bool restart = false;
  device_announce_fn announce = nullptr;
  object_cls_t *cls = nullptr;
  object_cls_t *primary = nullptr;  // with the MS/TP properties
};
constinit static_record_t<device_state_t> g_dev_rec;
device_state_t &g_dev = g_dev_rec.value;

device_t *_dev(object_t *obj) noexcept { return static_cast<device_t *>(obj); }

bool _is_null(const property_access_t *a) noexcept { return a->length == 1 && a->data[0] == 0x00; }
std::span<const uint8_t> _value(const property_access_t *a) noexcept { return {a->data, a->length}; }

// An application unsigned that takes exactly the given length.
bool _decode_unsigned(const property_access_t *a, uint32_t *v) noexcept {
  return decode_application_unsigned(_value(a), v) == static_cast<int>(a->length);
}

// ---- readers ----------------------------------------------------------------------

int _read_vendor_name(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_text(a, DEVICE_VENDOR_NAME);
}
int _read_firmware(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_text(a, DEVICE_FIRMWARE_REVISION);
}
int _read_services(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  bitstring_t bits{};
  apdu_services_supported(obj->owner, &bits);
  return prop_read_bits(a, bits.bytes, SERVICES_SUPPORTED_BITS);
}
int _read_object_types(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_bits(a, object_get_types_supported(), OBJECT_TYPES_SUPPORTED_BITS);
}
int _read_max_apdu(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, device_max_apdu_accepted());
}
int _read_apdu_timeout(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, tsm_get_apdu_timeout());
}
int _read_apdu_retries(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, tsm_get_apdu_retries());
}
int _read_address_binding(object_t *, property_access_t *a, read_range_t *range) noexcept {
  return read_address_binding(a, range);
}

// Object_List walks the tree from the last element read.
struct object_list_cursor_t {
  app_layer_t *layer;
  object_t *next;
  uint32_t next_index;
};
int _object_list_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  auto *c = static_cast<object_list_cursor_t *>(user);
  object_t *o = c->next && c->next_index == i ? c->next : object_find_index(c->layer, i);
  if (!o) return -EINVAL;
  const int n = encode_application_object_id(out, o->id);
  if (n > 0) {
    c->next = object_find_next(o);
    c->next_index = i + 1;
  }
  return n;
}
int _read_object_list(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  object_list_cursor_t c{obj->owner, nullptr, 0};
  return prop_read_array(a, range, object_count(obj->owner), 5, _object_list_item, &c);
}

int _structured_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  const device_t *d = static_cast<const device_t *>(user);
  return encode_application_object_id(out, d->structured[i]->id);
}
int _read_structured(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  device_t *d = _dev(obj);
  return prop_read_array(a, range, d->structured_count, 5, _structured_item, d);
}

// ---- writers ----------------------------------------------------------------------

int _write_object_id(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (_is_null(a)) return 0;
  uint32_t id = 0;
  if (decode_application_object_id(_value(a), &id) != static_cast<int>(a->length)) return PROP_ERROR;
  const uint32_t instance = object_id_instance(id);
  if (object_id_type(id) != OBJECT_DEVICE || instance >= OBJECT_INSTANCE_MAX)
    return prop_error(a, error_code::value_out_of_range);
  if (id == obj->id) return 0;
  if (vbus_app_layer_count() != 0 && query_address_from_device(255, instance, nullptr, nullptr) == 0x7FFFFFFF)
    return prop_error(a, error_class::services, error_code::other);
  device_t *d = _dev(obj);
  app_layer_t *layer = obj->owner;
  // The views stay attached across the rebind; the stop must not report them.
  const uint16_t structured = d->structured_count;
  d->structured_count = 0;
  const int rc = object_rebind(obj, instance);
  d->structured_count = structured;
  if (rc < 0) {
    LOG_WARN(k_log_level, "object attach failed");
    return prop_error(a, error_class::device, error_code::other);
  }
  app_cfg_changed_set(layer->index);
  d->database_revision++;
  return 0;
}

int _write_system_status(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (_is_null(a)) return 0;
  uint32_t v = 0;
  if (decode_application_enumerated(_value(a), &v) != static_cast<int>(a->length)) return PROP_ERROR;
  if (v >= 6) return prop_error(a, error_code::value_out_of_range);
  if (v == 2 || v == 3 || v == 5) return prop_error(a, error_code::optional_functionality_not_supported);
  _dev(obj)->system_status = v;
  return 0;
}

// The two settings are process-wide: a change marks the router's own device.
int _write_apdu_timeout(object_t *, property_access_t *a, list_op_t *) noexcept {
  if (_is_null(a)) return 0;
  uint32_t v = 0;
  if (!_decode_unsigned(a, &v)) return PROP_ERROR;
  const uint32_t before = tsm_get_apdu_timeout();
  tsm_set_apdu_timeout(v);
  if (tsm_get_apdu_timeout() != before) app_cfg_changed_set(0);
  return 0;
}
int _write_apdu_retries(object_t *, property_access_t *a, list_op_t *) noexcept {
  if (_is_null(a)) return 0;
  uint32_t v = 0;
  if (!_decode_unsigned(a, &v)) return PROP_ERROR;
  const uint32_t before = tsm_get_apdu_retries();
  tsm_set_apdu_retries(v);
  if (tsm_get_apdu_retries() != before) app_cfg_changed_set(0);
  return 0;
}

// ---- the MS/TP properties (router's own device with MS/TP ports) -------------------

int _read_max_info_frames(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, static_cast<uint32_t>(mstp_get_max_info_frames(mstp_next_port(nullptr))));
}
int _read_max_master(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, static_cast<uint32_t>(mstp_get_max_master(mstp_next_port(nullptr))));
}
int _write_mstp_setting(property_access_t *a, int (*set)(datalink_t *, int) noexcept) noexcept {
  if (_is_null(a)) return 0;
  uint32_t v = 0;
  if (!_decode_unsigned(a, &v)) return PROP_ERROR;
  if (set(mstp_next_port(nullptr), v > 255 ? 256 : static_cast<int>(v)) < 0)
    return prop_error(a, error_code::value_out_of_range);
  return 0;
}
int _write_max_info_frames(object_t *, property_access_t *a, list_op_t *) noexcept {
  return _write_mstp_setting(a, mstp_set_max_info_frames);
}
int _write_max_master(object_t *, property_access_t *a, list_op_t *) noexcept {
  return _write_mstp_setting(a, mstp_set_max_master);
}

// The per-port proxy flags as arrays: false for enable, true for auto discovery.
template <bool Auto>
int _proxy_flag_item(std::span<uint8_t> out, uint32_t i, void *) noexcept {
  bool en = false, ad = false;
  if (slave_proxy_get(i, &en, &ad) < 0) return -EINVAL;
  return encode_application_boolean(out, Auto ? ad : en);
}
template <bool Auto>
int _read_proxy_flag(object_t *, property_access_t *a, read_range_t *range) noexcept {
  if (a->array_index != ARRAY_INDEX_NONE && a->array_index != 0 && !range &&
      slave_proxy_get(a->array_index - 1, nullptr, nullptr) < 0)
    return prop_error(a, error_code::invalid_array_index);
  return prop_read_array(a, range, slave_proxy_port_count(), 1, _proxy_flag_item<Auto>, nullptr);
}
template <bool Auto>
int _write_proxy_flag(object_t *, property_access_t *a, list_op_t *) noexcept {
  if (a->array_index != ARRAY_INDEX_NONE) {
    bool v = false, en = false, ad = false;
    if (decode_application_boolean(_value(a), &v) != static_cast<int>(a->length)) return PROP_ERROR;
    if (a->array_index == 0 || slave_proxy_get(a->array_index - 1, &en, &ad) < 0)
      return prop_error(a, error_code::invalid_array_index);
    if (slave_proxy_enable(a->array_index - 1, Auto ? en : v, Auto ? v : ad) < 0)
      return prop_error(a, error_code::invalid_array_index);
    return 0;
  }
  if (_is_null(a)) return 0;
  std::span<const uint8_t> in = _value(a);
  for (unsigned port = 0; !in.empty(); ++port) {
    bool v = false, en = false, ad = false;
    const int n = decode_application_boolean(in, &v);
    if (n <= 0) return PROP_ERROR;
    in = in.subspan(static_cast<size_t>(n));
    if (slave_proxy_get(port, &en, &ad) < 0) return 0;
    if (slave_proxy_enable(port, Auto ? en : v, Auto ? v : ad) < 0) return 0;
  }
  return 0;
}
int _read_slave_binding(object_t *, property_access_t *a, read_range_t *range) noexcept {
  return slave_binding_encode(a, range);
}
int _write_slave_binding(object_t *, property_access_t *a, list_op_t *op) noexcept { return slave_binding_set(a, op); }
int _read_manual_binding(object_t *, property_access_t *a, read_range_t *range) noexcept {
  return manual_binding_encode(a, range);
}
int _write_manual_binding(object_t *, property_access_t *a, list_op_t *op) noexcept {
  return manual_binding_set(a, op);
}

// Each optional addition becomes the first optional property: added in
// reverse, they read Max_Info_Frames .. Auto_Slave_Discovery after Database_Revision.
constexpr property_def_t k_mstp_props[] = {
    {"PROP_AUTO_SLAVE_DISCOVERY", PROP_AUTO_SLAVE_DISCOVERY, prop_group_t::optional, PROP_FLAG_ARRAY,
     _read_proxy_flag<true>, _write_proxy_flag<true>},
    {"PROP_MANUAL_SLAVE_ADDRESS_BINDING", PROP_MANUAL_SLAVE_ADDRESS_BINDING, prop_group_t::optional, PROP_FLAG_LIST,
     _read_manual_binding, _write_manual_binding},
    {"PROP_SLAVE_PROXY_ENABLE", PROP_SLAVE_PROXY_ENABLE, prop_group_t::optional, PROP_FLAG_ARRAY,
     _read_proxy_flag<false>, _write_proxy_flag<false>},
    {"PROP_SLAVE_ADDRESS_BINDING", PROP_SLAVE_ADDRESS_BINDING, prop_group_t::optional, PROP_FLAG_LIST,
     _read_slave_binding, _write_slave_binding},
    {"PROP_MAX_MASTER", PROP_MAX_MASTER, prop_group_t::optional, 0, _read_max_master, _write_max_master},
    {"PROP_MAX_INFO_FRAMES", PROP_MAX_INFO_FRAMES, prop_group_t::optional, 0, _read_max_info_frames,
     _write_max_info_frames},
};
static_assert(property_defs_unique(k_mstp_props));

// Additions in order: required ones are appended to the required part,
// optional ones become the first optional, so Property_List reads System_Status
// .. Database_Revision, Structured_Object_List, Active_COV_Subscriptions, Description.
constexpr property_def_t k_device_props[] = {
    {"PROP_OBJECT_IDENTIFIER", PROP_OBJECT_IDENTIFIER, prop_group_t::required, 0, object_read_identifier, _write_object_id},
    {"PROP_SYSTEM_STATUS", PROP_SYSTEM_STATUS, prop_group_t::required, 0,
     prop_read_enum_field<&device_t::system_status>, _write_system_status},
    {"PROP_VENDOR_NAME", PROP_VENDOR_NAME, prop_group_t::required, 0, _read_vendor_name, nullptr},
    {"PROP_VENDOR_IDENTIFIER", PROP_VENDOR_IDENTIFIER, prop_group_t::required, 0,
     prop_read_unsigned_const<BACNET_VENDOR_ID>, nullptr},
    {"PROP_MODEL_NAME", PROP_MODEL_NAME, prop_group_t::required, 0,
     prop_read_text_field<&device_t::model>, nullptr},
    {"PROP_FIRMWARE_REVISION", PROP_FIRMWARE_REVISION, prop_group_t::required, 0, _read_firmware, nullptr},
    {"PROP_APPLICATION_SOFTWARE_VERSION", PROP_APPLICATION_SOFTWARE_VERSION, prop_group_t::required, 0,
     prop_read_text_field<&device_t::application>, nullptr},
    {"PROP_PROTOCOL_VERSION", PROP_PROTOCOL_VERSION, prop_group_t::required, 0, prop_read_unsigned_const<1>, nullptr},
    {"PROP_PROTOCOL_REVISION", PROP_PROTOCOL_REVISION, prop_group_t::required, 0, prop_read_unsigned_const<16>,
     nullptr},
    {"PROP_PROTOCOL_SERVICES_SUPPORTED", PROP_PROTOCOL_SERVICES_SUPPORTED, prop_group_t::required, 0, _read_services,
     nullptr},
    {"PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED", PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, prop_group_t::required, 0,
     _read_object_types, nullptr},
    {"PROP_OBJECT_LIST", PROP_OBJECT_LIST, prop_group_t::required, PROP_FLAG_ARRAY, _read_object_list, nullptr},
    {"PROP_MAX_APDU_LENGTH_ACCEPTED", PROP_MAX_APDU_LENGTH_ACCEPTED, prop_group_t::required, 0, _read_max_apdu,
     nullptr},
    {"PROP_SEGMENTATION_SUPPORTED", PROP_SEGMENTATION_SUPPORTED, prop_group_t::required, 0,
     prop_read_enum_const<DEVICE_SEGMENTATION>, nullptr},
    {"PROP_APDU_TIMEOUT", PROP_APDU_TIMEOUT, prop_group_t::required, 0, _read_apdu_timeout, _write_apdu_timeout},
    {"PROP_NUMBER_OF_APDU_RETRIES", PROP_NUMBER_OF_APDU_RETRIES, prop_group_t::required, 0, _read_apdu_retries,
     _write_apdu_retries},
    {"PROP_DEVICE_ADDRESS_BINDING", PROP_DEVICE_ADDRESS_BINDING, prop_group_t::required, PROP_FLAG_LIST,
     _read_address_binding, nullptr},
    {"PROP_DATABASE_REVISION", PROP_DATABASE_REVISION, prop_group_t::required, 0,
     prop_read_unsigned_field<&device_t::database_revision>, nullptr},
    {"PROP_ACTIVE_COV_SUBSCRIPTIONS", PROP_ACTIVE_COV_SUBSCRIPTIONS, prop_group_t::optional, PROP_FLAG_LIST,
     object_read_active_cov_subscriptions_RR, nullptr},
    {"PROP_STRUCTURED_OBJECT_LIST", PROP_STRUCTURED_OBJECT_LIST, prop_group_t::optional, PROP_FLAG_ARRAY,
     _read_structured, nullptr},
};
static_assert(property_defs_unique(k_device_props));

// ---- life cycle -------------------------------------------------------------------

void _announce_run(tw_timer_t *) noexcept;

void _announce_arm(uint64_t ms) noexcept {
  g_dev.timer_armed = tw_timer_register(tw_default(), &g_dev.timer, ms, _announce_run) >= 0;
}

void _announce_run(tw_timer_t *) noexcept {
  g_dev.timer_armed = false;
  list_link_t *l = list_pop_head(&g_dev.queue);
  if (!l) return;
  device_t *d = container_of(l, &device_t::announce);
  if (d->owner && d->owner->dcc.state == dcc_state::enable && g_dev.announce) g_dev.announce(d->owner);
  _announce_arm(3000);
}

void _device_init(object_t *) noexcept {}

int _device_start(object_t *obj) noexcept {
  device_t *d = _dev(obj);
  app_layer_t *layer = obj->owner;
  const int rc = address_local_add(layer->index, object_id_instance(obj->id));
  if (rc < 0) {
    LOG_ERROR(k_log_level, "local address mapping failed");
    return rc;
  }
  layer->device = obj;
  list_move_tail(&g_dev.queue, &d->announce);
  if (!g_dev.timer_armed) _announce_arm(uint64_t{route_get_startup_delay()} * 6000 + 500);
  return 0;
}

void _device_stop(object_t *obj) noexcept {
  device_t *d = _dev(obj);
  if (d->structured_count) LOG_ERROR(k_log_level, "structured object list not clean yet");
  list_remove(&d->announce);
  (void)address_local_del(object_id_instance(obj->id));
  if (obj->owner && obj->owner->device == obj) obj->owner->device = nullptr;
}

// Copies a string item of conf into dst (capacity characters) and deletes it.
// 0, or -1 with the item's error line (the value named unless secret).
int _take_text(json_item_t *conf, const char *key, text_t *dst, size_t capacity, bool secret,
               const char *func) noexcept {
  json_item_t *item = json_get_object_item(conf, key);
  if (!item) return 0;
  if (!json_is_string(item)) {
    LOG_ERROR_AS(k_log_level, func, "get %s item failed", key);
    return -1;
  }
  if (!text_set(dst, item->string, capacity)) {
    if (secret)
      LOG_ERROR_AS(k_log_level, func, "set %s overflow", key);
    else
      LOG_ERROR_AS(k_log_level, func, "set %s(%s) overflow", key, item->string);
    return -1;
  }
  json_delete_item_from_object(conf, key);
  return 0;
}

}  // namespace

// ---- classes ------------------------------------------------------------------------

object_cls_t *object_cls_create_device() noexcept {
  object_cls_t *c = object_cls_create();
  if (!c) {
    LOG_ERROR(k_log_level, "create base class failed");
    return nullptr;
  }
  c->type = OBJECT_DEVICE;
  c->record_size = sizeof(device_t);
  c->place = object_place<device_t>;
  c->unplace = object_unplace<device_t>;
  c->init = _device_init;
  c->destroy = device_destroy;
  c->start = _device_start;
  c->stop = _device_stop;
  if (!object_cls_extend_all(c, k_device_props, __func__)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return c;
}

object_cls_t *object_cls_get_device() noexcept {
  if (!g_dev.cls) {
    g_dev.cls = object_cls_create_device();
    if (!g_dev.cls) LOG_ERROR(k_log_level, "create device class failed");
  }
  return g_dev.cls;
}

// With MS/TP ports the router's own device adds the MS/TP and slave-proxy properties.
object_cls_t *object_cls_get_primary_device() noexcept {
  if (!mstp_next_port(nullptr)) {
    object_cls_t *c = object_cls_get_device();
    if (!c) LOG_ERROR(k_log_level, "create base device class failed");
    return c;
  }
  if (!g_dev.primary) {
    object_cls_t *c = object_cls_create_device();
    if (!c) {
      LOG_ERROR(k_log_level, "create base device class failed");
      return nullptr;
    }
    if (!object_cls_extend_all(c, k_mstp_props, "device_enable_mstp_support")) {
      LOG_ERROR(k_log_level, "extend base device class to support mstp failed");
      object_cls_destroy(c);
      return nullptr;
    }
    g_dev.primary = c;
  }
  return g_dev.primary;
}

std::span<const object_cls_entry_t> object_cls_registry() noexcept {
  static constexpr object_cls_entry_t k_classes[] = {
      {"device", object_cls_get_device},
      {"analog input", object_cls_get_ai},
      {"analog output", object_cls_get_ao},
      {"analog value", object_cls_get_av},
      {"analog value, writable", object_cls_get_av_writable},
      {"analog value, commandable", object_cls_get_av_commandable},
      {"binary input", object_cls_get_bi},
      {"binary output", object_cls_get_bo},
      {"binary value", object_cls_get_bv},
      {"binary value, writable", object_cls_get_bv_writable},
      {"binary value, commandable", object_cls_get_bv_commandable},
      {"multi-state input", object_cls_get_msi},
      {"multi-state output", object_cls_get_mso},
      {"multi-state value", object_cls_get_msv},
      {"multi-state value, writable", object_cls_get_msv_writable},
      {"multi-state value, commandable", object_cls_get_msv_commandable},
      {"structured view", object_cls_get_sv},
  };
  return k_classes;
}

// ---- device functions ---------------------------------------------------------------

int device_json_init(device_t *dev, json_item_t *conf) noexcept {
  if (!dev || !conf) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  const int rc = object_json_init(dev, conf);
  if (rc < 0) {
    LOG_ERROR(k_log_level, "object init failed");
    return rc;
  }
  if (_take_text(conf, "model", &dev->model.text, DEVICE_MODEL_MAX, false, __func__) < 0 ||
      _take_text(conf, "application", &dev->application.text, DEVICE_APPLICATION_MAX, false, __func__) < 0 ||
      _take_text(conf, "password", &dev->password.text, DEVICE_PASSWORD_MAX, true, __func__) < 0)
    return -1;
  return 0;
}

device_t *device_of(app_layer_t *layer) noexcept {
  return layer ? object_cast<device_t>(layer->device, OBJECT_DEVICE) : nullptr;
}

uint32_t device_instance(const app_layer_t *layer) noexcept {
  return layer && layer->device ? object_id_instance(layer->device->id) : OBJECT_INSTANCE_MAX;
}

const namechain_t *device_name(const app_layer_t *layer) noexcept {
  return layer && layer->device ? layer->device->name : nullptr;
}

const char *device_name_text(const app_layer_t *layer) noexcept { return namechain_to_text(device_name(layer)); }

uint16_t device_max_apdu_accepted() noexcept { return current_max_apdu; }

void device_set_announce(device_announce_fn fn) noexcept { g_dev.announce = fn; }

bool device_announce_pending(const device_t *dev) noexcept { return dev && list_linked(&dev->announce); }

int device_reinitialize(device_t *dev, device_reinit_t *req) noexcept {
  if (!dev || !req) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  if (dev->password.text.length &&
      !characterstring_equals(&req->password, text_chars(&dev->password.text), dev->password.text.length)) {
    LOG_WARN(k_log_level, "password error");
    req->err_class = static_cast<uint32_t>(error_class::security);
    req->err_code = static_cast<uint32_t>(error_code::password_failure);
    return 0;
  }
  if (req->state != 0 && req->state != 1) return 1;
  app_layer_t *layer = dev->owner;
  if (layer == &default_app_layer) {
    app_cfg_changed_set(layer->index);
    g_dev.restart = true;
  } else if (layer) {
    dcc_set_status_duration(&layer->dcc, dcc_state::enable, 0);
    dev->system_status = 0;
  }
  LOG_WARN(k_log_level, "device instance(%d) request to restart", static_cast<int>(object_id_instance(dev->id)));
  return 1;
}

bool device_restart_flag() noexcept { return g_dev.restart; }

json_item_t *device_get_cfg_changing(device_t *dev) noexcept {
  if (!dev) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *o = json_create_object();
  if (!o) return nullptr;
  json_add_item_to_object_cs(o, "instance", json_create_number(object_id_instance(dev->id)));
  if (dev->owner == &default_app_layer) {
    json_add_item_to_object_cs(o, "restart", json_create_bool(g_dev.restart));
    if (json_item_t *t = tsm_get_cfg()) json_add_item_to_object_cs(o, "tsm", t);
  }
  return o;
}

void device_destroy(object_t *obj) noexcept {
  device_t *d = _dev(obj);
  for (auto &block : d->sub_index) {
    free(block);
    block = nullptr;
  }
  d->sub_count = 0;
  free(d->structured);
  d->structured = nullptr;
  d->structured_count = 0;
  d->structured_capacity = 0;
}
