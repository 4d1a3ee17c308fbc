// BACnet/Ethernet port: creation on an "ETH" resource, the raw socket's
// receive path with the unicast filter, the send path with padding, the MAC
// text and the capture of every frame sent or received.
#include "datalink/ether.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "datalink/datalink_internal.h"
#include "datalink/txbatch.h"
#include "platform/conf.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/resource.h"

#ifndef LOG_LEVEL_ETHER
#define LOG_LEVEL_ETHER LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_ETHER;

constexpr uint8_t k_broadcast[ETHER_MAC_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t k_llc[ETHER_LLC_LEN] = {0x82, 0x82, 0x03};
// Capture constants: Ethernet link type for both forms, millisecond stamps.
constexpr uint8_t k_link_type = 1;
constexpr uint16_t k_time_unit_us = 1000;
static_assert(ETHER_MAX_FRAME + 1 <= CAPTURE_RECORD_MAX && ETHER_MAX_FRAME <= CAPTURE_PACKET_MAX);
static_assert(IFNAMSIZ == 16);

constexpr datalink_ops_t k_ether_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.send_pdu = ether_send_pdu;
  o.startup = ether_startup;
  o.stop = ether_stop;
  o.destroy = ether_destroy;
  o.get_local_mac = ether_get_local_mac;
  o.print_mac = ether_print_mac;
  o.parse_mac = ether_parse_mac;
  o.check_dst = ether_check_dst;
  return o;
}();

// The one key of the port object.
struct ether_cfg_t {
  json_item_t *resource_name;
};
constexpr conf_msgs_t k_resource_msgs = {.bad_type = "get resource_name item failed",
                                         .absent = "get resource_name item failed"};
constexpr conf_key_t k_ether_keys[] = {
    {.key = "resource_name", .kind = conf_kind_t::string_node, .flags = CONF_REQUIRED,
     .field = offsetof(ether_cfg_t, resource_name), .msgs = &k_resource_msgs},
};

datalink_ether_t *_ether_of(datalink_t *port, const char *func,
                            const char *null_text = "null argument") noexcept {
  return dl_port_of<datalink_ether_t>(port, dl_type_t::eth, func, null_text);
}

bool _mac_equal(const uint8_t *a, const uint8_t *b) noexcept {
  return memcmp(a, b, ETHER_MAC_LEN) == 0;
}

// Why a MAC cannot be a unicast destination, or none.
const char *_dst_problem(const datalink_ether_t *p, const dl_mac_t *mac) noexcept {
  if (mac->len != ETHER_MAC_LEN) return "invalid dst mac len";
  if (_mac_equal(mac->addr, k_broadcast)) return "dst mac is broadcast ip";
  if (_mac_equal(mac->addr, p->mac)) return "dst mac is myself";
  return nullptr;
}

// Records a frame (and the padding sent behind it) while a capture runs.
void _capture(datalink_ether_t *p, const uint8_t *frame, uint32_t n, const uint8_t *pad,
              uint32_t pad_len) noexcept {
  if (!capture_may_run(&p->capture)) return;
  dl_lock_guard guard(p);
  if (!capture_running(&p->capture)) return;
  datalink_capture_push(&p->capture, capture_delta_now(&p->capture), 0, 0, frame, n, pad, pad_len);
}

constexpr uint8_t k_zeros[ETHER_MIN_FRAME] = {};

// The outcome of one send of a frame and pad zero bytes: w is what the
// kernel took (-1 with err). The lines and capture of the send operation;
// 0 or its negative result.
int _ether_sent(datalink_ether_t *p, const uint8_t *frame, uint32_t frame_len, uint32_t pad, ssize_t w,
                int err) noexcept {
  const uint32_t total = frame_len + pad;
  if (w == -1) {
    LOG_WARN_AS(k_log_level, "ether_send_pdu", "port(%u) write failed cause %s", p->port_id, strerror(err));
    return err == EAGAIN || err == EWOULDBLOCK ? -EAGAIN : -ECOMM;
  }
  if (static_cast<uint32_t>(w) != total) {
    LOG_ERROR_AS(k_log_level, "ether_send_pdu", "port(%u) send partial write(%u of %u)", p->port_id,
                 static_cast<unsigned>(w), static_cast<unsigned>(total));
    return -ECOMM;
  }
  _capture(p, frame, frame_len, k_zeros, pad);
  return 0;
}

