// Status flags and change-of-value reporting: the two base classes, the
// subscriptions with their lifetimes and the device's dense index, and the
// process-wide notifier that paces notifications by a token bucket.
#include "app/cov.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/apdu_send.h"
#include "app/app_layer.h"
#include "app/device.h"
#include "app/enum_text.h"
#include "app/svc.h"
#include "app/tag.h"
#include "app/tsm.h"
#include "network/route.h"
#include "platform/buf.h"
#include "platform/conf.h"
#include "platform/el.h"
#include "platform/log.h"


namespace {

// ---- status flags ----------------------------------------------------------------

cov_object_t *_cov(object_t *obj) noexcept { return static_cast<cov_object_t *>(obj); }
const cov_object_t *_cov(const object_t *obj) noexcept { return static_cast<const cov_object_t *>(obj); }

int _read_status_flags(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  const uint8_t flags = object_status_flags(obj);
  return prop_read_bits(a, &flags, 4);
}
int _read_event_state(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_enumerated(a, _cov(obj)->state & COV_STATE_EVENT_MASK);
}
int _read_out_of_service(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, encode_application_boolean(prop_room(a), object_out_of_service(obj)));
}
int _read_reliability(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_read_enumerated(a, _cov(obj)->reliability);
}

std::span<const uint8_t> _value(const property_access_t *a) noexcept { return {a->data, a->length}; }
bool _is_null(const property_access_t *a) noexcept {
  return a->length > 0 && decode_application_null(_value(a)) == static_cast<int>(a->length);
}

int _write_out_of_service(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (_is_null(a)) return 0;
  bool b = false;
  if (decode_application_boolean(_value(a), &b) != static_cast<int>(a->length))
    return prop_error(a, error_code::invalid_data_type);
  object_out_of_service_set(obj, b);
  return 0;
}

int _write_reliability(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  if (!object_out_of_service(obj)) return prop_error(a, error_code::write_access_denied);
  if (_is_null(a)) return 0;
  uint32_t v = 0;
  if (decode_application_enumerated(_value(a), &v) != static_cast<int>(a->length))
    return prop_error(a, error_code::invalid_data_type);
  if (v >= 65536) return prop_error(a, error_code::value_out_of_range);
  object_reliability_set(obj, static_cast<uint16_t>(v));
  return 0;
}

void _snapshot(cov_object_t *o) noexcept {
  o->reported_flags = object_status_flags(o);
  if (o->cls->cov && o->cls->cov->snapshot) o->cls->cov->snapshot(o);
}

// ---- notifier state --------------------------------------------------------------

constexpr uint32_t k_cost = 10000;      // bucket units of one notification
constexpr uint32_t k_work_send = 8;
constexpr uint32_t k_work_skip = 1;
// Longest lifetime the wheel holds with a wrap-safe time remaining.
constexpr uint64_t k_lifetime_max_ms = uint64_t{INT32_MAX} * TW_TICK_MS;

struct notifier_t {
  tw_timer_t timer;       // deferred task or armed timer; expire = tick of the last drain
  list_link_t queue;      // cov_object_t::queue
  uint64_t level = 0;     // L
  uint32_t work = 0;      // W
  uint32_t drain = 1000;  // D
  uint32_t capacity = 100000;  // M
  uint32_t work_cap = 4;  // C
};
notifier_t s_notifier;

void _notify_task(el_task_t *task) noexcept { cov_notify_run(reinterpret_cast<tw_timer_t *>(task)); }

void cov_notify_schedule(cov_object_t *o) noexcept {
  if (list_linked(&o->queue)) return;
  list_push_tail(&s_notifier.queue, &o->queue);
  if (!list_linked(&s_notifier.timer.link))
    (void)el_defer_task(el_default(), tw_timer_as_task(&s_notifier.timer), _notify_task);
}

// ---- subscriptions ----------------------------------------------------------------

int _sub_cmp(uint32_t pid, const bacnet_address_t *a, const cov_subscription_t *s) noexcept {
  if (pid != s->process_id) return pid < s->process_id ? -1 : 1;
  const bacnet_address_t *b = &s->recipient;
  if (a->net != b->net) return a->net < b->net ? -1 : 1;
  if (a->mac_len != b->mac_len) return a->mac_len < b->mac_len ? -1 : 1;
  const unsigned n = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  return memcmp(a->mac, b->mac, n);
}

