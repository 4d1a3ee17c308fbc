// STAND-INS, NOT KEPT: minimal bodies for functions of parts that have not
// landed yet (route discovery with its packet cache and route timer, the
// MS/TP slave proxy, the application layer's Who-Is), so that the route
// table and the network module build, start and answer. Each piece is
// deleted when its part lands.
#include "network/network_stand_ins.h"

#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/log.h"

// ---- route discovery: searches create a whois entry; nothing is sent or cached ----

route_entry_t *route_try_find_entry_nolock(int net, dl_packet_t *pkt) noexcept {
  if (net < 1 || net > 65534) {
    LOG_ERROR(network_log_level, "invalid net(%d)", net);
    return nullptr;
  }
  route_entry_t *e = route_get_entry_nolock(net);
  if (e != nullptr && e->kind() == route_kind_t::learned) {
    bool hop_gone = false;
    if (!route_entry_timeout_nolock(e, route_now(), &hop_gone)) return e;
    e = nullptr;
  }
  if (e != nullptr) return e;
  if (pkt != nullptr && (pkt->flags & DL_PACKET_BROADCAST) != 0) return nullptr;
  return route_add_whois_nolock(net, pkt != nullptr ? pkt->in_port : ROUTE_ALL_PORTS);
}

// Nothing is ever cached by the stand-in search, so there is nothing to relay.
void route_relay_cache_nolock(route_entry_t *, list_link_t *packets) noexcept {
  list_remove(packets);
}

void route_cache_free_all_nolock() noexcept {}

void route_cache_release_nolock(route_entry_t *whois) noexcept { list_remove(&whois->link); }

// The first route timer: no announcements yet.
void Network_Number_Is_Who_Is_Router(tw_timer_t *) noexcept {}

// ---- application layer ------------------------------------------------------------

struct app_layer_t {
  uint8_t index;
};
app_layer_t default_app_layer{0};

int Send_WhoIs_Remote(app_layer_t *, int net, int32_t, int32_t) noexcept {
  LOG_DEBUG(network_log_level, "who-is to net(%d) not sent (no application layer)", net);
  return 0;
}

// ---- MS/TP slave proxy --------------------------------------------------------------

int slave_proxy_startup() noexcept { return 0; }
void slave_proxy_stop() noexcept {}
