// BVLL datagrams from a few peers, on the three sockets, through the B/IP
// receive path of a port that is a BBMD or not (its flags from the first
// octet), with time steps between them so that registrations age. Sends go
// to a closed socket. The tables stay consistent (the FDT count is its
// entries, the BDT bounded and in order), a delivered NPDU lies inside its
// datagram, and nothing reads outside the datagram.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "datalink/bip_internal.h"
#include "datalink/bvlc.h"
#include "platform/el.h"
#include "platform/tw.h"
#include "fuzz_util.h"

namespace {

constexpr uint32_t k_local = 0xC0A8010A;  // 192.168.1.10:47808 on a /24
constexpr uint16_t k_udp = 47808;
const sockaddr_in k_peers[8] = {
    bip_sockaddr(0xC0A80114, k_udp),     bip_sockaddr(0xC0A80115, 47809), bip_sockaddr(0x0A000001, k_udp),
    bip_sockaddr(0x0A000002, 50000),     bip_sockaddr(k_local, k_udp),    bip_sockaddr(0x0A010105, k_udp),
    bip_sockaddr(0xC0A801FF, k_udp),     bip_sockaddr(0xC0A80114, 1024),
};

datalink_bip_t *g_port;
const uint8_t *g_dgram_begin;
const uint8_t *g_dgram_end;

int _receive(dl_packet_t *pkt) noexcept {
  fuzz_check(pkt->buf.data >= g_dgram_begin && pkt->buf.data + pkt->buf.length <= g_dgram_end);
  fuzz_check(pkt->src.mac_len == 6 && pkt->in_port == g_port->port_id);
  return 0;
}

void _check(const bbmd_table *t) {
  if (!t) return;
  uint32_t n = 0;
  for (const hlist_head_t &b : t->fdt)
    for (const hlist_node_t *e = b.first; e; e = e->next) {
      fuzz_check(container_of(const_cast<hlist_node_t *>(e), &fdt_entry_t::link)->table == t);
      ++n;
    }
  fuzz_check(n == t->fdt_count && n <= FDT_MAX_ENTRIES);
  fuzz_check(t->bdt_count <= BDT_MAX_PEERS);
  for (uint32_t i = 1; i < t->bdt_count; ++i) fuzz_check(bdt_compare(t->bdt[i - 1], t->bdt[i]) < 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  fuzz_check(el_init(el_default()) == 0 && tw_init_driven(tw_default(), el_default(), 0) == 0);
  g_port = new datalink_bip_t{};
  datalink_port_init(g_port);
  dl_set_type(g_port, dl_type_t::bip);
  dl_set_mac_len(g_port, 6);
  g_port->port_id = 3;
  g_port->unicast_watch.fd = g_port->broadcast_watch.fd = g_port->globalcast_watch.fd = -1;
  g_port->local = bip_sockaddr(k_local, k_udp);
  g_port->broadcast = bip_sockaddr(0xC0A801FF, k_udp);
  dl_set_receiver(g_port, _receive, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  // Flags: BBMD, accepts BDT pushes, accepts registrations, NAT, several
  // BBMDs on the subnet, a /24 own entry, type mismatches allowed, pushes.
  const uint8_t flags = data[0];
  g_port->allow_type_unmatch = (flags >> 6) & 1;
  bbmd_table *t = nullptr;
  if (flags & 1) {
    t = bip_bbmd_create(g_port);
    fuzz_check(t != nullptr);
    t->accept_bdt_push = (flags >> 1) & 1;
    t->accept_fd_reg = (flags >> 2) & 1;
    t->nat = (flags >> 3) & 1;
    if (t->nat) {
      t->real_local = k_peers[5];
      t->real_mask = 0xFFFFFF00;
    }
    t->multi_bbmd = (flags >> 4) & 1;
    t->local_mask = (flags & 0x20) && !t->nat ? 0xFFFFFF00 : BVLC_ALL_ONES;
    t->push_interval = (flags >> 7) * 2;
  }
  g_port->bbmd = t;

  size_t pos = 1;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    const uint8_t op = next();
    if ((op & 3) == 3) {  // time passes: up to 63 s
      (void)tw_advance(tw_default(), uint32_t(op >> 2) * 1000);
      continue;
    }
    const auto sock = static_cast<bip_sock_t>(op & 3);
    const sockaddr_in from = k_peers[(op >> 2) & 7];
    // The datagram: a length octet (in 8-octet units when bit 5 is set).
    const uint8_t l = next();
    const uint32_t want = op & 0x20 ? uint32_t(l) * 8 : l;
    const uint32_t n = uint32_t(std::min<size_t>(std::min<uint32_t>(want, BIP_RX_BUF_SIZE), size - pos));
    // Exactly sized, so that any read past the datagram is caught.
    uint8_t *mem = new uint8_t[sizeof(dl_packet_t) + BUF_HEADROOM + (n ? n : 1)];
    auto *pkt = new (mem) dl_packet_t{};
    fuzz_check(buf_init(&pkt->buf, n) == 0);
    memcpy(pkt->buf.data, data + pos, n);
    pos += n;
    g_dgram_begin = pkt->buf.data;
    g_dgram_end = pkt->buf.data + n;
    // A cut datagram fills the buffer.
    bip_handle_datagram(g_port, sock, &from, pkt, n == BIP_RX_BUF_SIZE && want > n ? want : n);
    pkt->~dl_packet_t();
    delete[] mem;
    _check(t);
  }
  g_port->bbmd = nullptr;
  bip_bbmd_destroy(t);
  return 0;
}
