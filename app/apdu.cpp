// Service codes and the I-Am maximum-APDU rewrite.
#include "app/apdu.h"

#include <cstring>

#include "network/route.h"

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

void iam_adjust_init(std::span<uint8_t> apdu, iam_adjust_t *rec) noexcept {
  *rec = iam_adjust_t{};
  // Unconfirmed I-Am: header, object identifier, then the unsigned maximum APDU.
  if (apdu.size() < 9 || (apdu[0] >> 4) != 1 || apdu[1] != 0 || apdu[2] != 0xC4) return;
  const uint8_t tag = apdu[7];
  const unsigned n = tag & 7;
  if ((tag & 0xF8) != 0x20 || n < 1 || n > 4 || apdu.size() < 8 + n) return;
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | apdu[8 + i];
  if (v > 0xFFFF) v = 0xFFFF;
  if (v <= max_apdu_smallest) return;
  rec->tag = &apdu[7];
  rec->size = static_cast<uint8_t>(1 + n);
  rec->value = static_cast<uint16_t>(v);
}

int iam_adjust_set(buf_t *pkt, iam_adjust_t *rec, uint16_t value) noexcept {
  if (pkt == nullptr || rec == nullptr || rec->tag == nullptr) return -1;
  uint8_t *end = pkt->data + pkt->length;
  if (rec->tag < pkt->data || rec->tag + rec->size > end) return -1;
  if (value == rec->value) return 0;
  const unsigned size = value < 256 ? 2 : 3;
  if (size != rec->size) {
    if (size > rec->size && end + (size - rec->size) > pkt->limit) return -1;
    uint8_t *tail = rec->tag + rec->size;
    memmove(rec->tag + size, tail, static_cast<size_t>(end - tail));
    pkt->length = pkt->length + size - rec->size;
    rec->size = static_cast<uint8_t>(size);
  }
  rec->tag[0] = static_cast<uint8_t>(0x20 | (size - 1));
  if (size == 2) {
    rec->tag[1] = static_cast<uint8_t>(value);
  } else {
    rec->tag[1] = static_cast<uint8_t>(value >> 8);
    rec->tag[2] = static_cast<uint8_t>(value);
  }
  rec->value = value;
  return 0;
}
