// STAND-IN, NOT KEPT: see whois_stand_in.h.
#include "app/whois_stand_in.h"

#include "network/network_log.h"
#include "platform/log.h"

int Send_WhoIs_Remote(app_layer_t *, int net, int32_t, int32_t) noexcept {
  LOG_DEBUG(network_log_level, "who-is to net(%d) not sent (no application layer)", net);
  return 0;
}
