// Capture-control objects: per capture-capable port a buffer-size and a
// command multi-state value in the view "captureControl", their value hooks,
// the Start commands waiting for capture memory, and the sync after the
// management method changed a capture.
#include "gateway/capcontrol.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <new>

#include "app/app_layer.h"
#include "app/cov.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "datalink/capture.h"
#include "gateway/gateway_log.h"
#include "gateway/map.h"
#include "network/route.h"
#include "platform/list.h"
#include "platform/namechain.h"
#include "platform/static_record.h"
#include "platform/text.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;

// Command states.
constexpr uint32_t k_cmd_stop_clean = 1;
constexpr uint32_t k_cmd_start = 2;
constexpr uint32_t k_cmd_stop = 3;
// Stopping with this size keeps the buffer; with 0 it is freed.
constexpr uint32_t k_keep_buffer = 1;

constexpr const char k_size_texts[] = R"(["64K", "128K", "256K", "512K", "1M", "2M", "4M", "8M", "16M"])";
constexpr const char k_cmd_texts[] = R"(["Stop&Clean", "Start", "Stop"])";
constexpr uint32_t k_size_states = 9;
constexpr uint32_t k_cmd_states = 3;

// A port's node in the pending-start list.
struct capcontrol_pending_t {
  list_link_t link;
  uint8_t port_id = 0;
};

struct capcontrol_state_t {
  structured_view_t *view = nullptr;
  namechain_t *top = nullptr;  // "captureControl", the parent of every name here
  text_t *view_description = nullptr;
  multistate_object_t **size = nullptr;  // by port id; none where the port cannot capture
  multistate_object_t **cmd = nullptr;
  capcontrol_pending_t *nodes = nullptr;
  uint8_t ports = 0;  // entries of the three tables
  uint8_t syncing = 0;  // the objects follow the port: their hooks do nothing
  list_link_t pending;
  text_array_t *size_texts = nullptr;
  text_array_t *cmd_texts = nullptr;
  map_module_t module;
};
constinit static_record_t<capcontrol_state_t> g_cc_record;
constexpr capcontrol_state_t &g_cc = g_cc_record.value;

// The port's capture as its lock shows it after a setup.
struct capture_now_t {
  bool started;
  uint32_t size;  // bytes of the buffer; 0: none
};
capture_now_t _capture(datalink_t *port) noexcept {
  dl_lock_guard guard(port);
  const capture_ring_t &r = port->capture;
  return {r.started != 0 && r.ring != nullptr, r.ring != nullptr ? r.size : 0};
}
void _setup(datalink_t *port, int start, uint32_t size) noexcept {
  dl_lock_guard guard(port);
  // The outcome is read back from the port: a refusal shows as no capture.
  (void)datalink_capture_setup(port, start, size);
}

// State s of the buffer-size object means 2^(s + 15) bytes.
uint32_t _size_state(uint32_t bytes) noexcept { return 16 - static_cast<uint32_t>(std::countl_zero(bytes)); }
uint32_t _state_bytes(uint32_t state) noexcept { return 1u << (state + 15); }

bool _oos(const object_t *obj) noexcept { return object_out_of_service(obj); }
void _reliability(object_t *obj, bool fault) noexcept {
  object_reliability_set(obj, fault ? RELIABILITY_PROCESS_ERROR : RELIABILITY_NO_FAULT);
}

// The port id of one of our objects, or -1.
int _port_of(object_t *obj, multistate_object_t *const *table) noexcept {
  if (!obj || !table) return -1;
  const uint32_t i = object_id_instance(obj->id) / 2;
  return i < g_cc.ports && table[i] == obj ? static_cast<int>(i) : -1;
}

text_array_t *_texts(const char *json, uint32_t count) noexcept {
  json_item_t *array = json_parse(json);
  text_array_t *t = nullptr;
  if (!array || text_array_fr_json(array, &t) != static_cast<int>(count)) {
    text_array_free(t);
    t = nullptr;
  }
  json_delete(array);
  return t;
}

// A detached multi-state value of the port, named and described under the
// view; none without memory.
multistate_object_t *_msv_new(const char *name_fmt, const char *desc_fmt, unsigned port_id, uint32_t instance,
                              uint32_t states, const text_array_t *texts, uint32_t present,
                              void (*hook)(object_t *) noexcept) noexcept {
  char name[16], desc[40];
  snprintf(name, sizeof name, name_fmt, port_id);
  snprintf(desc, sizeof desc, desc_fmt, port_id);
  auto *o = static_cast<multistate_object_t *>(object_create(object_cls_get_msv_writable(), 0));
  if (!o) return nullptr;
  namechain_t *n = namechain_new(g_cc.top, name, true);
  text_t *d = text_new(desc);
  if (!n || !d || object_init(o, instance, n, d) < 0) {
    namechain_free(n);
    text_free(d);
    object_destroy(o);
    return nullptr;
  }
  o->states = states;
  o->texts = {texts, states};
  o->present = o->reported = present;
  o->value_hook = hook;
  return o;
}

