// Feeds arbitrary JSON to the gateway's definition parsing, with and without
// a virtual bus (the first octet picks the bus, the parent chain and the
// path): a point definition, made into an object in a device view when it
// parses; a device definition, after the update's "devices" entry took its
// place; and a "mappings" object started and stopped. What parses keeps the
// bounds of its instance and name, loses the keys it used and renders in
// labels of at most 255 characters; nothing is left behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_layer.h"
#include "app/device.h"
#include "app/obj_value.h"
#include "app/object.h"
#include "datalink/datalink.h"
#include "datalink/vbus.h"
#include "fuzz_gateway.h"
#include "fuzz_util.h"
#include "gateway/map.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/namechain.h"
#include "platform/tw.h"
#include "routerd/startup.h"

namespace {

datalink_t g_ports[2];
datalink_t *g_port_table[2] = {&g_ports[0], &g_ports[1]};
namechain_t *g_parents[4];  // none, short, near the length limit, two segments

void _setup() {
  fuzz_gateway_setup();
  if (map_modules_register() < 0) abort();
  for (unsigned i = 0; i < 2; ++i) {
    datalink_port_init(&g_ports[i]);
    g_ports[i].port_id = static_cast<uint8_t>(i);
  }
  route_set_ports(g_port_table, 2);
  g_parents[1] = namechain_new(nullptr, "m", true);
  g_parents[2] = namechain_new(nullptr, std::string(250, 'a').c_str(), true);
  g_parents[3] = namechain_new(namechain_new(nullptr, "master", true), "slave", true);
  if (!g_parents[1] || !g_parents[2] || !g_parents[3]) abort();
}

void _check_label(const char *label) { fuzz_check(label && strlen(label) <= 255); }

// The keys a parser used are gone.
void _check_consumed(const json_item_t *json) {
  for (const char *k : {"name", "description", "instance"}) fuzz_check(json_get_object_item(json, k) == nullptr);
}

void _point(json_item_t *json, namechain_t *parent) {
  pnt_def_t *def = pnt_def_parse(json, parent);
  if (!def) return;
  _check_consumed(json);
  fuzz_check(def->name && def->instance < MAP_POINT_INSTANCE_LIMIT && namechain_length(def->name) <= 256);
  _check_label(map_device_point_label(parent, def->name));
  // The point as an object of a device view numbered 5000.
  structured_view_t *view = map_view_create(parent, 5000, nullptr, MAP_NODE_DEVICE);
  if (view && object_attach(&default_app_layer, view) == 0) {
    object_t *obj = map_create_object(object_cls_get_av(), object_cls_get_av()->record_size, nullptr, def, view);
    if (obj) {
      fuzz_check(!def->name && !def->description);
      const uint32_t want = map_vbus_present() ? def->instance : 5000 + def->instance;
      fuzz_check(object_id_instance(obj->id) == want);
      map_destroy_object(obj, false);
    }
  }
  map_view_destroy(view);
  pnt_def_free(def);
}

void _device(json_item_t *json, namechain_t *parent) {
  // An array: the update's "devices" and the device as its last element.
  json_item_t *device = json;
  json_item_t *devices = nullptr;
  if (json_is_array(json) && json_child_count(json) > 0) {
    device = json_detach_item(json_last_child(json));
    devices = json;
    map_device_instance_take(devices, device);
  }
  if (devbase_def_t *def = devbase_def_parse(device, parent)) {
    _check_consumed(device);
    fuzz_check(def->name && def->instance < MAP_DEVICE_INSTANCE_LIMIT);
    if (!map_vbus_present())
      fuzz_check(def->instance % 1000 == 0 && def->instance >= 1000 && def->instance <= 128000);
    _check_label(map_device_label(def->name));
    devbase_def_free(def);
  }
  if (device != json) json_delete(device);
}

void _mappings(json_item_t *json) {
  if (object_map_start(json, nullptr) == 0)
    for (int i = 0; i < 100 && el_run_once(el_default(), 0) > 0; ++i) {
    }
  object_map_stop();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  _setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  json_item_t *json = json_parse(text.c_str());
  if (!json) return 0;
  fuzz_vbus(pick & 1);
  namechain_t *parent = g_parents[(pick >> 1) & 3];
  switch ((pick >> 3) % 3) {
    case 0: _point(json, parent); break;
    case 1: _device(json, parent); break;
    default: _mappings(json); break;
  }
  json_delete(json);
  fuzz_check(object_count(&default_app_layer) == 1);
  fuzz_check(map_capacity_count(map_counter_t::points) == 0);
  return 0;
}
