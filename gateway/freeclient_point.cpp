// Free-client points and devices meet their objects: script values written
// into the objects, BACnet writes caught by the value hooks and queued for the
// script, devices online and offline, objects back from out of service, and
// a device's part of "get mapping mib". Default loop thread (or a pool worker
// holding the process-wide lock, for the runtime's apply step).
#include <cmath>
#include <cstdio>
#include <new>

#include "app/cov.h"
#include "app/obj_value.h"
#include "app/svc_device.h"
#include "gateway/freeclient_internal.h"
#include "gateway/gateway_log.h"
#include "platform/global_lock.h"
#include "platform/json.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;

// The status object's record extension.
struct fc_status_ext_t {
  fc_device_rt_t *device;
  point_hook_t hook;
};

template <class T>
T *_behind(object_t *obj) noexcept {
  return reinterpret_cast<T *>(reinterpret_cast<char *>(obj) + obj->cls->record_size);
}

// Between the point's terms and the object's: binary turns by polarity.
uint32_t _polar(const fc_point_rt_t *p, uint32_t v) noexcept {
  return p->kind == fc_kind_t::binary ? (v ^ p->polarity) & 1 : v;
}

uint32_t _object_value(const fc_point_rt_t *p) noexcept { return _polar(p, p->value.load(std::memory_order_relaxed)); }

uint32_t _present(const fc_point_rt_t *p, const object_t *obj) noexcept {
  return _polar(p, point_present(obj, p->kind));
}

void _set_present(fc_point_rt_t *p, object_t *obj, uint32_t v) noexcept {
  const point_applying_scope applying(&p->hook);
  point_present_set(obj, p->kind, v);
}

void _set_relinquish_default(fc_point_rt_t *p, object_t *obj, uint32_t v) noexcept {
  const point_applying_scope applying(&p->hook);
  point_relinquish_default_set(obj, p->kind, v);
}

// A device's online and offline lines pass its own limit: a device that a
// script switches on every reply neither floods the log nor hides the
// transitions of the others.
bool _online_line_passes(fc_device_rt_t *d) noexcept {
  return !d->log_site || !log_detail::g_limit_on.load(std::memory_order_relaxed) ||
         log_site_pass(d->log_site, "[INFO]", "freeclient", "bus:%s device:%s %s");
}

void _unlink(list_link_t *l) noexcept {
  if (list_linked(l)) list_remove(l);
}

// Back from out of service: the point's reliability and value again.
void _restore(fc_point_rt_t *p, object_t *obj) noexcept {
  object_reliability_set(obj, fc_point_reliability(p));
  _set_present(p, obj, _object_value(p));
}

void _ro_refresh(object_t *obj) noexcept {
  fc_point_rt_t *p = fc_object_point(obj);
  if (p->hook.applying || point_hook_service(&p->hook, obj) != point_service_t::back) return;
  _restore(p, obj);
}

void _rw_write(object_t *obj) noexcept {
  fc_point_rt_t *p = fc_object_point(obj);
  if (p->hook.applying) return;
  switch (point_hook_service(&p->hook, obj)) {
    case point_service_t::out:
      _unlink(&p->write);
      return;
    case point_service_t::back:
      _restore(p, obj);
      return;
    case point_service_t::in:
      break;
  }
  p->written = _present(p, obj);
  fc_queue_write(p);
}

void _cmd_write(object_t *obj) noexcept {
  fc_point_rt_t *p = fc_object_point(obj);
  if (p->hook.applying) return;
  const point_service_t service = point_hook_service(&p->hook, obj);
  if (service == point_service_t::out) {
    // The field drops the command: the script fetches a write without value
    // (a relinquish); back in service, an active priority commands it again.
    fc_set_write_pending(p, false);
    return;
  }
  if (service == point_service_t::back) object_reliability_set(obj, fc_point_reliability(p));
  const bool commanded = point_commanded(obj, p->kind);
  if (commanded) p->written = _present(p, obj);
  fc_set_write_pending(p, commanded);
}

}  // namespace