cov_subscription_t *_sub_of(rb_node_t *n) noexcept { return container_of(n, &cov_subscription_t::node); }

cov_subscription_t *_sub_find(cov_object_t *o, uint32_t pid, const bacnet_address_t *a) noexcept {
  rb_node_t *n = o->subs.node;
  while (n) {
    cov_subscription_t *s = _sub_of(n);
    const int c = _sub_cmp(pid, a, s);
    if (c == 0) return s;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

void _sub_tree_insert(cov_object_t *o, cov_subscription_t *sub) noexcept {
  rb_node_t **link = &o->subs.node;
  rb_node_t *parent = nullptr;
  while (*link) {
    parent = *link;
    link = _sub_cmp(sub->process_id, &sub->recipient, _sub_of(parent)) < 0 ? &parent->left : &parent->right;
  }
  rb_link_node(&sub->node, parent, link);
  rb_insert_color(&sub->node, &o->subs);
}

cov_subscription_t *&_index_slot(device_t *dev, uint32_t k) noexcept {
  return dev->sub_index[k / DEVICE_SUB_BLOCK_SIZE][k % DEVICE_SUB_BLOCK_SIZE];
}

bool _index_add(device_t *dev, cov_subscription_t *sub) noexcept {
  const uint32_t k = dev->sub_count;
  if (k % DEVICE_SUB_BLOCK_SIZE == 0) {
    // malloc: the device's destroy frees the blocks left.
    auto *block = static_cast<cov_subscription_t **>(malloc(sizeof(cov_subscription_t *) * DEVICE_SUB_BLOCK_SIZE));
    if (!block) return false;
    dev->sub_index[k / DEVICE_SUB_BLOCK_SIZE] = block;
  }
  _index_slot(dev, k) = sub;
  sub->index = static_cast<uint16_t>(k);
  dev->sub_count = static_cast<uint16_t>(k + 1);
  return true;
}

void _index_remove(device_t *dev, cov_subscription_t *sub) noexcept {
  const uint32_t last = static_cast<uint32_t>(dev->sub_count - 1);
  cov_subscription_t *moved = _index_slot(dev, last);
  _index_slot(dev, sub->index) = moved;
  moved->index = sub->index;
  dev->sub_count = static_cast<uint16_t>(last);
  if (last % DEVICE_SUB_BLOCK_SIZE == 0) {
    free(dev->sub_index[last / DEVICE_SUB_BLOCK_SIZE]);
    dev->sub_index[last / DEVICE_SUB_BLOCK_SIZE] = nullptr;
  }
}

// Ends a subscription: timer, transaction, list, index, tree, memory.
void _sub_free(cov_subscription_t *sub) noexcept {
  (void)tw_timer_unregister(tw_default(), &sub->lifetime);
  if (sub->in_flight) {
    tsm_delegate_destroy(sub->in_flight);
    sub->in_flight = nullptr;
  }
  cov_object_t *o = sub->object;
  list_remove(&sub->link);
  if (device_t *dev = o->owner ? device_of(o->owner) : nullptr) _index_remove(dev, sub);
  (void)rb_erase(&sub->node, &o->subs);
  delete sub;
}

// Ends a subscription that its peer or its lifetime ended. One still in
// flight may have held the object out of the queue (it waited for its
// answer), so the object is queued again while others are pending.
void _sub_end(cov_subscription_t *sub) noexcept {
  cov_object_t *o = sub->object;
  _sub_free(sub);
  if (!list_empty(&o->pending)) cov_notify_schedule(o);
}

// A change held back for an answer goes in front; a renewal waits behind the
// others, so that a peer renewing eagerly cannot keep them waiting.
enum class pending_at { head, tail };

void _make_pending(cov_subscription_t *sub, pending_at at) noexcept {
  list_remove(&sub->link);
  if (at == pending_at::head)
    list_push_head(&sub->object->pending, &sub->link);
  else
    list_push_tail(&sub->object->pending, &sub->link);
  cov_notify_schedule(sub->object);
}

void cov_subscription_timeout(tw_timer_t *timer) noexcept {
  if (!timer) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  cov_subscription_t *sub = container_of(timer, &cov_subscription_t::lifetime);
  if (!sub->object) {
    LOG_ERROR(app_log_level, "no object cov struct linked");
    return;
  }
  _sub_end(sub);
}

// Arms (lifetime > 0) or cancels the lifetime timer; false when arming failed.
bool _sub_arm(cov_subscription_t *sub, uint32_t lifetime) noexcept {
  if (lifetime == 0) {
    (void)tw_timer_unregister(tw_default(), &sub->lifetime);
    return true;
  }
  uint64_t ms = uint64_t{lifetime} * 1000;
  if (ms > k_lifetime_max_ms) ms = k_lifetime_max_ms;
  return tw_timer_register(tw_default(), &sub->lifetime, ms, cov_subscription_timeout) >= 0;
}

int _refuse(cov_subscribe_req_t *req, error_class cls, error_code code) noexcept {
  req->err_class = static_cast<uint32_t>(cls);
  req->err_code = static_cast<uint32_t>(code);
  return -1;
}

// ---- sending --------------------------------------------------------------------

constexpr uint32_t k_scratch_room = 1497;
buf_space_t<k_scratch_room> s_scratch;

void _cov_notify_confirmed_ack_handler(tsm_delegate_t *d, buf_t *buf, int status) noexcept;

// The notification for sub into b; false when it does not fit.
bool _encode(cov_subscription_t *sub, buf_t *b) noexcept {
  cov_object_t *o = sub->object;
  device_t *dev = device_of(o->owner);
  if (!dev || !o->cls->cov || !o->cls->cov->encode) return false;
  if (!cov_notify_encode_init(dev, b, sub->confirmed, sub->process_id, cov_subscription_remaining(sub), o->id))
    return false;
  std::span<uint8_t> rest{b->data + b->length, static_cast<size_t>(b->limit - b->data) - b->length};
  const int n = o->cls->cov->encode(o, rest);
  if (n < 0) return false;
  b->length += static_cast<uint32_t>(n);
  rest = rest.subspan(static_cast<size_t>(n));
  size_t at = 0;
  auto put = [&](int k) {
    if (k < 0) return false;
    at += static_cast<size_t>(k);
    return true;
  };
  const uint8_t flags = o->reported_flags;
  if (!put(encode_context_unsigned(rest, 0, PROP_STATUS_FLAGS)) || !put(encode_opening_tag(rest.subspan(at), 2)) ||
      !put(encode_application_bits(rest.subspan(at), &flags, 4)) || !put(encode_closing_tag(rest.subspan(at), 2)))
    return false;
  b->length += static_cast<uint32_t>(at);
  return cov_notify_encode_end(b);
}

void _send_one_cov_notify(cov_object_t *o, cov_subscription_t *sub) noexcept {
  buf_t *b = &s_scratch.buf;
  const uint32_t room = max_apdu_largest < k_scratch_room ? max_apdu_largest : k_scratch_room;
  if (buf_init(b, room) < 0 || !_encode(sub, b)) {
    LOG_WARN(app_log_level, "encode notify of %s:#%u failed", enum_text_object_type(object_id_type(o->id)),
             object_id_instance(o->id));
  } else if (sub->confirmed) {
    sub->in_flight = tsm_address_request(o->owner, &sub->recipient, b, 0, _cov_notify_confirmed_ack_handler, sub);
    if (!sub->in_flight) LOG_WARN(app_log_level, "send confirmed notify failed");
  } else if (apdu_send(o->owner, &sub->recipient, b, 0, false) < 0) {
    LOG_WARN(app_log_level, "send unconfirmed notify failed");
  }
  list_remove(&sub->link);
  list_push_tail(&o->idle, &sub->link);
}

void _cov_notify_confirmed_ack_handler(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  if (!d) {
    LOG_ERROR(app_log_level, "null tsm");
    return;
  }
  auto *sub = static_cast<cov_subscription_t *>(tsm_delegate_getData(d));
  if (!sub) {
    LOG_ERROR(app_log_level, "null subscriber");
    tsm_delegate_destroy(d);
    return;
  }
  if (status == TSM_ENCODE && buf) {
    // No copy kept: the same notification again.
    if (!_encode(sub, buf)) buf->length = 0;
    return;
  }
  const std::span<const uint8_t> in = buf ? std::span<const uint8_t>{buf->data, buf->length} : std::span<const uint8_t>{};
  switch (status) {
    case TSM_SIMPLE_ACK:
      break;
    case TSM_COMPLEX_ACK:
      LOG_WARN(app_log_level, "complex ack is invalid");
      break;
    case TSM_ERROR: {
      uint32_t cls = 0, code = 0;
      const int n = bacerror_decode_class_code(in.data(), static_cast<uint32_t>(in.size()), &cls, &code);
      if (n > 0)
        LOG_WARN(app_log_level, "error_class(%d) error_code(%d)", static_cast<int>(cls), static_cast<int>(code));
      else
        LOG_WARN(app_log_level, "decode error_apdu failed(%d)", n);
      break;
    }
    case TSM_REJECT:
      LOG_WARN(app_log_level, "reject reason(%d)", in.empty() ? -1 : in[0]);
      break;
    case TSM_ABORT:
      LOG_WARN(app_log_level, "abort reason(%d)", in.empty() ? -1 : in[0]);
      break;
    default:
      if (status < 0)
        LOG_WARN(app_log_level, "request failed");
      else
        LOG_WARN(app_log_level, "unknown apdu type(%d)", status);
      break;
  }
  sub->in_flight = nullptr;
  if (sub->resend) {
    sub->resend = 0;
    _make_pending(sub, pending_at::head);
  }
  tsm_delegate_destroy(d);
}

// ---- class operations ------------------------------------------------------------

int _cov_start(object_t *obj) noexcept {
  _snapshot(_cov(obj));
  return 0;
}

void _cov_stop(object_t *obj) noexcept {
  cov_object_t *o = _cov(obj);
  list_remove(&o->queue);
  while (!list_empty(&o->pending)) _sub_free(container_of(list_first(&o->pending), &cov_subscription_t::link));
  while (!list_empty(&o->idle)) _sub_free(container_of(list_first(&o->idle), &cov_subscription_t::link));
}

// ---- settings ------------------------------------------------------------------------

struct cov_cfg_t {
  double max_average;
  double max_burst;
};

void _burst_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const cov_cfg_t *>(rec);
  lim->def = 5 * c->max_average;
  lim->min = c->max_average;
}

constexpr conf_msgs_t k_average_msgs = {
    .missing = "no %s defined, use %f",
    .too_small = "%s(%f) too small, use %f",
    .too_large = "%s(%f) too large, use %f",
    .bad_type = "%s should be number",
};
constexpr conf_msgs_t k_burst_msgs = {
    .missing = "no %s defined, use %f",
    .too_small = "%s(%f) too small, use %f instead",
    .too_large = "%s(%f) too large use %f in stead",
    .bad_type = "%s should be number",
};

constexpr conf_key_t k_cov_keys[] = {
    {.key = "cov_notify_max_average", .kind = conf_kind_t::number, .lim = {2.0, 0.2, 50.0},
     .field = offsetof(cov_cfg_t, max_average), .msgs = &k_average_msgs},
    {.key = "cov_notify_max_burst", .kind = conf_kind_t::number, .lim = {10.0, 0.2, 250.0},
     .field = offsetof(cov_cfg_t, max_burst), .adjust = _burst_limits, .msgs = &k_burst_msgs},
};

// ---- Active_COV_Subscriptions ---------------------------------------------------------

int _subscription_item(std::span<uint8_t> out, uint32_t i, void *user) noexcept {
  auto *dev = static_cast<device_t *>(user);
  if (i >= dev->sub_count) return -EINVAL;
  const cov_subscription_t *s = _index_slot(dev, i);
  const unsigned mac_len = s->recipient.mac_len < BACNET_MAC_MAX ? s->recipient.mac_len : BACNET_MAC_MAX;
  size_t at = 0;
  bool ok = true;
  auto put = [&](int n) {
    if (n < 0) ok = false;
    if (ok) at += static_cast<size_t>(n);
  };
  auto rest = [&] { return out.subspan(at); };
  put(encode_opening_tag(rest(), 0));
  if (ok) put(encode_opening_tag(rest(), 0));
  if (ok) put(encode_opening_tag(rest(), 1));
  if (ok) put(encode_application_unsigned(rest(), s->recipient.net));
  if (ok) put(encode_application_octet_string(rest(), {s->recipient.mac, mac_len}));
  if (ok) put(encode_closing_tag(rest(), 1));
  if (ok) put(encode_closing_tag(rest(), 0));
  if (ok) put(encode_context_unsigned(rest(), 1, s->process_id));
  if (ok) put(encode_closing_tag(rest(), 0));
  if (ok) put(encode_opening_tag(rest(), 1));
  if (ok) put(encode_context_object_id(rest(), 0, s->object->id));
  if (ok) put(encode_context_unsigned(rest(), 1, PROP_PRESENT_VALUE));
  if (ok) put(encode_closing_tag(rest(), 1));
  if (ok) put(encode_context_boolean(rest(), 2, s->confirmed != 0));
  if (ok) put(encode_context_unsigned(rest(), 3, cov_subscription_remaining(s)));
  return ok ? static_cast<int>(at) : -EMSGSIZE;
}

}  // namespace

