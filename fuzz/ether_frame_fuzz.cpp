// Ethernet frame decoding and MAC texts on arbitrary bytes: a decoded NPDU
// always lies inside the frame behind the 17-byte head and has the length
// field's size less the LLC header; a parsed MAC prints back to a text that
// parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "datalink/ether.h"

namespace {
constexpr uint8_t k_own[ETHER_MAC_LEN] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  ether_frame_t f;
  switch (ether_frame_decode(frame, k_own, &f)) {
    case ether_rx_t::unicast:
    case ether_rx_t::broadcast:
    case ether_rx_t::other_dst:
      if (f.npdu.size() + ETHER_LLC_LEN != f.length || f.npdu.data() != data + ETHER_FRAME_HEAD ||
          f.npdu.size() > size - ETHER_FRAME_HEAD)
        abort();
      break;
    case ether_rx_t::truncated:
    case ether_rx_t::not_bacnet:
      if (!f.npdu.empty()) abort();
      break;
  }

  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  dl_mac_t mac{};
  if (ether_parse_mac(&mac, text.c_str()) == 0) {
    char printed[DL_MAC_TEXT_SIZE];
    if (mac.len != ETHER_MAC_LEN || ether_print_mac(printed, mac.addr) != int(ETHER_MAC_TEXT_LEN)) abort();
    dl_mac_t again{};
    if (ether_parse_mac(&again, printed) != 0 || memcmp(&again, &mac, sizeof mac) != 0) abort();
  }
  return 0;
}
