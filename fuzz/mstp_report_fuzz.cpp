// The MS/TP report stream on arbitrary adapter buffers: the decoder never
// reads outside a buffer, never overruns a frame buffer, and every capture
// record it writes renders within the packet bound.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "datalink/mstp_internal.h"
#include "platform/el.h"

namespace {

void _drain(datalink_mstp_t *p) {
  (void)el_run_once(el_default(), 0);
  while (!list_empty(&p->pending_rx)) {
    mstp_rx_t *rx = container_of(list_first(&p->pending_rx), &mstp_rx_t::link);
    (void)el_undefer_task(el_default(), &rx->task);
    mstp_rx_free(rx);
  }
  (void)el_undefer_task(el_default(), &p->restart_task);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = el_init(el_default()) == 0;
  if (!ready || size < 2) return 0;
  void *mem = ::operator new(sizeof(datalink_mstp_t));
  memset(mem, 0, sizeof(datalink_mstp_t));
  auto *p = new (mem) datalink_mstp_t{};
  mstp_record_init(p);
  pthread_mutex_init(&p->mutex, nullptr);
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
  _drain(p);
  mstp_tx_free_all(p);
  mstp_rx_reset(p);
  capture_ring_release(&p->capture);
  pthread_mutex_destroy(&p->mutex);
  p->~datalink_mstp_t();
  ::operator delete(mem);
  return 0;
}
