// STAND-IN, NOT KEPT: the MS/TP slave proxy's Who-Is entry, until
// app/slave_proxy.h lands; its remote_proxied_whois replaces the one in
// slave_proxy_stand_in.cpp (both defined: the link fails). A test may set
// the hook to see what reaches it.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"
#include "network/bacnet_address.h"

// A Who-Is seen on MS/TP port `port` for proxied slaves: dst_mac its
// destination on the line (255: broadcast), src the requester, and its limits.
void remote_proxied_whois(datalink_t *port, uint8_t dst_mac, const bacnet_address_t *src, uint32_t low,
                          uint32_t high) noexcept;

extern void (*slave_proxy_stand_in_hook)(datalink_t *port, uint8_t dst_mac, const bacnet_address_t *src,
                                         uint32_t low, uint32_t high) noexcept;
