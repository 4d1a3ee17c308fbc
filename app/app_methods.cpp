// Management methods of the application layer: the configuration-change
// reports of hosted devices and ports ("get cfg changing", "get cfg
// status") and "read/write object" on the Present_Value of a point object.
#include "app/app_methods.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/address.h"
#include "app/app_layer.h"
#include "app/app_module.h"
#include "app/cov.h"
#include "app/device.h"
#include "app/obj_value.h"
#include "app/object.h"
#include "app/tag.h"
#include "datalink/datalink.h"
#include "datalink/vbus.h"
#include "network/network.h"
#include "network/route.h"
#include "platform/connect_mng.h"
#include "platform/json_service.h"
#include "platform/log.h"

namespace {

constexpr unsigned k_app_words = 8;


// {"result": value}, taking value; none without memory.
json_item_t *_result(json_item_t *value) noexcept {
  json_item_t *root = value ? json_create_object() : nullptr;
  if (!root || !json_add_or_free(root, "result", value)) {
    if (!root) json_delete(value);
    json_delete(root);
    return nullptr;
  }
  return root;
}

json_item_t *_drop(connect_info_t *conn, const char *func) noexcept {
  LOG_ERROR_AS(app_log_level, func, "not enough memory");
  connect_mng_drop(conn);
  return nullptr;
}

// An error reply; without memory the connection is dropped.
json_item_t *_error(connect_info_t *conn, int code, const char *reason) noexcept {
  json_item_t *r = jserv_error_reply(code, reason);
  return r ? r : _drop(conn, "jserv_error_reply");
}

// ---- get cfg changing ------------------------------------------------------------------

// A report for the layer at index, or none (logged).
json_item_t *_app_report(int index) noexcept {
  constexpr const char *k_func = "app_get_cfg_changing";
  app_layer_t *layer = index == 0 ? &default_app_layer : vbus_get_app_layer(static_cast<uint8_t>(index));
  if (!layer) {
    LOG_ERROR_AS(app_log_level, k_func, "invalid app layer(%d)", index);
    return nullptr;
  }
  device_t *dev = device_of(layer);
  if (!dev) {
    LOG_ERROR_AS(app_log_level, k_func, "not device on app layer(%d)", index);
    return nullptr;
  }
  json_item_t *r = device_get_cfg_changing(dev);
  if (r && !json_add_number(r, "device_idx", index)) {
    json_delete(r);
    r = nullptr;
  }
  return r;
}

json_item_t *_port_report(int port) noexcept {
  json_item_t *r = network_get_cfg_changing(port);
  if (r && !json_add_number(r, "port_id", port)) {
    json_delete(r);
    r = nullptr;
  }
  return r;
}

// One section: every element checked and reported first, the bits cleared
// only once the whole request is known to succeed. 0, or the error reply.
struct section_t {
  const char *key;
  int not_array, bad_item, out_of_range, failed;
  const char *not_array_reason, *bad_item_reason, *range_reason, *failed_reason;
};
constexpr section_t k_app = {"app", -1, -2, -3, -4, "invalid app request item", "invalid item in app",
                             "item in app out of range", "app get cfg changing failed"};
constexpr section_t k_network = {"network", -5, -6, -7, -8, "invalid network request item", "invalid item in network",
                                 "invalid item in network", "network get cfg changing failed"};

json_item_t *_gather(connect_info_t *conn, const section_t &sec, const json_item_t *items, json_item_t *out, const char *func) noexcept {
  const bool app = &sec == &k_app;
  if (!json_is_array(items)) {
    LOG_WARN_AS(app_log_level, func, "%s should be array", sec.key);
    return _error(conn, sec.not_array, sec.not_array_reason);
  }
  for (json_item_t *it : json_children(items)) {
    if (!json_is_number(it)) {
      LOG_WARN_AS(app_log_level, func, "invalid item in %s", sec.key);
      return _error(conn, sec.bad_item, sec.bad_item_reason);
    }
    const int v = json_get_int(it);
    // Below 0 on the number itself: -0.5 would truncate to index 0.
    const bool negative = !(it->number >= 0);
    if (negative || (app ? v > static_cast<int>(vbus_app_layer_count()) : v >= network_get_port_count())) {
      if (app)
        LOG_WARN_AS(app_log_level, func, "device_id(%d) out of range", v);
      else
        LOG_WARN_AS(app_log_level, func, "port_id(%d) out of range", v);
      return _error(conn, sec.out_of_range, sec.range_reason);
    }
    json_item_t *r = app ? _app_report(v) : _port_report(v);
    if (!r) {
      LOG_ERROR_AS(app_log_level, func, "%s", app ? "app get cfg changing failed" : "network get cfg changing failed");
      return _error(conn, sec.failed, sec.failed_reason);
    }
    if (!json_add_item_to_array(out, r)) {
      json_delete(r);
      return _error(conn, sec.failed, sec.failed_reason);
    }
  }
  return nullptr;
}

void _clear_bits(const json_item_t *items, bool app) noexcept {
  for (json_item_t *it : json_children(items)) {
    const int v = json_get_int(it);
    if (app)
      app_cfg_changed_clear(static_cast<uint8_t>(v));
    else
      datalink_cfg_changed_clear(static_cast<unsigned>(v));
  }
}

// ---- read/write object -----------------------------------------------------------------

struct type_letters_t {
  char a, b;
  uint32_t type;
};
constexpr type_letters_t k_types[] = {
    {'A', 'I', 0},  {'A', 'O', 1},  {'A', 'V', 2},  {'B', 'I', 3},  {'B', 'O', 4},  {'B', 'V', 5},
    {'M', 'I', 13}, {'M', 'O', 14}, {'M', 'V', 19}, {'I', 'V', 45}, {'L', 'V', 46}, {'P', 'V', 48},
};

// The instance text as strtol on the 32-bit target reads it: leading blanks
// and a sign allowed, at least one digit, nothing after; its overflow value
// (LONG_MAX or LONG_MIN) is refused like a bad text. 0 ok, -1 bad text,
// -2 an instance of 4194304 or more (negative ones included).
int _parse_instance(const char *s, uint32_t *out) noexcept {
  constexpr int64_t k_long_max = INT32_MAX;
  constexpr int64_t k_long_min = INT32_MIN;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (*s < '0' || *s > '9') return -1;
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > k_long_max + 1) v = k_long_max + 1;  // saturated: stays out of range
  }
  if (*s != 0) return -1;
  if (neg) v = -v;
  if (v >= k_long_max || v <= k_long_min) return -1;
  if (v < 0 || v >= int64_t{OBJECT_INSTANCE_MAX} + 1) return -2;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// An application-tagged value as a JSON number (null for NULL); none when
