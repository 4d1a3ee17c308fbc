// AddListElement and RemoveListElement: one request decoder for both, the
// list writers of the object model apply the elements.
#include <cerrno>

#include "app/app_layer.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

namespace {

int _fail(int rc, const char *what) noexcept {
  if (rc == TAG_SHORT) {
    LOG_WARN_AS(app_log_level, "mle_decode_service_request", "missing required parameter");
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  LOG_WARN_AS(app_log_level, "mle_decode_service_request", "%s", what);
  return static_cast<int>(reject_reason::invalid_tag);
}

void _handle(const char *func, app_layer_t *layer, confirmed_request_t *req, buf_t *reply, uint32_t kind) noexcept {
  reply->length = 0;
  property_access_t a{};
  const int rc = mle_decode_service_request(req->service_data, req->service_data_len, &a);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN_AS(app_log_level, func, "decode service request failed, reject reason: %u", static_cast<unsigned>(rc));
    svc_reply_reject(reply, req->invoke_id, rc);
    return;
  }
  list_op_t op{kind, 0};
  const int w = object_write_property(layer, &a, &op);
  if (w == 0) {
    svc_reply_simple_ack(reply, req->invoke_id, req->service_choice);
    return;
  }
  svc_reply_write_failure(func, reply, req->invoke_id, &a, w, [&] {
    svc_reply_set(reply, list_element_error_encode(svc_reply_room(reply), req->invoke_id, &a, &op));
  });
}

}  // namespace

int mle_decode_service_request(const uint8_t *data, uint32_t length, property_access_t *a) noexcept {
  if (data == nullptr || a == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return static_cast<int>(reject_reason::other);
  }
  if (length < 10) {
    LOG_WARN(app_log_level, "invalid request_len(%d)", static_cast<int>(length));
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  const std::span<const uint8_t> in{data, length};
  size_t at = 0;
  auto rest = [&] { return in.subspan(at); };
  int n = decode_context_object_id(rest(), 0, &a->object_id);
  if (n < 0) return _fail(n, "decode object_id fail");
  at += static_cast<size_t>(n);
  if ((n = decode_context_enumerated(rest(), 1, &a->property)) < 0) return _fail(n, "invalid property_id");
  at += static_cast<size_t>(n);
  int used = 0;
  const int rc = svc_decode_index(rest(), 2, &a->array_index, &used, __func__, "invalid array_index",
                                  "too large array_index");
  if (rc != SVC_DECODE_OK) return rc;
  at += static_cast<size_t>(used);
  if (rest().empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return static_cast<int>(reject_reason::missing_required_parameter);
  }
  if ((n = decode_enclosed_length(rest(), 3)) < 0) {
    LOG_WARN(app_log_level, "invalid list of elements");
    return static_cast<int>(reject_reason::invalid_tag);
  }
  const int open = decode_opening_tag(rest(), 3);
  a->data = const_cast<uint8_t *>(data + at + static_cast<size_t>(open));
  a->length = static_cast<uint16_t>(n - 2 * open);
  a->priority = 16;
  at += static_cast<size_t>(n);
  if (at < length) {
    LOG_WARN(app_log_level, "too many arguments");
    return static_cast<int>(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

int list_element_error_encode(std::span<uint8_t> out, uint8_t invoke_id, const property_access_t *a,
                              const list_op_t *op) noexcept {
  if (a == nullptr || op == nullptr) return -EINVAL;
  if (out.size() < 3) return -EMSGSIZE;
  out[0] = static_cast<uint8_t>(pdu_type::error) << 4;
  out[1] = invoke_id;
  out[2] = static_cast<uint8_t>(op->kind == 0 ? confirmed_service::add_list_element
                                              : confirmed_service::remove_list_element);
  svc_out_t o{out.data(), out.size(), 3};
  o.put(encode_opening_tag(o.rest(), 0));
  o.put(encode_application_enumerated(o.rest(), a->err_class));
  o.put(encode_application_enumerated(o.rest(), a->err_code));
  o.put(encode_closing_tag(o.rest(), 0));
  o.put(encode_context_unsigned(o.rest(), 1, op->first_failed_element));
  return o.result();
}

void handler_add_list_element(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                              const bacnet_address_t *) noexcept {
  _handle(__func__, layer, req, reply, 0);
}

void handler_del_list_element(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                              const bacnet_address_t *) noexcept {
  _handle(__func__, layer, req, reply, 1);
}
