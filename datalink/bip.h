// The BACnet/IP port ("BIP"): NPDUs over UDP on one IPv4 interface, wrapped
// in BVLL messages (datalink/bvlc.h). A port is a plain B/IP node, a BBMD
// (bbmd set) or a foreign device (fd set), never both of the last two.
//
// Every operation runs on the default event loop thread with the
// process-wide lock held; startup, stop and destroy hold off the loop's
// dispatch (el_sync) so they may be called from another thread while it runs.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>

#include "datalink/bvlc.h"
#include "datalink/datalink.h"
#include "datalink/ifwatch.h"
#include "platform/el.h"

struct json_item_t;

// Receive buffer: the largest valid datagram plus one byte, so that a
// 1508-byte datagram is still seen whole and refused by its length.
inline constexpr uint32_t BIP_RX_BUF_SIZE = 1508;
// Datagrams handled per readiness event.
inline constexpr int BIP_RX_BURST = 5;
// Receive buffer asked for each socket (Linux books twice this): room for a
// burst of about a thousand small datagrams while the loop is busy.
inline constexpr int BIP_SOCK_RCVBUF = 512 * 1024;
// Capture record head: source and destination IPv4 address, source and
// destination UDP port, network byte order.
inline constexpr uint32_t BIP_CAPTURE_HEAD_LEN = 12;
inline constexpr uint8_t BIP_LINK_TYPE = 228;  // pcap: raw IPv4
inline constexpr uint16_t BIP_CAPTURE_UNIT_US = 1000;
static_assert(BIP_CAPTURE_HEAD_LEN + BIP_RX_BUF_SIZE <= CAPTURE_RECORD_MAX,
              "every captured datagram fits a record's length field");

struct datalink_bip_t : datalink_t {
  el_watch_t unicast_watch;     // registered while the port is started
  el_watch_t broadcast_watch;   // fd -1 without subnet-broadcast socket
  el_watch_t globalcast_watch;  // fd -1 without global-broadcast socket
  sockaddr_in local;            // own B/IP address (the NAT address under NAT)
  sockaddr_in broadcast;        // subnet broadcast address and UDP port
  uint8_t allow_type_unmatch;
  bbmd_table *bbmd;  // none unless a BBMD
  fd_client_t *fd;   // none unless a foreign device
  dl_ifwatch_t ifwatch;  // the interface and the address the sockets are bound to
};

// Creates a port from its network.conf object (duplicated; the copy's keys
// are consumed) and the saved object of update.conf (its "bbmd" member is
// taken out and merged) or none. The port's kind bits are set. None after
// an error line.
datalink_t *bip_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept;

// The port operations.
int bip_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                 uint8_t expecting_reply) noexcept;
int bip_startup(datalink_t *port) noexcept;
void bip_stop(datalink_t *port) noexcept;
void bip_destroy(datalink_t *port) noexcept;
json_item_t *bip_get_cfg_changing(datalink_t *port) noexcept;
json_item_t *bip_get_mib(datalink_t *port) noexcept;
int bip_get_local_mac(datalink_t *port, uint8_t *out) noexcept;
// "%d.%d.%d.%d:%d" of a 6-byte MAC; characters written.
int bip_print_mac(char *text, const uint8_t *mac) noexcept;
// "a.b.c.d:port", every number decimal, port 1..65535, nothing behind it.
int bip_parse_mac(dl_mac_t *out, const char *text) noexcept;
int bip_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept;
uint32_t bip_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                            uint32_t length) noexcept;

// "a.b.c.d:port" (port required) or a "BDT" element "a.b.c.d[/n][:port]"
// into host-order address, mask and port; every number decimal. 0 or -EINVAL.
int bip_parse_addr_port(const char *text, uint32_t *addr, uint16_t *port) noexcept;
int bip_parse_bdt_element(const char *text, bdt_entry_t *out) noexcept;

// Transient "%s:%u" text of a socket address.
const char *bip_sockaddr_text(const sockaddr_in *sa) noexcept;
// Socket address of a host-order address and port.
sockaddr_in bip_sockaddr(uint32_t addr, uint16_t port) noexcept;