// A queued frame, its padding already behind it.
const dl_txbatch_kind_t k_ether_batch = {
    .fd = [](const datalink_t *port) noexcept { return static_cast<const datalink_ether_t *>(port)->watch.fd; },
    .sent = [](datalink_t *port, const sockaddr *, const uint8_t *bytes, uint32_t length, ssize_t n,
               int err) noexcept { return _ether_sent(static_cast<datalink_ether_t *>(port), bytes, length, 0, n, err); },
};

void _close_and_free(datalink_ether_t *p) noexcept {
  dl_txbatch_release();  // nothing queued may outlive the port
  dl_ifwatch_stop(&p->ifwatch);
  if (p->watch.fd >= 0) ::close(p->watch.fd);
  capture_ring_release(&p->capture);
  delete p;
}

// One hex digit's value, or -1.
int _hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- frames ----------------------------------------------------------------------

ether_rx_t ether_frame_decode(std::span<const uint8_t> frame, const uint8_t own_mac[ETHER_MAC_LEN],
                              ether_frame_t *out) noexcept {
  if (frame.size() < ETHER_HEADER_LEN) return ether_rx_t::truncated;
  const uint16_t length = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  out->dst = frame.data();
  out->src = frame.data() + ETHER_MAC_LEN;
  out->length = length;
  out->npdu = {};
  if (frame.size() - ETHER_HEADER_LEN < length) return ether_rx_t::truncated;
  if (length < ETHER_LLC_LEN || memcmp(frame.data() + ETHER_HEADER_LEN, k_llc, ETHER_LLC_LEN) != 0)
    return ether_rx_t::not_bacnet;
  out->npdu = frame.subspan(ETHER_FRAME_HEAD, length - ETHER_LLC_LEN);
  if (_mac_equal(out->dst, own_mac)) return ether_rx_t::unicast;
  if (_mac_equal(out->dst, k_broadcast)) return ether_rx_t::broadcast;
  return ether_rx_t::other_dst;
}

// ---- creation --------------------------------------------------------------------

int ether_get_hwaddr(const char *ifname, uint8_t out[ETHER_MAC_LEN]) noexcept {
  if (ifname == nullptr || out == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -1;
  }
  ifreq ifr{};
  const size_t len = strnlen(ifname, IFNAMSIZ);
  if (len >= IFNAMSIZ) {
    LOG_ERROR(k_log_level, "ifname overflow(%s)", ifname);
    return -1;
  }
  memcpy(ifr.ifr_name, ifname, len);
  unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_ERROR(k_log_level, "create unix socket failed cause %s", strerror(errno));
    return -1;
  }
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &ifr) == -1) {
    LOG_ERROR(k_log_level, "ioctl get hw addr failed cause %s", strerror(errno));
    return -1;
  }
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return 0;
  memcpy(out, ifr.ifr_hwaddr.sa_data, ETHER_MAC_LEN);
  return static_cast<int>(ETHER_MAC_LEN);
}

// The socket stays bound to the index of the interface it was bound to: an
// interface made again under the same name has a new index (and maybe a new
// address), so the socket is bound to that. False when that failed.
static bool ether_rebind(dl_ifwatch_t *w, int ifindex) noexcept {
  if (ifindex == w->ifindex) return true;
  datalink_ether_t *p = container_of(w, &datalink_ether_t::ifwatch);
  uint8_t mac[ETHER_MAC_LEN];
  if (ether_get_hwaddr(w->ifname, mac) <= 0) {
    LOG_ERROR(k_log_level, "port(%u) get hw addr failed", p->port_id);
    return false;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_802_2);
  sll.sll_ifindex = ifindex;
  if (::bind(p->watch.fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) == -1) {
    LOG_ERROR(k_log_level, "port(%u) bind socket failed cause %s", p->port_id, strerror(errno));
    return false;
  }
  memcpy(p->mac, mac, ETHER_MAC_LEN);
  return true;
}

