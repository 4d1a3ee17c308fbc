// The application layer's entry: dispatch of received APDUs behind the DCC
// gates, refusals, reply sizing and the SegmentACK answer.
#include "app/apdu_receive.h"

#include <type_traits>

#include "app/app_layer.h"
#include "app/enum_text.h"
#include "app/findmax.h"
#include "app/slave_proxy.h"
#include "app/svc_device.h"
#include "app/svc.h"
#include "app/tag.h"
#include "app/tsm.h"
#include "platform/log.h"

namespace {

constexpr uint8_t SEGMENTED_MESSAGE = 0x08;
constexpr uint8_t SEGMENT_ACK_SERVER = 0x01;
constexpr uint16_t SEGMENT_ACK_LEN = 4;
// The steps of apdu_handler log under its name.
constexpr const char *k_handler = "apdu_handler";

// Answers in the reply buffer (its room is at least the 3 octets of these).
void _reply(buf_t *reply, int n) noexcept { reply->length = n > 0 ? uint32_t(n) : 0; }

std::span<uint8_t> _room(buf_t *reply) noexcept {
  return {reply->data, reply->limit > reply->data ? size_t(reply->limit - reply->data) : 0};
}

bool _dcc_passes_confirmed(const app_layer_t *layer, uint8_t choice) noexcept {
  switch (layer->dcc.state) {
    case dcc_state::enable:
    case dcc_state::disable_initiation:
      return true;
    case dcc_state::disable:
      return choice == uint8_t(confirmed_service::device_communication_control) ||
             choice == uint8_t(confirmed_service::reinitialize_device);
    case dcc_state::offline:
      return false;
  }
  return false;
}

bool _dcc_passes_unconfirmed(const app_layer_t *layer, uint8_t choice) noexcept {
  switch (layer->dcc.state) {
    case dcc_state::enable:
      return true;
    case dcc_state::disable_initiation:
      return choice == uint8_t(unconfirmed_service::who_is);
    case dcc_state::disable:
    case dcc_state::offline:
      return false;
  }
  return false;
}

void _confirmed(app_layer_t *layer, std::span<const uint8_t> in, buf_t *reply, const bacnet_address_t *src,
                uint16_t flags) noexcept {
  if (flags & APDU_FLAG_BROADCAST_MASK) return;
  confirmed_request_t req;
  const int rc = apdu_decode_confirmed_service_request(in, &req);
  if (rc < 0) {
    LOG_WARN_AS(app_log_level, k_handler, "decode confirmed_service_request failed(%d)", rc);
    return;
  }
  if (!_dcc_passes_confirmed(layer, req.service_choice)) {
    LOG_DEBUG_AS(app_log_level, k_handler, "network communications are disabled");
    return;
  }
  if (req.segmented_message) {
    LOG_WARN_AS(app_log_level, k_handler, "not support segmented message");
    _reply(reply, apdu_encode_abort(_room(reply), req.invoke_id,
                                    uint8_t(abort_reason::segmentation_not_supported), true));
    return;
  }
  const confirmed_handler_t handler =
      req.service_choice < CONFIRMED_SERVICE_COUNT ? layer->confirmed[req.service_choice] : nullptr;
  if (!handler) {
    LOG_WARN_AS(app_log_level, k_handler, "unsupported confirmed service: %s",
                enum_text_confirmed_service(req.service_choice));
    _reply(reply, apdu_encode_reject(_room(reply), req.invoke_id, uint8_t(reject_reason::unrecognized_service)));
    return;
  }
  const size_t room = _room(reply).size();
  if (req.max_apdu < room) {
    (void)buf_limit(reply, req.max_apdu);
  } else if (req.max_apdu > room && !(flags & APDU_FLAG_PATH_KNOWN_MASK)) {
    findmax_probe(src, req.max_apdu);
  }
  reply->length = 0;
  handler(layer, &req, reply, src);
  if (reply->length > _room(reply).size()) {
    // Never send what lies past the limit: the answer did not fit.
    LOG_ERROR_AS(app_log_level, k_handler, "reply of service %s overran its buffer(%u)",
                 enum_text_confirmed_service(req.service_choice), reply->length);
    _reply(reply, apdu_encode_abort(_room(reply), req.invoke_id,
                                    uint8_t(abort_reason::segmentation_not_supported), true));
  }
}

void _unconfirmed(app_layer_t *layer, std::span<const uint8_t> in, buf_t *reply, const bacnet_address_t *src,
                  uint16_t flags) noexcept {
  if (in.size() < 2) {
    LOG_WARN_AS(app_log_level, k_handler, "invalid unconfirmed request pdu len(%d)", int(in.size()));
    return;
  }
  const uint8_t choice = in[1];
  if (!_dcc_passes_unconfirmed(layer, choice)) {
    LOG_DEBUG_AS(app_log_level, k_handler, "network communications are disabled");
    return;
  }
  const unconfirmed_handler_t handler = choice < UNCONFIRMED_SERVICE_COUNT ? layer->unconfirmed[choice] : nullptr;
  if (!handler) {
    // A broadcast reaches every hosted device: only its first delivery warns.
    if (flags & APDU_FLAG_REPEAT)
      LOG_DEBUG_AS(app_log_level, k_handler, "unsupported unconfirmed service: %s",
                   enum_text_unconfirmed_service(choice));
    else
      LOG_WARN_AS(app_log_level, k_handler, "unsupported unconfirmed service: %s",
                  enum_text_unconfirmed_service(choice));
    return;
  }
  reply->length = 0;
  handler(layer, in.subspan(2), reply, src);
  if (reply->length > _room(reply).size()) {
    LOG_ERROR_AS(app_log_level, k_handler, "reply of service %s overran its buffer(%u)",
                 enum_text_unconfirmed_service(choice), reply->length);
    reply->length = 0;
  }
}

}  // namespace

