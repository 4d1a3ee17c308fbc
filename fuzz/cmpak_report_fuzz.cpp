// The framed channel's report decoder on arbitrary buffers in sequence: every
// report's data lie inside its buffer, every step moves forward by an even
// count, and a broken decoder stays broken.
#include <cstdint>
#include <vector>

#include "datalink/cmpak.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cmpak_decoder_t d;
  d.seven_bit = size > 0 && (data[0] & 1);
  size_t i = size > 0 ? 1 : 0;
  while (i < size) {
    // Each buffer: one length octet (in words), then its octets.
    size_t n = static_cast<size_t>(data[i++]) * 2 + 2;
    if (n > size - i) n = (size - i) & ~static_cast<size_t>(1);
    if (n == 0) break;
    std::vector<uint8_t> buf(data + i, data + i + n);
    i += n;
    if (!cmpak_rx_len_ok(static_cast<int>(buf.size()))) continue;
    int pos = 0;
    while (pos < static_cast<int>(buf.size())) {
      const int before = pos;
      cmpak_step_t st;
      if (cmpak_decode_step(&d, buf, &pos, &st) != 0) {
        if (d.state != cmpak_dec_state::broken || pos != before) __builtin_trap();
        break;
      }
      if (pos <= before || (pos - before) % 2 || pos > static_cast<int>(buf.size())) __builtin_trap();
      for (int r = 0; r < st.n; r++) {
        const cmpak_report_t &rep = st.rep[r];
        if (rep.len < 0 || rep.kind > CMPAK_KIND_BREAK) __builtin_trap();
        if (rep.len == 0) continue;
        if (rep.data < buf.data() + before || rep.data + rep.len > buf.data() + pos) __builtin_trap();
        if (d.seven_bit)
          for (int k = 0; k < rep.len; k++)
            if (rep.data[k] & 0x80) __builtin_trap();
      }
    }
    if (d.state == cmpak_dec_state::broken) {
      cmpak_step_t st;
      int pos2 = 0;
      uint8_t two[2] = {2, 0};
      if (cmpak_decode_step(&d, two, &pos2, &st) == 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
