// BACnet address record shared by the datalinks, the network layer and the
// application layer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t BACNET_NET_LOCAL = 0;            // no SNET/DNET on the wire
inline constexpr uint16_t BACNET_NET_GLOBAL_BCAST = 65535; // every network
inline constexpr uint8_t BACNET_MAC_MAX = 7;

// A plain record copied by value. Only the first mac_len bytes of mac are
// significant. {mac_len, mac} has the layout of the datalinks' dl_mac_t, so a
// pointer to mac_len is handed to a port's operations as it stands.
struct bacnet_address_t {
  uint16_t net;     // 0 local, 1..65534 remote, 65535 global broadcast
  uint8_t mac_len;  // 0 broadcast on that network, at most 7
  uint8_t mac[BACNET_MAC_MAX];
};
static_assert(offsetof(bacnet_address_t, mac_len) == 2);
static_assert(offsetof(bacnet_address_t, mac) == 3);
static_assert(sizeof(bacnet_address_t) == 10);

// True when both name the same station: network, length and the significant
// MAC bytes agree (bytes behind the length are ignored).
// A length above 7 compares the 7 bytes the record holds.
[[nodiscard]] inline bool bacnet_address_equal(const bacnet_address_t *a,
                                               const bacnet_address_t *b) noexcept {
  if (a->net != b->net || a->mac_len != b->mac_len) return false;
  const unsigned n = a->mac_len < BACNET_MAC_MAX ? a->mac_len : BACNET_MAC_MAX;
  for (unsigned i = 0; i < n; ++i)
    if (a->mac[i] != b->mac[i]) return false;
  return true;
}
