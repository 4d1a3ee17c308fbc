// Structured view class: Node_Type and Subordinate_List, and the device's
// structured list kept as views attach and detach.
#include "app/obj_view.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "app/device.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;
constexpr uint16_t k_list_growth = 4;

structured_view_t *_sv(object_t *obj) noexcept { return static_cast<structured_view_t *>(obj); }

int _member_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  return encode_context_object_id(out, 1, static_cast<structured_view_t *>(user)->members[i].id);
}
int _read_subordinates(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  structured_view_t *v = _sv(obj);
  return prop_read_array(a, range, v->count, 5, _member_item, v);
}

void _sv_free_members(structured_view_t *v) noexcept {
  free(v->members);
  v->members = nullptr;
  v->count = 0;
}

int _sv_start(object_t *obj) noexcept {
  structured_view_t *v = _sv(obj);
  device_t *d = device_of(obj->owner);
  if (!d) return -EINVAL;
  if (d->structured_count == d->structured_capacity) {
    const size_t cap = size_t{d->structured_capacity} + k_list_growth;
    auto *grown = static_cast<object_t **>(realloc(d->structured, cap * sizeof(object_t *)));
    if (!grown) {
      LOG_ERROR(k_log_level, "not enough memory");
      return -ENOMEM;
    }
    d->structured = grown;
    d->structured_capacity = static_cast<uint16_t>(cap);
  }
  v->list_index = d->structured_count;
  d->structured[d->structured_count++] = obj;
  return 0;
}

void _sv_stop(object_t *obj) noexcept {
  structured_view_t *v = _sv(obj);
  device_t *d = device_of(obj->owner);
  if (d && d->structured_count > 0 && v->list_index < d->structured_count && d->structured[v->list_index] == obj) {
    object_t *last = d->structured[--d->structured_count];
    d->structured[v->list_index] = last;
    _sv(last)->list_index = v->list_index;
  }
  _sv_free_members(v);
}

void _sv_destroy(object_t *obj) noexcept { _sv_free_members(_sv(obj)); }

constexpr property_def_t k_sv_props[] = {
    {"PROP_NODE_TYPE", PROP_NODE_TYPE, prop_group_t::required, 0, prop_read_enum_field<&structured_view_t::node_type>,
     nullptr},
    {"PROP_SUBORDINATE_LIST", PROP_SUBORDINATE_LIST, prop_group_t::required, PROP_FLAG_ARRAY, _read_subordinates,
     nullptr},
};
static_assert(property_defs_unique(k_sv_props));

object_cls_t *g_cls;

}  // namespace

object_cls_t *object_cls_get_sv() noexcept {
  if (g_cls) return g_cls;
  object_cls_t *c = object_cls_create();
  if (!c) {
    LOG_ERROR(k_log_level, "create base class failed");
    return nullptr;
  }
  c->type = OBJECT_STRUCTURED_VIEW;
  c->record_size = sizeof(structured_view_t);
  c->place = object_place<structured_view_t>;
  c->unplace = object_unplace<structured_view_t>;
  c->start = _sv_start;
  c->stop = _sv_stop;
  c->destroy = _sv_destroy;
  if (!object_cls_extend_all(c, k_sv_props, __func__)) {
    object_cls_destroy(c);
    return nullptr;
  }
  return g_cls = c;
}

int sv_register_object(object_t *view, object_t *obj) noexcept {
  structured_view_t *v = view ? object_cast<structured_view_t>(view, OBJECT_STRUCTURED_VIEW) : nullptr;
  if (!v || !obj) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!obj->owner) {
    LOG_ERROR(k_log_level, "object is not attached");
    return -1;
  }
  if (view->owner && view->owner != obj->owner) {
    LOG_ERROR(k_log_level, "structured view and object not in same device");
    return -1;
  }
  // Sorted by record address: the first member not below obj.
  uint16_t at = 0;
  while (at < v->count && std::less<const object_t *>()(v->members[at].obj, obj)) ++at;
  if (at < v->count && v->members[at].obj == obj) {
    LOG_ERROR(k_log_level, "duplicated object type(%u) instance(%u)", object_id_type(obj->id),
              object_id_instance(obj->id));
    return -EEXIST;
  }
  if (v->count == UINT16_MAX) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  auto *grown = static_cast<sv_member_t *>(realloc(v->members, (size_t{v->count} + 1) * sizeof(sv_member_t)));
  if (!grown) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  v->members = grown;
  memmove(v->members + at + 1, v->members + at, (v->count - at) * sizeof(sv_member_t));
  v->members[at] = {obj, obj->id};
  v->count++;
  return 0;
}
