// The BVLL decoder on arbitrary datagrams: never reads outside the input,
// accepts only messages whose length field is their size, and every decoded
// part lies inside the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "datalink/bip.h"
#include "datalink/bvlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> dgram(data, data + size);  // exact size, so overreads are caught
  const std::span<const uint8_t> in(dgram.data(), dgram.size());
  const int f = bvlc_check_frame(in);
  bvlc_msg_t m{};
  const int rc = bvlc_decode(in, &m);
  if (f < 0 && rc != f) __builtin_trap();
  if (rc < 0) return 0;
  if (static_cast<size_t>(rc) != size || m.length != size || size > BVLC_MAX_DATAGRAM) __builtin_trap();
  if (m.body.data() < dgram.data() || m.body.data() + m.body.size() != dgram.data() + size) __builtin_trap();
  switch (m.function) {
    case bvlc_function_t::write_bdt:
    case bvlc_function_t::read_bdt_ack:
    case bvlc_function_t::read_fdt_ack:
      if (m.entries * BVLC_ENTRY_LEN != m.body.size()) __builtin_trap();
      for (size_t i = 0; i < m.entries; ++i) {
        const bdt_entry_t e = bvlc_get_bdt_entry(m.body, i);
        if (strlen(bdt_entry_text(e)) > 24) __builtin_trap();  // "255.255.255.255/32:65535"
      }
      break;
    default:
      if (m.entries != 0 || m.body.size() > BVLC_MAX_NPDU) __builtin_trap();
      break;
  }
  return 0;
}