object_t *fc_point_object(fc_point_rt_t *point) noexcept { return point ? point->object : nullptr; }

fc_point_rt_t *fc_object_point(object_t *obj) noexcept { return _behind<fc_point_rt_t>(obj); }

size_t fc_point_alloc_size(const object_cls_t *cls) noexcept {
  static_assert(alignof(fc_point_rt_t) <= alignof(cov_object_t));
  return cls->record_size + sizeof(fc_point_rt_t);
}

size_t fc_status_alloc_size(const object_cls_t *cls) noexcept { return cls->record_size + sizeof(fc_status_ext_t); }

void fc_status_bind(object_t *status, fc_device_rt_t *device) noexcept {
  auto *ext = new (_behind<fc_status_ext_t>(status)) fc_status_ext_t{device, {}};
  point_hook_bind(&ext->hook, status);
}

// ---- script values into the objects --------------------------------------------------

void fc_point_apply(fc_point_rt_t *point, object_t *obj) noexcept {
  // A point whose script never gave a value keeps the object's own.
  if (!point->value_present.load(std::memory_order_relaxed)) return;
  const uint32_t v = _object_value(point);
  if (point->vtype == fc_vtype_t::commandable) {
    _set_relinquish_default(point, obj, v);
    return;
  }
  if (object_out_of_service(obj)) return;
  // A BACnet write not yet fetched by the script wins over the field value.
  if (point->vtype == fc_vtype_t::writable && list_linked(&point->write)) return;
  _set_present(point, obj, v);
}

uint16_t fc_point_reliability(const fc_point_rt_t *point) noexcept {
  if (!map_vbus_present() && !point->device->online.load(std::memory_order_relaxed))
    return RELIABILITY_COMMUNICATION_FAILURE;
  if (point->reliability_present.load(std::memory_order_relaxed))
    return point->reliability.load(std::memory_order_relaxed);
  // Nothing known of the field yet.
  if (!point->value_present.load(std::memory_order_relaxed)) return RELIABILITY_COMMUNICATION_FAILURE;
  return RELIABILITY_NO_FAULT;
}

void fc_device_set_online(fc_device_rt_t *device, bool offline) noexcept {
  const bool online = !offline;
  device->online.store(online ? 1 : 0, std::memory_order_relaxed);
  if (device->layer) {
    const dcc_state want = online ? dcc_state::enable : dcc_state::offline;
    if (device->layer->dcc.state != want) dcc_set_status_duration(&device->layer->dcc, want, 0);
  } else {
    for (uint16_t i = 0; i < device->point_count; ++i) {
      fc_point_rt_t *p = device->points[i];
      _unlink(&p->update);
      object_t *obj = fc_point_object(p);
      if (online) fc_point_apply(p, obj);
      if (!object_out_of_service(obj))
        object_reliability_set(obj, online ? fc_point_reliability(p) : RELIABILITY_COMMUNICATION_FAILURE);
    }
  }
  if (device->status && !object_out_of_service(device->status))
    bi_present_value_set(device->status, online ? 1 : 0);
}

void fc_point_store(fc_point_rt_t *point, bool has_value, uint32_t value, bool has_reliability,
                    uint16_t reliability) noexcept {
  if (!has_value && !has_reliability) return;
  if (has_value) {
    point->value.store(value, std::memory_order_relaxed);
    point->value_present.store(1, std::memory_order_relaxed);
  }
  if (has_reliability) {
    point->reliability.store(reliability, std::memory_order_relaxed);
    point->reliability_present.store(1, std::memory_order_relaxed);
  }
  fc_device_rt_t *d = point->device;
  if (!map_vbus_present() && !d->online.load(std::memory_order_relaxed)) return;
  if (!list_linked(&point->update)) list_push_head(&d->bus->updates, &point->update);
}

void fc_device_want_online(fc_device_rt_t *device, bool online) noexcept {
  const bool now = device->online.load(std::memory_order_relaxed) != 0;
  if (online == now) _unlink(&device->online_link);
  else if (!list_linked(&device->online_link)) list_push_tail(&device->bus->onlines, &device->online_link);
}

