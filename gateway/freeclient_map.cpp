// Free-client map: app.conf "mappings" "free_client" into parsed buses,
// devices and points, those into runtimes and BACnet objects by the
// placement rule, the module's start and stop, and its "get mapping mib".
#include "gateway/freeclient.h"

#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/app_module.h"
#include "app/cov.h"
#include "app/device.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "datalink/reqrsp.h"
#include "datalink/usb_serial.h"
#include "gateway/freeclient_internal.h"
#include "gateway/gateway_log.h"
#include "gateway/name_tree.h"
#include "platform/conf.h"
#include "platform/resource.h"
#include "platform/static_record.h"
#include "platform/tcpconn.h"
#include "platform/tp.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;
constexpr uint32_t k_keepalive_s = 15;
constexpr const char k_view_name[] = "freeClient";
constexpr const char k_view_description[] = "freeclient device's communication status";
constexpr const char k_status_description[] = "Online/offline status";
constexpr const char k_status_texts[] = R"(["Offline", "Online"])";

struct fc_map_state_t {
  rb_root_t buses{};                   // fc_bus_rt_t by name segment
  structured_view_t *view = nullptr;   // "freeClient"; none while stopped
  namechain_t *view_name = nullptr;
  text_t *view_description = nullptr;
  text_t *status_description = nullptr;  // shared by the status objects
  text_array_t *status_texts = nullptr;
  map_module_t module;
  // The limits of the devices' online and offline lines; static, as the
  // log's list of due counts may still hold one after its device went, and
  // zero at start: they take no room in the program file, as the record with
  // the module's self-linked heads does.
  static inline log_site_t online_sites[MAP_DEVICES_MAX]{};
  uint32_t sites_used = 0;
};
constinit static_record_t<fc_map_state_t> g_fc_record;
constexpr fc_map_state_t &g_fc = g_fc_record.value;

// Parse outcomes of an element that may be disabled.
enum class fc_parse_t : uint8_t { ok, skipped, failed };

char *_strdup(const char *s) noexcept {
  const size_t n = strlen(s) + 1;
  auto *c = static_cast<char *>(malloc(n));
  if (c) memcpy(c, s, n);
  return c;
}

// "tag" into *out (a copy); false after the line of func.
bool _read_tag(json_item_t *json, char **out, const char *func, const char *name) noexcept {
  const char *tag = json_get_string(json_get_object_item(json, "tag"));
  if (!tag) {
    LOG_ERROR_AS(k_log_level, func, "invalid tag item in %s", name);
    return false;
  }
  *out = _strdup(tag);
  if (!*out) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    return false;
  }
  json_delete_item_from_object(json, "tag");
  return true;
}

// The rendered chain with `suffix` segments behind it.
const char *_render(const namechain_t *chain, const char *suffix) noexcept {
  char *out = text_ring_alloc(256);
  if (!out) return "";
  const size_t n = namechain_length(chain);
  const size_t m = strlen(suffix);
  if (n + m >= 256) return "";
  namechain_write(out + n, chain);
  memcpy(out + n, suffix, m + 1);
  return out;
}

// False after a line when an object of another module already has the name
// in the router's device (the Modbus master's start came first).
bool _name_free(const char *func, const char *name, const char *in) noexcept {
  if (!*name || !object_find_name(&default_app_layer, name, strlen(name))) return true;
  LOG_ERROR_AS(k_log_level, func, "object name %s in %s already in use", name, in);
  return false;
}

// The communication-status object's segment: "comm" + separator + "online".
const char *_status_segment() noexcept {
  static char seg[12];
  snprintf(seg, sizeof seg, "comm%conline", namechain_separator());
  return seg;
}

// ---- parsed records -------------------------------------------------------------

void _point_free(fc_point_t *p) noexcept {
  if (!p) return;
  free(p->tag);
  text_array_free(p->texts);
  map_def_free(p);
}

void _device_free(fc_device_t *d) noexcept {
  if (!d) return;
  while (!list_empty(&d->points)) _point_free(static_cast<fc_point_t *>(container_of(list_first(&d->points), &fc_point_t::link)));
  free(d->tag);
  map_def_free(d);
}

void _bus_free(fc_bus_t *b) noexcept {
  if (!b) return;
  if (list_linked(&b->link)) list_remove(&b->link);
  while (!list_empty(&b->devices)) _device_free(static_cast<fc_device_t *>(container_of(list_first(&b->devices), &fc_device_t::link)));
  free(b->tag);
  namechain_free(b->name);
  delete b;
}

// A text array of exactly `want` strings (0: at least one) from item.
bool _texts(json_item_t *item, uint32_t want, text_array_t **out, uint32_t *count) noexcept {
  if (!json_is_array(item)) return false;
  const size_t n = json_child_count(item);
  if (want ? n != want : n == 0) return false;
  for (json_item_t *t : json_children(item))
    if (!json_is_string(t)) return false;
  const int r = text_array_fr_json(item, out);
  if (r != static_cast<int>(n)) return false;
  *count = static_cast<uint32_t>(n);
  return true;
}

