// Modbus PDU codec shared by the RTU, ASCII and TCP transports: the packed
// request word, request checks and encoding, response checks, the RTU CRC-16,
// the ASCII frame with its LRC, and the texts of every result code.
//
// Pure functions on spans: every read is bounded by its span's end, every
// write by the room given; wire fields go byte by byte (platform/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log.h"

// The Modbus master's own log level: the transports' warnings follow it.
#ifndef LOG_LEVEL_MBMASTER
#define LOG_LEVEL_MBMASTER LOG_LEVEL_DEFAULT
#endif
inline constexpr int MBMASTER_LOG_LEVEL = LOG_LEVEL_MBMASTER;

// ---- The request word ------------------------------------------------------
//
// bits 0-15  first address (raw request: bits 0-7 the function code)
// bits 16-27 quantity of bits or registers; a write with 0 is a single write;
//            raw request: the data length
// bit 28     write
// bit 29     register (else bit)
// bit 30     read: coils / holding registers (else discrete inputs / input
//            registers); write: a multiple write when the quantity is not 0
// bit 31     raw request: any function code with the given data
using mbmaster_req_t = uint32_t;

inline constexpr mbmaster_req_t MBREQ_WRITE = 1u << 28;
inline constexpr mbmaster_req_t MBREQ_REG = 1u << 29;
inline constexpr mbmaster_req_t MBREQ_TABLE = 1u << 30;
inline constexpr mbmaster_req_t MBREQ_RAW = 1u << 31;
inline constexpr uint32_t MBREQ_QTY_MAX = 0xFFF;

constexpr uint16_t mbpdu_req_addr(mbmaster_req_t req) noexcept { return static_cast<uint16_t>(req); }
constexpr uint16_t mbpdu_req_qty(mbmaster_req_t req) noexcept {
  return static_cast<uint16_t>(req >> 16 & MBREQ_QTY_MAX);
}
constexpr bool mbpdu_req_is_raw(mbmaster_req_t req) noexcept { return req & MBREQ_RAW; }
constexpr bool mbpdu_req_is_write(mbmaster_req_t req) noexcept {
  return !(req & MBREQ_RAW) && (req & MBREQ_WRITE);
}
constexpr bool mbpdu_req_is_reg(mbmaster_req_t req) noexcept { return req & MBREQ_REG; }
// A multiple write: bit 30 and a quantity; any other write is a single one.
constexpr bool mbpdu_req_is_multiple(mbmaster_req_t req) noexcept {
  return mbpdu_req_is_write(req) && (req & MBREQ_TABLE) && mbpdu_req_qty(req) != 0;
}

// Request words. table: coils / holding registers. qty is cut to 12 bits.
constexpr mbmaster_req_t mbpdu_req_read(bool reg, bool table, uint16_t addr, uint16_t qty) noexcept {
  return (reg ? MBREQ_REG : 0) | (table ? MBREQ_TABLE : 0) | uint32_t{qty & MBREQ_QTY_MAX} << 16 | addr;
}
// qty 0: a single write (function 05 / 06), else a multiple one (0F / 10).
constexpr mbmaster_req_t mbpdu_req_write(bool reg, uint16_t addr, uint16_t qty) noexcept {
  return MBREQ_WRITE | (reg ? MBREQ_REG : 0) | (qty ? MBREQ_TABLE : 0) |
         uint32_t{qty & MBREQ_QTY_MAX} << 16 | addr;
}
constexpr mbmaster_req_t mbpdu_req_raw(uint8_t function, uint16_t len) noexcept {
  return MBREQ_RAW | uint32_t{len & MBREQ_QTY_MAX} << 16 | function;
}

// ---- Limits -----------------------------------------------------------------

inline constexpr int MBPDU_MAX = 253;         // function code and data
inline constexpr int MBPDU_REPLY_MAX = 254;   // station (unit) byte and PDU
inline constexpr int MBPDU_READ_BITS_MAX = 2000;
inline constexpr int MBPDU_READ_REGS_MAX = 125;
inline constexpr int MBPDU_WRITE_BITS_MAX = 1968;
inline constexpr int MBPDU_WRITE_REGS_MAX = 123;
inline constexpr int MBPDU_RAW_LEN_MAX = 252;

