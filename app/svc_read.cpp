// The read services a hosted device serves (ReadProperty, ReadPropertyMultiple,
// ReadRange), the ReadRange result framing for list and array readers, and
// the client codecs of ReadProperty and ReadPropertyMultiple.
#include <cerrno>
#include <cstring>

#include "app/app_layer.h"
#include "app/enum_text.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

namespace {

using out_t = svc_out_t;

// The request's (device, 4194303) means the receiving device.
uint32_t _own_id(const app_layer_t *layer, uint32_t id) noexcept {
  return id == OBJECT_ID_WILDCARD_DEVICE && layer->device ? layer->device->id : id;
}

// A request that did not decode is answered with a Reject: true.
bool _rejected(const char *func, buf_t *reply, const confirmed_request_t *req, int rc) noexcept {
  if (rc == SVC_DECODE_OK) return false;
  LOG_WARN_AS(app_log_level, func, "decode service request failed(%d)", rc);
  svc_reply_reject(reply, req->invoke_id, rc);
  return true;
}

// The ComplexACK head of ReadProperty and ReadRange: [0] object, [1] property, [2] index.
out_t _ack_head(buf_t *reply, const confirmed_request_t *req, uint32_t object_id, uint32_t property,
                uint32_t index) noexcept {
  out_t o{reply->data, static_cast<size_t>(reply->limit - reply->data)};
  o.put(apdu_encode_complex_ack_header(o.rest(), req->invoke_id, req->service_choice));
  o.put(encode_context_object_id(o.rest(), 0, object_id));
  o.put(encode_context_enumerated(o.rest(), 1, property));
  if (index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 2, index));
  return o;
}

property_access_t _access(uint32_t object_id, uint32_t property, uint32_t index, out_t &o, size_t keep) noexcept {
  property_access_t a{};
  a.object_id = object_id;
  a.property = property;
  a.array_index = index;
  a.data = o.base + o.len;
  a.room = static_cast<uint32_t>(o.rest().size() - keep);
  return a;
}

// A reader's failure as the reply: an Error or an Abort PDU (logged), or
// nothing for a result that is neither.
void _reply_failure(const char *func, buf_t *reply, const confirmed_request_t *req, const property_access_t *a,
                    int n) noexcept {
  if (n == PROP_ERROR) {
    svc_log_failure(func, a, n);
    svc_reply_error(reply, req->invoke_id, req->service_choice, a->err_class, a->err_code);
  } else if (n == PROP_ABORT) {
    svc_log_failure(func, a, n);
    svc_reply_abort(reply, req->invoke_id, a->err_class);
  } else {
    LOG_ERROR_AS(app_log_level, func, "unknown error(%d)", n);
  }
}

}  // namespace

// ---- ReadProperty -----------------------------------------------------------------

