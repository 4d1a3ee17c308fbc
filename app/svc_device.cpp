// Who-Is, I-Am, DeviceCommunicationControl, ReinitializeDevice, Who-Has and
// I-Have: their codecs, handlers and senders, and the DCC state with its
// duration timer.
#include "app/svc_device.h"

#include <cerrno>

#include "app/address.h"
#include "app/apdu_send.h"
#include "app/device.h"
#include "app/object.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "network/npdu.h"
#include "network/route.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/namechain.h"
#include "platform/tw.h"

namespace {

constexpr uint32_t k_max_high_limit = OBJECT_INSTANCE_MAX;  // 4194303
constexpr unsigned k_small_pdu = 50;                         // room of the PDUs sent here
constexpr uint32_t k_dcc_duration_max = 65535;               // minutes
constexpr uint32_t k_object_device = 8;

int _reason(reject_reason r) noexcept { return static_cast<int>(r); }

void _reply_reject(buf_t *reply, uint8_t invoke_id, int reason) noexcept {
  LOG_WARN_AS(app_log_level, "handler_device_communication_control", "decode service request failed(%d)", reason);
  svc_reply_reject(reply, invoke_id, reason);
}

// The layer's Device instance; false in client mode.
bool _device_instance(const app_layer_t *layer, uint32_t *instance) noexcept {
  if (layer == nullptr || layer->device == nullptr) return false;
  *instance = device_instance(layer);
  return true;
}

// A refused I-Am value: running past the end is a missing parameter,
// anything else wrong an invalid tag with its own line.
int _iam_fail(int rc, const char *what) noexcept {
  if (rc == TAG_SHORT) {
    LOG_WARN_AS(app_log_level, "iam_decode_service_request", "missing required parameter");
    return _reason(reject_reason::missing_required_parameter);
  }
  LOG_WARN_AS(app_log_level, "iam_decode_service_request", "%s", what);
  return _reason(reject_reason::invalid_tag);
}

// The layer's own I-Am to dst with the largest APDU the router carries.
int _inner_send_iam(app_layer_t *layer, const bacnet_address_t *dst) noexcept {
  uint32_t instance = 0;
  if (!_device_instance(layer, &instance)) return -EINVAL;
  buf_space_t<k_small_pdu> pdu;
  if (buf_init(&pdu.buf, k_small_pdu) < 0) return -EINVAL;
  const iam_data_t iam{instance, max_apdu_largest, IAM_NO_SEGMENTATION, BACNET_VENDOR_ID};
  const int n = iam_encode_apdu(svc_reply_room(&pdu.buf), &iam);
  if (n < 0) return n;
  pdu.buf.length = static_cast<uint32_t>(n);
  const int rc = apdu_send(layer, dst, &pdu.buf, 0, false);
  if (rc < 0) LOG_WARN(app_log_level, "apdu send failed");
  return rc;
}

}  // namespace

// ---- Who-Is ---------------------------------------------------------------------------

int whois_decode_service_request(std::span<const uint8_t> data, uint32_t *low, uint32_t *high) noexcept {
  if (low == nullptr || high == nullptr || (data.data() == nullptr && !data.empty())) {
    LOG_ERROR(app_log_level, "null argument");
    return 0;
  }
  if (data.empty()) {
    *low = 0;
    *high = k_max_high_limit;
    return SVC_DECODE_OK;
  }
  uint32_t lo = 0, hi = 0;
  int n = decode_context_unsigned(data, 0, &lo);
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid low limit");
    return _reason(reject_reason::invalid_tag);
  }
  data = data.subspan(static_cast<size_t>(n));
  n = decode_context_unsigned(data, 1, &hi);
  if (n == TAG_SHORT && decode_is_context_tag(data, 1)) {
    LOG_WARN(app_log_level, "missing required parameter");
    return _reason(reject_reason::missing_required_parameter);
  }
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid high limit");
    return _reason(reject_reason::invalid_tag);
  }
  if (data.size() > static_cast<size_t>(n)) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reason(reject_reason::too_many_arguments);
  }
  if (hi > k_max_high_limit) {
    LOG_WARN(app_log_level, "too large high limit(%d)", static_cast<int>(hi));
    return _reason(reject_reason::parameter_out_of_range);
  }
  if (hi < lo) {
    LOG_WARN(app_log_level, "low limit(%d) > high limit(%d)", static_cast<int>(lo), static_cast<int>(hi));
    return _reason(reject_reason::inconsistent_parameters);
  }
  *low = lo;
  *high = hi;
  return SVC_DECODE_OK;
}