// ---- Result codes -----------------------------------------------------------
//
// 0 success, 1..255 the exception code of the reply (code 0 is reported as
// MBMASTER_EXCEPTION_ZERO), -1..-8 the request/response bus's own codes, and:
inline constexpr int MBMASTER_EXCEPTION_ZERO = 256;
inline constexpr int MBMASTER_RTU_CRC = -64;
inline constexpr int MBMASTER_ASC_DECODE = -65;
inline constexpr int MBMASTER_ASC_LRC = -66;
inline constexpr int MBMASTER_TOO_QUICK = -67;
inline constexpr int MBMASTER_TCP_CONNECT = -96;
inline constexpr int MBMASTER_TCP_CLOSED = -97;
inline constexpr int MBMASTER_TCP_TIMEOUT = -98;
inline constexpr int MBMASTER_TCP_TID = -99;
inline constexpr int MBMASTER_TCP_PROTOCOL = -100;
inline constexpr int MBMASTER_TCP_LENGTH = -101;
inline constexpr int MBMASTER_TCP_OVERFLOW = -102;
inline constexpr int MBMASTER_TCP_RECV = -103;
inline constexpr int MBMASTER_TCP_SEND = -104;
inline constexpr int MBMASTER_TCP_CONNECT_TIMEOUT = -105;
inline constexpr int MBMASTER_INVALID_REQUEST = -128;
inline constexpr int MBMASTER_TOO_SHORT = -129;
inline constexpr int MBMASTER_SLAVE_MISMATCH = -130;
inline constexpr int MBMASTER_BAD_LENGTH = -131;
inline constexpr int MBMASTER_FUNCTION_MISMATCH = -132;
inline constexpr int MBMASTER_ADDR_MISMATCH = -133;
inline constexpr int MBMASTER_QTY_MISMATCH = -134;
inline constexpr int MBMASTER_BYTE_COUNT = -135;

// The text of a negative result code, looked up by its absolute value
// ("unknown" for codes without one). Exception codes have their own texts.
[[nodiscard]] const char *mbmaster_strerror(int code) noexcept;
// The text of an exception code ("unknown" for codes without one).
[[nodiscard]] const char *mbmaster_exception_str(int code) noexcept;

// ---- PDU codec --------------------------------------------------------------

// 0, or MBMASTER_INVALID_REQUEST for a word that asks for more than a PDU
// carries or for addresses beyond 65535.
[[nodiscard]] int mbpdu_check_request(mbmaster_req_t req) noexcept;
// The function code a request goes out with.
[[nodiscard]] uint8_t mbpdu_function(mbmaster_req_t req) noexcept;
// The octets of data a request needs (0 for a read).
[[nodiscard]] int mbpdu_req_data_len(mbmaster_req_t req) noexcept;
// Encodes a checked request into out: the PDU's length, or -EMSGSIZE when out
// is short, -EINVAL when data holds fewer than mbpdu_req_data_len octets.
[[nodiscard]] int mbpdu_encode_request(mbmaster_req_t req, std::span<uint8_t> out,
                                       std::span<const uint8_t> data) noexcept;
// The longest reply the request may get, station byte and PDU.
[[nodiscard]] int mbpdu_response_len(mbmaster_req_t req) noexcept;
// Checks a reply (from its station byte) to the request sent to `unit`:
// 0 with *data set to the reply's data (a read: the octets after the byte
// count; a write: the echoed address and value or quantity; raw: the octets
// after the function code), an exception code (1..256, *data empty), or a
// negative code (*data empty).
[[nodiscard]] int mbpdu_check_response(uint8_t unit, mbmaster_req_t req, std::span<const uint8_t> reply,
                                       std::span<const uint8_t> *data) noexcept;

// ---- RTU and ASCII frames -----------------------------------------------------

// CRC-16 of the Modbus standard (0xA001 reflected, initial 0xFFFF); it goes
// on the wire low byte first.
[[nodiscard]] uint16_t rtu_crc16(std::span<const uint8_t> bytes) noexcept;
// The frame's length without its CRC, MBMASTER_TOO_SHORT below 2 octets, or
// MBMASTER_RTU_CRC.
[[nodiscard]] int rtu_crc16_check(std::span<const uint8_t> frame) noexcept;
// The two's complement of the byte sum.
[[nodiscard]] uint8_t asc_lrc(std::span<const uint8_t> bytes) noexcept;
// ':', two upper-case hex digits per byte, CR LF: 2n + 3, -EMSGSIZE when out
// is short, -EINVAL (logged) without an output buffer.
[[nodiscard]] int asc_encode(std::span<uint8_t> out, std::span<const uint8_t> bytes) noexcept;
// Hex digits (either case; no ':' or CR LF) to bytes, the last one the LRC:
// the number of bytes without it, MBMASTER_TOO_SHORT under 2 characters,
// MBMASTER_ASC_DECODE for an odd count or a non-hex character (or out too
// short), MBMASTER_ASC_LRC. out may be chars itself (decoding in place).
[[nodiscard]] int asc_decode(std::span<uint8_t> out, std::span<const uint8_t> chars) noexcept;