// ---- status flags ----------------------------------------------------------------

uint8_t object_status_flags(const object_t *obj) noexcept {
  const cov_object_t *o = _cov(obj);
  uint8_t f = 0;
  if (o->state & COV_STATE_EVENT_MASK) f |= STATUS_IN_ALARM;
  if (o->reliability != RELIABILITY_NO_FAULT) f |= STATUS_FAULT;
  if (o->state & COV_STATE_OVERRIDDEN) f |= STATUS_OVERRIDDEN;
  if (o->state & COV_STATE_OUT_OF_SERVICE) f |= STATUS_OUT_OF_SERVICE;
  return f;
}

bool object_out_of_service(const object_t *obj) noexcept {
  return (_cov(obj)->state & COV_STATE_OUT_OF_SERVICE) != 0;
}

uint16_t object_reliability(const object_t *obj) noexcept { return _cov(obj)->reliability; }

void object_out_of_service_set(object_t *obj, bool flag) noexcept {
  cov_object_t *o = _cov(obj);
  if (object_out_of_service(o) == flag) return;
  if (flag) {
    o->state |= COV_STATE_OUT_OF_SERVICE;
  } else {
    o->state &= static_cast<uint8_t>(~COV_STATE_OUT_OF_SERVICE);
    o->reliability = RELIABILITY_NO_FAULT;
  }
  if (o->value_hook) o->value_hook(o);
  if (o->cls->cov) object_cov_changed(o);
}

