// Modbus PDU, RTU and ASCII codecs; the contract is in mbpdu.h.
#include "gateway/mbpdu.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "datalink/reqrsp.h"
#include "platform/bytes.h"

namespace {

struct code_text_t {
  int code;
  const char *text;
};

constexpr code_text_t k_result_texts[] = {
    {MBMASTER_RTU_CRC, "RTU crc16 incorrect"},
    {MBMASTER_ASC_DECODE, "decode ASCII fail"},
    {MBMASTER_ASC_LRC, "lrc incorrect"},
    {MBMASTER_TOO_QUICK, "too quick response"},
    {MBMASTER_TCP_CONNECT, "connect error"},
    {MBMASTER_TCP_CLOSED, "connect close unexpected"},
    {MBMASTER_TCP_TIMEOUT, "timeout"},
    {MBMASTER_TCP_TID, "transaction id unmatch"},
    {MBMASTER_TCP_PROTOCOL, "protocol id invalid"},
    {MBMASTER_TCP_LENGTH, "length in header too large"},
    {MBMASTER_TCP_OVERFLOW, "packet overflow length"},
    {MBMASTER_TCP_RECV, "TCP recv fail"},
    {MBMASTER_TCP_SEND, "TCP send fail"},
    {MBMASTER_TCP_CONNECT_TIMEOUT, "TCP connect timeout"},
    {MBMASTER_INVALID_REQUEST, "invalid request"},
    {MBMASTER_TOO_SHORT, "packet too short"},
    {MBMASTER_SLAVE_MISMATCH, "slave id not match request"},
    {MBMASTER_BAD_LENGTH, "packet length incorrect"},
    {MBMASTER_FUNCTION_MISMATCH, "function code not match request"},
    {MBMASTER_ADDR_MISMATCH, "data address not match request"},
    {MBMASTER_QTY_MISMATCH, "data quantity not match request"},
    {MBMASTER_BYTE_COUNT, "length byte in packet incorrect"},
};
static_assert(std::size(k_result_texts) == 4 + 10 + 8);

constexpr code_text_t k_exception_texts[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};
static_assert(std::size(k_exception_texts) == 9);

template <size_t N>
constexpr const char *_lookup(const code_text_t (&table)[N], int code) noexcept {
  for (const code_text_t &e : table)
    if (e.code == code) return e.text;
  return "unknown";
}

constexpr std::array<uint16_t, 256> k_crc_table = [] {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
    t[i] = crc;
  }
  return t;
}();

constexpr char k_hex[] = "0123456789ABCDEF";

constexpr int _hex_value(uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Octets of data carried by a read reply.
int _read_bytes(mbmaster_req_t req) noexcept {
  const int qty = mbpdu_req_qty(req);
  return mbpdu_req_is_reg(req) ? qty * 2 : (qty + 7) / 8;
}

}  // namespace

const char *mbmaster_strerror(int code) noexcept {
  if (code > 0) code = -code;
  if (code >= REQRSP_OTHER && code <= REQRSP_BUS_MESS) return reqrsp_strerror(code);
  return _lookup(k_result_texts, code);
}

const char *mbmaster_exception_str(int code) noexcept { return _lookup(k_exception_texts, code); }

int mbpdu_check_request(mbmaster_req_t req) noexcept {
  const uint32_t qty = mbpdu_req_qty(req);
  if (mbpdu_req_is_raw(req))
    return (req & 0xFF) < 0x80 && qty <= MBPDU_RAW_LEN_MAX ? 0 : MBMASTER_INVALID_REQUEST;
  uint32_t max;
  if (mbpdu_req_is_write(req)) {
    if (!mbpdu_req_is_multiple(req)) return 0;
    max = mbpdu_req_is_reg(req) ? MBPDU_WRITE_REGS_MAX : MBPDU_WRITE_BITS_MAX;
  } else {
    max = mbpdu_req_is_reg(req) ? MBPDU_READ_REGS_MAX : MBPDU_READ_BITS_MAX;
  }
  if (qty < 1 || qty > max || mbpdu_req_addr(req) + qty > 65536) return MBMASTER_INVALID_REQUEST;
  return 0;
}

uint8_t mbpdu_function(mbmaster_req_t req) noexcept {
  if (mbpdu_req_is_raw(req)) return static_cast<uint8_t>(req);
  const bool reg = mbpdu_req_is_reg(req);
  if (mbpdu_req_is_write(req)) {
    if (mbpdu_req_is_multiple(req)) return reg ? 0x10 : 0x0F;
    return reg ? 0x06 : 0x05;
  }
  const bool table = req & MBREQ_TABLE;
  if (reg) return table ? 0x03 : 0x04;
  return table ? 0x01 : 0x02;
}

int mbpdu_req_data_len(mbmaster_req_t req) noexcept {
  const int qty = mbpdu_req_qty(req);
  if (mbpdu_req_is_raw(req)) return qty;
  if (!mbpdu_req_is_write(req)) return 0;
  if (!mbpdu_req_is_multiple(req)) return mbpdu_req_is_reg(req) ? 2 : 1;
  return mbpdu_req_is_reg(req) ? qty * 2 : (qty + 7) / 8;
}

