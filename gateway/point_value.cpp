// Value objects as both maps see them: each call written once over the
// family's traits.
#include "gateway/point_value.h"

#include <cstdio>

#include "app/obj_value.h"
#include "platform/util.h"

namespace {

struct binary_traits {
  using obj = binary_object_t;
  using out = binary_output_t;
  static uint32_t bits(uint8_t v) noexcept { return v; }
  static uint8_t value(uint32_t v) noexcept { return static_cast<uint8_t>(v); }
  static void set(object_t *o, uint32_t v) noexcept { bi_present_value_set(o, value(v)); }
  static void default_set(object_t *o, uint32_t v) noexcept { bo_relinguish_default_set(o, value(v)); }
};
struct analog_traits {
  using obj = analog_object_t;
  using out = analog_output_t;
  static uint32_t bits(float v) noexcept { return point_float_bits(v); }
  static float value(uint32_t v) noexcept { return point_value_float(v); }
  static void set(object_t *o, uint32_t v) noexcept { ai_present_value_set(o, value(v)); }
  static void default_set(object_t *o, uint32_t v) noexcept { ao_relinguish_default_set(o, value(v)); }
};
struct multistate_traits {
  using obj = multistate_object_t;
  using out = multistate_output_t;
  static uint32_t bits(uint32_t v) noexcept { return v; }
  static uint32_t value(uint32_t v) noexcept { return v; }
  static void set(object_t *o, uint32_t v) noexcept { msi_present_value_set(o, v); }
  static void default_set(object_t *o, uint32_t v) noexcept { mso_relinguish_default_set(o, v); }
};

// The one switch over the families.
template <class Fn>
auto _with(point_family_t f, Fn fn) noexcept {
  switch (f) {
    case point_family_t::binary: return fn(binary_traits{});
    case point_family_t::analog: return fn(analog_traits{});
    case point_family_t::multistate: return fn(multistate_traits{});
  }
  return fn(binary_traits{});
}

}  // namespace

uint32_t point_present(const object_t *obj, point_family_t f) noexcept {
  return _with(f, [obj]<class F>(F) noexcept { return F::bits(static_cast<const typename F::obj *>(obj)->present); });
}

void point_present_set(object_t *obj, point_family_t f, uint32_t v) noexcept {
  _with(f, [obj, v]<class F>(F) noexcept { F::set(obj, v); });
}

uint32_t point_relinquish_default(const object_t *obj, point_family_t f) noexcept {
  return _with(f, [obj]<class F>(F) noexcept {
    return F::bits(static_cast<const typename F::out *>(obj)->cmd.relinquish_default);
  });
}

void point_relinquish_default_set(object_t *obj, point_family_t f, uint32_t v) noexcept {
  _with(f, [obj, v]<class F>(F) noexcept { F::default_set(obj, v); });
}

bool point_commanded(const object_t *obj, point_family_t f) noexcept {
  return _with(f, [obj]<class F>(F) noexcept {
    return static_cast<const typename F::out *>(obj)->cmd.active != SLOT_RELINQUISHED;
  });
}

void point_value_text(char *out, point_family_t f, uint32_t v) noexcept {
  if (f == point_family_t::analog) (void)float_to_text(out, point_value_float(v));
  else snprintf(out, FLOAT_TEXT_SIZE, "%u", v);
}

const char *point_type_letters(uint32_t object_type) noexcept {
  switch (object_type) {
    case OBJECT_BINARY_INPUT: return "BI";
    case OBJECT_BINARY_VALUE: return "BV";
    case OBJECT_BINARY_OUTPUT: return "BO";
    case OBJECT_ANALOG_INPUT: return "AI";
    case OBJECT_ANALOG_VALUE: return "AV";
    case OBJECT_ANALOG_OUTPUT: return "AO";
    case OBJECT_MULTI_STATE_INPUT: return "MI";
    case OBJECT_MULTI_STATE_VALUE: return "MV";
    default: return "MO";
  }
}

bool point_mib_add(json_item_t *points, const object_t *obj, point_family_t f, bool writable,
                   const uint32_t *field) noexcept {
  char key[16], pv[FLOAT_TEXT_SIZE], value[FLOAT_TEXT_SIZE], text[2 * FLOAT_TEXT_SIZE + 8];
  snprintf(key, sizeof key, "%s%u", point_type_letters(object_id_type(obj->id)), object_id_instance(obj->id) % 1000);
  point_value_text(pv, f, point_present(obj, f));
  value[0] = '\0';
  if (field) point_value_text(value, f, *field);
  const unsigned flags = (object_out_of_service(obj) ? 1u : 0u) + (object_reliability(obj) != 0 ? 2u : 0u) +
                         (writable ? 4u : 0u);
  snprintf(text, sizeof text, "%s#%u#%s", pv, flags, value);
  json_item_t *item = json_create_string(text);
  if (item && json_add_item_to_object(points, key, item)) return true;
  json_delete(item);
  return false;
}

void point_hook_bind(point_hook_t *h, const object_t *obj) noexcept { h->was_oos = object_out_of_service(obj); }

point_service_t point_hook_service(point_hook_t *h, const object_t *obj) noexcept {
  const bool oos = object_out_of_service(obj);
  const bool was = h->was_oos;
  h->was_oos = oos;
  if (oos) return point_service_t::out;
  return was ? point_service_t::back : point_service_t::in;
}
