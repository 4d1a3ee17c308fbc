// Object model: classes (sorted property-handler tables with their three
// ordered property lists), objects (records that extend object_t), the
// identifier tree of each application layer with exact subtree counts, the
// process-wide name hash, and the property dispatchers that the services call.
// Default event loop thread, process-wide lock held; no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>

#include "app/object_props.h"
#include "app/svc.h"
#include "app/tag.h"
#include "platform/json.h"
#include "platform/list.h"
#include "platform/namechain.h"
#include "platform/rbtree.h"
#include "platform/text.h"

struct app_layer_t;
struct object_t;
struct object_cls_t;
struct list_op_t;
struct cov_ops_t;

// ---- protocol values ------------------------------------------------------------

// Object types and property identifiers are open ranges on the wire
// (proprietary ones included), so they travel as plain u32 constants.
inline constexpr uint32_t OBJECT_ANALOG_INPUT = 0;
inline constexpr uint32_t OBJECT_DEVICE = 8;
inline constexpr uint32_t OBJECT_STRUCTURED_VIEW = 29;
inline constexpr uint32_t OBJECT_TYPE_MAX = 1023;

// (device, 4194303): "the device that receives the request".
inline constexpr uint32_t OBJECT_ID_WILDCARD_DEVICE = object_id(OBJECT_DEVICE, OBJECT_INSTANCE_MAX);

inline constexpr uint32_t PROP_APDU_TIMEOUT = 11;
inline constexpr uint32_t PROP_APPLICATION_SOFTWARE_VERSION = 12;
inline constexpr uint32_t PROP_DESCRIPTION = 28;
inline constexpr uint32_t PROP_DEVICE_ADDRESS_BINDING = 30;
inline constexpr uint32_t PROP_FIRMWARE_REVISION = 44;
inline constexpr uint32_t PROP_MAX_APDU_LENGTH_ACCEPTED = 62;
inline constexpr uint32_t PROP_MAX_INFO_FRAMES = 63;
inline constexpr uint32_t PROP_MAX_MASTER = 64;
inline constexpr uint32_t PROP_MODEL_NAME = 70;
inline constexpr uint32_t PROP_NUMBER_OF_APDU_RETRIES = 73;
inline constexpr uint32_t PROP_OBJECT_IDENTIFIER = 75;
inline constexpr uint32_t PROP_OBJECT_LIST = 76;
inline constexpr uint32_t PROP_OBJECT_NAME = 77;
inline constexpr uint32_t PROP_OBJECT_TYPE = 79;
inline constexpr uint32_t PROP_ALL = 8;
inline constexpr uint32_t PROP_OPTIONAL = 80;
inline constexpr uint32_t PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED = 96;
inline constexpr uint32_t PROP_PROTOCOL_SERVICES_SUPPORTED = 97;
inline constexpr uint32_t PROP_PROTOCOL_VERSION = 98;
inline constexpr uint32_t PROP_REQUIRED = 105;
inline constexpr uint32_t PROP_SEGMENTATION_SUPPORTED = 107;
inline constexpr uint32_t PROP_SYSTEM_STATUS = 112;
inline constexpr uint32_t PROP_VENDOR_IDENTIFIER = 120;
inline constexpr uint32_t PROP_VENDOR_NAME = 121;
inline constexpr uint32_t PROP_PROTOCOL_REVISION = 139;
inline constexpr uint32_t PROP_ACTIVE_COV_SUBSCRIPTIONS = 152;
inline constexpr uint32_t PROP_DATABASE_REVISION = 155;
inline constexpr uint32_t PROP_AUTO_SLAVE_DISCOVERY = 169;
inline constexpr uint32_t PROP_MANUAL_SLAVE_ADDRESS_BINDING = 170;
inline constexpr uint32_t PROP_SLAVE_ADDRESS_BINDING = 171;
inline constexpr uint32_t PROP_SLAVE_PROXY_ENABLE = 172;
inline constexpr uint32_t PROP_STRUCTURED_OBJECT_LIST = 209;
inline constexpr uint32_t PROP_PROPERTY_LIST = 371;
inline constexpr uint32_t PROPERTY_ID_LIMIT = 1u << 24;

// ---- request records ------------------------------------------------------------