// it is not a number kind.
json_item_t *_value_json(std::span<const uint8_t> in, int *used) noexcept {
  tag_header_t h{};
  const int hl = decode_tag_header(in, &h);
  if (hl < 0 || h.context) return nullptr;
  int n = -1;
  json_item_t *j = nullptr;
  switch (h.number) {
    case 0:
      n = decode_application_null(in);
      j = json_create_null();
      break;
    case 1: {
      bool b = false;
      n = decode_application_boolean(in, &b);
      j = json_create_number(b ? 1 : 0);
      break;
    }
    case 2: {
      uint32_t u = 0;
      n = decode_application_unsigned(in, &u);
      j = json_create_number(u);
      break;
    }
    case 4: {
      float f = 0;
      n = decode_application_real(in, &f);
      j = json_create_number(f);
      break;
    }
    case 9: {
      uint32_t u = 0;
      n = decode_application_enumerated(in, &u);
      j = json_create_number(u);
      break;
    }
    default:
      return nullptr;
  }
  if (n <= 0) {
    json_delete(j);
    return nullptr;
  }
  *used = n;
  return j;
}

json_item_t *_read_value(app_layer_t *layer, object_t *obj) noexcept {
  uint8_t room[128];
  property_access_t a{};
  a.object_id = obj->id;
  const bool commanded = object_cls_find_property(obj->cls, PROP_PRIORITY_ARRAY) != nullptr;
  a.property = commanded ? PROP_PRIORITY_ARRAY : PROP_PRESENT_VALUE;
  a.data = room;
  a.room = sizeof room;
  const int n = object_read_property(layer, &a, nullptr);
  if (n <= 0) return nullptr;
  std::span<const uint8_t> in{room, static_cast<size_t>(n)};
  int used = 0;
  if (!commanded) return _value_json(in, &used);
  json_item_t *arr = json_create_array();
  for (unsigned i = 0; arr && i < 16; ++i) {
    json_item_t *v = _value_json(in, &used);
    if (!v || !json_add_item_to_array(arr, v)) {
      json_delete(v);
      json_delete(arr);
      return nullptr;
    }
    in = in.subspan(static_cast<size_t>(used));
  }
  return arr;
}

}  // namespace

