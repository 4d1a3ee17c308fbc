// Byte-order reads and writes of wire and file fields, byte by byte: no
// native loads, no alignment needed, the same result on every host.
#pragma once

#include <cstdint>

constexpr uint16_t bytes_get_be16(const uint8_t *p) noexcept {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
constexpr uint32_t bytes_get_be32(const uint8_t *p) noexcept {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
constexpr uint16_t bytes_get_le16(const uint8_t *p) noexcept {
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}
constexpr uint32_t bytes_get_le32(const uint8_t *p) noexcept {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
constexpr uint64_t bytes_get_be64(const uint8_t *p) noexcept {
  return uint64_t{bytes_get_be32(p)} << 32 | bytes_get_be32(p + 4);
}
constexpr void bytes_put_be16(uint8_t *p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void bytes_put_be32(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
constexpr void bytes_put_be64(uint8_t *p, uint64_t v) noexcept {
  bytes_put_be32(p, static_cast<uint32_t>(v >> 32));
  bytes_put_be32(p + 4, static_cast<uint32_t>(v));
}
constexpr void bytes_put_le16(uint8_t *p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void bytes_put_le32(uint8_t *p, uint32_t v) noexcept {
  bytes_put_le16(p, static_cast<uint16_t>(v));
  bytes_put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

namespace bytes_detail {
constexpr bool check() {
  uint8_t b[8] = {};
  bytes_put_be32(b, 0x01020304u);
  bytes_put_le32(b + 4, 0x01020304u);
  return b[0] == 1 && b[3] == 4 && b[4] == 4 && b[7] == 1 && bytes_get_be32(b) == 0x01020304u &&
         bytes_get_be16(b + 2) == 0x0304 && bytes_get_le32(b + 4) == 0x01020304u &&
         bytes_get_le16(b + 4) == 0x0304;
}
static_assert(check());
}  // namespace bytes_detail
