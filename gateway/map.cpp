// Object-map framework: module registry and started list, "get mapping mib",
// parsed definitions, point objects, labels and the shared capacity.
#include "gateway/map.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/app_layer.h"
#include "datalink/vbus.h"
#include "gateway/gateway_log.h"
#include "platform/static_record.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;

struct map_state_t {
  list_link_t registry;  // map_module_t::registry, registration order
  list_link_t started;   // map_module_t::started, start order
  uint32_t counts[3]{};  // by map_counter_t
};
constinit static_record_t<map_state_t> g_map;

// A strict chain renders in at most 256 characters, a view's name (the
// chain and its empty segment) in one more; a label takes one ring block of
// 256 bytes with its NUL.
constexpr size_t k_chain_max = 256 + 1;
constexpr size_t k_label_size = 256;

constexpr uint32_t k_limits[3] = {MAP_MASTERS_MAX, MAP_DEVICES_MAX, MAP_POINTS_MAX};

// The three fixed error replies of "get mapping mib", as clients expect them.
constexpr const char k_mib_invalid_name[] = R"({"error_code":-1, "reason":"invalid name parameter"})";
constexpr const char k_mib_not_support[] = R"({"error_code":-2, "reason":"not support"})";
constexpr const char k_mib_not_found[] = R"({"error_code":-3, "reason":"name not found"})";

// Puts a fixed reply text (with its NUL) into the connection's body.
json_item_t *_mib_reply(connect_info_t *conn, const char *text) noexcept {
  const size_t n = strlen(text) + 1;
  auto *body = static_cast<uint8_t *>(malloc(n));
  if (!body) {
    LOG_ERROR_AS(k_log_level, "object_map_mib", "not enough memory");
    connect_mng_drop(conn);
    return nullptr;
  }
  memcpy(body, text, n);
  free(conn->data);
  conn->data = body;
  conn->len = static_cast<uint32_t>(n);
  return nullptr;
}

bool _module_ok(const map_module_t *module, const char *func) noexcept {
  if (!module) {
    LOG_ERROR_AS(k_log_level, func, "null argument");
    return false;
  }
  if (!module->name) {
    LOG_ERROR_AS(k_log_level, func, "no name");
    return false;
  }
  return true;
}

// "instance" of a definition: 0 <= value < limit, the fraction cut off.
// Missing or not a number, and out of range, log the two lines of func.
bool _read_instance(json_item_t *json, uint32_t limit, const char *func, const char *name, double *value) noexcept {
  json_item_t *item = json_get_object_item(json, "instance");
  if (!json_is_number(item)) {
    LOG_ERROR_AS(k_log_level, func, "invalid instance item in %s", name);
    return false;
  }
  *value = item->number;
  if (!(*value >= 0 && *value < limit)) {
    LOG_ERROR_AS(k_log_level, func, "invalid instance(%lf) in %s", *value, name);
    return false;
  }
  return true;
}

// Name and description of a definition; the keys used are deleted.
bool _read_names(map_def_t *def, json_item_t *json, namechain_t *parent, const char *func) noexcept {
  const char *name = json_get_string(json_get_object_item(json, "name"));
  if (!name) {
    LOG_ERROR_AS(k_log_level, func, "invalid name item");
    return false;
  }
  def->name = namechain_new(parent, name, true);
  if (!def->name) {
    LOG_ERROR_AS(k_log_level, func, "create name failed from %s", name);
    return false;
  }
  json_delete_item_from_object(json, "name");
  const char *seg = def->name->name;
  if (json_item_t *d = json_get_object_item(json, "description")) {
    if (!json_is_string(d)) {
      LOG_ERROR_AS(k_log_level, func, "invalid description item in %s", seg);
      map_def_release(def);
      return false;
    }
    def->description = text_new(d->string);
    if (!def->description) {
      LOG_ERROR_AS(k_log_level, func, "%s create description from %s failed", seg, d->string);
      map_def_release(def);
      return false;
    }
    json_delete_item_from_object(json, "description");
  }
  return true;
}

// The chain rendered into buf, its length; a chain of size characters or
// more (never a strict one) renders empty, since it is written from its end.
size_t _render(const namechain_t *chain, char *buf, size_t size) noexcept {
  size_t n = namechain_length(chain);
  if (n >= size) n = 0;
  else namechain_write(buf + n, chain);
  buf[n] = '\0';
  return n;
}

// The parts joined in a ring block, cut at its size.
const char *_label(std::initializer_list<const char *> parts) noexcept {
  char *out = text_ring_alloc(k_label_size);
  if (!out) return "";
  size_t n = 0;
  for (const char *part : parts) {
    const size_t m = strnlen(part, k_label_size - 1 - n);
    memcpy(out + n, part, m);
    n += m;
  }
  out[n] = '\0';
  return out;
}

}  // namespace

// ---- registry ----------------------------------------------------------------------