json_item_t *jserv_get_cfg_changing(connect_info_t *conn, json_item_t *request) noexcept {
  json_item_t *result = json_create_object();
  json_item_t *app = json_get_object_item(request, "app");
  json_item_t *network = json_get_object_item(request, "network");
  json_item_t *app_out = app ? json_create_array() : nullptr;
  json_item_t *net_out = network ? json_create_array() : nullptr;
  if (!result || (app && !app_out) || (network && !net_out)) {
    json_delete(result);
    json_delete(app_out);
    json_delete(net_out);
    return _drop(conn, __func__);
  }
  json_item_t *err = app ? _gather(conn, k_app, app, app_out, __func__) : nullptr;
  if (!err && network) err = _gather(conn, k_network, network, net_out, __func__);
  if (!err && app_out) {
    const bool ok = json_add_or_free(result, "app", app_out);
    app_out = nullptr;
    if (!ok) err = _error(conn, -4, "app get cfg changing failed");
  }
  if (!err && net_out) {
    const bool ok = json_add_or_free(result, "network", net_out);
    net_out = nullptr;
    if (!ok) err = _error(conn, -8, "network get cfg changing failed");
  }
  if (err) {
    // Nothing was acknowledged: every change bit stays set.
    json_delete(app_out);
    json_delete(net_out);
    json_delete(result);
    return err;
  }
  json_item_t *reply = _result(result);
  if (!reply) return _drop(conn, __func__);
  // Printed here, as the service would print it, and left in the body: the
  // changes are acknowledged only by a text that can be sent (one beyond the
  // largest body is dropped by the socket, and the changes it lists stay set).
  char *text = json_print_buffered(reply, 1024, 0);
  json_delete(reply);
  if (!text) return _drop(conn, __func__);
  const uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  if (len <= CONNECT_MNG_MAX_BODY) {
    if (app) _clear_bits(app, true);
    if (network) _clear_bits(network, false);
  } else {
    LOG_ERROR(app_log_level, "reply too large: nothing acknowledged");
  }
  free(conn->data);
  conn->data = reinterpret_cast<uint8_t *>(text);
  conn->len = len;
  return nullptr;
}

json_item_t *jserv_get_cfg_status(connect_info_t *conn, json_item_t *) noexcept {
  json_item_t *result = json_create_object();
  json_item_t *app = json_create_array();
  for (unsigned k = 0; app && k < k_app_words; ++k) {
    uint32_t word = 0;
    for (unsigned b = 0; b < 32; ++b)
      if (app_cfg_changed_test(static_cast<uint8_t>(32 * k + b))) word |= 1u << b;
    if (!json_add_item_to_array(app, json_create_number(word))) {
      json_delete(app);
      app = nullptr;
    }
  }
  json_item_t *net = datalink_cfg_changed_json();
  if (!result || !app || !net || !json_add_or_free(result, "app", app) ||
      !json_add_or_free(result, "network", net)) {
    json_delete(result);
    if (!result) {
      json_delete(app);
      json_delete(net);
    }
    return _drop(conn, __func__);
  }
  json_item_t *reply = _result(result);
  return reply ? reply : _drop(conn, __func__);
}

