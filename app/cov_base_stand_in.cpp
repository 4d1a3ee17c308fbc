// STAND-IN, NOT KEPT: see cov_base_stand_in.h.
#include "app/cov_base_stand_in.h"

#include "platform/log.h"

namespace {

constexpr uint8_t k_oos = 0x10;
uint32_t g_notify_count;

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
    {"PROP_STATUS_FLAGS", 111, prop_group_t::Required, 0, _read_status_flags, nullptr},
    {"PROP_EVENT_STATE", 36, prop_group_t::Required, 0, prop_read_enum_const<0>, nullptr},
    {"PROP_OUT_OF_SERVICE", 81, prop_group_t::Required, 0, _read_oos, _write_oos},
    {"PROP_RELIABILITY", 103, prop_group_t::Optional, 0, _read_reliability, nullptr},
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
  ++g_notify_count;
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

uint32_t cov_stand_in_notify_count() noexcept { return g_notify_count; }
