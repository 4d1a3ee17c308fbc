// Packet buffer: one PDU whose storage follows the record, with headroom in
// front so each layer pushes its header without copying.
#pragma once

#include <cstddef>
#include <cstdint>

struct buf_t {
  uint8_t *data;   // first byte of the PDU
  uint8_t *limit;  // end of the usable storage
  uint32_t length; // bytes from data on
};

// Bytes between the record's end and the storage area: room for pushed headers.
inline constexpr size_t BUF_HEADROOM = 36;
// Distance from the record's start to its storage area (48 on 32-bit targets).
inline constexpr size_t BUF_OVERHEAD = sizeof(buf_t) + BUF_HEADROOM;

// Storage area of a buffer record declared with BUF_OVERHEAD + capacity bytes.
inline uint8_t *buf_storage(buf_t *b) noexcept {
  return reinterpret_cast<uint8_t *>(b) + BUF_OVERHEAD;
}

// A buffer record together with `Capacity` bytes of storage, for owners that
// embed one: `buf_space_t<1476> rx; buf_init(&rx.buf, 1476);`.
template <size_t Capacity>
struct buf_space_t {
  buf_t buf;
  uint8_t room[BUF_HEADROOM + Capacity];
};
static_assert(offsetof(buf_space_t<1>, room) == sizeof(buf_t));

// Data at the start of the storage area, limit = data + size, length 0; -22 without a buffer.
[[nodiscard]] int buf_init(buf_t *b, uint32_t size) noexcept;
// Lowers the usable end to data + n; -22 when less than n bytes remain.
[[nodiscard]] int buf_limit(buf_t *b, uint32_t n) noexcept;
// Moves data n bytes toward the record (length grows); -1 when it would reach the record.
[[nodiscard]] int buf_push(buf_t *b, uint32_t n) noexcept;
// Moves data n bytes forward (length shrinks); -1 when the length is below n.
[[nodiscard]] int buf_pull(buf_t *b, uint32_t n) noexcept;

int buf_decode_u32(const uint8_t *bytes, uint32_t *out) noexcept;
int buf_encode_u32(uint32_t value, uint8_t *bytes) noexcept;
int buf_encode_u64(uint64_t value, uint8_t *bytes) noexcept;
