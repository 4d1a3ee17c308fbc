// What the three value families share: commanding by priority and
// relinquish, the Present_Value writers and the Priority_Array and
// Relinquish_Default readers, written once over a family's traits:
//   V, obj (record), out (commandable record), item_size (Priority_Array item),
//   decode(access, &v) (over the whole length), valid(obj, v),
//   set(object, v) (the family's present-value setter), encode(out, v),
//   refuse(func, v) (the line of a refused value), is_commandable(class).
#pragma once

#include <cstdint>
#include <span>

#include "app/obj_value.h"
#include "app/object.h"
#include "platform/log.h"

inline bool value_is_null(const property_access_t *a) noexcept { return a->length == 1 && a->data[0] == 0x00; }
inline std::span<const uint8_t> value_octets(const property_access_t *a) noexcept { return {a->data, a->length}; }
inline void value_hook_call(object_t *obj) noexcept {
  if (obj->value_hook) obj->value_hook(obj);
}

inline bool value_priority_ok(uint32_t priority, const char *func) noexcept {
  if (priority >= 1 && priority <= PRIORITY_SLOTS) return true;
  LOG_WARN_AS(LOG_LEVEL_DEFAULT, func, "invalid priority(%d)", static_cast<int>(priority));
  return false;
}

// Slot priority - 1 takes v; the highest priority commanded rules.
template <class F>
int value_command(object_t *obj, typename F::V v, uint32_t priority, const char *func) noexcept {
  if (!obj || !F::is_commandable(obj->cls)) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "null argument");
    return 0;
  }
  auto *o = static_cast<typename F::out *>(obj);
  if (!value_priority_ok(priority, func)) return 0;
  if (!F::valid(o, v)) {
    F::refuse(func, v);
    return 0;
  }
  auto &c = o->cmd;
  const uint8_t k = static_cast<uint8_t>(priority - 1);
  c.slot[k] = v;
  c.mask = static_cast<uint16_t>(c.mask | 1u << k);
  if (c.active < k) return 1;
  const bool was_relinquished = c.active == SLOT_RELINQUISHED;
  c.active = k;
  if (v == o->present) {
    // The creator learns of the new command even without a change of value.
    if (was_relinquished) value_hook_call(obj);
    return 1;
  }
  F::set(obj, v);
  return 1;
}

template <class F>
int value_relinquish(object_t *obj, uint32_t priority, const char *func) noexcept {
  if (!obj || !F::is_commandable(obj->cls)) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "null argument");
    return 0;
  }
  if (!value_priority_ok(priority, func)) return 0;
  auto *o = static_cast<typename F::out *>(obj);
  auto &c = o->cmd;
  const uint8_t k = static_cast<uint8_t>(priority - 1);
  c.mask = static_cast<uint16_t>(c.mask & ~(1u << k));
  if (k != c.active) return 1;
  c.active = SLOT_RELINQUISHED;
  for (uint8_t i = 0; i < PRIORITY_SLOTS; ++i)
    if (c.mask & 1u << i) {
      c.active = i;
      break;
    }
  const typename F::V v = c.active == SLOT_RELINQUISHED ? c.relinquish_default : c.slot[c.active];
  if (v == o->present) {
    if (c.active == SLOT_RELINQUISHED) value_hook_call(obj);
    return 1;
  }
  F::set(obj, v);
  return 1;
}

// The relinquish default; the present value follows while nothing is commanded.
template <class F>
void value_relinquish_default_set(object_t *obj, typename F::V v, const char *func) noexcept {
  if (!obj || !F::is_commandable(obj->cls)) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "null argument");
    return;
  }
  auto *o = static_cast<typename F::out *>(obj);
  if (v == o->cmd.relinquish_default) return;
  if (!F::valid(o, v)) {
    F::refuse_default(func, v);
    return;
  }
  o->cmd.relinquish_default = v;
  if (o->cmd.active == SLOT_RELINQUISHED) F::set(obj, v);
}

// ---- Present_Value writers -----------------------------------------------------------

