// Binary input, output and value classes.
#include <cerrno>

#include "app/obj_value.h"
#include "app/obj_value_internal.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

bool _is_commandable(const object_cls_t *cls) noexcept;

struct binary_family {
  using V = uint8_t;
  using obj = binary_object_t;
  using out = binary_output_t;
  static constexpr uint32_t item_size = 2;
  static bool decode(const property_access_t *a, V *v) noexcept {
    uint32_t e = 0;
    if (decode_application_enumerated(value_octets(a), &e) != static_cast<int>(a->length)) return false;
    // Out of range stays out of range: never truncated into 0 or 1.
    *v = e > 1 ? 2 : static_cast<V>(e);
    return true;
  }
  static bool valid(const obj *, V v) noexcept { return v <= 1; }
  static void set(object_t *o, V v) noexcept { bi_present_value_set(o, v); }
  static int encode(std::span<uint8_t> out, V v) noexcept { return encode_application_enumerated(out, v); }
  static void refuse(const char *func, V v) noexcept { LOG_ERROR_AS(k_log_level, func, "Value(%u) out of range", v); }
  static void refuse_default(const char *func, V v) noexcept {
    LOG_ERROR_AS(k_log_level, func, "invalid value(%u)", v);
  }
  static bool is_commandable(const object_cls_t *cls) noexcept { return _is_commandable(cls); }
};

binary_object_t *_bin(object_t *obj) noexcept { return static_cast<binary_object_t *>(obj); }

// Active_Text is the second state text, Inactive_Text the first.
int _read_state_text(object_t *obj, property_access_t *a, uint32_t i, const char *fallback) noexcept {
  const state_texts_t &t = _bin(obj)->texts;
  if (t.texts == nullptr || i >= t.count) return prop_read_text(a, fallback);
  return prop_read_text(a, text_array_at(t.texts, t.count, i));
}
int _read_active_text(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return _read_state_text(obj, a, 1, "Active");
}
int _read_inactive_text(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return _read_state_text(obj, a, 0, "Inactive");
}

void _bi_init(object_t *) noexcept {}
void _bo_init(object_t *obj) noexcept { static_cast<binary_output_t *>(obj)->cmd.active = SLOT_RELINQUISHED; }

constexpr cov_ops_t k_binary_cov = {value_cov_encode<binary_family>, value_cov_snapshot<binary_family>};

constexpr property_def_t k_bi_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<binary_family>,
     value_write_pv_oos<binary_family>},
    {"PROP_POLARITY", PROP_POLARITY, prop_group_t::required, 0, prop_read_enum_field<&binary_object_t::polarity>,
     nullptr},
    {"PROP_INACTIVE_TEXT", PROP_INACTIVE_TEXT, prop_group_t::optional, 0, _read_inactive_text, nullptr},
    {"PROP_ACTIVE_TEXT", PROP_ACTIVE_TEXT, prop_group_t::optional, 0, _read_active_text, nullptr},
};
static_assert(property_defs_unique(k_bi_props));

constexpr property_def_t k_bo_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<binary_family>,
     value_write_pv_command<binary_family>},
    {"PROP_RELINQUISH_DEFAULT", PROP_RELINQUISH_DEFAULT, prop_group_t::required, 0,
     value_read_relinquish_default<binary_family>, nullptr},
    {"PROP_PRIORITY_ARRAY", PROP_PRIORITY_ARRAY, prop_group_t::required, PROP_FLAG_ARRAY,
     value_read_priority_array<binary_family>, nullptr},
};

constexpr property_def_t k_bv_writable_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<binary_family>,
     value_write_pv_always<binary_family>},
};

constexpr value_class_step_t k_polarity_other[] = {{PROP_POLARITY, prop_group_t::other}};
constexpr value_class_step_t k_commandable_moves[] = {{PROP_POLARITY, prop_group_t::other},
                                                      {PROP_RELINQUISH_DEFAULT, prop_group_t::optional},
                                                      {PROP_PRIORITY_ARRAY, prop_group_t::optional}};

struct binary_classes_t {
  object_cls_t *bi, *bo, *bv, *bv_writable, *bv_commandable;
};
binary_classes_t g_cls;

bool _is_commandable(const object_cls_t *cls) noexcept {
  return cls != nullptr && (cls == g_cls.bo || cls == g_cls.bv_commandable);
}

}  // namespace

object_cls_t *object_cls_get_bi() noexcept {
  if (!g_cls.bi) g_cls.bi = value_class_root<binary_object_t>(OBJECT_BINARY_INPUT, &k_binary_cov, _bi_init, k_bi_props, __func__);
  return g_cls.bi;
}

object_cls_t *object_cls_get_bo() noexcept {
  if (!g_cls.bo) {
    g_cls.bo = value_class_build<binary_output_t>(object_cls_get_bi(), false, OBJECT_BINARY_OUTPUT, k_bo_props, {},
                                                  __func__, "clone bi impl failed");
    if (g_cls.bo) g_cls.bo->init = _bo_init;
  }
  return g_cls.bo;
}

object_cls_t *object_cls_get_bv() noexcept {
  if (!g_cls.bv)
    g_cls.bv = value_class_build<binary_object_t>(object_cls_get_bi(), false, OBJECT_BINARY_VALUE, {},
                                                  k_polarity_other, __func__, "clone bi impl failed");
  return g_cls.bv;
}

object_cls_t *object_cls_get_bv_writable() noexcept {
  if (!g_cls.bv_writable)
    g_cls.bv_writable = value_class_build<binary_object_t>(object_cls_get_bi(), false, OBJECT_BINARY_VALUE,
                                                           k_bv_writable_props, k_polarity_other, __func__,
                                                           "clone bi impl failed");
  return g_cls.bv_writable;
}

object_cls_t *object_cls_get_bv_commandable() noexcept {
  if (!g_cls.bv_commandable) {
    g_cls.bv_commandable = value_class_build<binary_output_t>(object_cls_get_bo(), false, OBJECT_BINARY_VALUE, {},
                                                              k_commandable_moves, __func__, "clone bo impl failed");
    if (g_cls.bv_commandable) g_cls.bv_commandable->init = _bo_init;
  }
  return g_cls.bv_commandable;
}

void bi_present_value_set(object_t *obj, uint8_t value) noexcept {
  if (!obj || !obj->cls || obj->cls->cov != &k_binary_cov) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  binary_object_t *b = _bin(obj);
  if (value > 1 || value == b->present) return;
  b->present = value;
  value_hook_call(obj);
  b->reported = value;
  object_cov_notify(obj);
}

void bo_relinguish_default_set(object_t *obj, uint8_t value) noexcept {
  value_relinquish_default_set<binary_family>(obj, value, __func__);
}

int bo_present_value_set(object_t *obj, uint8_t value, uint32_t priority) noexcept {
  return value_command<binary_family>(obj, value, priority, __func__);
}

int bo_present_value_relinquish(object_t *obj, uint32_t priority) noexcept {
  return value_relinquish<binary_family>(obj, priority, __func__);
}