// A point's keys; each kind reads its own.
struct fc_point_cfg_t {
  bool polarity;
  double cov_increment;
  int unit, value_type;
};
constexpr uint8_t k_quiet_refuse = CONF_QUIET | CONF_REFUSE;
constexpr conf_msgs_t k_float_msgs = {.refused = "%s(%lf) in %s out of range of float"};
constexpr conf_key_t k_binary_keys[] = {
    {.key = "polarity", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .field = offsetof(fc_point_cfg_t, polarity)},
};
constexpr conf_key_t k_analog_keys[] = {
    {.key = "cov_increment", .kind = conf_kind_t::number, .flags = k_quiet_refuse, .lim = {0, -FLT_MAX, FLT_MAX},
     .field = offsetof(fc_point_cfg_t, cov_increment), .msgs = &k_float_msgs},
    {.key = "unit", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {95, 0, 65535},
     .field = offsetof(fc_point_cfg_t, unit)},
};
// A value's: read-only, writable or commandable.
constexpr conf_key_t k_value_keys[] = {
    {.key = "value_type", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {0, 0, 2},
     .field = offsetof(fc_point_cfg_t, value_type)},
};

bool _parse_binary(fc_point_t *p, json_item_t *json, const char *seg) noexcept {
  constexpr const char *k_func = "parsePoint";
  fc_point_cfg_t c{};
  if (conf_read(json, k_binary_keys, &c, k_func, k_log_level, seg) < 0) return false;
  p->polarity = c.polarity ? 1 : 0;
  if (json_item_t *st = json_get_object_item(json, "state_texts")) {
    uint32_t n = 0;
    if (!_texts(st, 2, &p->texts, &n)) {
      LOG_ERROR_AS(k_log_level, k_func, "invalid state_texts item in %s", seg);
      return false;
    }
    json_delete_item_from_object(json, "state_texts");
  }
  return true;
}

bool _parse_analog(fc_point_t *p, json_item_t *json, const char *seg) noexcept {
  constexpr const char *k_func = "parsePoint";
  fc_point_cfg_t c{};
  if (conf_read(json, std::span(k_analog_keys).first(1), &c, k_func, k_log_level, seg) < 0) return false;
  // With a negative increment every change would be reported.
  if (c.cov_increment < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "negative cov_increment(%lf) in %s", c.cov_increment, seg);
    return false;
  }
  if (conf_read(json, std::span(k_analog_keys).last(1), &c, k_func, k_log_level, seg) < 0) return false;
  p->cov_increment = static_cast<float>(c.cov_increment);
  p->units = static_cast<uint32_t>(c.unit);
  return true;
}

bool _parse_multistate(fc_point_t *p, json_item_t *json, const char *seg) noexcept {
  constexpr const char *k_func = "parsePoint";
  json_item_t *st = json_get_object_item(json, "state_texts");
  if (!st) {
    LOG_ERROR_AS(k_log_level, k_func, "no state_texts in %s", seg);
    return false;
  }
  if (!_texts(st, 0, &p->texts, &p->states)) {
    LOG_ERROR_AS(k_log_level, k_func, "failed to create text array from state_texts in %s", seg);
    return false;
  }
  json_delete_item_from_object(json, "state_texts");
  return true;
}

// "object_type": two letters, kind B/A/M then I/V/O, either case.
bool _object_type(const char *t, fc_kind_t *kind, fc_obj_kind_t *ok) noexcept {
  if (strlen(t) != 2) return false;
  switch (t[0] | 0x20) {
    case 'b': *kind = fc_kind_t::binary; break;
    case 'a': *kind = fc_kind_t::analog; break;
    case 'm': *kind = fc_kind_t::multistate; break;
    default: return false;
  }
  switch (t[1] | 0x20) {
    case 'i': *ok = fc_obj_kind_t::input; break;
    case 'v': *ok = fc_obj_kind_t::value; break;
    case 'o': *ok = fc_obj_kind_t::output; break;
    default: return false;
  }
  return true;
}

fc_point_t *parsePoint(json_item_t *json, namechain_t *device) noexcept {
  const char *const k_func = __func__;
  fc_point_t *p = pnt_def_parse_as<fc_point_t>(json, device);
  if (!p) return nullptr;
  const char *seg = p->name->name;
  auto fail = [p]() noexcept {
    _point_free(p);
    return static_cast<fc_point_t *>(nullptr);
  };
  if (!map_vbus_present() && !_name_free(k_func, namechain_to_text(p->name), seg)) return fail();
  const char *ot = json_get_string(json_get_object_item(json, "object_type"));
  if (!ot) {
    LOG_ERROR(k_log_level, "invalid object_type item in %s", seg);
    return fail();
  }
  fc_kind_t kind{};
  fc_obj_kind_t ok{};
  if (!_object_type(ot, &kind, &ok)) {
    LOG_ERROR(k_log_level, "unrecognized object_type(%s) in %s", ot, seg);
    return fail();
  }
  json_delete_item_from_object(json, "object_type");
  bool good = false;
  switch (kind) {
    case fc_kind_t::binary: good = _parse_binary(p, json, seg); break;
    case fc_kind_t::analog: good = _parse_analog(p, json, seg); break;
    case fc_kind_t::multistate: good = _parse_multistate(p, json, seg); break;
  }
  if (!good) return fail();
  fc_vtype_t vt = ok == fc_obj_kind_t::input ? fc_vtype_t::read_only
                  : ok == fc_obj_kind_t::output ? fc_vtype_t::commandable
                                                : fc_vtype_t::writable;
  if (ok == fc_obj_kind_t::value) {
    fc_point_cfg_t c{};
    if (conf_read(json, k_value_keys, &c, k_func, k_log_level, seg) < 0) return fail();
    vt = static_cast<fc_vtype_t>(c.value_type);
  }
  p->code = fc_code(ok, kind, vt);
  if (!_read_tag(json, &p->tag, k_func, seg)) return fail();
  (void)conf_warn_unknown(json, k_func, k_log_level, nullptr, seg);
  return p;
}

