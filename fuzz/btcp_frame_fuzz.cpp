// TCP datalink frame assembly on arbitrary streams cut into arbitrary reads:
// never writes outside the receive buffer, never consumes more than the
// frames it reports, and every frame it reports holds exactly its header's
// length.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "datalink/btcp.h"

namespace {

// Input layout: [read pattern][buffer and limit selector][stream...].
struct source_t {
  const uint8_t *data;
  size_t size;
  size_t pos;
  uint8_t pattern;
  unsigned calls;
  bool blocked;  // the previous call reported "would block"
};

ssize_t _read(void *ctx, uint8_t *dst, size_t n) noexcept {
  auto *s = static_cast<source_t *>(ctx);
  const unsigned k = s->calls++;
  const unsigned piece = (s->pattern >> (k % 4 * 2)) & 3;  // 0: interrupted or would block
  if (piece == 0 && !s->blocked) {
    s->blocked = true;
    errno = k & 1 ? EINTR : EAGAIN;
    return -1;
  }
  s->blocked = false;
  if (s->pos == s->size) return 0;
  size_t give = piece == 1 ? 1 : piece == 2 ? 3 : n;
  if (give > n) give = n;
  if (give > s->size - s->pos) give = s->size - s->pos;
  memcpy(dst, s->data + s->pos, give);
  s->pos += give;
  return static_cast<ssize_t>(give);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  source_t src{data + 2, size - 2, 0, data[0], 0, false};
  // Buffers from smaller than a header up to one whole frame; the limit is
  // the largest NPDU or a smaller one.
  const uint32_t room = data[1] & 0x80 ? BTCP_FRAME_MAX : 1 + (data[1] & 0x7F) * 12;
  const uint16_t max_body = data[1] & 0x40 ? DL_MAX_NPDU : static_cast<uint16_t>((data[1] & 0x3F) * 24);
  // Exactly sized, so that any write past the room is caught.
  uint8_t *storage = new (std::nothrow) uint8_t[BUF_OVERHEAD + room];
  if (storage == nullptr) return 0;
  buf_t *b = new (storage) buf_t;
  (void)buf_init(b, room);

  size_t framed = 0;  // stream bytes inside reported frames
  for (int guard = 0; guard < 1 << 16; ++guard) {
    int err = 0;
    uint16_t body = 0;
    const btcp_rx_t r = btcp_frame_read(b, max_body, _read, &src, &err, &body);
    if (r == btcp_rx_t::again) continue;
    if (r != btcp_rx_t::frame) {
      if (r == btcp_rx_t::too_large && b->length >= BTCP_HEADER_LEN &&
          btcp_frame_body_len({b->data, b->length}) != body)
        __builtin_trap();
      break;
    }
    const uint16_t len = btcp_frame_body_len({b->data, b->length});
    if (len > max_body || b->length != BTCP_HEADER_LEN + len) __builtin_trap();
    if (memcmp(b->data, src.data + framed, b->length) != 0) __builtin_trap();
    framed += b->length;
    (void)btcp_frame_check({b->data, b->length}, data[0]);
    if (buf_pull(b, BTCP_HEADER_LEN) != 0 || b->length != len) __builtin_trap();
    (void)buf_init(b, room);
  }
  // Nothing beyond the frames and the one being assembled was consumed.
  if (src.pos != framed + b->length) __builtin_trap();
  b->~buf_t();
  delete[] storage;
  return 0;
}
