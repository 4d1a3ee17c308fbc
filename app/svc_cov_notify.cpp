// COV notifications: the PDU head and tail the notifier builds its
// notifications with, and the received ones. The daemon subscribes to
// nothing, so a received notification is only checked: the unconfirmed one
// is dropped, the confirmed one answered with unknown-subscription.
#include <cerrno>

#include "app/app_layer.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

namespace {

constexpr uint32_t k_object_device = 8;
constexpr uint8_t k_closing_4 = 0x4F;

int _bad(const char *what, int rc) noexcept {
  LOG_WARN_AS(app_log_level, "cov_notify_decode_service_request", what, rc);
  return static_cast<int>(reject_reason::invalid_tag);
}

// One notification at a time on the default loop: the record is not on the stack.
cov_notify_data_t g_notify;

}  // namespace

bool cov_notify_encode_init(const object_t *device, buf_t *b, bool confirmed, uint32_t process_id,
                            uint32_t time_remaining, uint32_t monitored_id) noexcept {
  if (device == nullptr || b == nullptr || b->data == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return false;
  }
  const std::span<uint8_t> room = svc_reply_room(b);
  svc_out_t o{room.data(), room.size()};
  const size_t head = confirmed ? 4 : 2;
  if (room.size() < head) return false;
  if (confirmed) {
    room[0] = static_cast<uint8_t>(pdu_type::confirmed_request) << 4;
    room[1] = 0;
    room[2] = 0;
    room[3] = static_cast<uint8_t>(confirmed_service::cov_notification);
  } else {
    room[0] = static_cast<uint8_t>(pdu_type::unconfirmed_request) << 4;
    room[1] = static_cast<uint8_t>(unconfirmed_service::cov_notification);
  }
  o.len = head;
  o.put(encode_context_unsigned(o.rest(), 0, process_id));
  o.put(encode_context_object_id(o.rest(), 1, device->id));
  o.put(encode_context_object_id(o.rest(), 2, monitored_id));
  o.put(encode_context_unsigned(o.rest(), 3, time_remaining));
  o.put(encode_opening_tag(o.rest(), 4));
  if (!o.ok) return false;
  b->length = static_cast<uint32_t>(o.len);
  return o.len < room.size();
}

bool cov_notify_encode_end(buf_t *b) noexcept {
  if (b == nullptr || b->data == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return false;
  }
  const size_t room = static_cast<size_t>(b->limit - b->data);
  if (b->length >= room) return false;
  b->data[b->length++] = k_closing_4;
  return true;
}

int cov_notify_decode_service_request(std::span<const uint8_t> data, cov_notify_data_t *r) noexcept {
  r->count = 0;
  r->data = data.data();
  if (data.empty()) {
    LOG_WARN(app_log_level, "invalid request_len(%d)", 0);
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  size_t at = 0;
  auto rest = [&] { return data.subspan(at); };
  int n = decode_context_unsigned(rest(), 0, &r->process_id);
  if (n < 0) return _bad("decode Subscriber Process Identifier failed(%d)", n);
  at += static_cast<size_t>(n);
  uint32_t dev = 0;
  if ((n = decode_context_object_id(rest(), 1, &dev)) < 0) return _bad("decode Initiating Device Identifier failed(%d)", n);
  if (object_id_type(dev) != k_object_device) return _bad("invalid object_type(%d)", static_cast<int>(object_id_type(dev)));
  r->device_instance = object_id_instance(dev);
  at += static_cast<size_t>(n);
  if ((n = decode_context_object_id(rest(), 2, &r->monitored_id)) < 0)
    return _bad("decode Monitored Object Identifier failed(%d)", n);
  at += static_cast<size_t>(n);
  if ((n = decode_context_unsigned(rest(), 3, &r->time_remaining)) < 0) return _bad("decode Time Remaining failed(%d)", n);
  at += static_cast<size_t>(n);
  if ((n = decode_opening_tag(rest(), 4)) < 0) return _bad("decode opening tag of ListOfValues failed(%d)", n);
  at += static_cast<size_t>(n);
  if (at >= data.size()) {
    LOG_WARN(app_log_level, "invalid request_len(%d)", static_cast<int>(data.size()));
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  if (data.back() != k_closing_4) return _bad("decode closing tag of ListOfValues failed(%d)", data.back());
  // The values lie between the opening tag and the last octet.
  const std::span<const uint8_t> list = data.first(data.size() - 1);
  while (at < list.size()) {
    if (r->count >= COV_NOTIFY_VALUES_MAX) {
      LOG_WARN(app_log_level, "too many values(%u)", static_cast<unsigned>(r->count));
      return static_cast<int>(reject_reason::buffer_overflow);
    }
    cov_notify_value_t &v = r->values[r->count];
    auto vrest = [&] { return list.subspan(at); };
    if ((n = decode_context_enumerated(vrest(), 0, &v.property)) < 0) return _bad("decode PropertyID failed(%d)", n);
    at += static_cast<size_t>(n);
    int used = 0;
    const int rc = svc_decode_index(vrest(), 1, &v.array_index, &used, __func__,
                                    "decode property array index failed", "too large ArrayIndex");
    if (rc != SVC_DECODE_OK) return rc;
    at += static_cast<size_t>(used);
    if (at >= list.size()) {
      LOG_WARN(app_log_level, "invalid request_len(%d)", static_cast<int>(data.size()));
      return static_cast<int>(reject_reason::missing_required_parameter);
    }
    n = decode_enclosed_length(vrest(), 2);
    if (n == TAG_SHORT) {
      LOG_WARN(app_log_level, "decode listOfValue overflow");
      return static_cast<int>(reject_reason::missing_required_parameter);
    }
    if (n < 0) return _bad("decode property value failed(%d)", n);
    const int open = decode_opening_tag(vrest(), 2);
    v.offset = static_cast<uint16_t>(at + static_cast<size_t>(open));
    v.length = static_cast<uint16_t>(n - 2 * open);
    at += static_cast<size_t>(n);
    r->count++;
  }
  return SVC_DECODE_OK;
}

void handler_ucov_notification(app_layer_t *, std::span<const uint8_t> data, buf_t *, const bacnet_address_t *) noexcept {
  if (data.data() == nullptr || data.empty()) {
    LOG_ERROR(app_log_level, "invalid argument");
    return;
  }
  const int rc = cov_notify_decode_service_request(data, &g_notify);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    return;
  }
  if (g_notify.process_id != 0)
    LOG_WARN(app_log_level, "not find ProcessID(%d) handler", static_cast<int>(g_notify.process_id));
}

void handler_ccov_notification(app_layer_t *, confirmed_request_t *req, buf_t *reply, const bacnet_address_t *) noexcept {
  reply->length = 0;
  const int rc = cov_notify_decode_service_request({req->service_data, req->service_data_len}, &g_notify);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    svc_reply_reject(reply, req->invoke_id, rc);
    return;
  }
  LOG_WARN(app_log_level, "not find ProcessID(%d) handler", static_cast<int>(g_notify.process_id));
  svc_reply_error(reply, req->invoke_id, req->service_choice, static_cast<uint32_t>(error_class::services),
                  static_cast<uint32_t>(error_code::unknown_subscription));
}