fc_device_t *parseDevice(json_item_t *json, namechain_t *bus) noexcept {
  const char *const k_func = __func__;
  fc_device_t *d = devbase_def_parse_as<fc_device_t>(json, bus);
  if (!d) return nullptr;
  const char *seg = d->name->name;
  auto fail = [d]() noexcept {
    _device_free(d);
    return static_cast<fc_device_t *>(nullptr);
  };
  char status[16];
  snprintf(status, sizeof status, "%c%s", namechain_separator(), _status_segment());
  char view[2] = {namechain_separator(), '\0'};
  if (!_name_free(k_func, _render(d->name, status), seg) ||
      (!map_vbus_present() && !_name_free(k_func, _render(d->name, view), seg)))
    return fail();
  if (!_read_tag(json, &d->tag, k_func, seg)) return fail();
  json_item_t *points = json_get_object_item(json, "fcpoints");
  if (!json_is_array(points)) {
    LOG_ERROR(k_log_level, "invalid points item in %s", seg);
    return fail();
  }
  int i = 0;
  for (json_item_t *e = json_first_child(points); e; ++i) {
    json_item_t *next = json_next(e);
    if (!json_is_object(e)) {
      LOG_ERROR(k_log_level, "invalid %d points item in %s", i, seg);
      return fail();
    }
    const map_enable_t en = map_def_enabled(e);
    if (en == map_enable_t::bad) {
      LOG_ERROR(k_log_level, "invalid enable item in %d points in %s", i, seg);
      return fail();
    }
    if (en == map_enable_t::on) {
      fc_point_t *p = parsePoint(e, d->name);
      if (!p) {
        LOG_ERROR(k_log_level, "parsing failed for %d points item in %s", i, seg);
        return fail();
      }
      list_push_tail(&d->points, &p->link);
      ++d->point_count;
    }
    json_delete(json_detach_item(e));
    e = next;
  }
  if (d->point_count == 0) {
    LOG_ERROR(k_log_level, "no active point in %s", seg);
    return fail();
  }
  json_delete_item_from_object(json, "fcpoints");
  (void)conf_warn_unknown(json, k_func, k_log_level, nullptr, seg);
  return d;
}

// A TCP bus's keys, read as the Modbus master reads its own.
struct fc_tcp_cfg_t {
  int reconnect_ms;
};
constexpr conf_key_t k_tcp_keys[] = {
    {.key = "reconnect_interval", .kind = conf_kind_t::whole, .flags = CONF_QUIET,
     .lim = {FC_RECONNECT_DEFAULT_MS, FC_RECONNECT_MIN_MS, FC_RECONNECT_MAX_MS},
     .field = offsetof(fc_tcp_cfg_t, reconnect_ms)},
};

// The transport part of a bus: "resource" and the line, or "server".
bool _parse_transport(fc_bus_t *b, json_item_t *json, const char *name) noexcept {
  constexpr const char *k_func = "parseBus";
  if (b->type == FC_BUS_RS485) {
    const char *res = json_get_string(json_get_object_item(json, "resource"));
    if (!res) {
      LOG_ERROR_AS(k_log_level, k_func, "invalid resource item in %s", name);
      return false;
    }
    if (!usb_resource_search(platform_getset_resource(nullptr), res, &b->adapter, &b->iface)) {
      LOG_ERROR_AS(k_log_level, k_func, "%s invalid resource: %s", name, res);
      return false;
    }
    json_delete_item_from_object(json, "resource");
    reqrsp_para_t para;
    if (!reqrsp_parse_para(json, &para, nullptr, nullptr, name)) return false;
    b->baud = para.baud;
    b->para = para.para;
    return true;
  }
  const char *server = json_get_string(json_get_object_item(json, "server"));
  if (!server) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid server item in %s", name);
    return false;
  }
  // Without a port the Modbus TCP port, as for the Modbus master's servers:
  // the protocol scripts speak over TCP most.
  uint16_t port = 502;
  const char *end = parse_ipv4(server, &b->addr, &port, nullptr, false);
  if (!end || *end != '\0' || port == 0) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid server(%s)", server);
    return false;
  }
  b->baud = port;
  json_delete_item_from_object(json, "server");
  fc_tcp_cfg_t c{};
  if (conf_read(json, k_tcp_keys, &c, k_func, k_log_level, name) < 0) return false;
  b->reconnect_ms = static_cast<uint32_t>(c.reconnect_ms);
  return true;
}