datalink_t *ether_port_create(json_item_t *port_obj, json_item_t *) noexcept {
  if (port_obj == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *cfg = json_duplicate(port_obj);
  if (cfg == nullptr) {
    LOG_ERROR(k_log_level, "cjson duplicate failed");
    return nullptr;
  }
  scope_exit free_cfg([cfg] { json_delete(cfg); });
  if (::geteuid() != 0) {
    LOG_ERROR(k_log_level, "ether port should only run under root priveleges");
    return nullptr;
  }
  auto *p = new (std::nothrow) datalink_ether_t{};
  if (p == nullptr) {
    LOG_ERROR(k_log_level, "malloc datalink_ether_t failed");
    return nullptr;
  }
  scope_exit free_port([p] { _close_and_free(p); });
  dl_set_type(p, dl_type_t::eth);
  datalink_port_init(p);
  dl_set_mac_len(p, ETHER_MAC_LEN);
  p->ops = k_ether_ops;
  capture_ring_set_kind(&p->capture, ether_decode_capture, k_link_type, k_link_type, k_time_unit_us);
  p->watch.handler = ether_event_handler;

  ether_cfg_t ec{};
  if (conf_read(cfg, k_ether_keys, &ec, __func__, k_log_level) < 0) return nullptr;
  scope_exit free_name([&ec] { json_delete(ec.resource_name); });
  const char *name = ec.resource_name->string;
  const json_item_t *resources = platform_getset_resource(nullptr);
  const char *type = get_type_by_resource_name(resources, name);
  if (type == nullptr) {
    LOG_ERROR(k_log_level, "get resource type failed by name: %s", name);
    return nullptr;
  }
  if (strcmp(type, "ETH") != 0) {
    LOG_ERROR(k_log_level, "resource type is not ETH: %s", name);
    return nullptr;
  }
  const char *ifname = get_ifname_by_resource_name(resources, name);
  if (ifname == nullptr) {
    LOG_ERROR(k_log_level, "get ifname by resource name:%s failed", name);
    return nullptr;
  }
  // The kernel's names hold IFNAMSIZ - 1 characters and the NUL.
  const size_t ifname_len = strnlen(ifname, IFNAMSIZ);
  if (ifname_len >= IFNAMSIZ) {
    LOG_ERROR(k_log_level, "ifname overflow(%s)", ifname);
    return nullptr;
  }

  // Protocol 0 receives nothing until the bind names the interface, so no
  // frame of another interface is queued in between.
  p->watch.fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (p->watch.fd == -1) {
    LOG_ERROR(k_log_level, "create socket failed cause %s", strerror(errno));
    return nullptr;
  }
  ifreq ifr{};
  memcpy(ifr.ifr_name, ifname, ifname_len);
  if (::ioctl(p->watch.fd, SIOCGIFINDEX, &ifr) == -1) {
    LOG_ERROR(k_log_level, "ioctl SIOCGIFINDEX failed cause %s", strerror(errno));
    return nullptr;
  }
  if (ether_get_hwaddr(ifname, p->mac) <= 0) {
    LOG_ERROR(k_log_level, "get hw addr failed");
    return nullptr;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_802_2);
  sll.sll_ifindex = ifr.ifr_ifindex;
  if (::bind(p->watch.fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) == -1) {
    LOG_ERROR(k_log_level, "bind socket failed cause %s", strerror(errno));
    return nullptr;
  }
  dl_ifwatch_init(&p->ifwatch, p, ifname, 0, ifr.ifr_ifindex, ether_rebind);
  conf_warn_unknown(cfg, __func__, k_log_level, "unknown cfg item: %s");
  free_port.dismiss();
  return p;
}

// ---- operations ------------------------------------------------------------------

int ether_startup(datalink_t *port) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  dl_loop_hold hold;
  if (p->watch.registered) return 0;
  p->tx_all = p->tx_ok = p->rx_all = p->rx_ok = 0;
  const int r = el_watch_register(el_default(), &p->watch, EPOLLIN, ether_event_handler);
  if (r < 0) {
    LOG_ERROR(k_log_level, "event watch register failed");
    return r;
  }
  dl_ifwatch_start(&p->ifwatch);
  return 0;
}

void ether_stop(datalink_t *port) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__);
  if (p == nullptr) return;
  dl_loop_hold hold;
  if (!p->watch.registered) return;
  dl_ifwatch_stop(&p->ifwatch);
  const int r = el_watch_unregister(el_default(), &p->watch);
  if (r < 0) LOG_ERROR(k_log_level, "unregister watch failed(%d)", r);
}

