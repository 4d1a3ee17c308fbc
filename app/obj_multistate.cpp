// Multi-state input, output and value classes.
#include <cstdio>

#include "app/obj_value.h"
#include "app/obj_value_internal.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

bool _is_commandable(const object_cls_t *cls) noexcept;

struct multistate_family {
  using V = uint32_t;
  using obj = multistate_object_t;
  using out = multistate_output_t;
  static constexpr uint32_t item_size = 5;
  static bool decode(const property_access_t *a, V *v) noexcept {
    return decode_application_unsigned(value_octets(a), v) == static_cast<int>(a->length);
  }
  static bool valid(const obj *o, V v) noexcept { return v >= 1 && v <= o->states; }
  static void set(object_t *o, V v) noexcept { msi_present_value_set(o, v); }
  static int encode(std::span<uint8_t> out, V v) noexcept { return encode_application_unsigned(out, v); }
  static void refuse(const char *func, V v) noexcept { LOG_ERROR_AS(k_log_level, func, "Value(%u) out of range", v); }
  static void refuse_default(const char *func, V v) noexcept {
    LOG_ERROR_AS(k_log_level, func, "invalid value(%u)", v);
  }
  static bool is_commandable(const object_cls_t *cls) noexcept { return _is_commandable(cls); }
};

multistate_object_t *_ms(object_t *obj) noexcept { return static_cast<multistate_object_t *>(obj); }

// State i + 1: its text while the creator gave one, else its number.
int _state_text_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  const state_texts_t &t = static_cast<multistate_object_t *>(user)->texts;
  if (t.texts != nullptr && i < t.count) return encode_application_text(out, text_array_at(t.texts, t.count, i));
  char number[12];
  const int n = snprintf(number, sizeof number, "%u", i + 1);
  return encode_application_text(out, {number, static_cast<size_t>(n)});
}
int _read_state_text(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  multistate_object_t *o = _ms(obj);
  if (!range) return prop_read_array(a, range, o->states, 0, _state_text_item, o);
  if (range->kind == rr_kind_t::none) {
    range->kind = rr_kind_t::position;
    range->reference = 1;
    range->count = 65535;
  }
  if (range->kind != rr_kind_t::position) return prop_error(a, error_code::invalid_data_type);
  return rr_pos_ack(a, range, o->states, _state_text_item, o);
}

void _msi_init(object_t *obj) noexcept {
  multistate_object_t *o = _ms(obj);
  o->states = 1;
  o->present = 1;
}
void _mso_init(object_t *obj) noexcept {
  _msi_init(obj);
  auto *o = static_cast<multistate_output_t *>(obj);
  o->cmd.active = SLOT_RELINQUISHED;
  o->cmd.relinquish_default = 1;
}

constexpr cov_ops_t k_multistate_cov = {value_cov_encode<multistate_family>, value_cov_snapshot<multistate_family>};

constexpr property_def_t k_msi_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<multistate_family>,
     value_write_pv_oos<multistate_family>},
    {"PROP_NUMBER_OF_STATES", PROP_NUMBER_OF_STATES, prop_group_t::required, 0,
     prop_read_unsigned_field<&multistate_object_t::states>, nullptr},
    {"PROP_STATE_TEXT", PROP_STATE_TEXT, prop_group_t::optional, PROP_FLAG_ARRAY, _read_state_text, nullptr},
};
static_assert(property_defs_unique(k_msi_props));

constexpr property_def_t k_mso_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<multistate_family>,
     value_write_pv_command<multistate_family>},
    {"PROP_RELINQUISH_DEFAULT", PROP_RELINQUISH_DEFAULT, prop_group_t::required, 0,
     value_read_relinquish_default<multistate_family>, nullptr},
    {"PROP_PRIORITY_ARRAY", PROP_PRIORITY_ARRAY, prop_group_t::required, PROP_FLAG_ARRAY,
     value_read_priority_array<multistate_family>, nullptr},
};

constexpr property_def_t k_msv_writable_props[] = {
    {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, value_read_pv<multistate_family>,
     value_write_pv_always<multistate_family>},
};

constexpr value_class_step_t k_commandable_moves[] = {{PROP_RELINQUISH_DEFAULT, prop_group_t::optional},
                                                      {PROP_PRIORITY_ARRAY, prop_group_t::optional}};

struct multistate_classes_t {
  object_cls_t *msi, *mso, *msv, *msv_writable, *msv_commandable;
};
multistate_classes_t g_cls;

bool _is_commandable(const object_cls_t *cls) noexcept {
  return cls != nullptr && (cls == g_cls.mso || cls == g_cls.msv_commandable);
}

}  // namespace

object_cls_t *object_cls_get_msi() noexcept {
  if (!g_cls.msi) g_cls.msi = value_class_root<multistate_object_t>(OBJECT_MULTI_STATE_INPUT, &k_multistate_cov, _msi_init, k_msi_props, __func__);
  return g_cls.msi;
}

object_cls_t *object_cls_get_mso() noexcept {
  if (!g_cls.mso) {
    g_cls.mso = value_class_build<multistate_output_t>(object_cls_get_msi(), false, OBJECT_MULTI_STATE_OUTPUT,
                                                       k_mso_props, {}, __func__, "clone msi impl failed");
    if (g_cls.mso) g_cls.mso->init = _mso_init;
  }
  return g_cls.mso;
}

object_cls_t *object_cls_get_msv() noexcept {
  if (!g_cls.msv)
    g_cls.msv = value_class_build<multistate_object_t>(object_cls_get_msi(), true, OBJECT_MULTI_STATE_VALUE, {}, {},
                                                       __func__, "clone msi impl failed");
  return g_cls.msv;
}

object_cls_t *object_cls_get_msv_writable() noexcept {
  if (!g_cls.msv_writable)
    g_cls.msv_writable = value_class_build<multistate_object_t>(object_cls_get_msi(), false, OBJECT_MULTI_STATE_VALUE,
                                                                k_msv_writable_props, {}, __func__,
                                                                "clone msi impl failed");
  return g_cls.msv_writable;
}

object_cls_t *object_cls_get_msv_commandable() noexcept {
  if (!g_cls.msv_commandable) {
    g_cls.msv_commandable = value_class_build<multistate_output_t>(object_cls_get_mso(), false,
                                                                   OBJECT_MULTI_STATE_VALUE, {}, k_commandable_moves,
                                                                   __func__, "clone mso impl failed");
    if (g_cls.msv_commandable) g_cls.msv_commandable->init = _mso_init;
  }
  return g_cls.msv_commandable;
}

void msi_present_value_set(object_t *obj, uint32_t value) noexcept {
  if (!obj || !obj->cls || obj->cls->cov != &k_multistate_cov) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  multistate_object_t *o = _ms(obj);
  if (value == 0 || value > o->states || value == o->present) return;
  o->present = value;
  value_hook_call(obj);
  o->reported = value;
  object_cov_notify(obj);
}

void mso_relinguish_default_set(object_t *obj, uint32_t value) noexcept {
  value_relinquish_default_set<multistate_family>(obj, value, __func__);
}

int mso_present_value_set(object_t *obj, uint32_t value, uint32_t priority) noexcept {
  return value_command<multistate_family>(obj, value, priority, __func__);
}

int mso_present_value_relinquish(object_t *obj, uint32_t priority) noexcept {
  return value_relinquish<multistate_family>(obj, priority, __func__);
}