// Attaches the object and registers it in the view; 0 or the failing code.
int _attach(multistate_object_t *o, const char *what, unsigned port_id) noexcept {
  int r = object_attach(&default_app_layer, o);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "attach port(%d) msv for %s failed", port_id, what);
    return r;
  }
  r = sv_register_object(g_cc.view, o);
  if (r < 0)
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "register port(%d) msv for %s to structured view failed", port_id,
                 what);
  return r;
}

// Both objects of a capture-capable port; 0 or the failing code.
int _port_objects(unsigned i, datalink_t *port) noexcept {
  const capture_now_t now = _capture(port);
  const uint32_t size = now.size ? _size_state(now.size) : 1;
  const uint32_t cmd = now.started ? k_cmd_start : now.size ? k_cmd_stop : k_cmd_stop_clean;
  g_cc.size[i] = _msv_new("bufSize%u", "port %u buffer size", i, 2 * i, k_size_states, g_cc.size_texts, size,
                          capcontrol_size_refresh);
  if (!g_cc.size[i]) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "not enough memory");
    return -ENOMEM;
  }
  int r = _attach(g_cc.size[i], "size", i);
  if (r < 0) return r;
  g_cc.cmd[i] = _msv_new("command%u", "port %u start/stop command", i, 2 * i + 1, k_cmd_states, g_cc.cmd_texts, cmd,
                         capcontrol_cmd_write);
  if (!g_cc.cmd[i]) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "not enough memory");
    return -ENOMEM;
  }
  return _attach(g_cc.cmd[i], "cmd", i);
}

// The view with its names, attached to the router's device; 0 or -1.
int _view() noexcept {
  g_cc.top = namechain_new(nullptr, "captureControl", true);
  g_cc.view_description = text_new("Capture control objects");
  g_cc.view = g_cc.top && g_cc.view_description
                  ? map_view_create(g_cc.top, 0, g_cc.view_description, MAP_NODE_COLLECTION)
                  : nullptr;
  if (!g_cc.view) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "create structured view failed");
    return -1;
  }
  if (object_attach(&default_app_layer, g_cc.view) < 0) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "attach structured view failed");
    return -1;
  }
  return 0;
}

int _tables(int count) noexcept {
  g_cc.ports = static_cast<uint8_t>(count);
  g_cc.size = new (std::nothrow) multistate_object_t *[count > 0 ? count : 1]{};
  g_cc.cmd = new (std::nothrow) multistate_object_t *[count > 0 ? count : 1]{};
  g_cc.nodes = new (std::nothrow) capcontrol_pending_t[count > 0 ? count : 1]{};
  g_cc.size_texts = _texts(k_size_texts, k_size_states);
  g_cc.cmd_texts = _texts(k_cmd_texts, k_cmd_states);
  if (!g_cc.size || !g_cc.cmd || !g_cc.nodes || !g_cc.size_texts || !g_cc.cmd_texts) {
    LOG_ERROR_AS(k_log_level, "capcontrol_start", "not enough memory");
    return -ENOMEM;
  }
  for (int i = 0; i < count; ++i) g_cc.nodes[i].port_id = static_cast<uint8_t>(i);
  return 0;
}

void _destroy_msv(multistate_object_t *&o) noexcept {
  map_destroy_object(o, false);
  o = nullptr;
}

}  // namespace

int capcontrol_init() noexcept {
  map_module_t &m = g_cc.module;
  m.name = "capture_control";
  m.start = capcontrol_start;
  m.stop = capcontrol_destroy_objects;
  m.mib = nullptr;  // "get mapping mib" answers "not support"
  const int r = map_register(&m);
  if (r < 0) LOG_ERROR(k_log_level, "register map failed");
  return r;
}

void capcontrol_exit() noexcept { map_unregister(&g_cc.module); }

int capcontrol_start(json_item_t *conf, json_item_t *) noexcept {
  if (!conf) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(conf)) {
    LOG_ERROR(k_log_level, "cfg should be cJSON Object");
    return -EINVAL;
  }
  if (g_cc.view || g_cc.size || g_cc.cmd || g_cc.nodes) {
    LOG_ERROR(k_log_level, "already started");
    return -1;
  }
  if (!default_app_layer.device) {
    LOG_DEBUG(k_log_level, "no default device for capture control to run on");
    return 0;
  }
  int r = _view();
  if (r == 0) r = _tables(network_get_port_count());
  unsigned capable = 0;
  for (unsigned i = 0; r == 0 && i < g_cc.ports; ++i) {
    datalink_t *port = network_get_port(static_cast<int>(i));
    if (!port || !port->capture.decode_capture) continue;
    r = _port_objects(i, port);
    ++capable;
  }
  if (r < 0) {
    capcontrol_destroy_objects();
    return r;
  }
  for (json_item_t *item : json_children(conf)) LOG_WARN(k_log_level, "unknown item: %s", item->key);
  if (capable == 0) LOG_INFO(k_log_level, "no active port support packet capture");
  return 0;
}

