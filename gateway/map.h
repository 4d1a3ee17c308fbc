// Object-map framework: the registry of map modules, their start from app.conf
// "mappings" and stop, the routing of "get mapping mib", and the rules every
// module follows when it turns field devices and points into BACnet objects
// (placement, instances, names, parsed definitions, shared capacity).
// Registration on the main thread; everything else on the default loop
// thread with the process-wide lock held (or while the loop is held off).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "app/obj_view.h"
#include "app/object.h"
#include "platform/connect_mng.h"
#include "platform/json.h"
#include "platform/json_service.h"
#include "platform/list.h"
#include "platform/namechain.h"
#include "platform/text.h"

// One static record per module.
struct map_module_t {
  list_link_t registry{};  // in the registry, registration order
  list_link_t started{};   // in the started list while the module runs
  const char *name = nullptr;  // also its key under "mappings"
  // Its member of "mappings" and update.conf's "devices" (or none); negative: failed.
  int (*start)(json_item_t *conf, json_item_t *devices) noexcept = nullptr;
  void (*stop)() noexcept = nullptr;  // undoes everything start created
  jserv_handler_t mib = nullptr;      // "get mapping mib" for this module; none: not support
};

// ---- registry (main thread) ----------------------------------------------------

// 0; -EINVAL for no record or no name; -1 when already registered.
[[nodiscard]] int map_register(map_module_t *module) noexcept;
void map_unregister(map_module_t *module) noexcept;

// ---- start and stop --------------------------------------------------------------

// Starts, in registration order, every module named in mappings (an object),
// deleting its member; warns about members left. 0, -EINVAL, or the failing
// start's code after every module started so far was stopped again.
[[nodiscard]] int object_map_start(json_item_t *mappings, json_item_t *devices) noexcept;
// Stops every started module, last started first.
void object_map_stop() noexcept;
// "get mapping mib": routes the request by its "name" to a started module.
json_item_t *object_map_mib(connect_info_t *conn, json_item_t *request) noexcept;

// ---- placement ---------------------------------------------------------------------

// A virtual-bus port is configured: every field device is a device of its own.
[[nodiscard]] bool map_vbus_present() noexcept;

// Point instances 0..999; device instances below 4194303, and without a
// virtual bus multiples of 1000 from 1000 to 128000.
inline constexpr uint32_t MAP_POINT_INSTANCE_LIMIT = 1000;
inline constexpr uint32_t MAP_DEVICE_INSTANCE_LIMIT = 4194303;
inline constexpr uint32_t MAP_VIEW_INSTANCE_STEP = 1000;
inline constexpr uint32_t MAP_VIEW_INSTANCE_MAX = 128000;

// Node_Type of the views.
inline constexpr uint8_t MAP_NODE_DEVICE = 3;
inline constexpr uint8_t MAP_NODE_COLLECTION = 8;

// A detached structured view named `parent` followed by one empty segment
// (the view's own; `parent` stays the caller's), or NULL when it cannot be
// made (no memory, a refused name). The description is not copied.
structured_view_t *map_view_create(namechain_t *parent, uint32_t instance, text_t *description,
                                   uint8_t node_type) noexcept;
// Detaches it when attached, frees its empty segment and destroys it (the
// parent chain and description stay the caller's).
void map_view_destroy(structured_view_t *view) noexcept;

// With a virtual bus, takes the next entry off the front of devices and, when
// it has an "instance", puts that in place of the device's own "instance".
// Without one, or without devices, nothing. Call once per enabled device.
void map_device_instance_take(json_item_t *devices, json_item_t *device) noexcept;

// ---- parsed definitions ---------------------------------------------------------

// What a parsed point and a parsed device share: the head of every module's
// parsed point and device records, which derive from pnt_def_t or
// devbase_def_t and are made by pnt_def_parse_as / devbase_def_parse_as.
struct map_def_t {
  list_link_t link{};  // in the parsed device's point list (or the module's device list)
  namechain_t *name = nullptr;
  text_t *description = nullptr;  // or none
  uint32_t instance = 0;
};
struct pnt_def_t : map_def_t {};
struct devbase_def_t : map_def_t {};