bool fc_device_status(const fc_device_rt_t *device) noexcept {
  return (device->online.load(std::memory_order_relaxed) != 0) != list_linked(&device->online_link);
}

void fc_bus_apply_pending(fc_bus_rt_t *bus, const char *) noexcept {
  global_lock_assert_held();
  while (auto *link = list_pop_head(&bus->onlines)) {
    auto *d = container_of(link, &fc_device_rt_t::online_link);
    const bool was_online = d->online.load(std::memory_order_relaxed) != 0;
    if (k_log_level >= LOG_LVL_INFO && _online_line_passes(d))
      log_raw("[INFO]freeclient bus:%s device:%s %s\r\n", bus->name->name, d->name->name,
              was_online ? "offline" : "online");
    fc_device_set_online(d, was_online);
  }
  while (!list_empty(&bus->updates)) {
    auto *p = container_of(list_pop_head(&bus->updates), &fc_point_rt_t::update);
    object_t *obj = fc_point_object(p);
    if (!object_out_of_service(obj)) object_reliability_set(obj, fc_point_reliability(p));
    fc_point_apply(p, obj);
  }
}

// ---- BACnet writes toward the script ------------------------------------------------

void fc_queue_write(fc_point_rt_t *point) noexcept {
  fc_bus_rt_t *bus = point->device->bus;
  if (!list_linked(&point->write)) list_push_head(&bus->writes, &point->write);
  fc_bus_timer_rearm(bus);
}

void fc_set_write_pending(fc_point_rt_t *point, bool flag) noexcept {
  if (!flag && !(point->flags & FC_PT_COMMANDED)) return;
  if (flag) point->flags |= FC_PT_COMMANDED;
  else point->flags &= static_cast<uint8_t>(~FC_PT_COMMANDED);
  fc_queue_write(point);
}

void fc_binary_ro_refresh(object_t *obj) noexcept { _ro_refresh(obj); }
void fc_analog_ro_refresh(object_t *obj) noexcept { _ro_refresh(obj); }
void fc_multistate_ro_refresh(object_t *obj) noexcept { _ro_refresh(obj); }
void fc_binary_rw_write(object_t *obj) noexcept { _rw_write(obj); }
void fc_analog_rw_write(object_t *obj) noexcept { _rw_write(obj); }
void fc_multistate_rw_write(object_t *obj) noexcept { _rw_write(obj); }
void fc_binary_cmd_write(object_t *obj) noexcept { _cmd_write(obj); }
void fc_analog_cmd_write(object_t *obj) noexcept { _cmd_write(obj); }
void fc_multistate_cmd_write(object_t *obj) noexcept { _cmd_write(obj); }

void fc_status_refresh(object_t *obj) noexcept {
  fc_status_ext_t *ext = _behind<fc_status_ext_t>(obj);
  if (point_hook_service(&ext->hook, obj) != point_service_t::back) return;
  const fc_device_rt_t *d = ext->device;
  object_reliability_set(obj, RELIABILITY_NO_FAULT);
  if (d) bi_present_value_set(obj, d->online.load(std::memory_order_relaxed) ? 1 : 0);
}

// ---- management -------------------------------------------------------------------

json_item_t *fc_device_mib(const fc_device_rt_t *device) noexcept {
  json_item_t *result = json_create_object();
  json_item_t *points = json_create_object();
  if (!result || !points || !json_add_bool(result, "onoff", device->online.load(std::memory_order_relaxed) != 0) ||
      !json_add_item_to_object(result, "points", points)) {
    json_delete(points);
    json_delete(result);
    return nullptr;
  }
  for (uint16_t i = 0; i < device->point_count; ++i) {
    fc_point_rt_t *p = device->points[i];
    // A value the script never gave: none.
    const uint32_t value = _object_value(p);
    const bool given = p->value_present.load(std::memory_order_relaxed) != 0;
    if (!point_mib_add(points, fc_point_object(p), p->kind, p->vtype != fc_vtype_t::read_only,
                       given ? &value : nullptr)) {
      json_delete(result);
      return nullptr;
    }
  }
  return result;
}