// The list operation of AddListElement and RemoveListElement; the write
// dispatcher resets its first-failed-element number before anything else.
struct list_op_t {
  uint32_t kind;                  // 0 add, 1 remove
  uint32_t first_failed_element;  // from 1; 0 none
};

// ---- classes --------------------------------------------------------------------

using property_reader_t = int (*)(object_t *obj, property_access_t *a, read_range_t *range) noexcept;
using property_writer_t = int (*)(object_t *obj, property_access_t *a, list_op_t *op) noexcept;

enum class prop_group_t : uint8_t { required = 0, optional = 1, other = 2 };
inline constexpr uint32_t PROP_FLAG_ARRAY = 1;
inline constexpr uint32_t PROP_FLAG_LIST = 2;

// One property of a class: key = id << 8 | group << 4 | flags.
struct property_handler_t {
  uint32_t key;
  property_writer_t writer;  // NULL: read-only
  property_reader_t reader;  // NULL: not readable
};
inline constexpr uint32_t prop_key_id(uint32_t key) { return key >> 8; }
inline constexpr prop_group_t prop_key_group(uint32_t key) { return static_cast<prop_group_t>(key >> 4 & 0xF); }

struct object_cls_t {
  property_handler_t *handlers = nullptr;  // sorted by property id
  uint32_t *ids = nullptr;                 // required, then optional, then other
  uint8_t required = 0;
  uint8_t optional = 0;
  uint8_t total = 0;
  uint8_t reference = 0;  // 1: the two arrays belong to the class this was copied from
  uint16_t type = 0;
  uint16_t record_size = 0;
  // Constructs the class's record type in zero-filled storage, and ends it
  // again before the storage is freed (links assert they are unlinked).
  object_t *(*place)(void *mem) noexcept = nullptr;
  void (*unplace)(object_t *obj) noexcept = nullptr;
  void (*init)(object_t *obj) noexcept = nullptr;
  void (*destroy)(object_t *obj) noexcept = nullptr;
  int (*start)(object_t *obj) noexcept = nullptr;
  void (*stop)(object_t *obj) noexcept = nullptr;
  const cov_ops_t *cov = nullptr;
};

// Record construction for a class whose objects are T (T extends object_t).
template <class T>
object_t *object_place(void *mem) noexcept {
  return new (mem) T{};
}
template <class T>
void object_unplace(object_t *obj) noexcept {
  static_cast<T *>(obj)->~T();
}

// One property as a class adds it: the table of a class lists its additions
// in order, which fixes Property_List (see object_cls_property_extend).
struct property_def_t {
  const char *name;  // "PROP_OBJECT_NAME": named by the build's failure line
  uint32_t id;
  prop_group_t group;
  uint8_t flags;  // PROP_FLAG_*
  property_reader_t reader;
  property_writer_t writer;
};
// A class table names each property once.
constexpr bool property_defs_unique(std::span<const property_def_t> defs) {
  for (size_t i = 0; i < defs.size(); ++i)
    for (size_t j = i + 1; j < defs.size(); ++j)
      if (defs[i].id == defs[j].id) return false;
  return true;
}

// The base class: Object_Identifier, Object_Name, Object_Type required,
// Description optional; records of object_t. NULL on failure (logged).
object_cls_t *object_cls_create() noexcept;
// Deep copy (arrays copied, reference flag clear) / shallow copy sharing the arrays.
object_cls_t *object_cls_clone(const object_cls_t *cls) noexcept;
object_cls_t *object_cls_reference_clone(const object_cls_t *cls) noexcept;
void object_cls_destroy(object_cls_t *cls) noexcept;
// Adds the property in group, or moves it there; the entry, or NULL (logged).
property_handler_t *object_cls_property_extend(object_cls_t *cls, uint32_t id, prop_group_t group) noexcept;
// Extends the class by each definition in order, setting reader, writer and
// flags; false after "[ERROR]<func>: extend <name> failed" for the first
// definition that could not be added (the caller destroys the class).
bool object_cls_extend_all(object_cls_t *cls, std::span<const property_def_t> defs, const char *func) noexcept;
const property_handler_t *object_cls_find_property(const object_cls_t *cls, uint32_t id) noexcept;

// The base class's Object_Identifier reader, for classes that add a writer.
int object_read_identifier(object_t *obj, property_access_t *a, read_range_t *range) noexcept;