int rp_decode_service_request(std::span<const uint8_t> data, rp_request_t *rq) noexcept {
  if (data.size() <= 6) {
    LOG_WARN(app_log_level, "missing required parameter");
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  size_t at = 0;
  auto fail = [](int rc, const char *what) { return svc_refuse_field("rp_decode_service_request", rc, what, false); };
  int n = decode_context_object_id(data, 0, &rq->object_id);
  if (n < 0) return fail(n, "invalid object_id");
  at += static_cast<size_t>(n);
  n = decode_context_enumerated(data.subspan(at), 1, &rq->property);
  if (n < 0) return fail(n, "invalid property_id");
  at += static_cast<size_t>(n);
  int used = 0;
  const int r = svc_decode_index(data.subspan(at), 2, &rq->array_index, &used, __func__, "invalid array_index",
                              "too large array_index");
  if (r != SVC_DECODE_OK) return r;
  at += static_cast<size_t>(used);
  if (at < data.size()) {
    LOG_WARN(app_log_level, "too many arguments");
    return static_cast<int>(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_read_property(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                           const bacnet_address_t *) noexcept {
  reply->length = 0;
  rp_request_t rq{};
  if (_rejected(__func__, reply, req, rp_decode_service_request({req->service_data, req->service_data_len}, &rq)))
    return;
  rq.object_id = _own_id(layer, rq.object_id);
  out_t o = _ack_head(reply, req, rq.object_id, rq.property, rq.array_index);
  o.put(encode_opening_tag(o.rest(), 3));
  if (!o.ok || o.rest().size() < 1) {
    LOG_WARN(app_log_level, "Message is too large");
    svc_reply_abort(reply, req->invoke_id, static_cast<uint32_t>(abort_reason::segmentation_not_supported));
    return;
  }
  property_access_t a = _access(rq.object_id, rq.property, rq.array_index, o, 1);
  const int n = object_read_property(layer, &a, nullptr);
  if (n < 0) {
    _reply_failure(__func__, reply, req, &a, n);
    return;
  }
  o.len += static_cast<size_t>(n);
  o.put(encode_closing_tag(o.rest(), 3));
  reply->length = static_cast<uint32_t>(o.len);
}

// ---- ReadPropertyMultiple -------------------------------------------------------------

int rpm_decode_service_request(std::span<const uint8_t> data, std::span<rpm_entry_t> entries,
                               uint32_t *count) noexcept {
  *count = 0;
  if (data.empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  constexpr int k_bad = static_cast<int>(reject_reason::invalid_tag);
  size_t at = 0;
  uint32_t n = 0;
  // Each value leaves at least one octet behind it: a closing tag follows.
  auto more = [&](int used) { return used > 0 && at + static_cast<size_t>(used) < data.size(); };
  while (at < data.size()) {
    if (n >= entries.size()) {
      LOG_WARN(app_log_level, "too many read access specifications(%u)", n);
      return static_cast<int>(reject_reason::buffer_overflow);
    }
    rpm_entry_t &obj = entries[n++];
    obj = rpm_entry_t{1, 0, ARRAY_INDEX_NONE};
    int u = decode_context_object_id(data.subspan(at), 0, &obj.id);
    if (!more(u)) {
      LOG_WARN(app_log_level, "invalid object_id");
      return k_bad;
    }
    at += static_cast<size_t>(u);
    u = decode_opening_tag(data.subspan(at), 1);
    if (!more(u)) {
      LOG_WARN(app_log_level, "invalid opening tag_number");
      return k_bad;
    }
    at += static_cast<size_t>(u);
    while (true) {
      u = decode_closing_tag(data.subspan(at), 1);
      if (u > 0) {
        at += static_cast<size_t>(u);
        break;
      }
      if (n >= entries.size()) {
        LOG_WARN(app_log_level, "too many read access specifications(%u)", n);
        return static_cast<int>(reject_reason::buffer_overflow);
      }
      rpm_entry_t &ref = entries[n++];
      ref = rpm_entry_t{0, 0, ARRAY_INDEX_NONE};
      u = decode_context_enumerated(data.subspan(at), 0, &ref.id);
      if (!more(u)) {
        LOG_WARN(app_log_level, "invalid property_id");
        return k_bad;
      }
      at += static_cast<size_t>(u);
      if (decode_is_context_tag(data.subspan(at), 1)) {
        u = decode_context_unsigned(data.subspan(at), 1, &ref.array_index);
        if (!more(u)) {
          LOG_WARN(app_log_level, "invalid array_index");
          return k_bad;
        }
        if (ref.array_index == ARRAY_INDEX_NONE) {
          LOG_WARN(app_log_level, "too large array_index");
          return static_cast<int>(reject_reason::parameter_out_of_range);
        }
        at += static_cast<size_t>(u);
      }
    }
  }
  *count = n;
  return SVC_DECODE_OK;
}

namespace {

enum class rpm_step_t { ok, abort, fail };

struct rpm_reply_t {
  app_layer_t *layer;
  out_t out;
  uint32_t abort_reason;
};

// [2] property, [3] index and the value in [4], or the inline error in [5].
rpm_step_t _rpm_read_one_property(rpm_reply_t *r, uint32_t object_id, uint32_t property, uint32_t index) noexcept {
  out_t &o = r->out;
  o.put(encode_context_enumerated(o.rest(), 2, property));
  if (index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 3, index));
  const size_t value_at = o.len;
  o.put(encode_opening_tag(o.rest(), 4));
  if (!o.ok || o.rest().size() < 2) {
    LOG_WARN_AS(app_log_level, "rpm_read_one_property", "response too big");
    r->abort_reason = static_cast<uint32_t>(abort_reason::segmentation_not_supported);
    return rpm_step_t::abort;
  }
  property_access_t a = _access(object_id, property, index, o, 1);
  const int n = object_read_property(r->layer, &a, nullptr);
  if (n >= 0) {
    o.len += static_cast<size_t>(n);
    o.put(encode_closing_tag(o.rest(), 4));
  } else if (n == PROP_ERROR) {
    svc_log_failure("rpm_read_one_property", &a, n);
    o.len = value_at;
    o.put(encode_opening_tag(o.rest(), 5));
    o.put(encode_application_enumerated(o.rest(), a.err_class));
    o.put(encode_application_enumerated(o.rest(), a.err_code));
    o.put(encode_closing_tag(o.rest(), 5));
  } else if (n == PROP_ABORT) {
    svc_log_failure("rpm_read_one_property", &a, n);
    r->abort_reason = a.err_class;
    return rpm_step_t::abort;
  } else {
    LOG_ERROR(app_log_level, "unknown error(%d)", n);
    return rpm_step_t::fail;
  }
  if (!o.ok) {
    r->abort_reason = static_cast<uint32_t>(abort_reason::segmentation_not_supported);
    return rpm_step_t::abort;
  }
  return rpm_step_t::ok;
}

// An inline error for a whole selector: [2] property, [3] index, [5] class and code.
void _rpm_inline_error(out_t &o, uint32_t property, uint32_t index, error_class cls, error_code code) noexcept {
  o.put(encode_context_enumerated(o.rest(), 2, property));
  if (index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 3, index));
  o.put(encode_opening_tag(o.rest(), 5));
  o.put(encode_application_enumerated(o.rest(), static_cast<uint32_t>(cls)));
  o.put(encode_application_enumerated(o.rest(), static_cast<uint32_t>(code)));
  o.put(encode_closing_tag(o.rest(), 5));
}

bool _is_selector(uint32_t p) noexcept { return p == PROP_ALL || p == PROP_REQUIRED || p == PROP_OPTIONAL; }

// One request at a time on the default loop: the work area is not on the stack.
struct rpm_work_t {
  rpm_entry_t entries[RPM_ENTRIES_MAX];
};
rpm_work_t g_rpm;

}  // namespace

void handler_read_property_multiple(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                    const bacnet_address_t *) noexcept {
  reply->length = 0;
  uint32_t count = 0;
  if (_rejected(__func__, reply, req,
                rpm_decode_service_request({req->service_data, req->service_data_len}, g_rpm.entries, &count)))
    return;
  rpm_reply_t r{layer, out_t{reply->data, static_cast<size_t>(reply->limit - reply->data)}, 0};
  out_t &o = r.out;
  o.put(apdu_encode_complex_ack_header(o.rest(), req->invoke_id, req->service_choice));
  rpm_step_t step = o.ok ? rpm_step_t::ok : rpm_step_t::abort;
  r.abort_reason = static_cast<uint32_t>(abort_reason::segmentation_not_supported);
  uint32_t object_id = 0;
  for (uint32_t i = 0; i < count && step == rpm_step_t::ok; ++i) {
    const rpm_entry_t &e = g_rpm.entries[i];
    if (e.is_object) {
      if (i > 0) o.put(encode_closing_tag(o.rest(), 1));
      object_id = _own_id(layer, e.id);
      o.put(encode_context_object_id(o.rest(), 0, object_id));
      o.put(encode_opening_tag(o.rest(), 1));
    } else if (_is_selector(e.id) && e.array_index != ARRAY_INDEX_NONE) {
      LOG_WARN(app_log_level, "property %s not a array", enum_text_property(e.id));
      _rpm_inline_error(o, e.id, e.array_index, error_class::property, error_code::property_is_not_an_array);
    } else if (_is_selector(e.id)) {
      const uint32_t *ids = nullptr;
      const int n = object_property_lists(layer, object_id, e.id, &ids);
      if (n < 0) {
        LOG_WARN(app_log_level, "object %s:#%u not found, discard special property %s",
                 enum_text_object_type(object_id_type(object_id)), object_id_instance(object_id),
                 enum_text_property(e.id));
        _rpm_inline_error(o, e.id, ARRAY_INDEX_NONE, error_class::object, error_code::unknown_object);
      } else if (n == 0) {
        LOG_WARN(app_log_level, "object %s:#%u special property %s is empty",
                 enum_text_object_type(object_id_type(object_id)), object_id_instance(object_id),
                 enum_text_property(e.id));
        _rpm_inline_error(o, e.id, ARRAY_INDEX_NONE, error_class::property, error_code::unknown_property);
      } else {
        for (int k = 0; k < n && step == rpm_step_t::ok; ++k)
          step = _rpm_read_one_property(&r, object_id, ids[k], ARRAY_INDEX_NONE);
      }
    } else {
      step = _rpm_read_one_property(&r, object_id, e.id, e.array_index);
    }
    // After every result the reply still needs room for what closes it.
    if (step == rpm_step_t::ok && (!o.ok || o.rest().empty())) step = rpm_step_t::abort;
  }
  if (step == rpm_step_t::ok && count > 0) o.put(encode_closing_tag(o.rest(), 1));
  if (step == rpm_step_t::ok && !o.ok) step = rpm_step_t::abort;
  switch (step) {
    case rpm_step_t::ok:
      reply->length = static_cast<uint32_t>(o.len);
      return;
    case rpm_step_t::abort:
      if (r.abort_reason == static_cast<uint32_t>(abort_reason::segmentation_not_supported))
        LOG_WARN(app_log_level, "response too big");
      svc_reply_abort(reply, req->invoke_id, r.abort_reason);
      return;
    case rpm_step_t::fail:
      return;
  }
}

// ---- ReadRange -------------------------------------------------------------------------

int rr_decode_service_request(std::span<const uint8_t> data, rr_request_t *rq, read_range_t *range) noexcept {
  *range = read_range_t{};
  size_t at = 0;
  auto rest = [&] { return data.subspan(at); };
  auto fail = [](int rc, const char *what) { return svc_refuse_field("rr_decode_service_request", rc, what, true); };
  if (data.empty()) {
    LOG_WARN(app_log_level, "missing argument");
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  int n = decode_context_object_id(rest(), 0, &rq->object_id);
  if (n < 0) return fail(n, "decode Object ID failed");
  at += static_cast<size_t>(n);
  n = decode_context_enumerated(rest(), 1, &rq->property);
  if (n < 0) return fail(n, "decode Property ID failed");
  at += static_cast<size_t>(n);
  rq->array_index = ARRAY_INDEX_NONE;
  if (!rest().empty() && decode_is_context_tag(rest(), 2)) {
    n = decode_context_unsigned(rest(), 2, &rq->array_index);
    if (n < 0) return fail(n, "decode Array Index failed");
    if (rq->array_index == ARRAY_INDEX_NONE) {
      LOG_WARN(app_log_level, "invalid array index");
      return static_cast<int>(reject_reason::parameter_out_of_range);
    }
    at += static_cast<size_t>(n);
  }
  if (rest().empty()) return SVC_DECODE_OK;
  tag_header_t h{};
  n = decode_tag_header(rest(), &h);
  if (n < 0 || h.kind != tag_kind::opening) {
    if (n == TAG_SHORT) return fail(n, "");
    LOG_WARN(app_log_level, "decode Range opening tag failed");
    return static_cast<int>(reject_reason::invalid_tag);
  }
  const uint8_t tag = h.number;
  at += static_cast<size_t>(n);
  switch (tag) {
    case 3:
      range->kind = rr_kind_t::position;
      n = decode_application_unsigned(rest(), &range->reference);
      if (n < 0) return fail(n, "decode ByPosition Reference Index failed");
      break;
    case 6:
      range->kind = rr_kind_t::sequence;
      n = decode_application_unsigned(rest(), &range->reference);
      if (n < 0) return fail(n, "decode BySequence Number failed");
      break;
    case 7:
      range->kind = rr_kind_t::time;
      n = decode_application_date(rest(), &range->date);
      if (n < 0) return fail(n, "decode ByTime Reference Date failed");
      at += static_cast<size_t>(n);
      n = decode_application_time(rest(), &range->time);
      if (n < 0) return fail(n, "decode ByTime Reference Time failed");
      break;
    default:
      LOG_WARN(app_log_level, "invalid Range tag number(%d)", tag);
      return static_cast<int>(reject_reason::invalid_tag);
  }
  at += static_cast<size_t>(n);
  int32_t count = 0;
  n = decode_application_signed(rest(), &count);
  if (n < 0) return fail(n, "decode Count failed");
  at += static_cast<size_t>(n);
  if (count == 0 || count < -32768 || count > 32767) {
    LOG_WARN(app_log_level, "invalid Count value(%d)", count);
    return static_cast<int>(reject_reason::parameter_out_of_range);
  }
  range->count = count;
  n = decode_closing_tag(rest(), tag);
  if (n < 0) return fail(n, "decode Range closing tag_number failed");
  at += static_cast<size_t>(n);
  if (at < data.size()) {
    LOG_WARN(app_log_level, "too many arguments");
    return static_cast<int>(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_read_range(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                        const bacnet_address_t *) noexcept {
  reply->length = 0;
  rr_request_t rq{};
  read_range_t range{};
  if (_rejected(__func__, reply, req,
                rr_decode_service_request({req->service_data, req->service_data_len}, &rq, &range)))
    return;
  rq.object_id = _own_id(layer, rq.object_id);
  out_t o = _ack_head(reply, req, rq.object_id, rq.property, rq.array_index);
  if (!o.ok) {
    LOG_WARN(app_log_level, "response too big");
    svc_reply_abort(reply, req->invoke_id, static_cast<uint32_t>(abort_reason::segmentation_not_supported));
    return;
  }
  property_access_t a = _access(rq.object_id, rq.property, rq.array_index, o, 0);
  const int n = object_read_property(layer, &a, &range);
  if (n < 0) {
    _reply_failure(__func__, reply, req, &a, n);
    return;
  }
  reply->length = static_cast<uint32_t>(o.len + static_cast<size_t>(n));
}

// ---- client codecs ------------------------------------------------------------------------

int rp_encode_apdu(std::span<uint8_t> out, uint32_t object_id, uint32_t property, uint32_t array_index) noexcept {
  if (!out.data()) return -EINVAL;
  if (out.size() < 4) return -EMSGSIZE;
  out_t o{out.data(), out.size(), 4};
  o.put(encode_context_object_id(o.rest(), 0, object_id));
  o.put(encode_context_enumerated(o.rest(), 1, property));
  if (array_index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 2, array_index));
  if (!o.ok) return -EMSGSIZE;
  out[0] = 0x00;
  out[3] = static_cast<uint8_t>(confirmed_service::read_property);
  return static_cast<int>(o.len);
}

int rp_ack_decode(std::span<const uint8_t> data, rp_ack_t *ack) noexcept {
  if (!ack || data.empty()) {
    LOG_ERROR(app_log_level, "invalid argument");
    return -1;
  }
  size_t at = 0;
  int n = decode_context_object_id(data, 0, &ack->object_id);
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid objectID");
    return -1;
  }
  at += static_cast<size_t>(n);
  n = decode_context_enumerated(data.subspan(at), 1, &ack->property);
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid PropertyID");
    return -1;
  }
  at += static_cast<size_t>(n);
  ack->array_index = ARRAY_INDEX_NONE;
  if (decode_is_context_tag(data.subspan(at), 2)) {
    n = decode_context_unsigned(data.subspan(at), 2, &ack->array_index);
    if (n < 0) {
      LOG_WARN(app_log_level, "invalid array index");
      return -1;
    }
    at += static_cast<size_t>(n);
  }
  n = decode_enclosed_length(data.subspan(at), 3);
  if (n < 0 || at + static_cast<size_t>(n) != data.size()) {
    if (n < 0)
      LOG_WARN(app_log_level, "invalid PropertyValue tag");
    else
      LOG_WARN(app_log_level, "invalid pdu_len(%d)", static_cast<int>(data.size()));
    return -1;
  }
  ack->value = data.data() + at + 1;
  ack->value_len = static_cast<uint32_t>(n - 2);
  return static_cast<int>(data.size());
}

namespace {

// Appends one encoding to b when it fits below (or at) the limit.
template <class F>
bool _rpm_append(buf_t *b, bool may_fill, F encode) noexcept {
  if (!b || !b->data || b->data + b->length > b->limit) return false;
  const std::span<uint8_t> room{b->data + b->length, static_cast<size_t>(b->limit - b->data) - b->length};
  const int n = encode(room);
  if (n < 0) return false;
  b->length += static_cast<uint32_t>(n);
  return may_fill ? b->data + b->length <= b->limit : b->data + b->length < b->limit;
}

}  // namespace

bool rpm_req_encode_init(buf_t *b) noexcept {
  if (!b) {
    LOG_ERROR(app_log_level, "null argument");
    return false;
  }
  b->length = 0;
  return _rpm_append(b, false, [](std::span<uint8_t> out) {
    if (out.size() < 4) return -EMSGSIZE;
    out[0] = 0x00;
    out[1] = out[2] = 0;
    out[3] = static_cast<uint8_t>(confirmed_service::read_prop_multiple);
    return 4;
  });
}

bool rpm_req_encode_object(buf_t *b, uint32_t object_id) noexcept {
  return _rpm_append(b, false, [object_id](std::span<uint8_t> out) {
    out_t o{out.data(), out.size()};
    o.put(encode_context_object_id(o.rest(), 0, object_id));
    o.put(encode_opening_tag(o.rest(), 1));
    return o.ok ? static_cast<int>(o.len) : -EMSGSIZE;
  });
}

bool rpm_req_encode_property(buf_t *b, uint32_t property, uint32_t array_index) noexcept {
  return _rpm_append(b, false, [property, array_index](std::span<uint8_t> out) {
    out_t o{out.data(), out.size()};
    o.put(encode_context_enumerated(o.rest(), 0, property));
    if (array_index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 1, array_index));
    return o.ok ? static_cast<int>(o.len) : -EMSGSIZE;
  });
}

bool rpm_req_encode_object_end(buf_t *b) noexcept {
  return _rpm_append(b, true, [](std::span<uint8_t> out) { return encode_closing_tag(out, 1); });
}

int rpm_ack_decode_init(rpm_ack_decoder_t *d, const uint8_t *data, uint32_t length) noexcept {
  if (!d || (!data && length)) {
    LOG_ERROR(app_log_level, "null arguments");
    return -EINVAL;
  }
  *d = rpm_ack_decoder_t{1, data, length};
  return 0;
}

namespace {

int _rpm_ack_err(int rc) noexcept { return rc == TAG_SHORT ? RPM_ACK_SHORT : RPM_ACK_BAD; }

void _rpm_ack_advance(rpm_ack_decoder_t *d, int n) noexcept {
  d->data += n;
  d->remaining -= static_cast<uint32_t>(n);
}

}  // namespace

int rpm_ack_decode_object(rpm_ack_decoder_t *d, uint32_t *object_id) noexcept {
  if (!d || !object_id || d->state == 0) {
    if (d && d->state == 0) LOG_ERROR(app_log_level, "decoder not initialized");
    return -1;
  }
  // Skip what the previous object still holds.
  while (d->state == 2 || d->state == 3) {
    rpm_ack_result_t r{};
    const int rc = rpm_ack_decode_property(d, &r);
    if (rc < 0) return rc;
  }
  if (d->remaining == 0) return 0;
  const std::span<const uint8_t> in{d->data, d->remaining};
  int n = decode_context_object_id(in, 0, object_id);
  if (n < 0) return _rpm_ack_err(n);
  _rpm_ack_advance(d, n);
  n = decode_opening_tag({d->data, d->remaining}, 1);
  if (n < 0) return _rpm_ack_err(n);
  _rpm_ack_advance(d, n);
  if (d->remaining == 0) return RPM_ACK_SHORT;
  d->state = 2;
  return 1;
}

int rpm_ack_decode_property(rpm_ack_decoder_t *d, rpm_ack_result_t *r) noexcept {
  if (!d || !r || d->state == 0) {
    if (d && d->state == 0) LOG_ERROR(app_log_level, "decoder not initialized");
    return -1;
  }
  if (d->state == 1) return 0;
  std::span<const uint8_t> in{d->data, d->remaining};
  int n = decode_closing_tag(in, 1);
  if (n > 0) {
    if (d->state == 2) return RPM_ACK_SHORT;
    _rpm_ack_advance(d, n);
    d->state = 1;
    return 0;
  }
  *r = rpm_ack_result_t{0, ARRAY_INDEX_NONE, nullptr, 0, 0, 0};
  n = decode_context_enumerated(in, 2, &r->property);
  if (n < 0) return _rpm_ack_err(n);
  size_t at = static_cast<size_t>(n);
  if (decode_is_context_tag(in.subspan(at), 3)) {
    n = decode_context_unsigned(in.subspan(at), 3, &r->array_index);
    if (n < 0) return _rpm_ack_err(n);
    if (r->array_index == ARRAY_INDEX_NONE) return RPM_ACK_BAD_INDEX;
    at += static_cast<size_t>(n);
  }
  if (decode_is_opening_tag(in.subspan(at), 4)) {
    n = decode_enclosed_length(in.subspan(at), 4);
    if (n < 0) return _rpm_ack_err(n);
    r->value = in.data() + at + 1;
    r->value_len = static_cast<uint32_t>(n - 2);
    at += static_cast<size_t>(n);
  } else {
    n = decode_opening_tag(in.subspan(at), 5);
    if (n < 0) return _rpm_ack_err(n);
    at += static_cast<size_t>(n);
    n = decode_application_enumerated(in.subspan(at), &r->err_class);
    if (n < 0) return _rpm_ack_err(n);
    at += static_cast<size_t>(n);
    n = decode_application_enumerated(in.subspan(at), &r->err_code);
    if (n < 0) return _rpm_ack_err(n);
    at += static_cast<size_t>(n);
    n = decode_closing_tag(in.subspan(at), 5);
    if (n < 0) return _rpm_ack_err(n);
    at += static_cast<size_t>(n);
  }
  if (at >= in.size()) return RPM_ACK_SHORT;
  _rpm_ack_advance(d, static_cast<int>(at));
  d->state = 3;
  return 1;
}
