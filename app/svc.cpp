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
