// Capture read requests on arbitrary bytes: the two payload decoders, then a
// read with an arbitrary cursor over a ring whose bytes are arbitrary too.
// Rendering never reads outside the ring or writes outside the reply, every
// record it writes is whole, and it always comes to an end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "datalink/capture_service.h"
#include "datalink/datalink.h"
#include "datalink/ether.h"

namespace {

uint32_t _le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

// One port with a small ring, made once; each input rewrites its bytes.
datalink_t *_port() {
  static datalink_t *port = [] {
    datalink_t *p = dummy_port_create(nullptr, nullptr);
    capture_ring_set_kind(&p->capture, ether_decode_capture, 1, 1, 1000);
    if (datalink_capture_setup(p, 1, CAPTURE_SIZE_MIN) != 0) abort();
    return p;
  }();
  return port;
}

// Input: [payload selector][4 x u32 cursor][u8 type][u32 oldest][u32 used][ring bytes...]
constexpr size_t k_head = 1 + 16 + 1 + 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  capture_read_req_t r3;
  capture_continue_req_t r4;
  const std::span<const uint8_t> all(data, size);
  if (capture_read_req_decode(all, &r3) == 0 && size != CAPTURE_READ_REQ_SIZE) abort();
  if (capture_continue_req_decode(all, &r4) == 0 && size != CAPTURE_CONTINUE_REQ_SIZE) abort();
  if (size < k_head) return 0;

  datalink_t *port = _port();
  capture_ring_t *ring = &port->capture;
  const uint8_t *h = data + 1;
  capture_cursor_t cur{};
  // A read spans at most the ring, as every read the service starts does.
  cur.pos = _le32(h);
  cur.end = cur.pos + _le32(h + 4) % (CAPTURE_SIZE_MIN + 1);
  cur.sn = _le32(h + 8);
  cur.end_sn = _le32(h + 12);
  cur.starts = ring->starts;
  const auto type = static_cast<capture_type_t>(h[16] % 3);
  // A ring state with arbitrary positions, and arbitrary stored bytes.
  ring->oldest_pos = _le32(h + 17);
  ring->write_pos = ring->oldest_pos + _le32(h + 21) % (ring->size + 1);
  ring->oldest_sn = 0;
  ring->next_sn = cur.end_sn;
  const size_t n = size - k_head < ring->size ? size - k_head : ring->size;
  memcpy(ring->ring, data + k_head, n);
  memset(ring->ring + n, data[0], ring->size - n);
  (void)capture_cursor_valid(ring, type, &cur);

  static uint8_t out[CAPTURE_REPLY_SIZE];
  uint32_t len = CAPTURE_READ_PREFIX + CAPTURE_PCAP_FILE_HEADER;
  const uint32_t start = len;
  for (int slices = 0;; ++slices) {
    const capture_render_t r = capture_render(ring, type, &cur, out, &len);
    if (len > CAPTURE_REPLY_SIZE) abort();
    if (r != capture_render_t::yield) break;
    if (slices > 100000) abort();
    if (len >= CAPTURE_REPLY_FULL) abort();
  }
  // The records written are whole.
  for (uint32_t at = start; at < len;) {
    if (len - at < CAPTURE_PCAP_RECORD_HEADER) abort();
    const uint32_t incl = _le32(out + at + 8);
    if (incl != _le32(out + at + 12) || incl == 0 || incl > CAPTURE_PACKET_MAX ||
        incl > len - at - CAPTURE_PCAP_RECORD_HEADER)
      abort();
    at += CAPTURE_PCAP_RECORD_HEADER + incl;
  }
  return 0;
}