json_item_t *jserv_readwrite_object(connect_info_t *conn, json_item_t *request) noexcept {
  app_layer_t *layer = &default_app_layer;
  if (vbus_get_port()) {
    json_item_t *inst = json_get_object_item(request, "device_instance");
    if (!json_is_number(inst)) {
      LOG_ERROR(app_log_level, "invalid device_instance");
      return _error(conn, -1, "invalid device_instance");
    }
    const double d = inst->number;
    if (!(d >= 0 && d < 4194304)) {
      LOG_ERROR(app_log_level, "device_instance over range");
      return _error(conn, -2, "device_instance over range");
    }
    bacnet_address_t addr{};
    const int q = query_address_from_device(ADDRESS_CALLER_PEEK, static_cast<uint32_t>(d), nullptr, &addr);
    layer = q > 0 && addr.net == 0 && addr.mac_len == 1 ? vbus_get_app_layer(addr.mac[0]) : nullptr;
    if (!layer) {
      LOG_ERROR(app_log_level, "no such virtual device");
      return _error(conn, -3, "no such virtual device");
    }
  }
  const char *text = json_get_string(json_get_object_item(request, "object"));
  if (!text) {
    LOG_ERROR(app_log_level, "invalid object");
    return _error(conn, -4, "invalid object");
  }
  char a = static_cast<char>(text[0] >= 'a' && text[0] <= 'z' ? text[0] - 32 : text[0]);
  char b = a ? static_cast<char>(text[1] >= 'a' && text[1] <= 'z' ? text[1] - 32 : text[1]) : 0;
  uint32_t type = UINT32_MAX;
  for (const type_letters_t &t : k_types)
    if (t.a == a && t.b == b) type = t.type;
  uint32_t instance = 0;
  const int pr = type == UINT32_MAX ? -1 : _parse_instance(text + 2, &instance);
  if (pr == -2) {
    LOG_ERROR(app_log_level, "object instance overflow");
    return _error(conn, -4, "object instance overflow");
  }
  if (pr < 0) {
    LOG_ERROR(app_log_level, "invalid object");
    return _error(conn, -4, "invalid object");
  }
  object_t *obj = object_find(layer, object_id(type, instance));
  if (!obj) {
    LOG_ERROR(app_log_level, "object not found");
    return _error(conn, -5, "object not found");
  }
  json_item_t *write = json_get_object_item(request, "write");
  if (!write) {
    json_item_t *v = _read_value(layer, obj);
    if (!v) {
      LOG_ERROR(app_log_level, "read failed");
      return _error(conn, -5, "object not found");
    }
    json_item_t *reply = _result(v);
    return reply ? reply : _drop(conn, __func__);
  }
  if (!json_is_object(write)) {
    LOG_ERROR(app_log_level, "invalid write");
    return _error(conn, -6, "invalid write");
  }
  uint8_t priority = 16;
  if (json_item_t *p = json_get_object_item(write, "priority")) {
    if (!json_is_number(p)) {
      LOG_ERROR(app_log_level, "invalid write priority");
      return _error(conn, -7, "invalid write priority");
    }
    if (!(p->number >= 1 && p->number < 17)) {
      LOG_ERROR(app_log_level, "write priority over range");
      return _error(conn, -8, "write priority over range");
    }
    priority = static_cast<uint8_t>(p->number);
  }
  const property_handler_t *h = object_cls_find_property(obj->cls, PROP_PRESENT_VALUE);
  if (!h || !h->writer) {
    LOG_ERROR(app_log_level, "deny write access");
    return _error(conn, -9, "deny write access");
  }
  uint8_t value[8] = {0x00};
  int len = 1;
  if (json_item_t *v = json_get_object_item(write, "value")) {
    const double d = json_is_number(v) ? v->number : NAN;
    len = -1;
    if (a == 'B' && (d == 0 || d == 1))
      len = encode_application_enumerated(value, static_cast<uint32_t>(d));
    else if (a == 'A' && json_is_number(v) && std::isfinite(static_cast<float>(d)))  // beyond a REAL: no infinity
      len = encode_application_real(value, static_cast<float>(d));
    else if (a == 'M' && d >= 0 && d <= 4294967295.0 && d == std::floor(d))
      len = encode_application_unsigned(value, static_cast<uint32_t>(d));
    if (len <= 0) {
      LOG_ERROR(app_log_level, "invalid value");
      return _error(conn, -10, "invalid value");
    }
  }
  property_access_t acc{};
  acc.object_id = obj->id;
  acc.property = PROP_PRESENT_VALUE;
  acc.data = value;
  acc.length = static_cast<uint16_t>(len);
  acc.priority = priority;
  if (h->writer(obj, &acc, nullptr) != 0) {
    LOG_ERROR(app_log_level, "write failed");
    return _error(conn, -11, "write failed");
  }
  json_item_t *reply = _result(json_create_string(""));
  return reply ? reply : _drop(conn, __func__);
}

int app_methods_register() noexcept {
  (void)json_service_register("get cfg changing", jserv_get_cfg_changing);
  (void)json_service_register("get cfg status", jserv_get_cfg_status);
  (void)json_service_register("read/write object", jserv_readwrite_object);
  return 0;
}
