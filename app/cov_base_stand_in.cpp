// STAND-IN, NOT KEPT: the part of app/cov.h that the value classes use
// (the COV base class with Status_Flags, Event_State, Out_Of_Service and
// Reliability; Out_Of_Service; a notification request that sends nothing),
// until the change-of-value implementation lands and replaces this file
// (both defined: the link fails).
#include "app/cov.h"

#include "platform/log.h"

namespace {

constexpr uint8_t k_oos = COV_STATE_OUT_OF_SERVICE;

cov_object_t *_cov(object_t *obj) noexcept { return static_cast<cov_object_t *>(obj); }

int _read_status_flags(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  const uint8_t flags = (_cov(obj)->reliability ? 0x40 : 0) | (_cov(obj)->state & k_oos ? 0x10 : 0);
  return prop_read_bits(a, &flags, 4);
}
int _read_oos(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, encode_application_boolean(prop_room(a), object_out_of_service(obj)));
}
int _write_oos(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  bool b = false;
  if (decode_application_boolean({a->data, a->length}, &b) != static_cast<int>(a->length)) return PROP_ERROR;
  object_out_of_service_set(obj, b);
  return 0;
}
int _read_reliability(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_enumerated(a, _cov(obj)->reliability);
}

constexpr property_def_t k_cov_props[] = {
    {"PROP_STATUS_FLAGS", PROP_STATUS_FLAGS, prop_group_t::Required, 0, _read_status_flags, nullptr},
    {"PROP_EVENT_STATE", PROP_EVENT_STATE, prop_group_t::Required, 0, prop_read_enum_const<0>, nullptr},
    {"PROP_OUT_OF_SERVICE", PROP_OUT_OF_SERVICE, prop_group_t::Required, 0, _read_oos, _write_oos},
    {"PROP_RELIABILITY", PROP_RELIABILITY, prop_group_t::Optional, 0, _read_reliability, nullptr},
};

}  // namespace

object_cls_t *object_cls_create_cov() noexcept {
  object_cls_t *c = object_cls_create();
  if (!c) return nullptr;
  c->record_size = sizeof(cov_object_t);
  c->place = object_place<cov_object_t>;
  c->unplace = object_unplace<cov_object_t>;
  if (!object_cls_extend_all(c, k_cov_props, __func__)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return c;
}

void object_cov_notify(object_t *obj) noexcept {
  if (!obj) return;
}

bool object_out_of_service(const object_t *obj) noexcept {
  return (static_cast<const cov_object_t *>(obj)->state & k_oos) != 0;
}

void object_out_of_service_set(object_t *obj, bool flag) noexcept {
  cov_object_t *c = _cov(obj);
  if (object_out_of_service(obj) == flag) return;
  c->state = flag ? c->state | k_oos : c->state & ~k_oos;
  if (!flag) c->reliability = 0;
  if (obj->value_hook) obj->value_hook(obj);
  if (obj->cls->cov) {
    obj->cls->cov->snapshot(obj);
    object_cov_notify(obj);
  }
}
