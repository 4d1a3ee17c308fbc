// The application layer's exit: the send path of the APDUs a hosted device
// initiates, and what the router's forwarding and send paths ask of an APDU
// (its service code, the maximum APDU of an outgoing I-Am).
#include "app/apdu_send.h"

#include <cerrno>
#include <cstring>

#include "app/app_layer.h"
#include "app/svc.h"
#include "app/tag.h"
#include "network/network_send.h"
#include "network/route.h"
#include "platform/log.h"

int apdu_service_code(const uint8_t *apdu, uint32_t len) noexcept {
  if (apdu == nullptr || len < 1) return -1;
  switch (apdu[0] >> 4) {
    case 0: {  // confirmed request
      const uint32_t at = (apdu[0] & 0x08) ? 5 : 3;
      return len > at ? apdu[at] : -1;
    }
    case 1:  // unconfirmed request
      return len >= 2 ? 1000 + apdu[1] : -1;
    default:
      return 10000;
  }
}

namespace {
// An I-Am: header (2), object identifier (5), then Max_APDU_Length_Accepted.
constexpr size_t IAM_MAX_APDU_AT = 7;
}  // namespace

void iam_adjust_init(std::span<uint8_t> apdu, iam_adjust_t *rec) noexcept {
  *rec = iam_adjust_t{};
  if (apdu.size() <= IAM_MAX_APDU_AT || pdu_type(apdu[0] >> 4) != pdu_type::unconfirmed_request ||
      apdu[1] != uint8_t(unconfirmed_service::i_am) || apdu[2] != 0xC4)
    return;
  uint32_t v;
  const int n = decode_application_unsigned(apdu.subspan(IAM_MAX_APDU_AT), &v);
  if (n < 0) return;
  if (v > 0xFFFF) v = 0xFFFF;
  if (v <= max_apdu_smallest) return;
  rec->tag = &apdu[IAM_MAX_APDU_AT];
  rec->size = uint8_t(n);
  rec->value = uint16_t(v);
}

int iam_adjust_set(buf_t *pkt, iam_adjust_t *rec, uint16_t value) noexcept {
  if (pkt == nullptr || rec == nullptr || rec->tag == nullptr) return -1;
  uint8_t *end = pkt->data + pkt->length;
  if (rec->tag < pkt->data || rec->tag + rec->size > end) return -1;
  if (value == rec->value) return 0;
  uint8_t field[3];
  const int size = encode_application_unsigned(field, value);
  if (size < 0) return -1;
  if (unsigned(size) != rec->size) {
    if (unsigned(size) > rec->size && end + (unsigned(size) - rec->size) > pkt->limit) return -1;
    uint8_t *tail = rec->tag + rec->size;
    memmove(rec->tag + size, tail, size_t(end - tail));
    pkt->length = pkt->length + unsigned(size) - rec->size;
    rec->size = uint8_t(size);
  }
  memcpy(rec->tag, field, size_t(size));
  rec->value = value;
  return 0;
}

// ---- initiated APDUs -----------------------------------------------------------

int apdu_send(app_layer_t *layer, const bacnet_address_t *dst, buf_t *apdu, uint8_t priority,
              bool expecting_reply) noexcept {
  if (!layer || !dst || !apdu) {
    LOG_ERROR(app_log_level, "invalid argument");
    return -EINVAL;
  }
  if (layer->dcc.state != dcc_state::enable) {
    LOG_DEBUG(app_log_level, "dcc communication disabled");
    return -EBUSY;
  }
  const int rc = layer == &default_app_layer
                     ? network_send_pdu(dst, apdu, priority, expecting_reply)
                     : network_vbus_send_pdu(layer->index, dst, apdu, priority, expecting_reply);
  if (rc < 0) LOG_DEBUG(app_log_level, "network send failed");
  return rc;
}