int mbpdu_encode_request(mbmaster_req_t req, std::span<uint8_t> out, std::span<const uint8_t> data) noexcept {
  const int n = mbpdu_req_data_len(req);
  if (data.size() < static_cast<size_t>(n)) return -EINVAL;
  const uint8_t fc = mbpdu_function(req);
  if (mbpdu_req_is_raw(req)) {
    if (out.size() < static_cast<size_t>(n) + 1) return -EMSGSIZE;
    out[0] = fc;
    if (n) memcpy(out.data() + 1, data.data(), static_cast<size_t>(n));
    return n + 1;
  }
  const bool multiple = mbpdu_req_is_multiple(req);
  const size_t len = multiple ? static_cast<size_t>(n) + 6 : 5;
  if (out.size() < len) return -EMSGSIZE;
  out[0] = fc;
  bytes_put_be16(&out[1], mbpdu_req_addr(req));
  if (!mbpdu_req_is_write(req)) {
    bytes_put_be16(&out[3], mbpdu_req_qty(req));
  } else if (!multiple) {
    if (mbpdu_req_is_reg(req)) {
      out[3] = data[0];
      out[4] = data[1];
    } else {
      out[3] = (data[0] & 1) ? 0xFF : 0x00;
      out[4] = 0x00;
    }
  } else {
    const uint16_t qty = mbpdu_req_qty(req);
    bytes_put_be16(&out[3], qty);
    out[5] = static_cast<uint8_t>(n);
    memcpy(&out[6], data.data(), static_cast<size_t>(n));
    if (!mbpdu_req_is_reg(req) && qty % 8) out[5 + n] &= static_cast<uint8_t>((1u << (qty % 8)) - 1);
  }
  return static_cast<int>(len);
}

int mbpdu_response_len(mbmaster_req_t req) noexcept {
  if (mbpdu_req_is_raw(req)) return MBPDU_REPLY_MAX;
  if (mbpdu_req_is_write(req)) return 6;
  return _read_bytes(req) + 3;
}

int mbpdu_check_response(uint8_t unit, mbmaster_req_t req, std::span<const uint8_t> reply,
                         std::span<const uint8_t> *data) noexcept {
  *data = {};
  const size_t len = reply.size();
  if (len < 2) return MBMASTER_TOO_SHORT;
  if (reply[0] != unit) return MBMASTER_SLAVE_MISMATCH;
  const uint8_t fc = mbpdu_function(req);
  if (reply[1] == (fc | 0x80)) {
    if (len != 3) return MBMASTER_BAD_LENGTH;
    return reply[2] ? reply[2] : MBMASTER_EXCEPTION_ZERO;
  }
  if (reply[1] != fc) return MBMASTER_FUNCTION_MISMATCH;
  if (mbpdu_req_is_raw(req)) {
    if (len == 2) return MBMASTER_BAD_LENGTH;
    *data = reply.subspan(2);
    return 0;
  }
  if (mbpdu_req_is_write(req)) {
    if (len != 6) return MBMASTER_BAD_LENGTH;
    if (bytes_get_be16(&reply[2]) != mbpdu_req_addr(req)) return MBMASTER_ADDR_MISMATCH;
    if (mbpdu_req_is_multiple(req) && bytes_get_be16(&reply[4]) != mbpdu_req_qty(req))
      return MBMASTER_QTY_MISMATCH;
    *data = reply.subspan(2, 4);
    return 0;
  }
  const size_t n = static_cast<size_t>(_read_bytes(req));
  if (len != n + 3) return MBMASTER_BAD_LENGTH;
  if (reply[2] != n) return MBMASTER_BYTE_COUNT;
  *data = reply.subspan(3, n);
  return 0;
}

uint16_t rtu_crc16(std::span<const uint8_t> bytes) noexcept {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>(crc >> 8 ^ k_crc_table[(crc ^ b) & 0xFF]);
  return crc;
}

int rtu_crc16_check(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < 2) return MBMASTER_TOO_SHORT;
  const size_t n = frame.size() - 2;
  if (rtu_crc16(frame.first(n)) != bytes_get_le16(&frame[n])) return MBMASTER_RTU_CRC;
  return static_cast<int>(n);
}

uint8_t asc_lrc(std::span<const uint8_t> bytes) noexcept {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

int asc_encode(std::span<uint8_t> out, std::span<const uint8_t> bytes) noexcept {
  if (!out.data()) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return -EINVAL;
  }
  const size_t len = 2 * bytes.size() + 3;
  if (out.size() < len) return -EMSGSIZE;
  size_t o = 0;
  out[o++] = ':';
  for (uint8_t b : bytes) {
    out[o++] = static_cast<uint8_t>(k_hex[b >> 4]);
    out[o++] = static_cast<uint8_t>(k_hex[b & 15]);
  }
  out[o++] = '\r';
  out[o++] = '\n';
  return static_cast<int>(len);
}

int asc_decode(std::span<uint8_t> out, std::span<const uint8_t> chars) noexcept {
  if (chars.size() < 2) return MBMASTER_TOO_SHORT;
  if (chars.size() % 2 || out.size() < chars.size() / 2) return MBMASTER_ASC_DECODE;
  const size_t n = chars.size() / 2;
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    const int hi = _hex_value(chars[2 * i]), lo = _hex_value(chars[2 * i + 1]);
    if (hi < 0 || lo < 0) return MBMASTER_ASC_DECODE;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    sum = static_cast<uint8_t>(sum + out[i]);
  }
  // The LRC makes the sum of every byte, itself included, 0.
  if (sum != 0) return MBMASTER_ASC_LRC;
  return static_cast<int>(n - 1);
}