void handler_who_is(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                    const bacnet_address_t *) noexcept {
  if (layer == nullptr || reply == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  uint32_t low = 0, high = 0;
  const int rc = whois_decode_service_request(data, &low, &high);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    return;
  }
  uint32_t instance = 0;
  if (!_device_instance(layer, &instance) || instance < low || instance > high) return;
  (void)Build_I_Am_Service(reply, instance, current_max_apdu, BACNET_VENDOR_ID, IAM_NO_SEGMENTATION);
}

int Send_WhoIs(app_layer_t *layer, const bacnet_address_t *dst, int32_t low, int32_t high) noexcept {
  buf_space_t<k_small_pdu> pdu;
  if (buf_init(&pdu.buf, k_small_pdu) < 0) return -EINVAL;
  std::span<uint8_t> out = svc_reply_room(&pdu.buf);
  out[0] = 0x10;
  out[1] = static_cast<uint8_t>(unconfirmed_service::who_is);
  size_t len = 2;
  if (low >= 0 && high >= 0 && static_cast<uint32_t>(high) <= k_max_high_limit && low <= high) {
    const int a = encode_context_unsigned(out.subspan(len), 0, static_cast<uint32_t>(low));
    const int b = a < 0 ? a : encode_context_unsigned(out.subspan(len + static_cast<size_t>(a)), 1,
                                                       static_cast<uint32_t>(high));
    if (b < 0) return b;
    len += static_cast<size_t>(a + b);
  }
  pdu.buf.length = static_cast<uint32_t>(len);
  const int rc = apdu_send(layer, dst, &pdu.buf, 0, false);
  if (rc < 0) LOG_WARN(app_log_level, "apdu send failed(%d)", rc);
  return rc;
}

int Send_WhoIs_Remote(app_layer_t *layer, int net, int32_t low, int32_t high) noexcept {
  if (high < low || low < -1 || high > static_cast<int32_t>(k_max_high_limit) || (low == -1 && high >= 0)) {
    LOG_ERROR(app_log_level, "invalid arguments low_limit(%d) high_limit(%d)", low, high);
    return -EINVAL;
  }
  const bacnet_address_t dst{static_cast<uint16_t>(net), 0, {}};
  return Send_WhoIs(layer, &dst, low, high);
}

// ---- I-Am --------------------------------------------------------------------------------

int iam_encode_apdu(std::span<uint8_t> out, const iam_data_t *iam) noexcept {
  if (out.size() < 2) return -EMSGSIZE;
  out[0] = 0x10;
  out[1] = static_cast<uint8_t>(unconfirmed_service::i_am);
  size_t len = 2;
  int n = encode_application_object_id(out.subspan(len), object_id(k_object_device, iam->instance));
  if (n < 0) return n;
  len += static_cast<size_t>(n);
  if ((n = encode_application_unsigned(out.subspan(len), iam->max_apdu)) < 0) return n;
  len += static_cast<size_t>(n);
  if ((n = encode_application_enumerated(out.subspan(len), iam->segmentation)) < 0) return n;
  len += static_cast<size_t>(n);
  if ((n = encode_application_unsigned(out.subspan(len), iam->vendor_id)) < 0) return n;
  return static_cast<int>(len + static_cast<size_t>(n));
}

int Build_I_Am_Service(buf_t *reply, uint32_t instance, uint32_t max_apdu, uint32_t vendor_id,
                       uint32_t segmentation) noexcept {
  if (reply == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return -EINVAL;
  }
  if (instance > OBJECT_INSTANCE_MAX) {
    LOG_ERROR(app_log_level, "instance(%u) overflow", instance);
    return -EINVAL;
  }
  const iam_data_t iam{instance, max_apdu, segmentation, vendor_id};
  const int n = iam_encode_apdu(svc_reply_room(reply), &iam);
  reply->length = n > 0 ? static_cast<uint32_t>(n) : 0;
  return n;
}

