// Decodes arbitrary bytes as an NPDU; a decoded NPCI must re-encode to the same
// bytes and survive the relay edits, and no call may read or write outside
// its buffer.
#include <cstring>
#include <memory>

#include "network/network_log.h"
#include "network/npdu.h"
#include "fuzz_util.h"

namespace {

// The NPDU placed at the start of a packet buffer's storage, headroom in front.
struct packet_t {
  buf_space_t<1600> s;
  packet_t(const uint8_t *data, size_t size) {
    (void)buf_init(&s.buf, 1600);
    if (size) memcpy(s.buf.data, data, size);
    s.buf.length = static_cast<uint32_t>(size);
  }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  network_set_log_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1600) return 0;
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  buf_t b{mem.get(), mem.get() + size, static_cast<uint32_t>(size)};

  bacnet_address_t vsrc;
  const int off = network_decode_npdu2apdu(&b, &vsrc);
  fuzz_check(off < static_cast<int>(size) || off <= 0);

  npci_info_t info;
  if (npdu_decode_pci(&b, &info) == 0) {
    fuzz_check(info.npci_len <= size);
    buf_space_t<NPCI_MAX_LEN> out;
    (void)buf_init(&out.buf, NPCI_MAX_LEN);
    out.buf.length = info.npci_len;
    fuzz_check(npdu_encode_pci(&out.buf, &info) == 0);
    // The only change a decode makes: 255 hops of a relayed NPDU read as 254.
    if (info.hop_offset && data[info.hop_offset] == 255) out.buf.data[info.hop_offset] = 255;
    fuzz_check(memcmp(out.buf.data, data, info.npci_len) == 0);

    const bool has_dnet = info.control & NPCI_DNET_PRESENT;
    const bool has_snet = info.control & NPCI_SNET_PRESENT;
    packet_t p(data, size);
    if (has_dnet) {
      fuzz_check(npdu_remove_dst_field(&p.s.buf) == 0);
      fuzz_check(p.s.buf.length + 4u + info.dst.mac_len == size);
      // A bare 2-byte NPCI is below the decoder's minimum.
      npci_info_t after;
      if (p.s.buf.length >= 3) {
        fuzz_check(npdu_decode_pci(&p.s.buf, &after) == 0);
        fuzz_check(after.npci_len + 4u + info.dst.mac_len == info.npci_len);
        fuzz_check(bacnet_address_equal(&after.src, &info.src));
        fuzz_check(memcmp(p.s.buf.data + after.npci_len, data + info.npci_len, size - info.npci_len) == 0);
      }
    }
    if (!has_snet && p.s.buf.length >= 3) {
      const bacnet_address_t s{7, 6, {1, 2, 3, 4, 5, 6}};
      fuzz_check(npdu_add_src_field(&p.s.buf, &s) == 0);
      npci_info_t after;
      fuzz_check(npdu_decode_pci(&p.s.buf, &after) == 0);
      fuzz_check(bacnet_address_equal(&after.src, &s));
    }
  } else {
    // The edits refuse what they cannot handle, inside the buffer.
    packet_t p(data, size);
    (void)npdu_remove_dst_field(&p.s.buf);
    packet_t q(data, size);
    const bacnet_address_t s{7, 1, {9}};
    (void)npdu_add_src_field(&q.s.buf, &s);
  }
  return 0;
}
