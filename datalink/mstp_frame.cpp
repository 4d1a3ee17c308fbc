// MS/TP CRCs and COBS, computed octet by octet as clause 9 and Annex G give them.
#include "datalink/mstp_frame.h"

#include <cstring>

uint8_t mstp_crc8_update(uint8_t crc, uint8_t octet) noexcept {
  unsigned c = static_cast<unsigned>(crc ^ octet);
  c = c ^ (c << 1) ^ (c << 2) ^ (c << 3) ^ (c << 4) ^ (c << 5) ^ (c << 6) ^ (c << 7);
  return static_cast<uint8_t>((c & 0xFE) ^ ((c >> 8) & 1));
}

uint16_t mstp_crc16_update(uint16_t crc, uint8_t octet) noexcept {
  const unsigned low = (crc & 0xFFu) ^ octet;
  const unsigned v = (crc >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^ (low >> 4) ^ (low & 0x0F) ^
                     ((low & 0x0F) << 7);
  return static_cast<uint16_t>(v);
}

uint32_t mstp_crc32k_update(uint32_t crc, uint8_t octet) noexcept {
  crc ^= octet;
  for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEB31D82Eu & (0u - (crc & 1u)));
  return crc;
}

uint8_t mstp_header_crc(uint8_t type, uint8_t dst, uint8_t src, uint16_t len) noexcept {
  uint8_t crc = 0xFF;
  for (uint8_t o : {type, dst, src, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)})
    crc = mstp_crc8_update(crc, o);
  return static_cast<uint8_t>(~crc);
}

uint16_t mstp_data_crc(std::span<const uint8_t> data) noexcept {
  uint16_t crc = 0xFFFF;
  for (uint8_t o : data) crc = mstp_crc16_update(crc, o);
  return static_cast<uint16_t>(~crc);
}

uint32_t mstp_crc32k(std::span<const uint8_t> data) noexcept {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t o : data) crc = mstp_crc32k_update(crc, o);
  return ~crc;
}

size_t mstp_cobs_encode(uint8_t *out, std::span<const uint8_t> in) noexcept {
  size_t code_at = 0, at = 1;
  uint8_t code = 1;
  for (uint8_t o : in) {
    if (o != 0) {
      out[at++] = o ^ MSTP_COBS_MASK;
      ++code;
    }
    if (o == 0 || code == 0xFF) {
      out[code_at] = code ^ MSTP_COBS_MASK;
      code_at = at++;
      code = 1;
    }
  }
  out[code_at] = code ^ MSTP_COBS_MASK;
  return at;
}

int mstp_cobs_decode(uint8_t *out, size_t room, std::span<const uint8_t> in) noexcept {
  size_t pos = 0, n = 0;
  while (pos < in.size()) {
    const unsigned code = in[pos++] ^ MSTP_COBS_MASK;
    if (code == 0 || pos + code - 1 > in.size()) return -1;
    for (unsigned i = 1; i < code; ++i) {
      const uint8_t o = in[pos++] ^ MSTP_COBS_MASK;
      if (o == 0 || n >= room) return -1;
      out[n++] = o;
    }
    if (code != 0xFF && pos < in.size()) {
      if (n >= room) return -1;
      out[n++] = 0;
    }
  }
  return static_cast<int>(n);
}

size_t mstp_ext_encode(uint8_t *out, std::span<const uint8_t> npdu) noexcept {
  const size_t n = mstp_cobs_encode(out, npdu);
  const uint32_t crc = mstp_crc32k({out, n});
  const uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                         static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
  return n + mstp_cobs_encode(out + n, le);
}

int mstp_ext_decode(uint8_t *out, size_t room, std::span<const uint8_t> field) noexcept {
  // The encoded CRC-32K of four octets takes five.
  if (field.size() < 6) return -1;
  const std::span<const uint8_t> data = field.first(field.size() - 5);
  uint8_t le[5];
  if (mstp_cobs_decode(le, sizeof le, field.last(5)) != 4) return -1;
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t o : data) crc = mstp_crc32k_update(crc, o);
  for (uint8_t o : std::span<const uint8_t>(le, 4)) crc = mstp_crc32k_update(crc, o);
  if (crc != MSTP_CRC32K_RESIDUE) return -1;
  return mstp_cobs_decode(out, room, data);
}

void mstp_put_msg_header(uint8_t *out, const mstp_msg_header_t &h) noexcept {
  const uint16_t mstp_len = static_cast<uint16_t>(h.msg_len - 13);
  out[0] = 0;
  out[1] = h.priority;
  out[2] = 0;
  out[3] = h.serial;
  out[4] = h.expects_reply ? 1 : 0;
  out[5] = h.frame_type;
  out[6] = h.dst;
  out[7] = h.src;
  out[8] = static_cast<uint8_t>(h.msg_len);
  out[9] = static_cast<uint8_t>(h.msg_len >> 8);
  out[10] = mstp_header_crc(h.frame_type, h.dst, h.src, mstp_len);
}