void object_reliability_set(object_t *obj, uint16_t value) noexcept {
  cov_object_t *o = _cov(obj);
  const bool was_fault = o->reliability != RELIABILITY_NO_FAULT;
  o->reliability = value;
  if (was_fault != (value != RELIABILITY_NO_FAULT) && o->cls->cov) object_cov_changed(o);
}

object_cls_t *object_cls_create_seor(bool event_state, bool out_of_service, prop_group_t reliability) noexcept {
  object_cls_t *c = object_cls_create();
  if (!c) {
    LOG_ERROR(app_log_level, "create base impl failed");
    return nullptr;
  }
  const property_def_t defs[] = {
      {"PROP_STATUS_FLAGS", PROP_STATUS_FLAGS, prop_group_t::required, 0, _read_status_flags, nullptr},
      {"PROP_EVENT_STATE", PROP_EVENT_STATE, prop_group_t::required, 0, _read_event_state, nullptr},
      {"PROP_OUT_OF_SERVICE", PROP_OUT_OF_SERVICE, prop_group_t::required, 0, _read_out_of_service,
       _write_out_of_service},
      {"PROP_RELIABILITY", PROP_RELIABILITY, reliability, 0, _read_reliability, _write_reliability},
  };
  const bool wanted[] = {true, event_state, out_of_service, true};
  for (size_t i = 0; i < std::size(defs); ++i) {
    if (wanted[i] && !object_cls_extend_all(c, {&defs[i], 1}, __func__)) {
      object_cls_destroy(c);
      return nullptr;
    }
  }
  c->record_size = sizeof(cov_object_t);
  c->place = object_place<cov_object_t>;
  c->unplace = object_unplace<cov_object_t>;
  return c;
}