fc_parse_t parseBus(json_item_t *json, int n, json_item_t *devices, fc_bus_t **out) noexcept {
  const char *const k_func = __func__;
  if (!json_is_object(json)) {
    LOG_ERROR(k_log_level, "invalid %d buses item", n);
    return fc_parse_t::failed;
  }
  const map_enable_t en = map_def_enabled(json);
  if (en == map_enable_t::bad) {
    LOG_ERROR(k_log_level, "invalid enable item in %d buses", n);
    return fc_parse_t::failed;
  }
  if (en == map_enable_t::off) return fc_parse_t::skipped;
  auto *b = new (std::nothrow) fc_bus_t{};
  if (!b) {
    LOG_ERROR(k_log_level, "not enough memory");
    return fc_parse_t::failed;
  }
  auto fail = [b]() noexcept {
    _bus_free(b);
    return fc_parse_t::failed;
  };
  const char *name = json_get_string(json_get_object_item(json, "name"));
  if (!name) {
    LOG_ERROR(k_log_level, "invalid name item");
    return fail();
  }
  b->name = namechain_new(nullptr, name, true);
  if (!b->name) {
    LOG_ERROR(k_log_level, "create name failed from %s", name);
    return fail();
  }
  json_delete_item_from_object(json, "name");
  name = b->name->name;
  json_item_t *type = json_get_object_item(json, "type");
  if (!type) {
    LOG_ERROR(k_log_level, "invalid type item in %s", name);
    return fail();
  }
  int64_t t = 0;
  if (const char *err = json_get_int64(type, &t)) {
    LOG_ERROR(k_log_level, "%s parse type failed: %s", name, err);
    return fail();
  }
  if (t != FC_BUS_RS485 && t != FC_BUS_TCP) {
    LOG_ERROR(k_log_level, "%s unsupported type: %lli", name, static_cast<long long>(t));
    return fail();
  }
  b->type = static_cast<uint32_t>(t);
  json_delete_item_from_object(json, "type");
  if (!_parse_transport(b, json, name) || !_read_tag(json, &b->tag, k_func, name)) return fail();
  const char *script = json_get_string(json_get_object_item(json, "script"));
  if (!script) {
    LOG_ERROR(k_log_level, "invalid script item in %s", name);
    return fail();
  }
  b->script = fc_script_find(script);
  if (!b->script) {
    LOG_ERROR(k_log_level, "%s script not found: %s", name, script);
    return fail();
  }
  if ((fc_script_type(b->script) & b->type) == 0) {
    LOG_ERROR(k_log_level, "%s unsupported script : %s", name, script);
    return fail();
  }
  json_delete_item_from_object(json, "script");
  json_item_t *devs = json_get_object_item(json, "fcdevices");
  if (!json_is_array(devs)) {
    LOG_ERROR(k_log_level, "invalid devices item in %s", name);
    return fail();
  }
  int i = 0;
  for (json_item_t *e = json_first_child(devs); e; ++i) {
    json_item_t *next = json_next(e);
    if (!json_is_object(e)) {
      LOG_ERROR(k_log_level, "invalid %d devices item in %s", i, name);
      return fail();
    }
    const map_enable_t den = map_def_enabled(e);
    if (den == map_enable_t::bad) {
      LOG_ERROR(k_log_level, "invalid enable item in %d devices in %s", i, name);
      return fail();
    }
    if (den == map_enable_t::on) {
      map_device_instance_take(devices, e);
      fc_device_t *d = parseDevice(e, b->name);
      if (!d) {
        LOG_ERROR(k_log_level, "parse %d devices item failed in %s", i, name);
        return fail();
      }
      list_push_tail(&b->devices, &d->link);
      ++b->device_count;
      b->point_count += d->point_count;
    }
    json_delete(json_detach_item(e));
    e = next;
  }
  json_delete_item_from_object(json, "fcdevices");
  (void)conf_warn_unknown(json, k_func, k_log_level, "unknown item: %s");
  *out = b;
  return fc_parse_t::ok;
}

// ---- runtimes -------------------------------------------------------------------

object_cls_t *_point_class(fc_kind_t kind, fc_obj_kind_t ok, fc_vtype_t vt, void (**hook)(object_t *) noexcept) noexcept {
  const bool in = ok == fc_obj_kind_t::input, out = ok == fc_obj_kind_t::output;
  switch (kind) {
    case fc_kind_t::binary:
      switch (vt) {
        case fc_vtype_t::read_only: *hook = fc_binary_ro_refresh; return in ? object_cls_get_bi() : object_cls_get_bv();
        case fc_vtype_t::writable: *hook = fc_binary_rw_write; return object_cls_get_bv_writable();
        case fc_vtype_t::commandable:
          *hook = fc_binary_cmd_write;
          return out ? object_cls_get_bo() : object_cls_get_bv_commandable();
      }
      break;
    case fc_kind_t::analog:
      switch (vt) {
        case fc_vtype_t::read_only: *hook = fc_analog_ro_refresh; return in ? object_cls_get_ai() : object_cls_get_av();
        case fc_vtype_t::writable: *hook = fc_analog_rw_write; return object_cls_get_av_writable();
        case fc_vtype_t::commandable:
          *hook = fc_analog_cmd_write;
          return out ? object_cls_get_ao() : object_cls_get_av_commandable();
      }
      break;
    case fc_kind_t::multistate:
      switch (vt) {
        case fc_vtype_t::read_only:
          *hook = fc_multistate_ro_refresh;
          return in ? object_cls_get_msi() : object_cls_get_msv();
        case fc_vtype_t::writable: *hook = fc_multistate_rw_write; return object_cls_get_msv_writable();
        case fc_vtype_t::commandable:
          *hook = fc_multistate_cmd_write;
          return out ? object_cls_get_mso() : object_cls_get_msv_commandable();
      }
      break;
  }
  return nullptr;
}