// Reads "name", "description" and "instance" into def (deleting each key it
// used). A point's name is a segment under parent without a virtual bus and a
// top segment with one; a device's is always under parent. False after an
// error line, with whatever was built freed.
[[nodiscard]] bool pnt_def_read(pnt_def_t *def, json_item_t *json, namechain_t *parent) noexcept;
[[nodiscard]] bool devbase_def_read(devbase_def_t *def, json_item_t *json, namechain_t *parent) noexcept;
// Frees the name segment and the description and clears them.
void map_def_release(map_def_t *def) noexcept;
// "enable" of an element of a list: on unless false (the key is deleted);
// anything but a boolean is bad, and the caller's line says where.
enum class map_enable_t : uint8_t { on, off, bad };
[[nodiscard]] map_enable_t map_def_enabled(json_item_t *json) noexcept;
// "[ERROR]<func>: not enough memory".
void map_def_no_memory(const char *func) noexcept;

// A new parsed record of type T (derived from the head H), or NULL after an
// error line.
template <class T, class H>
T *map_def_parse_as(json_item_t *json, namechain_t *parent, bool (*read)(H *, json_item_t *, namechain_t *) noexcept,
                    const char *func) noexcept {
  T *def = new (std::nothrow) T{};
  if (!def) {
    map_def_no_memory(func);
    return nullptr;
  }
  if (!read(def, json, parent)) {
    delete def;
    return nullptr;
  }
  return def;
}
template <class T = pnt_def_t>
T *pnt_def_parse_as(json_item_t *json, namechain_t *parent) noexcept {
  return map_def_parse_as<T, pnt_def_t>(json, parent, pnt_def_read, "pnt_def_parse");
}
template <class T = devbase_def_t>
T *devbase_def_parse_as(json_item_t *json, namechain_t *parent) noexcept {
  return map_def_parse_as<T, devbase_def_t>(json, parent, devbase_def_read, "devbase_def_parse");
}
inline pnt_def_t *pnt_def_parse(json_item_t *json, namechain_t *parent) noexcept {
  return pnt_def_parse_as(json, parent);
}
inline devbase_def_t *devbase_def_parse(json_item_t *json, namechain_t *parent) noexcept {
  return devbase_def_parse_as(json, parent);
}
// Takes the record out of its list, frees name and description and the record.
template <class T>
void map_def_free(T *def) noexcept {
  if (!def) return;
  list_remove(&def->link);
  map_def_release(def);
  delete def;
}
inline void pnt_def_free(pnt_def_t *def) noexcept { map_def_free(def); }
inline void devbase_def_free(devbase_def_t *def) noexcept { map_def_free(def); }

// ---- point objects -------------------------------------------------------------

// An object of cls whose allocation holds total_size bytes (the module's
// record behind the class's), numbered by the placement rule, named and
// described by def (which gives them up), attached to the layer of the device
// view (the virtual device's Device object or the device's structured view,
// where it is also registered), with hook as its value_hook. NULL after an
// error line, with nothing left behind.
object_t *map_create_object(object_cls_t *cls, size_t total_size, void (*hook)(object_t *) noexcept,
                            pnt_def_t *def, object_t *view) noexcept;
// Detaches (when attached), frees the name segment and, unless keep_description,
// the description, and destroys the object.
void map_destroy_object(object_t *obj, bool keep_description) noexcept;

// ---- labels for log lines (transient ring texts) --------------------------------

// "device(<chain>)", a trailing separator dropped; at most 255 characters.
const char *map_device_label(const namechain_t *device) noexcept;
// "device(<chain>) <point segment>"; at most 255 characters.
const char *map_device_point_label(const namechain_t *device, const namechain_t *point) noexcept;

// ---- shared capacity -------------------------------------------------------------

// Counted by every module together.
enum class map_counter_t : uint8_t { masters = 0, devices = 1, points = 2 };
inline constexpr uint32_t MAP_MASTERS_MAX = 128;
inline constexpr uint32_t MAP_DEVICES_MAX = 128;
inline constexpr uint32_t MAP_POINTS_MAX = 1000;

// True when each counter plus what is about to be added stays within its limit.
[[nodiscard]] bool map_capacity_fits(uint32_t masters, uint32_t devices, uint32_t points) noexcept;
void map_capacity_add(map_counter_t counter, uint32_t n) noexcept;
// Never below 0.
void map_capacity_sub(map_counter_t counter, uint32_t n) noexcept;
[[nodiscard]] uint32_t map_capacity_count(map_counter_t counter) noexcept;