void Send_I_Am(app_layer_t *layer, const bacnet_address_t *dst) noexcept {
  if (layer == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  if (layer->device == nullptr) {
    LOG_ERROR(app_log_level, "failed cause client mode");
    return;
  }
  const bacnet_address_t global{BACNET_NET_GLOBAL_BCAST, 0, {}};
  if (_inner_send_iam(layer, dst != nullptr ? dst : &global) < 0) LOG_WARN(app_log_level, "inner send failed");
}

int iam_decode_service_request(std::span<const uint8_t> data, iam_data_t *iam) noexcept {
  if (data.empty()) return _iam_fail(TAG_SHORT, "");
  uint32_t id = 0;
  int n = decode_application_object_id(data, &id);
  if (n < 0) return _iam_fail(data[0] == 0xC4 ? n : TAG_BAD, "invalid object_id");
  if (object_id_type(id) != k_object_device) {
    LOG_WARN(app_log_level, "invalid object type(%u)", object_id_type(id));
    return _reason(reject_reason::invalid_tag);
  }
  iam->instance = object_id_instance(id);
  data = data.subspan(static_cast<size_t>(n));
  if ((n = decode_application_unsigned(data, &iam->max_apdu)) < 0) return _iam_fail(n, "invalid maxAPDU");
  data = data.subspan(static_cast<size_t>(n));
  if ((n = decode_application_enumerated(data, &iam->segmentation)) < 0) return _iam_fail(n, "invalid Segmentation support");
  data = data.subspan(static_cast<size_t>(n));
  if ((n = decode_application_unsigned(data, &iam->vendor_id)) < 0) return _iam_fail(n, "invalid vendor_id");
  if (data.size() > static_cast<size_t>(n)) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reason(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_i_am(app_layer_t *, std::span<const uint8_t> data, buf_t *, const bacnet_address_t *src) noexcept {
  if (src == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  iam_data_t iam{};
  const int rc = iam_decode_service_request(data, &iam);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    return;
  }
  (void)address_add(iam.instance, iam.max_apdu, src);
}

// ---- DeviceCommunicationControl --------------------------------------------------------

void handler_device_communication_control(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                          const bacnet_address_t *) noexcept {
  if (layer == nullptr || req == nullptr || reply == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  reply->length = 0;
  std::span<const uint8_t> in{req->service_data, req->service_data_len};
  if (req->service_data == nullptr) in = {};
  auto short_or = [](int n, reject_reason r) noexcept {
    return _reason(n == TAG_SHORT ? reject_reason::missing_required_parameter : r);
  };
  uint32_t minutes = 0;
  bool has_duration = false;
  int n;
  if (decode_is_context_tag(in, 0)) {
    has_duration = true;
    if ((n = decode_context_unsigned(in, 0, &minutes)) < 0)
      return _reply_reject(reply, req->invoke_id, short_or(n, reject_reason::invalid_tag));
    if (minutes > k_dcc_duration_max)
      return _reply_reject(reply, req->invoke_id, _reason(reject_reason::parameter_out_of_range));
    in = in.subspan(static_cast<size_t>(n));
  }
  if (in.empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return _reply_reject(reply, req->invoke_id, _reason(reject_reason::missing_required_parameter));
  }
  uint32_t enable_disable = 0;
  if ((n = decode_context_unsigned(in, 1, &enable_disable)) < 0) {
    LOG_WARN(app_log_level, "invalid enable-disable");
    return _reply_reject(reply, req->invoke_id, short_or(n, reject_reason::invalid_tag));
  }
  if (enable_disable > static_cast<uint32_t>(dcc_state::disable_initiation))
    return _reply_reject(reply, req->invoke_id, _reason(reject_reason::parameter_out_of_range));
  in = in.subspan(static_cast<size_t>(n));
  charstring_t password{};
  bool has_password = false;
  if (!in.empty() && decode_is_context_tag(in, 2)) {
    if ((n = decode_context_character_string(in, 2, &password)) < 0) {
      LOG_WARN(app_log_level, "invalid password");
      return _reply_reject(reply, req->invoke_id, short_or(n, reject_reason::invalid_tag));
    }
    has_password = true;
    in = in.subspan(static_cast<size_t>(n));
  }
  if (!in.empty()) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reply_reject(reply, req->invoke_id, _reason(reject_reason::too_many_arguments));
  }
  auto state = static_cast<dcc_state>(enable_disable);
  if (has_duration && minutes == 0) state = dcc_state::enable;
  const device_t *dev = device_of(layer);
  const std::string_view want = dev != nullptr ? text_view(&dev->password.text) : std::string_view();
  if (!want.empty() && (!has_password || !characterstring_equals(&password, want.data(),
                                                                 static_cast<uint32_t>(want.size())))) {
    const int e = apdu_encode_error(svc_reply_room(reply), req->invoke_id,
                                    static_cast<uint8_t>(confirmed_service::device_communication_control),
                                    static_cast<uint32_t>(error_class::security),
                                    static_cast<uint32_t>(error_code::password_failure));
    reply->length = e > 0 ? static_cast<uint32_t>(e) : 0;
    return;
  }
  dcc_set_status_duration(&layer->dcc, state, minutes);
  const int a = apdu_encode_simple_ack(svc_reply_room(reply), req->invoke_id,
                                       static_cast<uint8_t>(confirmed_service::device_communication_control));
  reply->length = a > 0 ? static_cast<uint32_t>(a) : 0;
}

// ---- ReinitializeDevice ----------------------------------------------------------------

namespace {

constexpr uint32_t k_reinit_states = 7;  // coldstart .. activate-changes

}  // namespace

int reinit_decode_service_request(std::span<const uint8_t> data, device_reinit_t *rq) noexcept {
  *rq = device_reinit_t{};
  if (data.empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return _reason(reject_reason::missing_required_parameter);
  }
  int n = decode_context_unsigned(data, 0, &rq->state);
  if (n == TAG_SHORT) {
    LOG_WARN(app_log_level, "missing required parameter");
    return _reason(reject_reason::missing_required_parameter);
  }
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid state tag_number(%d)", data[0]);
    return _reason(reject_reason::invalid_tag);
  }
  if (rq->state >= k_reinit_states) {
    LOG_WARN(app_log_level, "undefined state(%d)", static_cast<int>(rq->state));
    return _reason(reject_reason::undefined_enumeration);
  }
  data = data.subspan(static_cast<size_t>(n));
  if (!data.empty()) {
    // Whatever follows the state must be the password.
    n = decode_context_character_string(data, 1, &rq->password);
    if (n < 0) {
      LOG_WARN(app_log_level, "invalid password");
      return _reason(n == TAG_SHORT ? reject_reason::missing_required_parameter : reject_reason::invalid_tag);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  if (!data.empty()) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reason(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_reinitialize_device(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                 const bacnet_address_t *) noexcept {
  if (layer == nullptr || req == nullptr || reply == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  reply->length = 0;
  device_reinit_t rq{};
  const int rc = reinit_decode_service_request({req->service_data, req->service_data_len}, &rq);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    svc_reply_reject(reply, req->invoke_id, rc);
    return;
  }
  device_t *dev = device_of(layer);
  if (dev == nullptr) {
    LOG_ERROR(app_log_level, "failed cause client mode");
    return;
  }
  if (device_reinitialize(dev, &rq)) {
    svc_reply_simple_ack(reply, req->invoke_id, req->service_choice);
    return;
  }
  LOG_WARN(app_log_level, "reinitialize device failed");
  svc_reply_error(reply, req->invoke_id, req->service_choice, rq.err_class, rq.err_code);
}

// ---- Who-Has and I-Have ------------------------------------------------------------------

namespace {

// A refused value: running past the end is a missing parameter, anything
// else the line given and the reason given.
int _refuse(const char *func, int rc, const char *what, reject_reason r = reject_reason::invalid_tag) noexcept {
  if (rc == TAG_SHORT) {
    LOG_WARN_AS(app_log_level, func, "missing required parameter");
    return _reason(reject_reason::missing_required_parameter);
  }
  LOG_WARN_AS(app_log_level, func, "%s", what);
  return _reason(r);
}

}  // namespace

int whohas_decode_service_request(std::span<const uint8_t> data, whohas_request_t *rq) noexcept {
  *rq = whohas_request_t{0, k_max_high_limit, false, 0, {}};
  const char *f = __func__;
  int n;
  if (decode_is_context_tag(data, 0)) {
    if ((n = decode_context_unsigned(data, 0, &rq->low)) < 0) return _refuse(f, n, "invalid low limit");
    if (rq->low > k_max_high_limit) {
      LOG_WARN(app_log_level, "low limit(%u) out of range", rq->low);
      return _reason(reject_reason::parameter_out_of_range);
    }
    data = data.subspan(static_cast<size_t>(n));
    if ((n = decode_context_unsigned(data, 1, &rq->high)) < 0) return _refuse(f, n, "invalid high limit");
    if (rq->high > k_max_high_limit) {
      LOG_WARN(app_log_level, "high limit(%u) out of range", rq->high);
      return _reason(reject_reason::parameter_out_of_range);
    }
    if (rq->high < rq->low) {
      LOG_WARN(app_log_level, "invalid limit pair %u: %u", rq->low, rq->high);
      return _reason(reject_reason::inconsistent_parameters);
    }
    data = data.subspan(static_cast<size_t>(n));
    if (data.empty()) {
      LOG_WARN(app_log_level, "decode limit overflow");
      return _reason(reject_reason::missing_required_parameter);
    }
  }
  if (decode_is_context_tag(data, 2)) {
    if ((n = decode_context_object_id(data, 2, &rq->object_id)) < 0) return _refuse(f, n, "invalid object id");
  } else if (decode_is_context_tag(data, 3)) {
    rq->by_name = true;
    if ((n = decode_context_character_string(data, 3, &rq->name)) < 0) return _refuse(f, n, "invalid object name");
  } else {
    // Also the empty request: checked before any tag is read.
    LOG_WARN(app_log_level, "missing required parameters");
    return _reason(reject_reason::invalid_tag);
  }
  if (data.size() > static_cast<size_t>(n)) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reason(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

int ihave_encode_apdu(std::span<uint8_t> out, const ihave_data_t *ih) noexcept {
  if (ih == nullptr || (ih->name == nullptr && ih->chain == nullptr)) {
    LOG_ERROR(app_log_level, "null arguments");
    return -EINVAL;
  }
  if (out.size() < 2) return -EMSGSIZE;
  out[0] = 0x10;
  out[1] = static_cast<uint8_t>(unconfirmed_service::i_have);
  svc_out_t o{out.data(), out.size(), 2};
  o.put(encode_application_object_id(o.rest(), object_id(k_object_device, ih->device_instance)));
  o.put(encode_application_object_id(o.rest(), ih->object_id));
  if (ih->name != nullptr) {
    o.put(encode_application_character_string(o.rest(), ih->name));
    return o.result();
  }
  const size_t len = namechain_length(ih->chain);
  if (!o.put(encode_application_text_header(o.rest(), static_cast<uint32_t>(len)))) return -EMSGSIZE;
  if (o.rest().size() < len) return -EMSGSIZE;
  (void)namechain_write(reinterpret_cast<char *>(o.rest().data() + len), ih->chain);
  o.len += len;
  return o.result();
}

void handler_who_has(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                     const bacnet_address_t *) noexcept {
  if (layer == nullptr || reply == nullptr) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  whohas_request_t rq{};
  const int rc = whohas_decode_service_request(data, &rq);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
    return;
  }
  uint32_t instance = 0;
  if (!_device_instance(layer, &instance) || instance < rq.low || instance > rq.high) return;
  ihave_data_t ih{instance, 0, nullptr, nullptr};
  if (rq.by_name) {
    if (rq.name.charset != 0) return;
    const object_t *o = object_find_name(layer, rq.name.length ? rq.name.chars : nullptr, rq.name.length);
    if (o == nullptr) return;
    ih.object_id = o->id;
    ih.name = &rq.name;
  } else {
    const object_t *o = object_find(layer, rq.object_id);
    if (o == nullptr) return;
    ih.object_id = o->id;
    ih.chain = o->name;
  }
  const int n = ihave_encode_apdu(svc_reply_room(reply), &ih);
  if (n == -EMSGSIZE) LOG_WARN_AS(app_log_level, "match_name_or_object", "too long name");
  svc_reply_set(reply, n);
}

int ihave_decode_service_request(std::span<const uint8_t> data, uint32_t *device_id, uint32_t *object_id,
                                 charstring_t *name) noexcept {
  const char *f = __func__;
  if (data.empty()) return _refuse(f, TAG_SHORT, "");
  int n = decode_application_object_id(data, device_id);
  if (n < 0) return _refuse(f, n, "invalid deviceIdentifier");
  if (object_id_type(*device_id) != k_object_device) {
    LOG_WARN(app_log_level, "deviceIdentifier has a device type(%d)", static_cast<int>(object_id_type(*device_id)));
    return _reason(reject_reason::invalid_tag);
  }
  data = data.subspan(static_cast<size_t>(n));
  if ((n = decode_application_object_id(data, object_id)) < 0) return _refuse(f, n, "invalid objectIdentifier");
  data = data.subspan(static_cast<size_t>(n));
  if ((n = decode_application_character_string(data, name)) < 0) return _refuse(f, n, "invalid objectName");
  if (data.size() > static_cast<size_t>(n)) {
    LOG_WARN(app_log_level, "too many arguments");
    return _reason(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_i_have(app_layer_t *, std::span<const uint8_t> data, buf_t *, const bacnet_address_t *) noexcept {
  uint32_t dev = 0, obj = 0;
  charstring_t name{};
  const int rc = ihave_decode_service_request(data, &dev, &obj, &name);
  if (rc != SVC_DECODE_OK) LOG_WARN(app_log_level, "decode service request failed(%d)", rc);
}
