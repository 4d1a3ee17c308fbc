// STAND-INS, NOT KEPT: declarations of the functions of parts of the system
// that have not landed yet and that the route table and the network module
// call. Their bodies are in network_stand_ins.cpp. When a part lands, its
// declarations here and its bodies there are deleted and its own header is
// included instead. (The route discovery hooks are declared in
// route_internal.h, where they stay.)
#pragma once

#include <cstdint>

// Application layer of the router's own device (owned by the APDU layer).
struct app_layer_t;
extern app_layer_t default_app_layer;

// Who-Is to the broadcast address of one remote network; low and high -1
// mean no limits. The send result.
int Send_WhoIs_Remote(app_layer_t *layer, int net, int32_t low, int32_t high) noexcept;

// MS/TP slave proxy: started after the ports, stopped with the module.
[[nodiscard]] int slave_proxy_startup() noexcept;
void slave_proxy_stop() noexcept;