object_cls_t *object_cls_create_cov() noexcept {
  object_cls_t *c = object_cls_create_seor(true, true, prop_group_t::optional);
  if (!c) {
    LOG_ERROR(app_log_level, "create SEOR impl failed");
    return nullptr;
  }
  c->start = _cov_start;
  c->stop = _cov_stop;
  return c;
}

// ---- change of value ------------------------------------------------------------

void object_cov_notify(object_t *obj) noexcept {
  if (!obj) {
    LOG_ERROR(app_log_level, "invalid argument");
    return;
  }
  if (!obj->cls || !obj->cls->cov) {
    LOG_ERROR(app_log_level, "do not support COV Reporting");
    return;
  }
  cov_object_t *o = _cov(obj);
  if (list_empty(&o->idle)) return;
  // The idle ones go in front, in their order.
  list_link_t *first = o->pending.next;
  while (!list_empty(&o->idle)) {
    list_link_t *l = list_pop_head(&o->idle);
    list_insert_between(l, first->prev, first);
  }
  cov_notify_schedule(o);
}

void object_cov_changed(object_t *obj) noexcept {
  if (!obj || !obj->cls || !obj->cls->cov) {
    object_cov_notify(obj);
    return;
  }
  _snapshot(_cov(obj));
  object_cov_notify(obj);
}