// The kind's settings into the new object; the point keeps the texts.
void _point_settings(object_t *obj, fc_point_rt_t *rt, fc_point_t *p) noexcept {
  rt->texts = p->texts;
  p->texts = nullptr;
  switch (rt->kind) {
    case fc_kind_t::binary: {
      auto *b = static_cast<binary_object_t *>(obj);
      b->polarity = p->polarity;
      if (rt->texts) b->texts = {rt->texts, 2};
      rt->value.store(b->present, std::memory_order_relaxed);
      break;
    }
    case fc_kind_t::analog: {
      auto *a = static_cast<analog_object_t *>(obj);
      a->units = p->units;
      a->cov_increment = p->cov_increment;
      rt->value.store(point_float_bits(a->present), std::memory_order_relaxed);
      break;
    }
    case fc_kind_t::multistate: {
      auto *m = static_cast<multistate_object_t *>(obj);
      m->states = p->states;
      m->texts = {rt->texts, p->states};
      rt->value.store(m->present, std::memory_order_relaxed);
      break;
    }
  }
  object_reliability_set(obj, RELIABILITY_COMMUNICATION_FAILURE);
}

void _point_destroy(fc_point_rt_t *rt) noexcept {
  if (!rt) return;
  object_t *obj = rt->object;
  if (list_linked(&rt->update)) list_remove(&rt->update);
  if (list_linked(&rt->write)) list_remove(&rt->write);
  text_array_t *texts = rt->texts;
  rt->~fc_point_rt_t();
  map_destroy_object(obj, false);
  text_array_free(texts);
  map_capacity_sub(map_counter_t::points, 1);
}

// Views first, then the members they list, then the names they hang on.
void _device_destroy(fc_device_rt_t *d) noexcept {
  if (!d) return;
  if (!d->layer && d->device_object) map_view_destroy(static_cast<structured_view_t *>(d->device_object));
  for (uint16_t i = 0; i < d->point_count; ++i) _point_destroy(d->points[i]);
  delete[] d->points;
  if (d->status) map_destroy_object(d->status, true);
  if (list_linked(&d->online_link)) list_remove(&d->online_link);
  if (d->layer) {
    // The layer frees its Device object with the name and description.
    app_layer_destroy(d->layer);
  } else {
    namechain_free(d->name);
    text_free(d->description);
  }
  delete d;
  map_capacity_sub(map_counter_t::devices, 1);
}

// The device's own object: a virtual device, or a view of the router's device.
bool _device_object(fc_device_rt_t *d, fc_device_t *def) noexcept {
  constexpr const char *k_func = "device_rt_init";
  const char *seg = d->name->name;
  if (!map_vbus_present()) {
    structured_view_t *v = map_view_create(d->name, def->instance, d->description, MAP_NODE_DEVICE);
    if (!v) {
      LOG_ERROR_AS(k_log_level, k_func, "create structured view(%s) failed", seg);
      return false;
    }
    d->device_object = v;
    if (object_attach(&default_app_layer, v) < 0) {
      LOG_ERROR_AS(k_log_level, k_func, "attach structured view(%s) to default app layer failed", seg);
      return false;
    }
    return true;
  }
  object_t *dev = object_create(object_cls_get_device(), 0);
  if (!dev) {
    LOG_ERROR_AS(k_log_level, k_func, "create device(%s) failed", seg);
    return false;
  }
  if (object_init(dev, def->instance, d->name, d->description) < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "init device(%s) failed", seg);
    object_destroy(dev);
    return false;
  }
  d->layer = app_layer_create();
  if (!d->layer) {
    LOG_ERROR_AS(k_log_level, k_func, "create app layer for %s failed", seg);
    object_destroy(dev);
    return false;
  }
  if (object_attach(d->layer, dev) < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "attach device(%s) to app layer failed", seg);
    object_destroy(dev);
    app_layer_destroy(d->layer);
    d->layer = nullptr;
    return false;
  }
  apdu_handlers_init(d->layer);
  d->device_object = dev;
  return true;
}

// The communication-status Binary Input, made (not yet numbered).
bool _status_object(fc_device_rt_t *d) noexcept {
  object_cls_t *cls = object_cls_get_bi();
  object_t *s = cls ? object_create(cls, fc_status_alloc_size(cls) - cls->record_size) : nullptr;
  namechain_t *name = s ? namechain_new(d->name, _status_segment(), false) : nullptr;
  if (!name) {
    if (s) object_destroy(s);
    LOG_ERROR_AS(k_log_level, "device_rt_init", "create communication status object for %s failed", d->name->name);
    return false;
  }
  s->name = name;
  s->description = g_fc.status_description;
  static_cast<binary_object_t *>(s)->texts = {g_fc.status_texts, 2};
  s->value_hook = fc_status_refresh;
  fc_status_bind(s, d);
  d->status = s;
  return true;
}

fc_point_rt_t *_point_rt_init(fc_device_rt_t *d, fc_point_t *p, uint16_t index) noexcept {
  const fc_kind_t kind = fc_code_kind(p->code);
  const fc_obj_kind_t ok = fc_code_obj_kind(p->code);
  const fc_vtype_t vt = fc_code_vtype(p->code);
  void (*hook)(object_t *) noexcept = nullptr;
  object_cls_t *cls = _point_class(kind, ok, vt, &hook);
  if (!cls) return nullptr;
  object_t *obj = map_create_object(cls, fc_point_alloc_size(cls), hook, p, d->device_object);
  if (!obj) return nullptr;
  auto *rt = new (fc_object_point(obj)) fc_point_rt_t{};
  rt->object = obj;
  point_hook_bind(&rt->hook, obj);
  rt->device = d;
  rt->kind = kind;
  rt->obj_kind = ok;
  rt->vtype = vt;
  rt->polarity = p->polarity;
  rt->states = p->states;
  rt->index = index;
  _point_settings(obj, rt, p);
  map_capacity_add(map_counter_t::points, 1);
  return rt;
}