int map_register(map_module_t *module) noexcept {
  if (!_module_ok(module, __func__)) return -EINVAL;
  if (list_linked(&module->registry)) {
    LOG_ERROR(k_log_level, "map(%s) already registered", module->name);
    return -1;
  }
  list_push_tail(&g_map.value.registry, &module->registry);
  return 0;
}

void map_unregister(map_module_t *module) noexcept {
  if (!_module_ok(module, __func__)) return;
  if (!list_linked(&module->registry)) {
    LOG_ERROR(k_log_level, "map(%s) already unregistered", module->name);
    return;
  }
  list_remove(&module->registry);
}

// ---- start and stop ------------------------------------------------------------------

int object_map_start(json_item_t *mappings, json_item_t *devices) noexcept {
  if (!mappings) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(mappings)) {
    LOG_ERROR(k_log_level, "invalid json type");
    return -EINVAL;
  }
  for (map_module_t *m : list_range<&map_module_t::registry>(&g_map.value.registry)) {
    json_item_t *conf = json_get_object_item(mappings, m->name);
    if (!conf || !m->start) continue;
    const int r = m->start(conf, devices);
    if (r < 0) {
      LOG_ERROR(k_log_level, "start up %s failed", m->name);
      object_map_stop();
      return r;
    }
    list_move_tail(&g_map.value.started, &m->started);
    json_delete_item_from_object(mappings, m->name);
  }
  for (json_item_t *item : json_children(mappings)) LOG_WARN(k_log_level, "unknown item: %s", item->key);
  return 0;
}

void object_map_stop() noexcept {
  list_link_t *head = &g_map.value.started;
  while (!list_empty(head)) {
    map_module_t *m = container_of(head->prev, &map_module_t::started);
    if (m->stop) m->stop();
    list_remove(&m->started);
  }
}

json_item_t *object_map_mib(connect_info_t *conn, json_item_t *request) noexcept {
  if (!conn || !request) {
    LOG_ERROR(k_log_level, "no argument");
    if (conn) connect_mng_drop(conn);
    return nullptr;
  }
  const char *name = json_get_string(json_get_object_item(request, "name"));
  if (!name) return _mib_reply(conn, k_mib_invalid_name);
  for (map_module_t *m : list_range<&map_module_t::started>(&g_map.value.started)) {
    if (strcmp(m->name, name) != 0) continue;
    json_delete_item_from_object(request, "name");
    if (!m->mib) return _mib_reply(conn, k_mib_not_support);
    return m->mib(conn, request);
  }
  return _mib_reply(conn, k_mib_not_found);
}

// ---- placement ---------------------------------------------------------------------

bool map_vbus_present() noexcept { return vbus_get_port() != nullptr; }

structured_view_t *map_view_create(namechain_t *parent, uint32_t instance, text_t *description,
                                   uint8_t node_type) noexcept {
  auto *view = static_cast<structured_view_t *>(object_create(object_cls_get_sv(), 0));
  if (!view) return nullptr;
  // The empty last segment renders as a trailing separator.
  namechain_t *seg = namechain_new(parent, "", false);
  if (!seg || object_init(view, instance, seg, description) < 0) {
    namechain_free(seg);
    object_destroy(view);
    return nullptr;
  }
  view->node_type = node_type;
  return view;
}

void map_view_destroy(structured_view_t *view) noexcept {
  if (!view) return;
  if (view->owner) (void)object_detach(view);
  namechain_free(view->name);
  view->name = nullptr;
  object_destroy(view);
}

void map_device_instance_take(json_item_t *devices, json_item_t *device) noexcept {
  if (!devices || !map_vbus_present()) return;
  json_item_t *first = json_get_array_item(devices, 0);
  if (!first) return;
  json_detach_item(first);
  json_item_t *inst = json_detach_item_from_object(first, "instance");
  json_delete(first);
  if (!inst) return;
  if (!json_is_object(device) || (!json_replace_item_in_object(device, "instance", inst) &&
                                   !json_add_item_to_object(device, "instance", inst)))
    json_delete(inst);
}

// ---- parsed definitions ---------------------------------------------------------

void map_def_release(map_def_t *def) noexcept {
  if (!def) return;
  namechain_free(def->name);
  text_free(def->description);
  def->name = nullptr;
  def->description = nullptr;
}

void map_def_no_memory(const char *func) noexcept { LOG_ERROR_AS(k_log_level, func, "not enough memory"); }

map_enable_t map_def_enabled(json_item_t *json) noexcept {
  json_item_t *e = json_get_object_item(json, "enable");
  if (!e) return map_enable_t::on;
  if (!json_is_bool(e)) return map_enable_t::bad;
  const bool on = json_is_true(e);
  json_delete_item_from_object(json, "enable");
  return on ? map_enable_t::on : map_enable_t::off;
}

