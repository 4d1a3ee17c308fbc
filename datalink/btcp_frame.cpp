// TCP datalink frame codec: header encoding, header checks and the bounded
// assembly of one frame from a byte stream that arrives in pieces.
#include "datalink/btcp.h"

#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

int btcp_frame_encode_header(std::span<uint8_t> out, uint8_t dst, uint8_t src,
                             uint16_t npdu_len) noexcept {
  if (out.size() < BTCP_HEADER_LEN) return -EMSGSIZE;
  out[0] = BTCP_MAGIC[0];
  out[1] = BTCP_MAGIC[1];
  out[2] = BTCP_MAGIC[2];
  out[3] = dst;
  out[4] = src;
  bytes_put_be16(&out[5], npdu_len);
  return static_cast<int>(BTCP_HEADER_LEN);
}

uint16_t btcp_frame_body_len(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < BTCP_HEADER_LEN) return 0;
  return bytes_get_be16(&frame[5]);
}

btcp_frame_verdict_t btcp_frame_check(std::span<const uint8_t> frame,
                                      uint8_t this_station) noexcept {
  if (frame.size() < BTCP_HEADER_LEN) return btcp_frame_verdict_t::too_short;
  if (frame[0] != BTCP_MAGIC[0] || frame[1] != BTCP_MAGIC[1] || frame[2] != BTCP_MAGIC[2])
    return btcp_frame_verdict_t::bad_magic;
  const uint8_t dst = frame[3], src = frame[4];
  if (src == BTCP_BROADCAST) return btcp_frame_verdict_t::bad_src;
  if (src == dst) return btcp_frame_verdict_t::same_mac;
  if (src == this_station) return btcp_frame_verdict_t::src_is_self;
  return btcp_frame_verdict_t::ok;
}

btcp_rx_t btcp_frame_read(buf_t *b, uint16_t max_body, btcp_read_fn rd, void *ctx, int *err,
                          uint16_t *body) noexcept {
  for (;;) {
    const size_t have = b->length;
    size_t want;
    if (have < BTCP_HEADER_LEN) {
      want = BTCP_HEADER_LEN - have;
    } else {
      const uint16_t len = btcp_frame_body_len({b->data, have});
      const size_t room = static_cast<size_t>(b->limit - b->data);
      if (len > max_body || BTCP_HEADER_LEN + len > room) {
        if (body) *body = len;
        return btcp_rx_t::too_large;
      }
      if (have >= BTCP_HEADER_LEN + len) return btcp_rx_t::frame;
      want = BTCP_HEADER_LEN + len - have;
    }
    // A header always fits: every receive buffer has room for one.
    if (static_cast<size_t>(b->limit - b->data) < have + want) {
      if (body) *body = 0;
      return btcp_rx_t::too_large;
    }
    const ssize_t n = rd(ctx, b->data + have, want);
    if (n == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return btcp_rx_t::again;
      if (err) *err = -errno;
      return btcp_rx_t::failed;
    }
    if (n == 0) return btcp_rx_t::closed;
    if (n < 0 || static_cast<size_t>(n) > want) {  // a source that breaks its contract
      if (err) *err = -EIO;
      return btcp_rx_t::failed;
    }
    b->length += static_cast<uint32_t>(n);
  }
}
