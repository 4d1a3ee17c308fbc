// MS/TP port ("dl_type" "MSTP"): the MS/TP master runs in a USB RS-485
// adapter; the port configures it, hands it whole frames with a priority and
// a serial number, withdraws frames that waited too long, and reads back the
// adapter's report stream, from which it delivers NPDUs, keeps line
// statistics and feeds the capture.
//
// Threads and locks: the USB callbacks, report parsing and transmit passes
// run on the fast loop under the port mutex; send, setters and getters on the
// default loop. The port mutex ranks before the USB serial's. Received NPDUs
// cross to the default loop as one deferred task each.
#pragma once

#include <cstdint>

#include "datalink/datalink.h"

struct json_item_t;
struct slave_proxy_port_t;

datalink_t *mstp_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// Next MS/TP port in creation order (none: the first); none at the end.
datalink_t *mstp_next_port(datalink_t *port) noexcept;
int mstp_get_queued_packet(datalink_t *port) noexcept;
int mstp_get_max_master(datalink_t *port) noexcept;
int mstp_get_max_info_frames(datalink_t *port) noexcept;
// 1..127 and not below the station's low 7 bits; 0 or -EINVAL.
int mstp_set_max_master(datalink_t *port, int value) noexcept;
// 1..255; 0 or -EINVAL.
int mstp_set_max_info_frames(datalink_t *port, int value) noexcept;
bool mstp_slave_proxy_enabled(const datalink_t *port) noexcept;
// The configured station, 0..255 (128 and above: listen only); -EINVAL.
int mstp_get_this_station(datalink_t *port) noexcept;
// The slave proxy's record inside the port; none for another kind.
slave_proxy_port_t *mstp_proxy_port(datalink_t *port) noexcept;

// The slave proxy's side of the port's record, registered by the slave
// proxy (a layer above). Until then the port has no proxy: its "proxy"
// object is not read, its MIB and change report show an empty one.
struct mstp_proxy_ops_t {
  int (*init)(datalink_t *port, slave_proxy_port_t *sp, json_item_t *proxy) noexcept;  // 0 or -1
  void (*net_changed)(slave_proxy_port_t *sp) noexcept;  // takes the proxy's mutex
  void (*exit)(slave_proxy_port_t *sp) noexcept;
  json_item_t *(*get_mib)(slave_proxy_port_t *sp) noexcept;
  json_item_t *(*get_cfg_changing)(slave_proxy_port_t *sp) noexcept;
};
// none: unregistered again.
void mstp_proxy_register(const mstp_proxy_ops_t *ops) noexcept;

// Sends with a proxied slave's station as source (never expecting a reply).
int mstp_fake_pdu(datalink_t *port, const dl_mac_t *dst, uint8_t src_station, buf_t *npdu,
                       uint8_t priority) noexcept;

// Marks a station as a slave bound by the slave proxy; read lock-free by the
// fast loop when it decides what overheard frames to hand to the proxy path.
void mstp_bound_slave_set(datalink_t *port, uint8_t station, bool bound) noexcept;

// Capture decode operation (link type 165).
uint32_t mstp_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                             uint32_t length) noexcept;

// Per-baud constants.
int baudrate_to_index(int baud) noexcept;    // 0..5, 6 for any other rate
int baudrate_from_index(int index) noexcept; // -1 for 6 and above
