// Feeds arbitrary NPDUs into a three-port router (network-layer messages
// mostly, from arbitrary senders, as broadcast or unicast) with time steps
// between them, and the body decoders arbitrary bodies. Every NPDU the
// router sends must decode and fit its port; the packet cache stays bounded;
// nothing reads or writes outside its buffer.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datalink/datalink.h"
#include "network/network_log.h"
#include "network/network_msg.h"
#include "network/network_receive.h"
#include "network/route.h"
#include "network/route_discovery.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/tw.h"
#include "fuzz_util.h"

namespace {

constexpr unsigned k_ports = 3;
constexpr uint16_t k_nets[k_ports] = {1, 2, 0};
datalink_t *g_ports[k_ports];

int _send(datalink_t *p, const dl_mac_t *dst, buf_t *b, uint8_t prio, uint8_t) noexcept {
  fuzz_check(b != nullptr && b->length <= p->max_npdu && prio < 4);
  fuzz_check(dst == nullptr || dst->len <= BACNET_MAC_MAX);
  npci_info_t n;
  fuzz_check(npdu_decode_pci(b, &n) == 0);
  return 0;
}

struct reader_t {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n != 0 ? (--n, *p++) : 0; }
};

// The ports as configured, the table with only their networks.
void _configure(bool bind) {
  for (unsigned i = 0; i < k_ports; ++i) {
    g_ports[i]->net_num = k_nets[i];
    g_ports[i]->net_num_quality = k_nets[i] != 0 ? ROUTE_Q_CONFIGURED : ROUTE_Q_NOT_CONFIGURED;
    if (bind && k_nets[i] != 0 && route_add_direct_entry(k_nets[i], g_ports[i]) < 0) abort();
  }
}

void _decoders(const uint8_t *data, size_t size) {
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  const std::span<const uint8_t> body(mem.get(), size);
  uint16_t nets[NETWORK_NET_LIST_ROOM];
  const int n = network_msg_decode_list(body, nets, 8);
  fuzz_check(n == -EINVAL || n == -EMSGSIZE || (n >= 0 && static_cast<size_t>(n) * 2 == size));
  uint16_t net;
  uint8_t a, b;
  (void)network_msg_decode_who_is(body, &net);
  (void)network_msg_decode_reject(body, &a, &net);
  (void)network_msg_decode_net_number_is(body, &net, &b);
  size_t pos = 1;
  network_rt_entry_t e;
  while (network_msg_decode_rt_entry(body, &pos, &e) == 1)
    fuzz_check(pos <= size && e.info.data() + e.info.size() <= mem.get() + size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  network_set_log_level(0);
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 || route_init() < 0)
    abort();
  for (unsigned i = 0; i < k_ports; ++i) {
    g_ports[i] = new datalink_t{};
    datalink_port_init(g_ports[i]);
    g_ports[i]->port_id = static_cast<uint8_t>(i);
    g_ports[i]->ops.send_pdu = _send;
    dl_set_max_apdu_class(g_ports[i], static_cast<uint8_t>(i));
    g_ports[i]->max_npdu = route_class_max_npdu(static_cast<uint8_t>(i));
    if (i == 2) dl_set_mac_len(g_ports[i], 6);
  }
  route_set_ports(g_ports, k_ports);
  _configure(false);  // route_startup binds them
  json_item_t *cfg = json_parse("{}");
  if (route_startup(cfg) < 0) abort();
  json_delete(cfg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader_t r{data, size};
  while (r.n != 0) {
    const uint8_t op = r.u8();
    if (op % 8 == 7) {  // time passes: timers, cache time-outs, verification, aging
      (void)tw_advance(tw_default(), uint32_t{r.u8()} * 20 + r.u8());
      continue;
    }
    const uint8_t control = static_cast<uint8_t>(0x80 | (r.u8() & 0x2F));
    const size_t len = r.u8() % 64 + (op % 8 == 6 ? r.u8() * 4u : 0);
    const size_t take = len < r.n ? len : r.n;
    dl_packet_space_t<1600> s{};
    (void)buf_init(&s.pkt.buf, 1600);
    s.pkt.in_port = static_cast<uint8_t>(op % k_ports);
    s.pkt.flags = (op >> 3) & DL_PACKET_BROADCAST;
    const uint8_t mac_len = s.pkt.in_port == 2 ? 6 : 1;
    s.pkt.src.mac_len = mac_len;
    for (unsigned i = 0; i < mac_len; ++i) s.pkt.src.mac[i] = static_cast<uint8_t>(((op >> 4) + i) % 4 + 1);
    // Mostly messages: a version and a control byte the decoder accepts.
    size_t at = 0;
    if (op & 0x40) {
      s.pkt.buf.data[at++] = 1;
      s.pkt.buf.data[at++] = control;
    }
    memcpy(s.pkt.buf.data + at, r.p, take);
    r.p += take;
    r.n -= take;
    s.pkt.buf.length = static_cast<uint32_t>(at + take);
    _decoders(s.pkt.buf.data + at, take);
    (void)network_receive_pdu(&s.pkt);
    fuzz_check(route_cache_count() <= ROUTE_CACHE_MAX);
  }
  route_clear_all();
  _configure(true);
  return 0;
}