bool pnt_def_read(pnt_def_t *def, json_item_t *json, namechain_t *parent) noexcept {
  constexpr const char *k_func = "pnt_def_parse";
  // With a virtual bus the point lives in a device of its own: its name stands alone.
  if (!_read_names(def, json, map_vbus_present() ? nullptr : parent, k_func)) return false;
  double v = 0;
  if (!_read_instance(json, MAP_POINT_INSTANCE_LIMIT, k_func, def->name->name, &v)) {
    map_def_release(def);
    return false;
  }
  def->instance = static_cast<uint32_t>(v);
  json_delete_item_from_object(json, "instance");
  return true;
}

bool devbase_def_read(devbase_def_t *def, json_item_t *json, namechain_t *parent) noexcept {
  constexpr const char *k_func = "devbase_def_parse";
  if (!_read_names(def, json, parent, k_func)) return false;
  const char *seg = def->name->name;
  double v = 0;
  if (!_read_instance(json, MAP_DEVICE_INSTANCE_LIMIT, k_func, seg, &v)) {
    map_def_release(def);
    return false;
  }
  const auto instance = static_cast<uint32_t>(v);
  // Without a virtual bus a device is a view whose points take the thousand
  // instances above its own.
  if (!map_vbus_present() && (instance % MAP_VIEW_INSTANCE_STEP != 0 || instance < MAP_VIEW_INSTANCE_STEP ||
                              instance > MAP_VIEW_INSTANCE_MAX)) {
    LOG_ERROR_AS(k_log_level, k_func, "invalid instance(%u) in %s", instance, seg);
    map_def_release(def);
    return false;
  }
  def->instance = instance;
  json_delete_item_from_object(json, "instance");
  return true;
}

// ---- point objects -------------------------------------------------------------

object_t *map_create_object(object_cls_t *cls, size_t total_size, void (*hook)(object_t *) noexcept,
                            pnt_def_t *def, object_t *view) noexcept {
  if (!cls || !def || !def->name || !view || total_size < cls->record_size) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  const char *name = namechain_to_text(def->name);
  object_t *obj = object_create(cls, total_size - cls->record_size);
  if (!obj) {
    LOG_ERROR(k_log_level, "create object(%s) failed", name);
    return nullptr;
  }
  const bool vbus = map_vbus_present();
  const uint32_t instance = vbus ? def->instance : object_id_instance(view->id) + def->instance;
  if (object_init(obj, instance, def->name, def->description) < 0) {
    LOG_ERROR(k_log_level, "object(%s) init failed", name);
    object_destroy(obj);
    return nullptr;
  }
  if (!view->owner || object_attach(view->owner, obj) < 0) {
    LOG_ERROR(k_log_level, "attach object(%s) failed", name);
    object_destroy(obj);
    return nullptr;
  }
  if (!vbus && sv_register_object(view, obj) < 0) {
    LOG_ERROR(k_log_level, "register %s to structured view failed", name);
    (void)object_detach(obj);
    object_destroy(obj);
    return nullptr;
  }
  def->name = nullptr;
  def->description = nullptr;
  obj->value_hook = hook;
  return obj;
}

void map_destroy_object(object_t *obj, bool keep_description) noexcept {
  if (!obj) return;
  if (obj->owner) (void)object_detach(obj);
  namechain_free(obj->name);
  obj->name = nullptr;
  if (!keep_description) text_free(obj->description);
  obj->description = nullptr;
  object_destroy(obj);
}

// ---- labels ----------------------------------------------------------------------

const char *map_device_label(const namechain_t *device) noexcept {
  char chain[k_chain_max + 1];
  size_t n = _render(device, chain, sizeof chain);
  if (n > 0 && chain[n - 1] == namechain_separator()) chain[--n] = '\0';
  return _label({"device(", chain, ")"});
}

const char *map_device_point_label(const namechain_t *device, const namechain_t *point) noexcept {
  char chain[k_chain_max + 1];
  _render(device, chain, sizeof chain);
  return _label({"device(", chain, ") ", point ? point->name : ""});
}

// ---- shared capacity -------------------------------------------------------------

bool map_capacity_fits(uint32_t masters, uint32_t devices, uint32_t points) noexcept {
  const uint32_t add[3] = {masters, devices, points};
  for (int i = 0; i < 3; ++i)
    if (add[i] > k_limits[i] || g_map.value.counts[i] > k_limits[i] - add[i]) return false;
  return true;
}

void map_capacity_add(map_counter_t counter, uint32_t n) noexcept {
  uint32_t &c = g_map.value.counts[static_cast<uint8_t>(counter)];
  c = n > UINT32_MAX - c ? UINT32_MAX : c + n;
}

void map_capacity_sub(map_counter_t counter, uint32_t n) noexcept {
  uint32_t &c = g_map.value.counts[static_cast<uint8_t>(counter)];
  c = n > c ? 0 : c - n;
}

uint32_t map_capacity_count(map_counter_t counter) noexcept {
  return g_map.value.counts[static_cast<uint8_t>(counter)];
}
