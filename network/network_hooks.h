// The calls the network layer makes up into the application layer and the
// slave proxy, and down into the virtual bus and the MS/TP port. The
// application module fills the upward members and registers them at its
// init; network_init registers the downward ones (tests replace either
// through the same record). The network layer calls nothing above itself by
// name. Until a member is registered the network layer behaves as without
// that part (see each member).
#pragma once

#include <cstdint>
#include <span>

#include "datalink/datalink.h"
#include "network/apdu_delivery.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

// A device hosted by the router (its application layer).
struct app_layer_t;

// The Max_APDU_Length_Accepted field of an outgoing I-Am.
struct iam_adjust_t {
  uint8_t *tag;    // its application tag inside the packet; none: nothing to rewrite
  uint8_t size;    // tag and value as encoded: 2 to 5 octets
  uint16_t value;  // as it stands in the packet
};

struct network_app_hooks_t {
  // The router's own device, the layer of local delivery and Who-Is.
  app_layer_t *default_app_layer = nullptr;

  // ---- application layer ----
  // Local delivery to a hosted device: the APDU, a reply buffer whose room
  // is what the path back carries, the source, and the delivery flags (low
  // byte: arrived as broadcast; high byte: the path's maximum APDU is
  // known). A reply is left in `reply` (length 0: none). Unset: no reply.
  apdu_handler_t apdu_handler = nullptr;
  // Service code of an APDU for the forwarding rules: the confirmed service
  // choice, 1000 + the unconfirmed one, 10000 for other PDU types, -1 when
  // too short. Unset: -1.
  int (*apdu_service_code)(const uint8_t *apdu, uint32_t len) noexcept = nullptr;
  // Clears rec; for an I-Am whose maximum APDU exceeds max_apdu_smallest (or
  // does not fit 16 bits: 65535) points it at that field. Unset: clears rec.
  void (*iam_adjust_init)(std::span<uint8_t> apdu, iam_adjust_t *rec) noexcept = nullptr;
  // Rewrites the field in pkt to value (2 octets below 256, else 3), moving
  // the rest of the packet when the size changes. 0, or -1 when nothing
  // could be done. Unset: -1.
  int (*iam_adjust_set)(buf_t *pkt, iam_adjust_t *rec, uint16_t value) noexcept = nullptr;
  // Who-Is to the broadcast address of one remote network; low and high -1
  // mean no limits. The send result. Unset: 0, nothing sent.
  int (*send_whois_remote)(app_layer_t *layer, int net, int32_t low, int32_t high) noexcept = nullptr;

  // ---- MS/TP slave proxy ----
  // An APDU overheard on an MS/TP line for proxied slaves (dst_mac 255:
  // broadcast). Unset: dropped.
  void (*apdu_mstp_proxy_handler)(datalink_t *port, buf_t *apdu, uint8_t dst_mac,
                                  const bacnet_address_t *src) noexcept = nullptr;
  // Started after the ports (0 or negative), stopped with the network module. Unset: 0, nothing.
  int (*slave_proxy_startup)() noexcept = nullptr;
  void (*slave_proxy_stop)() noexcept = nullptr;
  // True while the slave proxy of an MS/TP port is enabled. Unset: false.
  bool (*slave_proxy_port_enabled)(const datalink_t *port) noexcept = nullptr;

  // ---- virtual bus ----
  // An APDU from virtual device src_mac to a destination on the bus (none or
  // length 0: broadcast). 0 or negative. Unset: 0, dropped.
  int (*vbus_local_apdu)(uint8_t src_mac, const dl_mac_t *dst, buf_t *apdu, uint8_t priority) noexcept = nullptr;

  // ---- MS/TP port ----
  // Sends an NPDU on an MS/TP port with src_station as the frame's source.
  // 0 or negative. Unset: 0, nothing sent.
  int (*mstp_fake_pdu)(datalink_t *port, const dl_mac_t *dst, uint8_t src_station, buf_t *npdu,
                       uint8_t priority) noexcept = nullptr;
};

// Takes the members of hooks that are set (the record is copied); the others
// keep what they had. None: every member back to unset.
void network_app_hooks_register(const network_app_hooks_t *hooks) noexcept;
// The registered hooks, every member callable (unset ones do what their line says).
[[nodiscard]] const network_app_hooks_t &network_app() noexcept;
