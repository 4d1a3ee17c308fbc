// What bip.cpp and bvlc.cpp share: the receive path, the one send of an
// MPDU, and the address helpers of both.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "datalink/bip.h"
#include "datalink/datalink_internal.h"

// The socket a datagram came in on.
enum class bip_sock_t : uint8_t { unicast = 0, broadcast = 1, global = 2 };

// The port behind a head: none, with "null argument" or "invalid dl
// type(%d)" naming func, for a null port or one of another kind.
inline datalink_bip_t *bip_port_of(datalink_t *port, const char *func) noexcept {
  return dl_port_of<datalink_bip_t>(port, dl_type_t::bip, func);
}

// One non-blocking send through the unicast socket; 0, -EAGAIN (would
// block) or -ECOMM (failure, short write). A complete send is captured.
int bvlc_send_mpdu(datalink_bip_t *port, const sockaddr_in *dst, const uint8_t *bytes,
                   uint32_t length) noexcept;

// What the receive path does with one datagram that came in on `sock` from
// `from`, held in rx (whose buffer has BIP_RX_BUF_SIZE bytes of storage and
// full headroom); received is the datagram's real size as the kernel
// reported it under MSG_TRUNC, larger than the buffer when it was truncated.
void bip_handle_datagram(datalink_bip_t *port, bip_sock_t sock, const sockaddr_in *from,
                         dl_packet_t *rx, uint32_t received) noexcept;

// Reads an interface's IPv4 address and netmask (network order) and index;
// each out is optional. 0 or -1 after an error line.
int bip_get_interface_info(const char *ifname, uint32_t *addr, uint32_t *netmask,
                           int *index) noexcept;

// ---- addresses ----------------------------------------------------------------

inline uint32_t bip_host_addr(const sockaddr_in *sa) noexcept { return ntohl(sa->sin_addr.s_addr); }
inline uint16_t bip_host_port(const sockaddr_in *sa) noexcept { return ntohs(sa->sin_port); }
// Transient "a.b.c.d" text of a host-order address.
const char *bip_ip_text(uint32_t addr) noexcept;
// Transient "a.b.c.d" text of a socket address's address.
inline const char *bip_ip_of(const sockaddr_in *sa) noexcept { return bip_ip_text(bip_host_addr(sa)); }