uint32_t cov_subscription_remaining(const cov_subscription_t *sub) noexcept {
  if (!list_linked(&sub->lifetime.link)) return 0;
  const uint32_t ticks = sub->lifetime.expire - tw_get_tick(tw_default());
  if (static_cast<int32_t>(ticks) <= 0) return 1;
  const uint32_t s = ticks / (1000 / TW_TICK_MS);
  return s > 0 ? s : 1;
}

int object_cov_subscribe(app_layer_t *layer, const bacnet_address_t *recipient, cov_subscribe_req_t *req) noexcept {
  if (!layer || !recipient || !req) {
    LOG_ERROR(app_log_level, "null argument");
    return -1;
  }
  object_t *obj = object_find(layer, req->object_id);
  if (!obj) return _refuse(req, error_class::object, error_code::unknown_object);
  if (!obj->cls->cov) return _refuse(req, error_class::object, error_code::optional_functionality_not_supported);
  cov_object_t *o = _cov(obj);
  device_t *dev = device_of(layer);
  if (!dev) return _refuse(req, error_class::object, error_code::unknown_object);

  if (cov_subscription_t *sub = _sub_find(o, req->process_id, recipient)) {
    if (req->cancellation) {
      _sub_end(sub);
      return 0;
    }
    if (!_sub_arm(sub, req->lifetime)) return _refuse(req, error_class::resources, error_code::other);
    sub->confirmed = req->confirmed;
    if (!sub->in_flight)
      _make_pending(sub, pending_at::tail);
    else
      sub->resend = 1;
    return 0;
  }
  if (req->cancellation) return 0;
  if (dev->sub_count >= COV_SUBSCRIPTIONS_MAX)
    return _refuse(req, error_class::resources, error_code::no_space_to_add_list_element);
  auto *sub = new (std::nothrow) cov_subscription_t{};
  if (!sub) return _refuse(req, error_class::resources, error_code::out_of_memory);
  sub->recipient = *recipient;
  sub->process_id = req->process_id;
  sub->object = o;
  sub->confirmed = req->confirmed;
  if (!_sub_arm(sub, req->lifetime)) {
    LOG_ERROR(app_log_level, "register timer failed");
    delete sub;
    return _refuse(req, error_class::resources, error_code::other);
  }
  if (!_index_add(dev, sub)) {
    LOG_ERROR(app_log_level, "not enough memory");
    (void)tw_timer_unregister(tw_default(), &sub->lifetime);
    delete sub;
    return _refuse(req, error_class::resources, error_code::out_of_memory);
  }
  _sub_tree_insert(o, sub);
  // Behind the others, as a renewal: cancelling and subscribing again gains nothing.
  _make_pending(sub, pending_at::tail);
  return 0;
}