// A SegmentACK is 4 octets: type and server bit, invoke id, sequence number, window.
int apdu_decode_segment_ack(std::span<const uint8_t> in) noexcept {
  if (in.size() != SEGMENT_ACK_LEN) {
    LOG_WARN(app_log_level, "invalid data len(%d)", int(in.size()));
    return -1;
  }
  return 0;
}

void apdu_handler(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                  uint16_t flags) noexcept {
  if (!layer || !apdu || !apdu->data || !reply || !reply->data || !src) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  reply->length = 0;
  if (apdu->length == 0) {
    LOG_WARN(app_log_level, "empty apdu");
    return;
  }
  const std::span<const uint8_t> in(apdu->data, apdu->length);
  const uint8_t type = in[0] >> 4;
  if (type > uint8_t(pdu_type::abort)) {
    LOG_WARN(app_log_level, "unknown apdu type(%d)", type);
    return;
  }
  switch (pdu_type(type)) {
    case pdu_type::confirmed_request:
      _confirmed(layer, in, reply, src, flags);
      return;
    case pdu_type::unconfirmed_request:
      _unconfirmed(layer, in, reply, src, flags);
      return;
    case pdu_type::complex_ack:
      if (in[0] & SEGMENTED_MESSAGE) {
        LOG_WARN(app_log_level, "receive an unexpected segment complex-ack");
        return;
      }
      [[fallthrough]];
    case pdu_type::simple_ack:
    case pdu_type::error:
    case pdu_type::reject:
    case pdu_type::abort:
      tsm_apdu_handler(layer->index, src, apdu, pdu_type(type));
      return;
    case pdu_type::segment_ack: {
      const int rc = apdu_decode_segment_ack(in);
      if (rc < 0) {
        LOG_WARN(app_log_level, "decode segment_ack failed(%d)", rc);
        return;
      }
      LOG_WARN(app_log_level, "unexpected segment ack received, abort");
      const bool from_server = in[0] & SEGMENT_ACK_SERVER;
      _reply(reply, apdu_encode_abort(_room(reply), in[1], uint8_t(abort_reason::segmentation_not_supported),
                                      !from_server));
      return;
    }
  }
}

void apdu_mstp_proxy_handler(datalink_t *port, buf_t *apdu, uint8_t dst_mac, const bacnet_address_t *src) noexcept {
  if (!port || !apdu || !apdu->data || !src) {
    LOG_ERROR(app_log_level, "null argument");
    return;
  }
  const std::span<const uint8_t> in(apdu->data, apdu->length);
  if (in.size() < 2 || pdu_type(in[0] >> 4) != pdu_type::unconfirmed_request ||
      in[1] != uint8_t(unconfirmed_service::who_is))
    return;
  uint32_t low, high;
  if (whois_decode_service_request(in.subspan(2), &low, &high) != SVC_DECODE_OK) return;
  remote_proxied_whois(port, dst_mac, src, low, high);
}

static_assert(std::is_same_v<decltype(&apdu_handler), apdu_handler_t>);
