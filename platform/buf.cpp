// Packet buffer operations.
#include "platform/buf.h"

#include <cerrno>

#include "platform/bytes.h"

int buf_init(buf_t *b, uint32_t size) noexcept {
  if (!b) return -EINVAL;
  b->data = buf_storage(b);
  b->limit = b->data + size;
  b->length = 0;
  return 0;
}

int buf_limit(buf_t *b, uint32_t n) noexcept {
  if (!b || static_cast<size_t>(b->limit - b->data) < n) return -EINVAL;
  b->limit = b->data + n;
  return 0;
}

int buf_push(buf_t *b, uint32_t n) noexcept {
  if (!b) return -EINVAL;
  const uint8_t *floor = reinterpret_cast<const uint8_t *>(b + 1);
  if (static_cast<size_t>(b->data - floor) < n) return -1;
  b->data -= n;
  b->length += n;
  return 0;
}

int buf_pull(buf_t *b, uint32_t n) noexcept {
  if (!b) return -EINVAL;
  if (b->length < n) return -1;
  b->data += n;
  b->length -= n;
  return 0;
}

int buf_decode_u32(const uint8_t *p, uint32_t *out) noexcept {
  *out = bytes_get_be32(p);
  return 4;
}

int buf_encode_u32(uint32_t v, uint8_t *p) noexcept {
  bytes_put_be32(p, v);
  return 4;
}

int buf_encode_u64(uint64_t v, uint8_t *p) noexcept {
  bytes_put_be64(p, v);
  return 8;
}
