// STAND-INS, NOT KEPT: minimal bodies for functions of parts that have not
// landed yet (the MS/TP slave proxy, the application layer's Who-Is), so
// that the route table and the network module build, start and answer. Each
// piece is deleted when its part lands.
#include "network/network_stand_ins.h"

#include "network/network_log.h"
#include "platform/log.h"

// ---- application layer ------------------------------------------------------------

struct app_layer_t {
  uint8_t index;
};
app_layer_t default_app_layer{0};

// Weak: the real sender replaces it wherever the application layer is linked.
__attribute__((weak)) int Send_WhoIs_Remote(app_layer_t *, int net, int32_t, int32_t) noexcept {
  LOG_DEBUG(network_log_level, "who-is to net(%d) not sent (no application layer)", net);
  return 0;
}

// ---- MS/TP slave proxy --------------------------------------------------------------

int slave_proxy_startup() noexcept { return 0; }
void slave_proxy_stop() noexcept {}