void capcontrol_destroy_objects() noexcept {
  for (unsigned i = 0; i < g_cc.ports; ++i) {
    if (g_cc.size) _destroy_msv(g_cc.size[i]);
    if (g_cc.cmd) _destroy_msv(g_cc.cmd[i]);
    if (g_cc.nodes) list_remove(&g_cc.nodes[i].link);
  }
  map_view_destroy(g_cc.view);
  namechain_free(g_cc.top);
  text_free(g_cc.view_description);
  delete[] g_cc.size;
  delete[] g_cc.cmd;
  delete[] g_cc.nodes;
  text_array_free(g_cc.size_texts);
  text_array_free(g_cc.cmd_texts);
  g_cc.view = nullptr;
  g_cc.top = nullptr;
  g_cc.view_description = nullptr;
  g_cc.size = g_cc.cmd = nullptr;
  g_cc.nodes = nullptr;
  g_cc.size_texts = g_cc.cmd_texts = nullptr;
  g_cc.ports = 0;
}

void capcontrol_size_refresh(object_t *obj) noexcept {
  const int i = _port_of(obj, g_cc.size);
  if (i < 0 || g_cc.syncing || _oos(obj)) return;
  datalink_t *port = network_get_port(i);
  if (!port) return;
  const capture_now_t now = _capture(port);
  // A new size takes effect at the next Start; until then the object shows the mismatch.
  _reliability(obj, now.size != 0 && _size_state(now.size) != g_cc.size[i]->present);
}

void capcontrol_cmd_write(object_t *obj) noexcept {
  const int i = _port_of(obj, g_cc.cmd);
  if (i < 0 || g_cc.syncing) return;
  datalink_t *port = network_get_port(i);
  if (!port) return;
  const auto id = static_cast<uint8_t>(i);
  multistate_object_t *size = g_cc.size[i];
  if (_oos(obj)) {
    capcontrol_pending_set(id, false);
    return;
  }
  capture_now_t now = _capture(port);
  switch (g_cc.cmd[i]->present) {
    case k_cmd_stop_clean:
      _reliability(obj, false);
      if (!_oos(size)) _reliability(size, false);
      capcontrol_pending_set(id, false);
      if (now.size) {
        _setup(port, 0, 0);
        // The freed memory may let a waiting Start succeed.
        capcontrol_start_pending();
      }
      return;
    case k_cmd_stop:
      if (now.size) _setup(port, 0, k_keep_buffer);
      _reliability(obj, now.size == 0);
      capcontrol_pending_set(id, false);
      return;
    case k_cmd_start: {
      if (now.started) {
        _reliability(obj, false);
        capcontrol_pending_set(id, false);
        return;
      }
      const uint32_t want = _state_bytes(size->present);
      _setup(port, 1, want);
      now = _capture(port);
      _reliability(obj, !now.started);
      capcontrol_pending_set(id, !now.started);
      // The capture clamps the size: the object shows what it did not get.
      if (!_oos(size)) _reliability(size, now.size != want);
      return;
    }
    default:
      return;
  }
}

void capcontrol_sync_port(datalink_t *port) noexcept {
  if (!port || port->port_id >= g_cc.ports || !g_cc.cmd[port->port_id]) return;
  const uint8_t i = port->port_id;
  multistate_object_t *size = g_cc.size[i];
  multistate_object_t *cmd = g_cc.cmd[i];
  const capture_now_t now = _capture(port);
  // Set through the setter, so that subscribers hear of it; the hooks stay
  // out of it, since the port already is in the state shown.
  g_cc.syncing = 1;
  if (!_oos(size)) {
    _reliability(size, false);
    if (now.size) msi_present_value_set(size, _size_state(now.size));
  }
  if (_oos(cmd)) {
    capcontrol_pending_set(i, false);
  } else {
    _reliability(cmd, false);
    msi_present_value_set(cmd, now.started ? k_cmd_start : now.size ? k_cmd_stop : k_cmd_stop_clean);
  }
  g_cc.syncing = 0;
  if (!now.size) capcontrol_start_pending();
}

void capcontrol_pending_set(uint8_t port_id, bool on) noexcept {
  if (port_id >= g_cc.ports || !g_cc.nodes) return;
  list_link_t *link = &g_cc.nodes[port_id].link;
  if (!on) {
    list_remove(link);
  } else if (!list_linked(link)) {
    list_push_tail(&g_cc.pending, link);
  }
}

void capcontrol_start_pending() noexcept {
  for (capcontrol_pending_t *node : list_range<&capcontrol_pending_t::link>(&g_cc.pending)) {
    const uint8_t i = node->port_id;
    multistate_object_t *cmd = g_cc.cmd[i];
    multistate_object_t *size = g_cc.size[i];
    datalink_t *port = network_get_port(i);
    if (cmd && port && !_oos(cmd) && cmd->present == k_cmd_start && !_capture(port).started) {
      _setup(port, 1, _state_bytes(size->present));
      if (!_capture(port).started) return;  // still short of memory: the rest waits too
      _reliability(cmd, false);
      if (!_oos(size)) _reliability(size, false);
    }
    list_remove(&node->link);
  }
}