fc_device_rt_t *device_rt_init(fc_bus_rt_t *bus, fc_device_t *def, uint8_t index) noexcept {
  auto *d = new (std::nothrow) fc_device_rt_t{};
  fc_point_rt_t **points = new (std::nothrow) fc_point_rt_t *[def->point_count] {};
  if (!d || !points) {
    LOG_ERROR(k_log_level, "not enough memory");
    delete d;
    delete[] points;
    return nullptr;
  }
  map_capacity_add(map_counter_t::devices, 1);
  d->points = points;
  d->bus = bus;
  d->index = index;
  d->log_site = &g_fc.online_sites[g_fc.sites_used++ % MAP_DEVICES_MAX];
  // The device takes over its chain and description.
  d->name = def->name;
  d->description = def->description;
  def->name = nullptr;
  def->description = nullptr;
  const char *seg = d->name->name;
  if (!_status_object(d) || !_device_object(d, def)) {
    _device_destroy(d);
    return nullptr;
  }
  const uint32_t n = d->layer ? d->layer->index : def->instance / MAP_VIEW_INSTANCE_STEP;
  if (object_init(d->status, 5 * (n - 1), d->status->name, d->status->description) < 0 ||
      object_attach(&default_app_layer, d->status) < 0) {
    LOG_ERROR(k_log_level, "attach communication status object for %s failed", seg);
    _device_destroy(d);
    return nullptr;
  }
  if (sv_register_object(g_fc.view, d->status) < 0) {
    LOG_ERROR(k_log_level, "register communication status object to structured view for %s failed", seg);
    _device_destroy(d);
    return nullptr;
  }
  for (map_def_t *m : list_range<&map_def_t::link>(&def->points)) {
    auto *p = static_cast<fc_point_t *>(m);
    fc_point_rt_t *rt = _point_rt_init(d, p, d->point_count);
    if (!rt) {
      _device_destroy(d);
      return nullptr;
    }
    d->points[d->point_count++] = rt;
  }
  fc_device_set_online(d, true);
  return d;
}

void _bus_destroy(fc_bus_rt_t *b) noexcept {
  if (!b) return;
  if (list_linked(&b->run)) list_remove(&b->run);
  (void)tw_timer_unregister(tw_default(), &b->timer);
  (void)tw_timer_unregister(tw_default(), &b->backoff);
  fc_bus_detach(b);
  for (uint32_t i = 0; i < b->device_count; ++i) _device_destroy(b->devices[i]);
  delete[] b->devices;
  if (b->tcp) tcpconn_destroy(b->tcp);
  if (b->task) reqrsp_task_destroy(b->task);
  if (b->rs485) reqrsp_bus_destroy(b->rs485);
  free(b->rx_buf);
  free(b->error);
  namechain_free(b->name);
  delete b;
  map_capacity_sub(map_counter_t::masters, 1);
}

bool _transport(fc_bus_rt_t *rt, const fc_bus_t *b) noexcept {
  constexpr const char *k_func = "bus_rt_init";
  if (b->type == FC_BUS_TCP) {
    rt->tcp = tcpconn_create(b->addr, static_cast<uint16_t>(b->baud), k_keepalive_s);
    if (!rt->tcp) LOG_ERROR_AS(k_log_level, k_func, "create tcpconn failed");
    return rt->tcp != nullptr;
  }
  rt->rs485 = reqrsp_bus_create(b->adapter, b->iface, 0);
  if (!rt->rs485) {
    LOG_ERROR_AS(k_log_level, k_func, "create reqrsp_bus failed");
    return false;
  }
  reqrsp_spec_t spec;
  reqrsp_make_spec(&spec, b->baud, b->para);
  rt->task = reqrsp_task_create(rt->rs485, &spec, nullptr, nullptr);
  if (!rt->task) LOG_ERROR_AS(k_log_level, k_func, "create reqrsp_task failed");
  return rt->task != nullptr;
}

fc_bus_rt_t *bus_rt_init(fc_bus_t *b) noexcept {
  auto *rt = new (std::nothrow) fc_bus_rt_t{};
  fc_device_rt_t **devices = new (std::nothrow) fc_device_rt_t *[b->device_count] {};
  if (!rt || !devices) {
    LOG_ERROR(k_log_level, "not enough memory");
    delete rt;
    delete[] devices;
    return nullptr;
  }
  map_capacity_add(map_counter_t::masters, 1);
  rt->devices = devices;
  rt->type = b->type;
  rt->reconnect_ms = b->reconnect_ms;
  rt->script = b->script;
  rt->name = b->name;
  b->name = nullptr;
  if (!_transport(rt, b)) {
    _bus_destroy(rt);
    return nullptr;
  }
  rt->table = fc_push_bus_table(b);
  if (rt->table == FC_NOREF) {
    LOG_ERROR(k_log_level, "create bus table failed");
    _bus_destroy(rt);
    return nullptr;
  }
  fc_bus_attach(rt->script, rt);
  for (map_def_t *m : list_range<&map_def_t::link>(&b->devices)) {
    auto *d = static_cast<fc_device_t *>(m);
    // The device takes its name over and frees it when it fails.
    char seg[256];
    snprintf(seg, sizeof seg, "%s", d->name->name);
    if (fc_device_find(rt, seg)) {
      LOG_ERROR(k_log_level, "duplicated slave name");
      _bus_destroy(rt);
      return nullptr;
    }
    fc_device_rt_t *drt = device_rt_init(rt, d, static_cast<uint8_t>(rt->device_count));
    if (!drt) {
      LOG_ERROR(k_log_level, "init device(%s) runtime failed", seg);
      _bus_destroy(rt);
      return nullptr;
    }
    (void)name_tree_insert<fc_device_rt_t, &fc_device_rt_t::node>(&rt->device_tree, drt);
    rt->devices[rt->device_count++] = drt;
  }
  return rt;
}

