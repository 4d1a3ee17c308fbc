// The MS/TP report stream on arbitrary adapter buffers: the decoder never
// reads outside a buffer, never overruns a frame buffer, and every capture
// record it writes renders within the packet bound.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "datalink/mstp_internal.h"
#include "platform/el.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = el_init(el_default()) == 0;
  if (!ready || size < 2) return 0;
  datalink_mstp_t *p = mstp_record_new();
  if (p == nullptr) return 0;
  p->station = data[0] & 0x7F;
  p->started = true;
  if (data[1] & 1) (void)datalink_capture_setup(p, 1, 65536);
  if (data[1] & 2) mstp_bound_slave_set(p, static_cast<uint8_t>(data[0] ^ 0x55), true);
  // The rest: buffers of the length that each leading octet pair gives.
  size_t pos = 2;
  while (pos + 2 <= size && !p->failed) {
    const size_t want = (data[pos] | data[pos + 1] << 8) % 1100;
    pos += 2;
    const size_t n = want < size - pos ? want : size - pos;
    std::vector<uint8_t> buf(data + pos, data + pos + n);  // exact size: overreads are caught
    (void)mstp_reports(p, buf.data(), static_cast<int>(buf.size()));
    pos += n;
  }
  if (capture_running(&p->capture)) {
    capture_ring_t *r = &p->capture;
    uint8_t out[CAPTURE_PACKET_MAX];
    for (uint32_t at = r->oldest_pos; at != r->write_pos;) {
      uint32_t len = 0;
      const uint32_t head = capture_decode_record(r, at, nullptr, nullptr, &len, nullptr);
      if (mstp_decode_capture(r, out, head, len) > CAPTURE_PACKET_MAX) __builtin_trap();
      at = head + len;
    }
  }
  (void)el_undefer_task(el_default(), &p->restart_task);  // no adapter to restart
  (void)el_run_once(el_default(), 0);                     // the deliveries queued
  mstp_record_delete(p);
  return 0;
}