// Plain and writable values, and inputs while out of service.
template <class F>
int value_write_direct(object_t *obj, property_access_t *a) noexcept {
  if (value_is_null(a)) return 0;
  typename F::V v{};
  if (!F::decode(a, &v)) return PROP_ERROR;
  if (!F::valid(static_cast<typename F::obj *>(obj), v)) return prop_error(a, error_code::value_out_of_range);
  F::set(obj, v);
  return 0;
}
template <class F>
int value_write_pv_oos(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (!object_out_of_service(obj)) return prop_error(a, error_code::write_access_denied);
  return value_write_direct<F>(obj, a);
}
template <class F>
int value_write_pv_always(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  return value_write_direct<F>(obj, a);
}
// Commandable: NULL relinquishes the priority; the checks are the setter's
// own, and a refusal is an Error, never a SimpleACK.
template <class F>
int value_write_pv_command(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (a->priority == PRIORITY_MINIMUM_ON_OFF) return prop_error(a, error_code::write_access_denied);
  if (value_is_null(a))
    return value_relinquish<F>(obj, a->priority, "write_present_value") ? 0
                                                                         : prop_error(a, error_code::value_out_of_range);
  typename F::V v{};
  if (!F::decode(a, &v)) return PROP_ERROR;
  if (!F::valid(static_cast<typename F::obj *>(obj), v)) return prop_error(a, error_code::value_out_of_range);
  return value_command<F>(obj, v, a->priority, "write_present_value") ? 0
                                                                      : prop_error(a, error_code::value_out_of_range);
}

// ---- readers -------------------------------------------------------------------------

template <class F>
int value_read_pv(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, F::encode(prop_room(a), static_cast<typename F::obj *>(obj)->present));
}
template <class F>
int value_read_relinquish_default(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, F::encode(prop_room(a), static_cast<typename F::out *>(obj)->cmd.relinquish_default));
}
template <class F>
int value_priority_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  const auto &c = static_cast<typename F::out *>(user)->cmd;
  return c.mask & 1u << i ? F::encode(out, c.slot[i]) : encode_application_null(out);
}
template <class F>
int value_read_priority_array(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  return prop_read_array(a, range, PRIORITY_SLOTS, F::item_size, value_priority_item<F>, obj);
}
// The COV value: [0] Present_Value, [2] the last reported value.
template <class F>
int value_cov_encode(object_t *obj, std::span<uint8_t> out) noexcept {
  size_t at = 0;
  int n = encode_context_enumerated(out, 0, PROP_PRESENT_VALUE);
  if (n < 0) return n;
  at += static_cast<size_t>(n);
  if ((n = encode_opening_tag(out.subspan(at), 2)) < 0) return n;
  at += static_cast<size_t>(n);
  if ((n = F::encode(out.subspan(at), static_cast<typename F::obj *>(obj)->reported)) < 0) return n;
  at += static_cast<size_t>(n);
  if ((n = encode_closing_tag(out.subspan(at), 2)) < 0) return n;
  return static_cast<int>(at) + n;
}
template <class F>
void value_cov_snapshot(object_t *obj) noexcept {
  auto *o = static_cast<typename F::obj *>(obj);
  o->reported = o->present;
}

// Builds a class from a parent (copied, or a reference copy when only the
// type changes), moves and adds properties, and fixes type and record.
struct value_class_step_t {
  uint32_t id;
  prop_group_t group;
};
template <class R>
object_cls_t *value_class_build(object_cls_t *parent, bool reference, uint16_t type,
                                std::span<const property_def_t> defs, std::span<const value_class_step_t> moves,
                                const char *func, const char *clone_fail) noexcept {
  if (!parent) return nullptr;
  object_cls_t *c = reference ? object_cls_reference_clone(parent) : object_cls_clone(parent);
  if (!c) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "%s", clone_fail);
    return nullptr;
  }
  c->type = type;
  c->record_size = sizeof(R);
  c->place = object_place<R>;
  c->unplace = object_unplace<R>;
  for (const value_class_step_t &m : moves)
    if (!object_cls_property_extend(c, m.id, m.group)) {
      object_cls_destroy(c);
      return nullptr;
    }
  if (!object_cls_extend_all(c, defs, func)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return c;
}

// The first class of a family: the COV base class with the family's record,
// COV operations and properties.
template <class R>
object_cls_t *value_class_root(uint16_t type, const cov_ops_t *cov, void (*init)(object_t *) noexcept,
                               std::span<const property_def_t> defs, const char *func) noexcept {
  object_cls_t *c = object_cls_create_cov();
  if (!c) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "create COV impl failed");
    return nullptr;
  }
  c->type = type;
  c->record_size = sizeof(R);
  c->place = object_place<R>;
  c->unplace = object_unplace<R>;
  c->init = init;
  c->cov = cov;
  if (!object_cls_extend_all(c, defs, func)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return c;
}