// ---- start --------------------------------------------------------------------

bool _view_create() noexcept {
  constexpr const char *k_func = "freeclient_map_start";
  g_fc.view_name = namechain_new(nullptr, k_view_name, true);
  g_fc.view_description = text_new(k_view_description);
  g_fc.status_description = text_new(k_status_description);
  json_item_t *texts = json_parse(k_status_texts);
  if (texts) (void)text_array_fr_json(texts, &g_fc.status_texts);
  json_delete(texts);
  auto *v = static_cast<structured_view_t *>(object_create(object_cls_get_sv(), 0));
  if (!v || !g_fc.view_name || !g_fc.view_description || !g_fc.status_description || !g_fc.status_texts) {
    if (v) object_destroy(v);
    LOG_ERROR_AS(k_log_level, k_func, "create structured view failed");
    return false;
  }
  // Left unnumbered: the router's device gives it a free instance.
  v->name = g_fc.view_name;
  v->description = g_fc.view_description;
  v->node_type = MAP_NODE_COLLECTION;
  g_fc.view = v;
  if (object_attach(&default_app_layer, v) < 0) {
    LOG_ERROR_AS(k_log_level, k_func, "attach structured view failed");
    return false;
  }
  return true;
}

void _view_destroy() noexcept {
  if (g_fc.view) {
    if (g_fc.view->owner) (void)object_detach(g_fc.view);
    object_destroy(g_fc.view);
    g_fc.view = nullptr;
  }
  namechain_free(g_fc.view_name);
  g_fc.view_name = nullptr;
}

// Loads every script of "script"; false after the lines.
bool _load_scripts(json_item_t *conf) noexcept {
  constexpr const char *k_func = "freeclient_map_start";
  json_item_t *scripts = json_get_object_item(conf, "script");
  if (!json_is_object(scripts)) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid script item");
    return false;
  }
  // A state that cannot be made shows as "invalid state" of each script.
  if (json_has_children(scripts)) (void)fc_lua_init(luaopen_orvel);
  for (json_item_t *s = json_first_child(scripts); s;) {
    json_item_t *next = json_next(s);
    if (!json_is_string(s)) {
      LOG_ERROR_AS(k_log_level, k_func, "invalid script item: %s", s->key);
      return false;
    }
    if (const char *err = fc_script_add(s->key, s->string, nullptr)) {
      if (strchr(err, '\n')) log_raw("%s\r\n", err);
      else log_raw("[ERROR]%s init: %s\r\n", s->key, err);
      return false;
    }
    json_delete(json_detach_item(s));
    s = next;
  }
  json_delete_item_from_object(conf, "script");
  return true;
}

// Parses "fcbus" into kept; false after the lines.
bool _parse_buses(json_item_t *conf, json_item_t *devices, list_link_t *kept) noexcept {
  constexpr const char *k_func = "freeclient_map_start";
  json_item_t *buses = json_get_object_item(conf, "fcbus");
  if (!json_is_array(buses)) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid buses item");
    return false;
  }
  uint32_t nbus = 0, ndev = 0, npt = 0;
  int i = 0;
  for (json_item_t *e = json_first_child(buses); e; ++i) {
    json_item_t *next = json_next(e);
    fc_bus_t *b = nullptr;
    const fc_parse_t r = parseBus(e, i, devices, &b);
    if (r == fc_parse_t::failed) {
      LOG_ERROR_AS(k_log_level, k_func, "parse %d buses failed", i);
      return false;
    }
    if (r == fc_parse_t::ok && b->device_count == 0) {
      LOG_INFO_AS(k_log_level, k_func, "%s no device defined, discard it", b->name->name);
      _bus_free(b);
    } else if (r == fc_parse_t::ok) {
      list_push_tail(kept, &b->link);
      ++nbus;
      ndev += b->device_count;
      npt += b->point_count;
      const char *too_many = !map_capacity_fits(nbus, 0, 0)   ? "too many bus"
                             : !map_capacity_fits(0, ndev, 0) ? "too many device to map"
                             : !map_capacity_fits(0, 0, npt)  ? "too many point to map"
                                                              : nullptr;
      if (too_many) {
        LOG_ERROR_AS(k_log_level, k_func, "%s", too_many);
        return false;
      }
    }
    json_delete(json_detach_item(e));
    e = next;
  }
  return true;
}

bool _start_buses(list_link_t *kept) noexcept {
  constexpr const char *k_func = "freeclient_map_start";
  while (!list_empty(kept)) {
    fc_bus_t *b = container_of(list_first(kept), &fc_bus_t::link);
    if (fc_bus_find(b->name->name)) {
      LOG_ERROR_AS(k_log_level, k_func, "duplicated bus name %s", b->name->name);
      return false;
    }
    fc_bus_rt_t *rt = bus_rt_init(b);
    if (!rt) {
      LOG_ERROR_AS(k_log_level, k_func, "init bus rt failed");
      return false;
    }
    (void)name_tree_insert<fc_bus_rt_t, &fc_bus_rt_t::node>(&g_fc.buses, rt);
    _bus_free(b);
  }
  return true;
}

}  // namespace

