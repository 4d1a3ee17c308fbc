// STAND-IN, NOT KEPT: see slave_proxy_stand_in.h.
#include "app/slave_proxy_stand_in.h"

void (*slave_proxy_stand_in_hook)(datalink_t *, uint8_t, const bacnet_address_t *, uint32_t,
                                  uint32_t) noexcept = nullptr;

void remote_proxied_whois(datalink_t *port, uint8_t dst_mac, const bacnet_address_t *src, uint32_t low,
                          uint32_t high) noexcept {
  if (slave_proxy_stand_in_hook) slave_proxy_stand_in_hook(port, dst_mac, src, low, high);
}
