// MS/TP frame codecs: the header CRC-8 and data CRC-16 of plain frames, the
// CRC-32K and the 0x55-masked COBS of extended frames, and the 11-octet
// message header in front of a frame handed to the adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Frame types.
inline constexpr uint8_t MSTP_TOKEN = 0;
inline constexpr uint8_t MSTP_POLL_FOR_MASTER = 1;
inline constexpr uint8_t MSTP_REPLY_TO_PFM = 2;
inline constexpr uint8_t MSTP_TEST_REQUEST = 3;
inline constexpr uint8_t MSTP_TEST_RESPONSE = 4;
inline constexpr uint8_t MSTP_DATA_EXPECTING_REPLY = 5;
inline constexpr uint8_t MSTP_DATA_NOT_EXPECTING_REPLY = 6;
inline constexpr uint8_t MSTP_REPLY_POSTPONED = 7;
inline constexpr uint8_t MSTP_EXT_DATA_EXPECTING_REPLY = 32;
inline constexpr uint8_t MSTP_EXT_DATA_NOT_EXPECTING_REPLY = 33;

inline constexpr uint8_t MSTP_BROADCAST = 255;
inline constexpr uint16_t MSTP_PLAIN_MAX = 501;    // largest NPDU of a plain frame
inline constexpr uint16_t MSTP_EXT_MAX = 1497;     // largest NPDU of an extended frame
inline constexpr uint8_t MSTP_COBS_MASK = 0x55;
inline constexpr size_t MSTP_MSG_HEADER = 11;      // adapter message header
inline constexpr uint8_t MSTP_CRC8_RESIDUE = 0x55;
inline constexpr uint16_t MSTP_CRC16_RESIDUE = 0xF0B8;
inline constexpr uint32_t MSTP_CRC32K_RESIDUE = 0x0843323B;

// Register updates; start a header with 0xFF, data with 0xFFFF, extended
// data with 0xFFFFFFFF. What goes on the wire is the complement.
uint8_t mstp_crc8_update(uint8_t crc, uint8_t octet) noexcept;
uint16_t mstp_crc16_update(uint16_t crc, uint8_t octet) noexcept;
uint32_t mstp_crc32k_update(uint32_t crc, uint8_t octet) noexcept;

// The CRC fields as sent (complemented).
uint8_t mstp_header_crc(uint8_t type, uint8_t dst, uint8_t src, uint16_t len) noexcept;
uint16_t mstp_data_crc(std::span<const uint8_t> data) noexcept;
uint32_t mstp_crc32k(std::span<const uint8_t> data) noexcept;

// Largest COBS encoding of n octets.
constexpr size_t mstp_cobs_max(size_t n) noexcept { return n + n / 254 + 1; }
// COBS-encodes in into out (room for mstp_cobs_max) with every octet masked
// by 0x55; returns the encoded length.
size_t mstp_cobs_encode(uint8_t *out, std::span<const uint8_t> in) noexcept;
// Decodes a masked COBS block into out (room for `room`); -1 when a masked
// zero lies inside, a code runs past the end or the result does not fit.
int mstp_cobs_decode(uint8_t *out, size_t room, std::span<const uint8_t> in) noexcept;

// An extended frame's data field: encoded NPDU, then the encoded CRC-32K of
// the encoded NPDU (little-endian). Returns its length; out needs
// mstp_ext_field_max(n).
constexpr size_t mstp_ext_field_max(size_t n) noexcept { return mstp_cobs_max(n) + 5; }
size_t mstp_ext_encode(uint8_t *out, std::span<const uint8_t> npdu) noexcept;
// Checks and decodes an extended data field (encoded data and encoded CRC);
// the NPDU length, or -1.
int mstp_ext_decode(uint8_t *out, size_t room, std::span<const uint8_t> field) noexcept;

// The adapter's data-frame message header (octets 0-10).
struct mstp_msg_header_t {
  uint8_t priority;
  uint8_t serial;
  bool expects_reply;
  uint8_t frame_type;
  uint8_t dst;
  uint8_t src;
  uint16_t msg_len;  // header + data + CRC
};
void mstp_put_msg_header(uint8_t *out, const mstp_msg_header_t &h) noexcept;