// ---- module -------------------------------------------------------------------

int freeclient_map_init() noexcept {
  map_module_t &m = g_fc.module;
  m.name = "free_client";
  m.start = freeclient_map_start;
  m.stop = freeclient_map_stop;
  m.mib = freeclient_mib;
  const int r = map_register(&m);
  if (r < 0) LOG_ERROR(k_log_level, "register map failed");
  return r;
}

void freeclient_map_exit() noexcept { map_unregister(&g_fc.module); }

fc_bus_rt_t *fc_bus_find(const char *name) noexcept {
  return name_tree_find<fc_bus_rt_t, &fc_bus_rt_t::node>(&g_fc.buses, name);
}

fc_device_rt_t *fc_device_find(fc_bus_rt_t *bus, const char *name) noexcept {
  return name_tree_find<fc_device_rt_t, &fc_device_rt_t::node>(&bus->device_tree, name);
}

int freeclient_map_start(json_item_t *conf, json_item_t *devices) noexcept {
  if (!conf) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(conf)) {
    LOG_ERROR(k_log_level, "invalid config json type");
    return -EINVAL;
  }
  if (g_fc.view) {
    LOG_ERROR(k_log_level, "already started");
    return -1;
  }
  if (!default_app_layer.device) {
    LOG_DEBUG(k_log_level, "no default device for freeclient to run on");
    return 0;
  }
  g_fc.sites_used = 0;
  if (!_view_create()) {
    freeclient_map_stop();
    return -1;
  }
  list_link_t kept;
  const bool ok = _load_scripts(conf) && _parse_buses(conf, devices, &kept) && _start_buses(&kept);
  while (!list_empty(&kept)) _bus_free(container_of(list_first(&kept), &fc_bus_t::link));
  if (!ok) {
    freeclient_map_stop();
    return -1;
  }
  // Every kept bus has devices: without buses there is nothing to show.
  if (!rb_first(&g_fc.buses)) _view_destroy();
  fc_script_unload(true);
  if (rb_first(&g_fc.buses) && fc_script_state_ready()) {
    (void)tp_start(tp_default());
    if (fc_schedule_start() < 0) {
      LOG_ERROR(k_log_level, "start script runtime failed");
      freeclient_map_stop();
      return -1;
    }
  }
  json_delete_item_from_object(conf, "fcbus");
  (void)conf_warn_unknown(conf, __func__, k_log_level, "unknown item: %s");
  return 0;
}

void freeclient_map_stop() noexcept {
  fc_runtime_stop();
  _view_destroy();
  while (rb_node_t *n = rb_first(&g_fc.buses)) {
    fc_bus_rt_t *b = container_of(n, &fc_bus_rt_t::node);
    rb_erase(n, &g_fc.buses);
    _bus_destroy(b);
  }
  fc_script_unload(false);
  text_free(g_fc.view_description);
  text_free(g_fc.status_description);
  text_array_free(g_fc.status_texts);
  g_fc.view_description = nullptr;
  g_fc.status_description = nullptr;
  g_fc.status_texts = nullptr;
}

// ---- management ---------------------------------------------------------------

namespace {

json_item_t *_mib_error(int code, const char *reason) noexcept {
  json_item_t *r = json_create_object();
  if (r && (!json_add_number(r, "error_code", code) || !json_add_or_free(r, "reason", json_create_string(reason)))) {
    json_delete(r);
    return nullptr;
  }
  return r;
}

json_item_t *device_mib(json_item_t *request) noexcept {
  const char *bus_name = json_get_string(json_get_object_item(request, "bus"));
  const char *dev_name = json_get_string(json_get_object_item(request, "device"));
  if (!bus_name) {
    LOG_ERROR_AS(k_log_level, "freeclient_mib", "invalid master");
    return _mib_error(-2, "invalid bus");
  }
  if (!dev_name) {
    LOG_ERROR_AS(k_log_level, "freeclient_mib", "invalid slave");
    return _mib_error(-3, "invalid slave");
  }
  fc_bus_rt_t *bus = fc_bus_find(bus_name);
  if (!bus) {
    LOG_ERROR(k_log_level, "bus not found:%s", bus_name);
    return _mib_error(-4, "bus not found");
  }
  fc_device_rt_t *d = fc_device_find(bus, dev_name);
  if (!d) {
    LOG_ERROR(k_log_level, "device not found:%s", dev_name);
    return _mib_error(-5, "device not found");
  }
  json_item_t *reply = json_create_object();
  if (reply && !json_add_or_free(reply, "result", fc_device_mib(d))) {
    json_delete(reply);
    return nullptr;
  }
  return reply;
}

}  // namespace

json_item_t *freeclient_mib(connect_info_t *conn, json_item_t *request) noexcept {
  json_item_t *reply = nullptr;
  if (json_get_object_item(request, "script")) {
    reply = json_create_object();
    if (reply) fc_script_mib(reply);
  } else {
    reply = device_mib(request);
  }
  if (!reply) {
    LOG_ERROR(k_log_level, "create result object failed");
    connect_mng_drop(conn);
  }
  return reply;
}
