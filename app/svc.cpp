// Header of a received confirmed request and the short answer PDUs.
#include "app/svc.h"

#include <cerrno>
#include <iterator>

#include "app/app_layer.h"
#include "platform/log.h"

namespace {

constexpr uint16_t max_apdu_sizes[] = {50, 128, 206, 480, 1024, 1476};
constexpr uint8_t max_segment_counts[] = {0, 2, 4, 8, 16, 32, 64};

constexpr uint8_t SEGMENTED_MESSAGE = 0x08;
constexpr uint8_t MORE_FOLLOWS = 0x04;
constexpr uint8_t SEGMENTED_RESPONSE_ACCEPTED = 0x02;
constexpr uint8_t ABORT_SERVER = 0x01;

int _put3(std::span<uint8_t> out, uint8_t a, uint8_t b, uint8_t c) noexcept {
  if (out.size() < 3) return -EMSGSIZE;
  out[0] = a;
  out[1] = b;
  out[2] = c;
  return 3;
}

}  // namespace

uint16_t apdu_decode_max_apdu(uint8_t code) noexcept {
  return code < std::size(max_apdu_sizes) ? max_apdu_sizes[code] : 1476;
}

uint8_t apdu_decode_max_segments(uint8_t code) noexcept {
  return code < std::size(max_segment_counts) ? max_segment_counts[code] : 65;
}

uint8_t apdu_encode_max_apdu(uint32_t max_apdu) noexcept {
  uint8_t code = 0;
  for (uint8_t i = 0; i < std::size(max_apdu_sizes); ++i)
    if (max_apdu_sizes[i] <= max_apdu) code = i;
  return code;
}

int apdu_decode_confirmed_service_request(std::span<const uint8_t> apdu, confirmed_request_t *req) noexcept {
  if (apdu.empty() || pdu_type(apdu[0] >> 4) != pdu_type::confirmed_request) return -1;
  const bool segmented = apdu[0] & SEGMENTED_MESSAGE;
  const uint16_t header = segmented ? 6 : 4;
  if (apdu.size() < header) {
    LOG_WARN(app_log_level, "too short apdu");
    return -1;
  }
  req->segmented_message = segmented;
  req->more_follows = (apdu[0] & MORE_FOLLOWS) != 0;
  req->segmented_response_accepted = (apdu[0] & SEGMENTED_RESPONSE_ACCEPTED) != 0;
  req->max_segments = apdu_decode_max_segments(apdu[1] >> 4);
  req->max_apdu = apdu_decode_max_apdu(apdu[1] & 0x0F);
  req->invoke_id = apdu[2];
  req->sequence_number = segmented ? apdu[3] : 0;
  req->proposed_window_size = segmented ? apdu[4] : 0;
  req->service_choice = apdu[header - 1];
  req->header_len = header;
  req->service_data = apdu.data() + header;
  req->service_data_len = uint16_t(apdu.size() - header);
  return 0;
}

int apdu_encode_simple_ack(std::span<uint8_t> out, uint8_t invoke_id, uint8_t service) noexcept {
  return _put3(out, uint8_t(pdu_type::simple_ack) << 4, invoke_id, service);
}

int apdu_encode_complex_ack_header(std::span<uint8_t> out, uint8_t invoke_id, uint8_t service) noexcept {
  return _put3(out, uint8_t(pdu_type::complex_ack) << 4, invoke_id, service);
}

int apdu_encode_error(std::span<uint8_t> out, uint8_t invoke_id, uint8_t service, uint32_t err_class,
                      uint32_t err_code) noexcept {
  int n = _put3(out, uint8_t(pdu_type::error) << 4, invoke_id, service);
  if (n < 0) return n;
  const int c = encode_application_enumerated(out.subspan(size_t(n)), err_class);
  if (c < 0) return c;
  n += c;
  const int e = encode_application_enumerated(out.subspan(size_t(n)), err_code);
  if (e < 0) return e;
  return n + e;
}

int apdu_encode_reject(std::span<uint8_t> out, uint8_t invoke_id, uint8_t reason) noexcept {
  return _put3(out, uint8_t(pdu_type::reject) << 4, invoke_id, reason);
}

int apdu_encode_abort(std::span<uint8_t> out, uint8_t invoke_id, uint8_t reason, bool server) noexcept {
  return _put3(out, uint8_t(uint8_t(pdu_type::abort) << 4 | (server ? ABORT_SERVER : 0)), invoke_id, reason);
}

int bacerror_decode_class_code(const uint8_t *data, uint32_t len, uint32_t *err_class, uint32_t *err_code) noexcept {
  const std::span<const uint8_t> in(data, data ? len : 0);
  uint32_t c = 0, e = 0;
  const int n = decode_application_enumerated(in, &c);
  if (n == TAG_SHORT) {
    LOG_WARN(app_log_level, "missing required parameter");
    return -1;
  }
  if (n < 0) {
    LOG_WARN(app_log_level, "invalid error class");
    return -1;
  }
  if (c >= 65536) {
    LOG_WARN(app_log_level, "error class(%u) overflow", c);
    return -1;
  }
  const int m = decode_application_enumerated(in.subspan(size_t(n)), &e);
  if (m == TAG_SHORT) {
    LOG_WARN(app_log_level, "missing required parameter");
    return -1;
  }
  if (m < 0) {
    LOG_WARN(app_log_level, "invalid error code");
    return -1;
  }
  if (e >= 65536) {
    LOG_WARN(app_log_level, "error code(%u) overflow", e);
    return -1;
  }
  if (size_t(n + m) != in.size()) {
    LOG_WARN(app_log_level, "too much parameter");
    return -1;
  }
  if (err_class) *err_class = c;
  if (err_code) *err_code = e;
  return n + m;
}

int pt_encode_apdu(uint8_t *bytes, uint32_t vendor_id, uint32_t service) noexcept {
  if (!bytes) {
    LOG_ERROR(app_log_level, "null argument");
    return -EINVAL;
  }
  constexpr size_t room = 4 + 2 * 5;
  const std::span<uint8_t> out(bytes, room);
  out[0] = uint8_t(pdu_type::confirmed_request) << 4;
  out[1] = 0;
  out[2] = 0;
  out[3] = uint8_t(confirmed_service::private_transfer);
  int n = 4;
  const int v = encode_context_unsigned(out.subspan(size_t(n)), 0, vendor_id);
  if (v < 0) return v;
  n += v;
  const int s = encode_context_unsigned(out.subspan(size_t(n)), 1, service);
  if (s < 0) return s;
  return n + s;
}