int object_read_active_cov_subscriptions_RR(object_t *obj, property_access_t *a, read_range_t *range) noexcept {
  auto *dev = static_cast<device_t *>(obj);
  return prop_read_array(a, range, dev->sub_count, 42, _subscription_item, dev);
}

// ---- notifier --------------------------------------------------------------------

void cov_notify_run(tw_timer_t *timer) noexcept {
  notifier_t &n = s_notifier;
  (void)timer;
  tw_t *wheel = tw_default();
  const uint32_t now = tw_get_tick(wheel);
  if (tw_is_busy(wheel) == 1) {
    n.work = 0;
  } else {
    const uint32_t e = now - n.timer.expire;
    n.timer.expire = now;
    if (e > 0 && static_cast<int32_t>(e) > 0) {
      n.work = 0;
      const uint64_t whole = (n.level + n.drain - 1) / n.drain;
      n.level = e >= whole ? 0 : n.level - uint64_t{n.drain} * e;
    }
  }
  bool stop = false;
  while (!stop && !list_empty(&n.queue)) {
    cov_object_t *o = container_of(list_first(&n.queue), &cov_object_t::queue);
    if (list_empty(&o->pending)) {
      list_remove(&o->queue);
      continue;
    }
    cov_subscription_t *sub = container_of(list_first(&o->pending), &cov_subscription_t::link);
    if (!sub->in_flight) {
      _send_one_cov_notify(o, sub);
      // Round robin: the object waits behind the others for its next one.
      if (list_linked(&o->queue)) list_move_tail(&n.queue, &o->queue);
      n.level += k_cost;
      if (n.level > n.capacity) {
        stop = true;
      } else {
        n.work += k_work_send;
        stop = n.work >= n.work_cap;
      }
    } else if (sub->resend) {
      list_remove(&o->queue);
    } else {
      sub->resend = 1;
      list_move_tail(&o->pending, &sub->link);
      n.work += k_work_skip;
      stop = n.work >= n.work_cap;
    }
  }
  if (!stop) return;
  const uint64_t wait = n.level <= n.capacity ? 1 : (n.level - n.capacity) / n.drain + 1;
  const uint64_t drained = wait * n.drain;
  n.level = n.level > drained ? n.level - drained : 0;
  (void)tw_timer_register(wheel, &n.timer, wait * TW_TICK_MS, cov_notify_run);
}

int cov_notify_init(json_item_t *conf) noexcept {
  if (!conf) {
    LOG_ERROR(app_log_level, "null argument");
    return -EINVAL;
  }
  cov_cfg_t c{};
  if (conf_read(conf, k_cov_keys, &c, __func__, app_log_level) < 0) return -EINVAL;
  notifier_t &n = s_notifier;
  n.drain = static_cast<uint32_t>(c.max_average * 10 * 50);
  n.capacity = static_cast<uint32_t>(c.max_burst * 10000);
  n.work_cap = static_cast<uint32_t>((uint64_t{n.capacity} * 50 + 1249999) / 1250000);
  n.level = 0;
  n.work = 0;
  n.timer.handler = cov_notify_run;
  n.timer.expire = tw_get_tick(tw_default());
  return 0;
}

void cov_notify_exit() noexcept {
  el_t *loop = el_default();
  const bool synced = !el_on_loop_thread(loop) && el_sync(loop) == 0;
  (void)tw_timer_unregister(tw_default(), &s_notifier.timer);
  while (!list_empty(&s_notifier.queue)) (void)list_pop_head(&s_notifier.queue);
  if (synced) (void)el_unsync(loop);
}

void cov_notify_get_stats(cov_notify_stats_t *out) noexcept {
  const notifier_t &n = s_notifier;
  *out = {n.level, n.drain, n.capacity, n.work_cap, static_cast<uint32_t>(list_count(&n.queue))};
}

int cov_client_init() noexcept { return 0; }
void cov_client_exit() noexcept {}
