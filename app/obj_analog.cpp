// Analog input, output and value classes.
#include <cmath>

#include "app/obj_value.h"
#include "app/obj_value_internal.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

bool _is_commandable(const object_cls_t *cls) noexcept;

struct analog_family {
  using V = float;
  using obj = analog_object_t;
  using out = analog_output_t;
  static constexpr uint32_t item_size = 5;
  static bool decode(const property_access_t *a, V *v) noexcept {
    return decode_application_real(value_octets(a), v) == static_cast<int>(a->length);
  }
  static bool valid(const obj *, V v) noexcept { return !std::isnan(v); }
  static void set(object_t *o, V v) noexcept { ai_present_value_set(o, v); }
  static int encode(std::span<uint8_t> out, V v) noexcept { return encode_application_real(out, v); }
  static void refuse(const char *func, V) noexcept { LOG_ERROR_AS(k_log_level, func, "NaN value"); }
  static void refuse_default(const char *func, V) noexcept { LOG_ERROR_AS(k_log_level, func, "NaN value"); }
  static bool is_commandable(const object_cls_t *cls) noexcept { return _is_commandable(cls); }
};

analog_object_t *_ana(object_t *obj) noexcept { return static_cast<analog_object_t *>(obj); }

bool _moved_by(float a, float b, float increment) noexcept { return std::fabs(a - b) >= increment; }

int _read_real(property_access_t *a, float v) noexcept {
  return prop_result(a, encode_application_real(prop_room(a), v));
}
int _read_cov_increment(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return _read_real(a, _ana(obj)->cov_increment);
}
int _write_cov_increment(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (value_is_null(a)) return 0;
  float v = 0;
  if (!analog_family::decode(a, &v)) return PROP_ERROR;
  if (std::isnan(v)) return prop_error(a, error_code::value_out_of_range);
  analog_object_t *o = _ana(obj);
  if (v == o->cov_increment) return 0;
  o->cov_increment = v;
  if (_moved_by(o->present, o->reported, v)) {
    o->reported = o->present;
    object_cov_notify(obj);
  }
  return 0;
}

void _ai_init(object_t *) noexcept {}
void _ao_init(object_t *obj) noexcept { static_cast<analog_output_t *>(obj)->cmd.active = SLOT_RELINQUISHED; }

constexpr cov_ops_t k_analog_cov = {value_cov_encode<analog_family>, value_cov_snapshot<analog_family>};

constexpr property_def_t k_ai_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<analog_family>,
     value_write_pv_oos<analog_family>},
    {"PROP_UNITS", PROP_UNITS, prop_group_t::required, 0, prop_read_enum_field<&analog_object_t::units>, nullptr},
    {"PROP_COV_INCREMENT", PROP_COV_INCREMENT, prop_group_t::optional, 0, _read_cov_increment, _write_cov_increment},
};
static_assert(property_defs_unique(k_ai_props));

constexpr property_def_t k_ao_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<analog_family>,
     value_write_pv_command<analog_family>},
    {"PROP_RELINQUISH_DEFAULT", PROP_RELINQUISH_DEFAULT, prop_group_t::required, 0,
     value_read_relinquish_default<analog_family>, nullptr},
    {"PROP_PRIORITY_ARRAY", PROP_PRIORITY_ARRAY, prop_group_t::required, PROP_FLAG_ARRAY,
     value_read_priority_array<analog_family>, nullptr},
};

constexpr property_def_t k_av_writable_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<analog_family>,
     value_write_pv_always<analog_family>},
};

constexpr value_class_step_t k_commandable_moves[] = {{PROP_RELINQUISH_DEFAULT, prop_group_t::optional},
                                                      {PROP_PRIORITY_ARRAY, prop_group_t::optional}};

struct analog_classes_t {
  object_cls_t *ai, *ao, *av, *av_writable, *av_commandable;
};
analog_classes_t g_cls;

bool _is_commandable(const object_cls_t *cls) noexcept {
  return cls != nullptr && (cls == g_cls.ao || cls == g_cls.av_commandable);
}

}  // namespace

object_cls_t *object_cls_get_ai() noexcept {
  if (!g_cls.ai) g_cls.ai = value_class_root<analog_object_t>(OBJECT_ANALOG_INPUT, &k_analog_cov, _ai_init, k_ai_props, __func__);
  return g_cls.ai;
}

object_cls_t *object_cls_get_ao() noexcept {
  if (!g_cls.ao) {
    g_cls.ao = value_class_build<analog_output_t>(object_cls_get_ai(), false, OBJECT_ANALOG_OUTPUT, k_ao_props, {},
                                                  __func__, "clone ai impl failed");
    if (g_cls.ao) g_cls.ao->init = _ao_init;
  }
  return g_cls.ao;
}

object_cls_t *object_cls_get_av() noexcept {
  if (!g_cls.av)
    g_cls.av = value_class_build<analog_object_t>(object_cls_get_ai(), true, OBJECT_ANALOG_VALUE, {}, {}, __func__,
                                                  "clone ai impl failed");
  return g_cls.av;
}

object_cls_t *object_cls_get_av_writable() noexcept {
  if (!g_cls.av_writable)
    g_cls.av_writable = value_class_build<analog_object_t>(object_cls_get_ai(), false, OBJECT_ANALOG_VALUE,
                                                           k_av_writable_props, {}, __func__, "clone ai impl failed");
  return g_cls.av_writable;
}

object_cls_t *object_cls_get_av_commandable() noexcept {
  if (!g_cls.av_commandable) {
    g_cls.av_commandable = value_class_build<analog_output_t>(object_cls_get_ao(), false, OBJECT_ANALOG_VALUE, {},
                                                              k_commandable_moves, __func__, "clone ao impl failed");
    if (g_cls.av_commandable) g_cls.av_commandable->init = _ao_init;
  }
  return g_cls.av_commandable;
}

void ai_present_value_set(object_t *obj, float value) noexcept {
  if (!obj || !obj->cls || obj->cls->cov != &k_analog_cov) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  analog_object_t *o = _ana(obj);
  if (std::isnan(value) || value == o->present) return;
  o->present = value;
  value_hook_call(obj);
  if (_moved_by(value, o->reported, o->cov_increment)) {
    o->reported = value;
    object_cov_notify(obj);
  }
}

void ao_relinguish_default_set(object_t *obj, float value) noexcept {
  value_relinquish_default_set<analog_family>(obj, value, __func__);
}

int ao_present_value_set(object_t *obj, float value, uint32_t priority) noexcept {
  return value_command<analog_family>(obj, value, priority, __func__);
}

int ao_present_value_relinquish(object_t *obj, uint32_t priority) noexcept {
  return value_relinquish<analog_family>(obj, priority, __func__);
}
