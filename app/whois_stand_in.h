// STAND-IN, NOT KEPT: the Who-Is the network module sends to a remote network,
// until the device services land; their Send_WhoIs_Remote replaces the one in
// whois_stand_in.cpp (both defined: the link fails).
#pragma once

#include <cstdint>

struct app_layer_t;

// Who-Is to the broadcast address of one remote network; low and high -1
// mean no limits. The send result (here: 0, nothing sent).
int Send_WhoIs_Remote(app_layer_t *layer, int net, int32_t low, int32_t high) noexcept;