// Every class that the daemon builds, for walks over all of them.
struct object_cls_entry_t {
  const char *name;
  object_cls_t *(*get)() noexcept;
};
std::span<const object_cls_entry_t> object_cls_registry() noexcept;

// ---- objects --------------------------------------------------------------------

// Head of every object record; the class's fields follow (by inheritance).
struct object_t {
  object_cls_t *cls = nullptr;
  app_layer_t *owner = nullptr;  // NULL while detached
  uint32_t id = 0;               // type << 22 | instance
  uint16_t subtree = 0;          // objects under this node, itself included
  rb_node_t node;
  namechain_t *name = nullptr;   // leaf segment; not owned
  text_t *description = nullptr; // not owned
  hlist_node_t hash;
  void (*value_hook)(object_t *obj) noexcept = nullptr;
};

object_t *object_create(object_cls_t *cls, size_t extra) noexcept;
[[nodiscard]] int object_init(object_t *obj, uint32_t instance, namechain_t *name, text_t *description) noexcept;
// From {"instance", "name", "description"}; the items used are deleted. A
// name and description made here are owned by the caller of object_destroy
// (object_release_names frees them).
[[nodiscard]] int object_json_init(object_t *obj, json_item_t *conf) noexcept;
// Frees a detached object's name segment and description (those set by
// object_json_init) and clears them.
void object_release_names(object_t *obj) noexcept;
[[nodiscard]] int object_attach(app_layer_t *layer, object_t *obj) noexcept;
[[nodiscard]] int object_detach(object_t *obj) noexcept;
[[nodiscard]] int object_rebind(object_t *obj, uint32_t instance) noexcept;
void object_destroy(object_t *obj) noexcept;

// Most objects one layer holds (the subtree counts are 16-bit).
inline constexpr uint32_t OBJECT_COUNT_MAX = 65535;

object_t *object_find(app_layer_t *layer, uint32_t id) noexcept;
[[nodiscard]] uint32_t object_count(const app_layer_t *layer) noexcept;
object_t *object_find_index(app_layer_t *layer, uint32_t n) noexcept;
object_t *object_find_next(const object_t *obj) noexcept;
object_t *object_find_name(app_layer_t *layer, const char *name, size_t length) noexcept;
// Count of the identifiers for ALL, REQUIRED or OPTIONAL; -1 no object, -EINVAL otherwise.
int object_property_lists(app_layer_t *layer, uint32_t id, uint32_t selector, const uint32_t **out) noexcept;

// Protocol_Object_Types_Supported: 56 bits in 7 bytes.
inline constexpr uint32_t OBJECT_TYPES_SUPPORTED_BITS = 56;
[[nodiscard]] const uint8_t *object_get_types_supported() noexcept;
int object_types_supported_init() noexcept;

// ---- property dispatch ------------------------------------------------------------

// Length, PROP_ERROR or PROP_ABORT. The caller sets data and room.
int object_read_property(app_layer_t *layer, property_access_t *a, read_range_t *range) noexcept;
// 0 or PROP_ERROR. The caller sets data, length and priority.
int object_write_property(app_layer_t *layer, property_access_t *a, list_op_t *op) noexcept;

// Checked downcast: the object when its class has type `type`, else NULL.
template <class T>
T *object_cast(object_t *obj, uint32_t type) noexcept {
  return obj != nullptr && obj->cls != nullptr && obj->cls->type == type ? static_cast<T *>(obj) : nullptr;
}

// Readers of plain fields, by member pointer into the class's record.
template <class M>
struct prop_member_t;
template <class C, class T>
struct prop_member_t<T C::*> {
  using record = C;
};
template <auto Member>
auto &prop_field(object_t *obj) noexcept {
  using C = typename prop_member_t<decltype(Member)>::record;
  return static_cast<C *>(obj)->*Member;
}
template <auto Member>
int prop_read_unsigned_field(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, prop_field<Member>(obj));
}
template <auto Member>
int prop_read_enum_field(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_enumerated(a, prop_field<Member>(obj));
}
// A text_space_t member.
template <auto Member>
int prop_read_text_field(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_text(a, text_view(&prop_field<Member>(obj).text));
}
// Readers of constants.
template <uint32_t V>
int prop_read_unsigned_const(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_unsigned(a, V);
}
template <uint32_t V>
int prop_read_enum_const(object_t *, property_access_t *a, read_range_t *) noexcept {
  return prop_read_enumerated(a, V);
}
