// Shared by the network tests: a BACnet address written as its network number
// and MAC bytes.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "network/bacnet_address.h"

// bacnet_addr(5, {0x0A}); no MAC bytes: a broadcast on that network.
inline bacnet_address_t bacnet_addr(uint16_t net, std::initializer_list<uint8_t> mac) {
  bacnet_address_t a{};
  a.net = net;
  for (uint8_t b : mac) a.mac[a.mac_len++] = b;
  return a;
}