void ether_destroy(datalink_t *port) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__, "null port");
  if (p == nullptr) return;
  dl_loop_hold hold;
  // A port destroyed without its stop must not leave the loop a watch on
  // freed memory.
  if (p->watch.registered) (void)el_watch_unregister(el_default(), &p->watch);
  _close_and_free(p);
}

int ether_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  if (out == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  memcpy(out, p->mac, ETHER_MAC_LEN);
  return static_cast<int>(ETHER_MAC_LEN);
}

int ether_print_mac(char *text, const uint8_t *mac) noexcept {
  if (text == nullptr || mac == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return snprintf(text, DL_MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
}

int ether_parse_mac(dl_mac_t *out, const char *text) noexcept {
  if (out == nullptr || text == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  uint8_t mac[ETHER_MAC_LEN];
  const char *s = text;
  bool ok = true;
  for (unsigned i = 0; ok && i < ETHER_MAC_LEN; ++i) {
    if (i != 0 && *s++ != ':') {
      ok = false;
      break;
    }
    const int hi = _hex_digit(s[0]);
    if (hi < 0) {
      ok = false;
      break;
    }
    const int lo = _hex_digit(s[1]);
    mac[i] = static_cast<uint8_t>(lo < 0 ? hi : hi << 4 | lo);
    s += lo < 0 ? 1 : 2;
  }
  if (!ok || *s != '\0') {
    LOG_WARN(k_log_level, "invalid mac(%s)", text);
    return -EINVAL;
  }
  out->len = ETHER_MAC_LEN;
  memcpy(out->addr, mac, ETHER_MAC_LEN);
  return 0;
}

int ether_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__);
  if (p == nullptr) return 0;
  if (mac == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  if (const char *why = _dst_problem(p, mac)) {
    LOG_WARN(k_log_level, "%s", why);
    return 0;
  }
  return 1;
}

uint32_t ether_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                              uint32_t length) noexcept {
  // Our records are whole frames, never above CAPTURE_PACKET_MAX; a longer
  // one is not ours and is not rendered.
  if (length > CAPTURE_PACKET_MAX) return 0;
  return dl_default_decode_capture(ring, out, position, length);
}

// ---- sending ---------------------------------------------------------------------

int ether_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t, uint8_t) noexcept {
  datalink_ether_t *p = _ether_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  if (npdu == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  ++p->tx_all;
  const uint32_t n = npdu->length;
  if (n > ETHER_MAX_NPDU) {
    LOG_WARN(k_log_level, "port(%u) too large npdu len(%d)", p->port_id, static_cast<int>(n));
    return -EMSGSIZE;
  }
  const uint8_t *to = k_broadcast;
  if (dst != nullptr && dst->len != 0) {
    if (const char *why = _dst_problem(p, dst)) {
      LOG_WARN(k_log_level, "port(%u) %s", p->port_id, why);
      return -EINVAL;
    }
    to = dst->addr;
  }
  const int pushed = buf_push(npdu, ETHER_FRAME_HEAD);
  if (pushed < 0) {
    LOG_ERROR(k_log_level, "buf push failed");
    return pushed;
  }
  uint8_t *f = npdu->data;
  memcpy(f, to, ETHER_MAC_LEN);
  memcpy(f + ETHER_MAC_LEN, p->mac, ETHER_MAC_LEN);
  f[12] = static_cast<uint8_t>((n + ETHER_LLC_LEN) >> 8);
  f[13] = static_cast<uint8_t>(n + ETHER_LLC_LEN);
  memcpy(f + ETHER_HEADER_LEN, k_llc, ETHER_LLC_LEN);

  // Short frames get their padding here rather than from the driver, so
  // that software links (bridges, veth, tap) carry standard frames too.
  const uint32_t frame_len = npdu->length;
  const uint32_t pad = frame_len < ETHER_MIN_FRAME ? ETHER_MIN_FRAME - frame_len : 0;
  int rv = 0;
  // Queued while a readiness event is handled; its failure is then reported when it leaves.
  if (dl_txbatch_add(p, &k_ether_batch, nullptr, 0, f, frame_len, pad)) {
    ++p->tx_ok;
  } else {
    dl_txbatch_release();  // what was queued goes first
    iovec iov[2] = {{f, frame_len}, {const_cast<uint8_t *>(k_zeros), pad}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pad != 0 ? 2 : 1;
    const ssize_t w = ::sendmsg(p->watch.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    rv = _ether_sent(p, f, frame_len, pad, w, errno);
    if (rv == 0) ++p->tx_ok;
  }
  (void)buf_pull(npdu, ETHER_FRAME_HEAD);
  return rv;
}

// ---- receiving -------------------------------------------------------------------

namespace {

// One received frame of got bytes (its real length) in rx: checked, captured
// and handed on.
void _ether_frame(datalink_ether_t *p, dl_packet_t *pkt, uint32_t got) noexcept {
  buf_t *b = &pkt->buf;
  if (got < ETHER_HEADER_LEN) {
    LOG_WARN_AS(k_log_level, "ether_event_handler", "port(%u) not enough byte(%d) for header", p->port_id,
                static_cast<int>(got));
    return;
  }
  if (got >= ETHER_RX_ROOM) {
    LOG_DEBUG_AS(k_log_level, "ether_event_handler", "port(%u) packet size overflow", p->port_id);
    return;
  }
  _capture(p, b->data, got, nullptr, 0);
  ether_frame_t f;
  const ether_rx_t kind = ether_frame_decode({b->data, got}, p->mac, &f);
  switch (kind) {
    case ether_rx_t::truncated:
      LOG_ERROR_AS(k_log_level, "ether_event_handler", "port(%u) not enough byte(%d) for eth packet length(%d)",
                   p->port_id, static_cast<int>(got), f.length);
      return;
    case ether_rx_t::not_bacnet:
      return;
    case ether_rx_t::other_dst:
      ++p->rx_all;
      return;
    case ether_rx_t::unicast:
    case ether_rx_t::broadcast:
      break;
  }
  ++p->rx_all;
  pkt->in_port = p->port_id;
  pkt->flags = kind == ether_rx_t::broadcast ? DL_PACKET_BROADCAST : 0;
  pkt->src = bacnet_address_t{};
  pkt->src.mac_len = ETHER_MAC_LEN;
  memcpy(pkt->src.mac, f.src, ETHER_MAC_LEN);
  b->length = got;
  (void)buf_pull(b, ETHER_FRAME_HEAD);  // the decode saw the whole head
  b->length = static_cast<uint32_t>(f.npdu.size());
  ++p->rx_ok;
  (void)p->receive(pkt);
}

}  // namespace

// Up to ETHER_RX_BURST frames taken with one recvmmsg, handled in the order
// they arrived; what they make the ports send leaves together at the end.
void ether_event_handler(el_watch_t *watch, uint32_t events) noexcept {
  datalink_ether_t *p = container_of(watch, &datalink_ether_t::watch);
  if ((events & EPOLLIN) == 0) {
    LOG_ERROR(k_log_level, "invalid events");
    // Take a pending socket error (an interface gone down), which would
    // otherwise wake the loop again at once.
    int err = 0;
    socklen_t len = sizeof err;
    (void)::getsockopt(watch->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return;
  }
  // Each frame lands in its buffer's storage with the full headroom in
  // front; the NPDU is then the part behind the 17-byte head.
  dl_packet_space_t<ETHER_RX_ROOM> rx[ETHER_RX_BURST];
  iovec iov[ETHER_RX_BURST];
  mmsghdr msg[ETHER_RX_BURST] = {};
  for (int i = 0; i < ETHER_RX_BURST; ++i) {
    (void)buf_init(&rx[i].pkt.buf, ETHER_RX_ROOM);
    iov[i] = {rx[i].pkt.buf.data, ETHER_RX_ROOM};
    msg[i].msg_hdr.msg_iov = &iov[i];
    msg[i].msg_hdr.msg_iovlen = 1;
  }
  dl_txbatch_scope batch;
  // An interrupted call still uses up one frame of the burst.
  for (unsigned left = ETHER_RX_BURST; left > 0; --left) {
    // MSG_TRUNC: each msg_len is the frame's real length, even when it did
    // not fit. The call stops early at an empty queue.
    const int n = ::recvmmsg(watch->fd, msg, left, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n == -1) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) LOG_ERROR(k_log_level, "recv failed cause %s", strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) _ether_frame(p, &rx[i].pkt, msg[i].msg_len);
    return;
  }
}
