// SubscribeCOV: the request's decoder and the service handler around the
// subscription core of the COV base class.
#include <cstddef>

#include "app/app_layer.h"
#include "app/cov.h"
#include "app/enum_text.h"
#include "app/svc.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

namespace {

int _refuse(const char *what, int rc) noexcept {
  return svc_refuse_field("subscribe_cov_decode_service_request", rc, what, true);
}

std::span<uint8_t> _room(buf_t *reply) noexcept {
  return {reply->data, static_cast<size_t>(reply->limit - reply->data)};
}

}  // namespace

int subscribe_cov_decode_service_request(std::span<const uint8_t> data, cov_subscribe_req_t *req) noexcept {
  constexpr int k_missing = static_cast<int>(reject_reason::missing_required_parameter);
  if (data.empty()) {
    LOG_WARN(app_log_level, "missing argument");
    return k_missing;
  }
  size_t at = 0;
  int n = decode_context_unsigned(data, 0, &req->process_id);
  if (n < 0) return _refuse("decode Subscribe Process Identifier failed", n);
  at += static_cast<size_t>(n);
  n = decode_context_object_id(data.subspan(at), 1, &req->object_id);
  if (n < 0) return _refuse("decode Monitored Object Identifier failed", n);
  at += static_cast<size_t>(n);
  req->lifetime = 0;
  req->confirmed = 0;
  if (at == data.size()) {
    req->cancellation = 1;
    return SVC_DECODE_OK;
  }
  req->cancellation = 0;
  bool confirmed = false;
  n = decode_context_boolean(data.subspan(at), 2, &confirmed);
  if (n < 0) return _refuse("decode Issue Confirmed Notifications failed", n);
  req->confirmed = confirmed ? 1 : 0;
  at += static_cast<size_t>(n);
  if (at < data.size()) {
    n = decode_context_unsigned(data.subspan(at), 3, &req->lifetime);
    if (n < 0) return _refuse("decode Lifetime failed", n);
    at += static_cast<size_t>(n);
  }
  if (at < data.size()) {
    LOG_WARN(app_log_level, "too many arguments");
    return static_cast<int>(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_subscribeCOV(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                          const bacnet_address_t *src) noexcept {
  reply->length = 0;
  cov_subscribe_req_t rq{};
  const int rc = subscribe_cov_decode_service_request({req->service_data, req->service_data_len}, &rq);
  int n = 0;
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    n = apdu_encode_reject(_room(reply), req->invoke_id, static_cast<uint8_t>(rc));
  } else if (object_cov_subscribe(layer, src, &rq) == 0) {
    n = apdu_encode_simple_ack(_room(reply), req->invoke_id, static_cast<uint8_t>(confirmed_service::subscribe_cov));
  } else {
    LOG_WARN(app_log_level, "object %s:#%u %s: %s", enum_text_object_type(object_id_type(rq.object_id)),
             object_id_instance(rq.object_id), "error", enum_text_error_code(rq.err_code));
    n = apdu_encode_error(_room(reply), req->invoke_id, static_cast<uint8_t>(confirmed_service::subscribe_cov),
                          rq.err_class, rq.err_code);
  }
  reply->length = n > 0 ? static_cast<uint32_t>(n) : 0;
}
