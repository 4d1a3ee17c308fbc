// The BACnet/IP port: configuration, sockets and interface queries, the
// receive and send paths, MAC texts, MIB, change report and capture records.
#include "datalink/bip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "datalink/bip_internal.h"
#include "datalink/txbatch.h"
#include "platform/conf.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/resource.h"
#include "platform/tw.h"
#include "platform/util.h"


#ifndef LOG_LEVEL_BIP
#define LOG_LEVEL_BIP LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_BIP;

bool _same_sa(const sockaddr_in *a, const sockaddr_in *b) noexcept {
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

sockaddr_in _sa_of_mac(const uint8_t *mac) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  memcpy(&sa.sin_addr.s_addr, mac, 4);  // both in network order, as on the wire
  memcpy(&sa.sin_port, mac + 4, 2);
  return sa;
}

// A run of one bits from the top, /8 to /30.
bool _eth_netmask_ok(uint32_t mask) noexcept {
  const uint32_t host = ~mask;
  if ((host & (host + 1)) != 0) return false;
  const unsigned prefix = bvlc_mask_prefix(mask);
  return prefix >= 8 && prefix <= 30;
}

// Gives a socket BIP_SOCK_RCVBUF: past net.core.rmem_max when the process
// may (root), else as far as that limit allows, which a line then names. A
// smaller buffer only costs datagrams in a burst, so nothing here fails.
void _bip_set_rcvbuf(int fd) noexcept {
  const int want = BIP_SOCK_RCVBUF;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) == -1) {
    LOG_WARN(k_log_level, "setsockopt RCVBUF failed cause %s", strerror(errno));
    return;
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want)
    LOG_INFO(k_log_level, "receive buffer %d bytes of %d asked, limited by net.core.rmem_max",
             got / 2, want);
}

// Makes and binds one UDP socket (close-on-exec, non-blocking); -1 on failure.
int _bip_create_sock(const sockaddr_in *addr, bool broadcast, bool reuse) noexcept {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    LOG_ERROR(k_log_level, "create socket failed cause %s", strerror(errno));
    return -1;
  }
  const int one = 1;
  if (reuse && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
    LOG_ERROR(k_log_level, "setsockopt REUSEADDR failed cause %s", strerror(errno));
    return -1;
  }
  if (broadcast && setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == -1) {
    LOG_ERROR(k_log_level, "setsockopt BROADCAST failed cause %s", strerror(errno));
    return -1;
  }
  _bip_set_rcvbuf(fd.get());
  if (bind(fd.get(), reinterpret_cast<const sockaddr *>(addr), sizeof *addr) == -1) {
    LOG_ERROR(k_log_level, "bind failed cause %s", strerror(errno));
    return -1;
  }
  return fd.release();
}

// The first reason a 6-byte MAC cannot be sent to, or none.
const char *_bip_dst_problem(const datalink_bip_t *p, const uint8_t *mac) noexcept {
  const sockaddr_in sa = _sa_of_mac(mac);
  if (sa.sin_addr.s_addr == p->broadcast.sin_addr.s_addr || sa.sin_addr.s_addr == INADDR_BROADCAST)
    return "dst mac is broadcast ip";
  if (_same_sa(&sa, &p->local)) return "dst mac is myself";
  if (p->bbmd && p->bbmd->nat && _same_sa(&sa, &p->bbmd->real_local)) return "dst mac is my real ip:port";
  return nullptr;
}

void _bip_capture_push(datalink_bip_t *p, const sockaddr_in *src, const sockaddr_in *dst, const uint8_t *data,
                       uint32_t len) noexcept {
  capture_ring_t *ring = &p->capture;
  if (!capture_may_run(ring)) return;
  p->ops.lock(p);
  if (capture_running(ring)) {
    uint8_t head[BIP_CAPTURE_HEAD_LEN];
    memcpy(head, &src->sin_addr.s_addr, 4);
    memcpy(head + 4, &dst->sin_addr.s_addr, 4);
    memcpy(head + 8, &src->sin_port, 2);
    memcpy(head + 10, &dst->sin_port, 2);
    datalink_capture_push(ring, capture_delta_now(ring), 0, 0, head, sizeof head, data, len);
  }
  p->ops.unlock(p);
}

void _bip_close(el_watch_t *w) noexcept {
  if (w->fd >= 0) close(w->fd);
  w->fd = -1;
}

// ---- sends of one readiness event -------------------------------------------------

// The outcome of one send, sent or not: the lines and counts of a direct send.
int _bip_sent(datalink_bip_t *p, const sockaddr_in *dst, const uint8_t *bytes, uint32_t length, ssize_t n,
              int err) noexcept {
  if (n == -1) {
    LOG_WARN_AS(k_log_level, "bvlc_send_mpdu", "port(%u) sendto to %s:%u failed cause %s", p->port_id, bip_ip_of(dst),
                bip_host_port(dst), strerror(err));
    return err == EAGAIN || err == EWOULDBLOCK ? -EAGAIN : -ECOMM;
  }
  if (static_cast<uint32_t>(n) != length) {
    LOG_ERROR_AS(k_log_level, "bvlc_send_mpdu", "port(%u) sendmsg to %s:%u partial write(%u of %u)", p->port_id,
                 bip_ip_of(dst), bip_host_port(dst), static_cast<unsigned>(n), length);
    return -ECOMM;
  }
  _bip_capture_push(p, &p->local, dst, bytes, length);
  return 0;
}

// A queued send of the send operation: reported as bip_send_pdu reports it.
const dl_txbatch_kind_t k_bip_batch = {
    .fd = [](const datalink_t *port) noexcept { return static_cast<const datalink_bip_t *>(port)->unicast_watch.fd; },
    .sent = [](datalink_t *port, const sockaddr *dst, const uint8_t *bytes, uint32_t length, ssize_t n,
               int err) noexcept {
      const int rc = _bip_sent(static_cast<datalink_bip_t *>(port), reinterpret_cast<const sockaddr_in *>(dst),
                               bytes, length, n, err);
      if (rc < 0) LOG_WARN_AS(k_log_level, "bip_send_pdu", "blvc_send_mpu failed");
      return rc;
    },
};

// Frees a port that was never started.
void _bip_free(datalink_bip_t *p) noexcept {
  dl_txbatch_release();
  dl_ifwatch_stop(&p->ifwatch);
  _bip_close(&p->unicast_watch);
  _bip_close(&p->broadcast_watch);
  _bip_close(&p->globalcast_watch);
  bip_bbmd_destroy(p->bbmd);
  p->bbmd = nullptr;
  delete p->fd;
  p->fd = nullptr;
  capture_ring_release(&p->capture);
  delete p;
}

// ---- configuration tables ---------------------------------------------------------

struct bip_cfg_t {
  char *resource_name;
  int udp_port;
  bool allow_type_unmatch;
  json_item_t *bbmd;
  json_item_t *fd_client;
  bool buggy_bcast;
};

constexpr conf_msgs_t k_resource_msgs = {.bad_type = "get %s item failed", .absent = "get %s item failed"};
constexpr conf_msgs_t k_udp_port_msgs = {.missing = "%s not found, set to %d", .bad_type = "get %s item failed"};
constexpr conf_msgs_t k_boolean_msgs = {.bad_type = "%s should be boolean"};
constexpr conf_msgs_t k_bbmd_msgs = {.missing = "%s not found, set to off"};

constexpr conf_key_t k_resource_key[] = {
    {.key = "resource_name", .kind = conf_kind_t::string, .flags = CONF_REQUIRED,
     .field = offsetof(bip_cfg_t, resource_name), .msgs = &k_resource_msgs},
};
// The range is checked afterwards: an out-of-range port fails the port.
constexpr conf_key_t k_udp_port_key[] = {
    {.key = "udp_port", .kind = conf_kind_t::integer, .flags = CONF_WARN_MISSING,
     .lim = {BIP_DEFAULT_UDP_PORT, INT_MIN, INT_MAX}, .field = offsetof(bip_cfg_t, udp_port),
     .msgs = &k_udp_port_msgs},
};
constexpr conf_key_t k_mode_keys[] = {
    {.key = "allow_type_unmatch", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .lim = {0, 0, 1},
     .field = offsetof(bip_cfg_t, allow_type_unmatch), .msgs = &k_boolean_msgs},
    {.key = "bbmd", .kind = conf_kind_t::node, .field = offsetof(bip_cfg_t, bbmd), .msgs = &k_bbmd_msgs},
    // "fd_client not found" is said only for a port that is not a BBMD.
    {.key = "fd_client", .kind = conf_kind_t::node, .flags = CONF_QUIET, .field = offsetof(bip_cfg_t, fd_client)},
    {.key = "buggy_bcast", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .lim = {0, 0, 1},
     .field = offsetof(bip_cfg_t, buggy_bcast), .msgs = &k_boolean_msgs},
};

struct bbmd_cfg_t {
  char *nat;
  bool router_broadcast;
  bool multi_bbmd;
  bool accept_bdt_push;
  bool accept_fd_reg;
  json_item_t *bdt;
  int push_interval;
};

constexpr conf_msgs_t k_nat_msgs = {.bad_type = "%s item should be string"};
constexpr conf_msgs_t k_rb_msgs = {.missing = "no %s found, set to %s", .bad_type = "%s item should be boolean"};
constexpr conf_msgs_t k_multi_msgs = {.bad_type = "multi_BBMD item should be boolean"};
constexpr conf_msgs_t k_accept_msgs = {.missing = "not %s found, set to %s", .bad_type = "%s should be boolean"};
constexpr conf_msgs_t k_bdt_msgs = {.missing = "no %s found, use empty array", .bad_type = "bdt item should be array"};
constexpr conf_msgs_t k_push_msgs = {.missing = "no %s found, disable", .bad_type = "%s should be number"};

constexpr conf_key_t k_nat_key[] = {
    {.key = "NAT", .kind = conf_kind_t::string, .flags = CONF_QUIET, .field = offsetof(bbmd_cfg_t, nat),
     .msgs = &k_nat_msgs},
};
// Under NAT a missing router_broadcast goes unsaid: it is ignored there anyway.
constexpr conf_key_t k_rb_key[2] = {
    {.key = "router_broadcast", .kind = conf_kind_t::boolean, .flags = CONF_WARN_MISSING, .lim = {0, 0, 1},
     .field = offsetof(bbmd_cfg_t, router_broadcast), .msgs = &k_rb_msgs},
    {.key = "router_broadcast", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .lim = {0, 0, 1},
     .field = offsetof(bbmd_cfg_t, router_broadcast), .msgs = &k_rb_msgs},
};
// push_interval's range and its clamps depend on multi_bbmd: checked afterwards.
constexpr conf_key_t k_bbmd_keys[] = {
    {.key = "multi_bbmd", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .lim = {0, 0, 1},
     .field = offsetof(bbmd_cfg_t, multi_bbmd), .msgs = &k_multi_msgs},
    {.key = "accept_bdt_push", .kind = conf_kind_t::boolean, .flags = CONF_WARN_MISSING, .lim = {1, 0, 1},
     .field = offsetof(bbmd_cfg_t, accept_bdt_push), .msgs = &k_accept_msgs},
    {.key = "accept_fd_reg", .kind = conf_kind_t::boolean, .flags = CONF_WARN_MISSING, .lim = {1, 0, 1},
     .field = offsetof(bbmd_cfg_t, accept_fd_reg), .msgs = &k_accept_msgs},
    {.key = "BDT", .kind = conf_kind_t::array, .flags = CONF_WARN_MISSING, .field = offsetof(bbmd_cfg_t, bdt),
     .msgs = &k_bdt_msgs},
    {.key = "push_interval", .kind = conf_kind_t::integer, .flags = CONF_WARN_MISSING, .lim = {0, INT_MIN, INT_MAX},
     .field = offsetof(bbmd_cfg_t, push_interval), .msgs = &k_push_msgs},
};

struct fd_cfg_t {
  char *dst_bbmd;
  int ttl;
  int register_interval;
};

constexpr conf_msgs_t k_dst_bbmd_msgs = {.bad_type = "get dst_bbmd item in fd_client failed",
                                         .absent = "get dst_bbmd item in fd_client failed"};
constexpr conf_msgs_t k_fd_number_msgs = {.missing = "no %s item for fd_client, use default %d",
                                          .too_small = "too small %s(%d) in fd_client, use %d",
                                          .too_large = "too large %s(%d) in fd_client, use %d",
                                          .bad_type = "%s item in fd_client should be number"};

// register_interval defaults to half the (clamped) ttl and never exceeds it.
void _register_interval_limits(const void *rec, conf_limits_t *lim) noexcept {
  const int ttl = static_cast<const fd_cfg_t *>(rec)->ttl;
  lim->def = ttl / 2;
  lim->max = ttl;
}

constexpr conf_key_t k_fd_keys[] = {
    {.key = "dst_bbmd", .kind = conf_kind_t::string, .flags = CONF_REQUIRED, .field = offsetof(fd_cfg_t, dst_bbmd),
     .msgs = &k_dst_bbmd_msgs},
    {.key = "ttl", .kind = conf_kind_t::integer, .flags = CONF_WARN_MISSING, .lim = {100, 30, 65535},
     .field = offsetof(fd_cfg_t, ttl), .msgs = &k_fd_number_msgs},
    {.key = "register_interval", .kind = conf_kind_t::integer, .flags = CONF_WARN_MISSING, .lim = {50, 15, 65535},
     .field = offsetof(fd_cfg_t, register_interval), .adjust = _register_interval_limits,
     .msgs = &k_fd_number_msgs},
};

// Reads a "bbmd" object into a new bbmd_table of the port. 0 or negative
// (the table is then gone again).
int bip_bbmd_config(datalink_bip_t *p, json_item_t *cfg, uint32_t netmask, bool ppp) noexcept {
  if (!json_is_object(cfg)) {
    LOG_ERROR(k_log_level, "cfg should be object");
    return -EINVAL;
  }
  bbmd_table *t = p->bbmd = bip_bbmd_create(p);
  if (!t) {
    LOG_ERROR(k_log_level, "create bbmd data failed");
    return -ENOMEM;
  }
  bbmd_cfg_t c{};
  auto release = scope_exit([&c]() noexcept {
    conf_release(k_nat_key, &c);
    conf_release(k_bbmd_keys, &c);
  });
  auto fail = [p](int rc) noexcept {
    bip_bbmd_destroy(p->bbmd);
    p->bbmd = nullptr;
    return rc;
  };
  t->local_mask = ppp ? BVLC_ALL_ONES : netmask;
  if (int rc = conf_read(cfg, k_nat_key, &c, __func__, k_log_level); rc < 0) return fail(rc);
  if (c.nat) {
    t->real_local = p->local;
    t->real_mask = netmask;
    t->nat = 1;
    uint32_t addr;
    uint16_t port;
    if (bip_parse_addr_port(c.nat, &addr, &port) < 0) {
      LOG_ERROR(k_log_level, "parse NAT failed: %s", c.nat);
      return fail(-EINVAL);
    }
    if (port < BIP_MIN_UDP_PORT) {
      LOG_ERROR(k_log_level, "NAT(%s) udp port(%u) should >= %u", c.nat, port, BIP_MIN_UDP_PORT);
      return fail(-EINVAL);
    }
    p->local = bip_sockaddr(addr, port);
    t->local_mask = BVLC_ALL_ONES;
  }
  if (int rc = conf_read(cfg, std::span(k_rb_key).subspan(t->nat, 1), &c, __func__, k_log_level); rc < 0)
    return fail(rc);
  if (t->nat && c.router_broadcast) {
    LOG_WARN(k_log_level, "router_broadcast is ignored because of NAT");
    c.router_broadcast = false;
  }
  if (int rc = conf_read(cfg, k_bbmd_keys, &c, __func__, k_log_level); rc < 0) return fail(rc);
  t->router_broadcast = c.router_broadcast;
  t->multi_bbmd = c.multi_bbmd;
  t->accept_bdt_push = c.accept_bdt_push;
  t->accept_fd_reg = c.accept_fd_reg;

  int interval = c.push_interval;
  if (interval < 0) {
    LOG_ERROR(k_log_level, "push_interval should >= 0");
    return fail(-EINVAL);
  }
  if (c.multi_bbmd) {
    if (interval != 0) LOG_WARN(k_log_level, "when multi_BBMD is enabled, push_interval is forcibly disabled");
    interval = 0;
  } else if (interval > 0 && interval < 30) {
    LOG_WARN(k_log_level, "too small push_interval, use %d", 30);
    interval = 30;
  } else if (interval > 65535) {
    LOG_WARN(k_log_level, "too large push_interval, use %d", 65535);
    interval = 65535;
  }
  t->push_interval = static_cast<uint32_t>(interval);

  if (c.bdt) {
    if (json_child_count(c.bdt) > BDT_MAX_PEERS) {
      LOG_ERROR(k_log_level, "BDT size > %d", static_cast<int>(BDT_MAX_PEERS));
      return fail(-EINVAL);
    }
    bdt_set_t set;
    const uint32_t local = bip_host_addr(&p->local);
    const uint16_t local_port = bip_host_port(&p->local);
    for (json_item_t *item : json_children(c.bdt)) {
      const char *text = json_get_string(item);
      if (!text) {
        LOG_ERROR(k_log_level, "BDT item should be string");
        return fail(-EINVAL);
      }
      bdt_entry_t e;
      if (bip_parse_bdt_element(text, &e) < 0) {
        LOG_ERROR(k_log_level, "parse dst_bbmd(%s) failed: %s", text, "invalid item");
        return fail(-EINVAL);
      }
      if (e.addr == local && e.port == local_port) {
        LOG_ERROR(k_log_level, "local BBMD should not be defined in BDT");
        return fail(-EINVAL);
      }
      if (!check_bdt_entry(p, &set, e)) {
        LOG_ERROR(k_log_level, "check bdt entry failed");
        return fail(-EINVAL);
      }
    }
    bool ok;
    t->bdt = bdt_copy_sorted(&set, &ok);
    if (!ok) {
      LOG_ERROR(k_log_level, "not enough memory");
      return fail(-ENOMEM);
    }
    t->bdt_count = set.count;
  }
  conf_warn_unknown(cfg, __func__, k_log_level, "unknown cfg item: %s");
  return 0;
}

// Reads an "fd_client" object into a new fd_client_t of the port; 0 or negative.
int bip_fd_client_config(datalink_bip_t *p, json_item_t *cfg) noexcept {
  if (!json_is_object(cfg)) {
    LOG_ERROR(k_log_level, "cfg should be object");
    return -EINVAL;
  }
  fd_cfg_t c{};
  auto release = scope_exit([&c]() noexcept { conf_release(k_fd_keys, &c); });
  // dst_bbmd is read and checked before the numbers.
  if (int rc = conf_read(cfg, std::span(k_fd_keys).first(1), &c, __func__, k_log_level); rc < 0) return rc;
  uint32_t addr;
  uint16_t port;
  if (bip_parse_addr_port(c.dst_bbmd, &addr, &port) < 0) {
    LOG_ERROR(k_log_level, "parse dst_bbmd failed: %s", c.dst_bbmd);
    return -EINVAL;
  }
  if (port < BIP_MIN_UDP_PORT) {
    LOG_ERROR(k_log_level, "dst_bbmd(%s) udp port(%u) should >= %u", c.dst_bbmd, port, BIP_MIN_UDP_PORT);
    return -EINVAL;
  }
  if (int rc = conf_read(cfg, std::span(k_fd_keys).subspan(1), &c, __func__, k_log_level); rc < 0) return rc;
  auto *fd = new (std::nothrow) fd_client_t{};
  if (!fd) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  fd->port = p;
  fd->ttl = static_cast<uint16_t>(c.ttl);
  fd->register_interval = static_cast<uint16_t>(c.register_interval);
  fd->dst_bbmd = bip_sockaddr(addr, port);
  p->fd = fd;
  conf_warn_unknown(cfg, __func__, k_log_level, "unknown cfg item: %s");
  return 0;
}

void bip_event_handler(datalink_bip_t *p, bip_sock_t sock, el_watch_t *w, uint32_t events) noexcept;

void bip_unicast_event_handler(el_watch_t *w, uint32_t events) noexcept {
  bip_event_handler(container_of(w, &datalink_bip_t::unicast_watch), bip_sock_t::unicast, w, events);
}
void bip_broadcast_event_handler(el_watch_t *w, uint32_t events) noexcept {
  bip_event_handler(container_of(w, &datalink_bip_t::broadcast_watch), bip_sock_t::broadcast, w, events);
}
void bip_globalcast_event_handler(el_watch_t *w, uint32_t events) noexcept {
  bip_event_handler(container_of(w, &datalink_bip_t::globalcast_watch), bip_sock_t::global, w, events);
}

// Up to BIP_RX_BURST datagrams of the socket that became readable, taken
// with one recvmmsg and handled in the order they arrived.
void bip_event_handler(datalink_bip_t *p, bip_sock_t sock, el_watch_t *w, uint32_t events) noexcept {
  if ((events & EPOLLIN) == 0) {
    LOG_ERROR(k_log_level, "invalid events");
    int err = 0;
    socklen_t len = sizeof err;
    (void)getsockopt(w->fd, SOL_SOCKET, SO_ERROR, &err, &len);  // clears a pending error
    return;
  }
  // One buffer per datagram, each with full headroom in front: the network
  // layer edits relayed NPDUs in place. On the stack, not in the port record:
  // only the loop thread receives, so one set serves every port.
  dl_packet_space_t<BIP_RX_BUF_SIZE> rx[BIP_RX_BURST];
  sockaddr_in from[BIP_RX_BURST] = {};
  iovec iov[BIP_RX_BURST];
  mmsghdr msg[BIP_RX_BURST] = {};
  for (int i = 0; i < BIP_RX_BURST; ++i) {
    (void)buf_init(&rx[i].pkt.buf, BIP_RX_BUF_SIZE);
    iov[i] = {rx[i].pkt.buf.data, BIP_RX_BUF_SIZE};
    msg[i].msg_hdr.msg_name = &from[i];
    msg[i].msg_hdr.msg_iov = &iov[i];
    msg[i].msg_hdr.msg_iovlen = 1;
  }
  // What the datagrams make the ports send leaves together at the end.
  dl_txbatch_scope batch;
  // An interrupted call still uses up one datagram of the burst.
  for (unsigned left = BIP_RX_BURST; left > 0; --left) {
    for (unsigned i = 0; i < left; ++i) msg[i].msg_hdr.msg_namelen = sizeof from[i];
    // MSG_TRUNC: each msg_len is the datagram's real size, also when larger
    // than its buffer. The call stops early at an empty queue; an error met
    // after the first datagram is kept by the socket for the next call.
    const int n = recvmmsg(w->fd, msg, left, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      LOG_ERROR(k_log_level, "port(%u) recvmsg failed cause %s", p->port_id, strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) bip_handle_datagram(p, sock, &from[i], &rx[i].pkt, msg[i].msg_len);
    return;
  }
}

const datalink_ops_t k_bip_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.send_pdu = bip_send_pdu;
  o.startup = bip_startup;
  o.stop = bip_stop;
  o.destroy = bip_destroy;
  o.get_cfg_changing = bip_get_cfg_changing;
  o.get_mib = bip_get_mib;
  o.get_local_mac = bip_get_local_mac;
  o.print_mac = bip_print_mac;
  o.parse_mac = bip_parse_mac;
  o.check_dst = bip_check_dst;
  return o;
}();

}  // namespace

// ---- addresses ------------------------------------------------------------------

sockaddr_in bip_sockaddr(uint32_t addr, uint16_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

const char *bip_ip_text(uint32_t a) noexcept {
  char *t = text_ring_alloc(INET_ADDRSTRLEN);
  if (t) snprintf(t, INET_ADDRSTRLEN, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return t ? t : "";
}

const char *bip_sockaddr_text(const sockaddr_in *sa) noexcept {
  char *t = text_ring_alloc(INET_ADDRSTRLEN + 6);
  if (!t) return "";
  snprintf(t, INET_ADDRSTRLEN + 6, "%s:%u", bip_ip_of(sa), bip_host_port(sa));
  return t;
}

int bip_parse_addr_port(const char *text, uint32_t *addr, uint16_t *port) noexcept {
  uint32_t a;
  uint16_t p = 0;  // required
  const char *end = parse_ipv4(text, &a, &p, nullptr, true);
  if (!end || *end != '\0') return -EINVAL;
  *addr = ntohl(a);
  *port = p;
  return 0;
}

int bip_parse_bdt_element(const char *text, bdt_entry_t *out) noexcept {
  uint32_t a;
  uint16_t p = BIP_DEFAULT_UDP_PORT;
  uint8_t prefix = 32;
  const char *end = parse_ipv4(text, &a, &p, &prefix, true);
  if (!end || *end != '\0') return -EINVAL;
  out->addr = ntohl(a);
  out->port = p;
  out->mask = prefix == 0 ? 0 : BVLC_ALL_ONES << (32 - prefix);
  return 0;
}

int bip_get_interface_info(const char *ifname, uint32_t *addr, uint32_t *netmask, int *index) noexcept {
  if (!ifname) {
    LOG_ERROR(k_log_level, "null argument");
    return -1;
  }
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_ERROR(k_log_level, "create uip socket failed cause %s", strerror(errno));
    return -1;
  }
  // The three answers share one union in ifreq.
  const unsigned long requests[] = {SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFINDEX};
  const bool wanted[] = {addr != nullptr, netmask != nullptr, index != nullptr};
  for (int i = 0; i < 3; ++i) {
    if (!wanted[i]) continue;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(fd.get(), requests[i], &ifr) == -1) {
      LOG_ERROR(k_log_level, "ioctl on %s failed(%s)", ifname, strerror(errno));
      return -1;
    }
    sockaddr_in sa;
    memcpy(&sa, &ifr.ifr_addr, sizeof sa);
    if (i == 0) *addr = sa.sin_addr.s_addr;
    else if (i == 1) *netmask = sa.sin_addr.s_addr;
    else *index = ifr.ifr_ifindex;
  }
  return 0;
}

// ---- creation ------------------------------------------------------------------

datalink_t *bip_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept {
  if (!port_obj) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *saved_bbmd = saved_obj ? json_detach_item_from_object(saved_obj, "bbmd") : nullptr;
  json_item_t *cfg = json_duplicate(port_obj);
  bip_cfg_t c{};
  auto release = scope_exit([&]() noexcept {
    json_delete(saved_bbmd);
    json_delete(cfg);
    conf_release(k_resource_key, &c);
    conf_release(k_mode_keys, &c);
  });
  if (!cfg) {
    LOG_ERROR(k_log_level, "cjson duplicate failed");
    return nullptr;
  }
  auto *p = new (std::nothrow) datalink_bip_t{};
  if (!p) {
    LOG_ERROR(k_log_level, "malloc datalink_bip_t failed");
    return nullptr;
  }
  datalink_port_init(p);
  dl_set_type(p, dl_type_t::bip);
  auto undo = scope_exit([p]() noexcept { _bip_free(p); });

  if (conf_read(cfg, k_resource_key, &c, __func__, k_log_level) < 0) return nullptr;
  const json_item_t *resources = platform_getset_resource(nullptr);
  const char *type = get_type_by_resource_name(resources, c.resource_name);
  if (!type) {
    LOG_ERROR(k_log_level, "get resource type failed by name: %s", c.resource_name);
    return nullptr;
  }
  const bool ppp = strcmp(type, "PPP") == 0;
  if (!ppp && strcmp(type, "ETH") != 0) {
    LOG_ERROR(k_log_level, "resource type is not unknown: %s", type);
    return nullptr;
  }
  const char *ifname = get_ifname_by_resource_name(resources, c.resource_name);
  if (!ifname) {
    LOG_ERROR(k_log_level, "get ifname by resource name:%s failed", c.resource_name);
    return nullptr;
  }

  if (conf_read(cfg, k_udp_port_key, &c, __func__, k_log_level) < 0) return nullptr;
  if (c.udp_port < BIP_MIN_UDP_PORT) {
    LOG_ERROR(k_log_level, "udp_port(%d) should >= %u", c.udp_port, BIP_MIN_UDP_PORT);
    return nullptr;
  }
  if (c.udp_port >= 65536) {
    LOG_ERROR(k_log_level, "udp_port(%d) should < 65536", c.udp_port);
    return nullptr;
  }
  const uint16_t udp_port = static_cast<uint16_t>(c.udp_port);

  uint32_t addr_n, mask_n;
  if (bip_get_interface_info(ifname, &addr_n, &mask_n, nullptr) < 0) {
    LOG_ERROR(k_log_level, "get interface(%s) info failed", ifname);
    return nullptr;
  }
  const uint32_t addr = ntohl(addr_n);
  uint32_t mask = ntohl(mask_n);
  if (addr == 0) {
    LOG_ERROR(k_log_level, "interface(%s) invalid null ip", ifname);
    return nullptr;
  }
  if (ppp) {
    mask = BVLC_ALL_ONES;
  } else {
    if (!_eth_netmask_ok(mask)) {
      LOG_ERROR(k_log_level, "interface(%s) invalid netmask", ifname);
      return nullptr;
    }
    if (addr == (addr | ~mask)) {
      LOG_ERROR(k_log_level, "interface(%s) myself is broadcast address", ifname);
      return nullptr;
    }
  }
  p->local = bip_sockaddr(addr, udp_port);
  p->broadcast = bip_sockaddr(addr | ~mask, udp_port);
  // The sockets stay bound to this address: the port serves again once the
  // interface carries it again.
  dl_ifwatch_init(&p->ifwatch, p, ifname, addr_n, 0, nullptr);

  if ((p->unicast_watch.fd = _bip_create_sock(&p->local, true, false)) < 0) {
    LOG_ERROR(k_log_level, "create uip socket failed");
    return nullptr;
  }

  if (conf_read(cfg, k_mode_keys, &c, __func__, k_log_level) < 0) return nullptr;
  p->allow_type_unmatch = c.allow_type_unmatch;
  if (c.bbmd) {
    // What update.conf saved wins over network.conf, member by member.
    if (saved_bbmd && json_is_object(c.bbmd)) json_merge_object(c.bbmd, saved_bbmd, 0);
    if (int rc = bip_bbmd_config(p, c.bbmd, mask, ppp); rc < 0) {
      LOG_ERROR(k_log_level, "config BBMD failed(%d)", rc);
      return nullptr;
    }
  }
  if (c.fd_client) {
    if (p->bbmd) {
      LOG_ERROR(k_log_level, "bbmd and fd_client should not enable at same time");
      return nullptr;
    }
    if (bip_fd_client_config(p, c.fd_client) < 0) {
      LOG_ERROR(k_log_level, "config fd client failed(%d)", -1);
      return nullptr;
    }
  } else if (!p->bbmd) {
    LOG_INFO(k_log_level, "fd_client not found, set to false");
  }

  if (p->fd || (p->bbmd && p->bbmd->local_mask == BVLC_ALL_ONES)) {
    if (c.buggy_bcast) LOG_INFO(k_log_level, "buggy_bcast is ignored because no broadcasting will be cared");
  } else {
    if (ppp) {
      LOG_ERROR(k_log_level, "interface(%s) normal mode is invalid for PPP interface", ifname);
      return nullptr;
    }
    if ((p->broadcast_watch.fd = _bip_create_sock(&p->broadcast, false, true)) < 0) {
      LOG_ERROR(k_log_level, "create bip socket failed");
      return nullptr;
    }
    if (c.buggy_bcast) {
      const sockaddr_in global = bip_sockaddr(INADDR_BROADCAST, udp_port);
      if ((p->globalcast_watch.fd = _bip_create_sock(&global, false, true)) < 0) {
        LOG_ERROR(k_log_level, "create gip socket failed");
        return nullptr;
      }
    }
  }

  dl_set_mac_len(p, 6);
  p->ops = k_bip_ops;
  capture_ring_set_kind(&p->capture, bip_decode_capture, BIP_LINK_TYPE, BIP_LINK_TYPE, BIP_CAPTURE_UNIT_US);
  conf_warn_unknown(cfg, __func__, k_log_level, "unknown cfg item: %s");
  undo.dismiss();
  return p;
}

// ---- receive ------------------------------------------------------------------

void bip_handle_datagram(datalink_bip_t *p, bip_sock_t sock, const sockaddr_in *from, dl_packet_t *rx,
                         uint32_t received) noexcept {
  buf_t *b = &rx->buf;
  const uint8_t *d = b->data;
  const unsigned id = p->port_id;
  const bool forwarded = received >= 2 && d[1] == static_cast<uint8_t>(bvlc_function_t::forwarded_npdu);
  const char *const fn = __func__;
  // A length fault, whether the kernel cut the datagram or its BVLC length is
  // wrong: told with the length of what follows the BVLC header.
  auto warn_mpdu_len = [&]() noexcept {
    auto mpdu_len = [received](uint32_t header) noexcept {
      return static_cast<int>(static_cast<int64_t>(received) - header);
    };
    if (forwarded)
      LOG_WARN_AS(k_log_level, fn, "port(%u) from %s:%u invalid forwarded mpdu_len(%d)", id, bip_ip_of(from),
                  bip_host_port(from), mpdu_len(BVLC_FORWARDED_HEADER_LEN));
    else
      LOG_WARN_AS(k_log_level, fn, "port(%u) from %s:%u invalid mpdu_len(%d)", id, bip_ip_of(from), bip_host_port(from),
                  mpdu_len(BVLC_HEADER_LEN));
  };
  // Larger than the buffer: the kernel kept only its head. Refused by its
  // real length before anything reads, copies or captures it.
  if (received > BIP_RX_BUF_SIZE) {
    warn_mpdu_len();
    return;
  }
  if (_same_sa(from, &p->local)) {
    if (sock != bip_sock_t::broadcast) LOG_ERROR(k_log_level, "port(%u) duplicated local ip:port", id);
    return;  // our own broadcast coming back: silently
  }
  if (p->bbmd && p->bbmd->nat && _same_sa(from, &p->bbmd->real_local)) {
    LOG_ERROR(k_log_level, "port(%u) duplicated real ip:port", id);
    return;
  }
  const sockaddr_in global = bip_sockaddr(INADDR_BROADCAST, bip_host_port(&p->local));
  const sockaddr_in *to = sock == bip_sock_t::unicast     ? &p->local
                          : sock == bip_sock_t::broadcast ? &p->broadcast
                                                          : &global;
  _bip_capture_push(p, from, to, d, received);

  const int f = bvlc_check_frame({d, received});
  if (f == -EPROTO) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u unknown BVLC Type(0x%2x)", id, bip_ip_of(from), bip_host_port(from), d[0]);
    return;
  }
  if (f == -EMSGSIZE) {
    warn_mpdu_len();
    return;
  }
  if (f < 0) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u the bvlc length(%d) is not equal to rx_bytes(%d)", id, bip_ip_of(from),
             bip_host_port(from), d[2] << 8 | d[3], static_cast<int>(received));
    return;
  }
  b->length = received;
  if (sock == bip_sock_t::global)
    LOG_WARN(k_log_level, "port(%u) accept packet from %s:%u sent to global broadcast ip", id, bip_ip_of(from),
             bip_host_port(from));
  if (f >= BVLC_FUNCTION_COUNT) {
    LOG_WARN(k_log_level, "port(%u) from %s:%u Unknown BVLC Function(%d)", id, bip_ip_of(from), bip_host_port(from), f);
    return;
  }
  sockaddr_in src = *from;
  const bool unicast = sock == bip_sock_t::unicast;
  bool as_broadcast = true;
  uint32_t header = BVLC_HEADER_LEN;
  switch (static_cast<bvlc_function_t>(f)) {
    case bvlc_function_t::result: (void)bvlc_receive_bvlc_result(p, &src, b); return;
    case bvlc_function_t::write_bdt: (void)bvlc_receive_write_bdt(p, &src, b); return;
    case bvlc_function_t::read_bdt: (void)bvlc_receive_read_bdt(p, &src, b); return;
    case bvlc_function_t::read_bdt_ack: (void)bvlc_receive_read_bdt_ack(p, &src, b); return;
    case bvlc_function_t::register_foreign_device: (void)bvlc_receive_register_foreign_device(p, &src, b); return;
    case bvlc_function_t::read_fdt: (void)bvlc_receive_read_fdt(p, &src, b); return;
    case bvlc_function_t::read_fdt_ack: (void)bvlc_receive_read_fdt_ack(p, &src, b); return;
    case bvlc_function_t::delete_fdt_entry: (void)bvlc_receive_delete_fdt_entry(p, &src, b); return;
    case bvlc_function_t::forwarded_npdu:
      if (bvlc_receive_forwarded_npdu(p, &src, b, unicast) < 0) return;
      header = BVLC_FORWARDED_HEADER_LEN;
      break;
    case bvlc_function_t::distribute_broadcast_to_network:
      if (!unicast) {
        LOG_WARN(k_log_level, "port(%u) from %s:%d distribute broadcast ndu should send to unicast address", id,
                 bip_ip_of(from), bip_host_port(from));
        return;
      }
      if (bvlc_receive_distribute_bcast_to_network(p, &src, b) < 0) return;
      break;
    case bvlc_function_t::original_unicast_npdu:
      if (!unicast) {
        if (!p->allow_type_unmatch) {
          LOG_WARN(k_log_level, "port(%u) drop original unicast npdu from %s:%d send to broadcast address", id,
                   bip_ip_of(from), bip_host_port(from));
          return;
        }
        LOG_WARN(k_log_level, "port(%u) accept original unicast npdu from %s:%d send to broadcast address", id,
                 bip_ip_of(from), bip_host_port(from));
      }
      as_broadcast = false;
      break;
    case bvlc_function_t::original_broadcast_npdu:
      if (unicast) {
        if (!p->allow_type_unmatch || p->fd || (p->bbmd && p->bbmd->local_mask == BVLC_ALL_ONES)) {
          LOG_WARN(k_log_level, "port(%u) drop original broadcast npdu from %s:%u send to unicast address", id,
                   bip_ip_of(from), bip_host_port(from));
          return;
        }
        LOG_WARN(k_log_level, "port(%u) accept original broadcast npdu from %s:%d send to unicast address", id,
                 bip_ip_of(from), bip_host_port(from));
      }
      (void)bvlc_receive_original_broadcast_npdu(p, &src, b);
      break;
  }
  ++p->rx_all;
  rx->in_port = p->port_id;
  rx->flags = as_broadcast ? DL_PACKET_BROADCAST : 0;
  rx->src = bacnet_address_t{};
  rx->src.net = 0;
  rx->src.mac_len = 6;
  memcpy(rx->src.mac, &src.sin_addr.s_addr, 4);
  memcpy(rx->src.mac + 4, &src.sin_port, 2);
  if (buf_pull(b, header) < 0) return;
  ++p->rx_ok;
  (void)p->receive(rx);
}

// ---- send ---------------------------------------------------------------------

int bvlc_send_mpdu(datalink_bip_t *p, const sockaddr_in *dst, const uint8_t *bytes, uint32_t length) noexcept {
  if (!p || !dst || (!bytes && length)) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  dl_txbatch_release();  // what was queued goes first
  const ssize_t n = sendto(p->unicast_watch.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr *>(dst), sizeof *dst);
  return _bip_sent(p, dst, bytes, length, n, errno);
}

int bip_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t, uint8_t) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return -EINVAL;
  if (!npdu) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  ++p->tx_all;
  if (npdu->length > BVLC_MAX_NPDU) {
    LOG_WARN(k_log_level, "port(%d) too large npdu len(%d)", p->port_id, static_cast<int>(npdu->length));
    return -EMSGSIZE;
  }
  sockaddr_in to{};
  bvlc_function_t f = bvlc_function_t::original_broadcast_npdu;
  bool send_local = true;
  if (dst && dst->len == 6) {
    if (const char *problem = _bip_dst_problem(p, dst->addr)) {
      LOG_WARN(k_log_level, "port(%u) %s", p->port_id, problem);
      return -EINVAL;
    }
    to = _sa_of_mac(dst->addr);
    f = bvlc_function_t::original_unicast_npdu;
  } else if (dst && dst->len != 0) {
    LOG_WARN(k_log_level, "port(%u) %s", p->port_id, "invalid dst mac len");
    return -EINVAL;
  } else if (p->fd) {
    to = p->fd->dst_bbmd;
    f = bvlc_function_t::distribute_broadcast_to_network;
  } else if (p->bbmd && p->bbmd->local_mask == BVLC_ALL_ONES) {
    send_local = false;  // no subnet to broadcast on: peers and foreign devices only
  } else {
    to = p->broadcast;
  }
  int rc = 0;
  if (send_local) {
    if ((rc = buf_push(npdu, BVLC_HEADER_LEN)) < 0) {
      LOG_ERROR(k_log_level, "buf push failed(%d)", rc);
      return rc;
    }
    (void)bvlc_encode_header({npdu->data, npdu->length}, f, static_cast<uint16_t>(npdu->length));
    // Queued while a readiness event is handled; its failure is then reported when it leaves.
    if (!dl_txbatch_add(p, &k_bip_batch, reinterpret_cast<const sockaddr *>(&to), sizeof to, npdu->data,
                        npdu->length))
      rc = bvlc_send_mpdu(p, &to, npdu->data, npdu->length);
    (void)buf_pull(npdu, BVLC_HEADER_LEN);
    if (rc < 0) LOG_WARN(k_log_level, "blvc_send_mpu failed");
  }
  if (rc == 0) ++p->tx_ok;
  if (p->bbmd && f == bvlc_function_t::original_broadcast_npdu) {
    if (bvlc_push_forwarded_header(npdu, &p->local) < 0) {
      LOG_ERROR(k_log_level, "buf push failed(%d)", -1);
      return rc;
    }
    if (bvlc_bdt_forward_npdu(p, npdu) < 0) LOG_WARN(k_log_level, "bdt forward npdu failed");
    if (bvlc_fdt_forward_npdu(p, nullptr, npdu) < 0) LOG_WARN(k_log_level, "fdt forward npdu failed");
    (void)buf_pull(npdu, BVLC_FORWARDED_HEADER_LEN);
  }
  return rc;
}

// ---- lifecycle ----------------------------------------------------------------

int bip_startup(datalink_t *port) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return -EINVAL;
  el_t *loop = el_default();
  (void)el_sync(loop);
  auto unsync = scope_exit([loop]() noexcept { (void)el_unsync(loop); });
  if (p->unicast_watch.registered) return 0;
  datalink_clear_historics_mib(p);
  int rc = el_watch_register(loop, &p->unicast_watch, EPOLLIN, bip_unicast_event_handler);
  if (rc < 0) {
    LOG_ERROR(k_log_level, "register watch on unicast ip failed(%d)", rc);
    return rc;
  }
  if (p->broadcast_watch.fd >= 0 &&
      (rc = el_watch_register(loop, &p->broadcast_watch, EPOLLIN, bip_broadcast_event_handler)) < 0) {
    LOG_ERROR(k_log_level, "register watch on broadcast ip failed(%d)", rc);
    (void)el_watch_unregister(loop, &p->unicast_watch);
    return rc;
  }
  if (p->globalcast_watch.fd >= 0 &&
      (rc = el_watch_register(loop, &p->globalcast_watch, EPOLLIN, bip_globalcast_event_handler)) < 0) {
    LOG_ERROR(k_log_level, "register watch on global broadcast ip failed(%d)", rc);
    (void)el_watch_unregister(loop, &p->broadcast_watch);
    (void)el_watch_unregister(loop, &p->unicast_watch);
    return rc;
  }
  if (p->fd && (rc = tw_timer_register(tw_default(), &p->fd->timer, 0, bip_fd_register_func)) < 0) {
    LOG_ERROR(k_log_level, "register fd client timer failed");
    (void)el_watch_unregister(loop, &p->globalcast_watch);
    (void)el_watch_unregister(loop, &p->broadcast_watch);
    (void)el_watch_unregister(loop, &p->unicast_watch);
    return rc;
  }
  bvlc_bdt_push_start(p);
  dl_ifwatch_start(&p->ifwatch);
  return 0;
}

void bip_stop(datalink_t *port) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return;
  el_t *loop = el_default();
  (void)el_sync(loop);
  auto unsync = scope_exit([loop]() noexcept { (void)el_unsync(loop); });
  if (!p->unicast_watch.registered) return;
  dl_ifwatch_stop(&p->ifwatch);
  bvlc_bdt_push_stop(p);
  if (p->fd && tw_timer_unregister(tw_default(), &p->fd->timer) < 0)
    LOG_ERROR(k_log_level, "unregister fd client timer failed");
  if (el_watch_unregister(loop, &p->globalcast_watch) < 0)
    LOG_ERROR(k_log_level, "unregister watch on global broadcast ip failed");
  if (el_watch_unregister(loop, &p->broadcast_watch) < 0)
    LOG_ERROR(k_log_level, "unregister watch on broadcast ip failed");
  if (el_watch_unregister(loop, &p->unicast_watch) < 0) LOG_ERROR(k_log_level, "unregister watch on unicast ip failed");
}

void bip_destroy(datalink_t *port) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return;
  bip_stop(p);
  el_t *loop = el_default();
  (void)el_sync(loop);
  _bip_free(p);
  (void)el_unsync(loop);
}

// ---- MIB and change report ------------------------------------------------------------

json_item_t *bip_get_mib(datalink_t *port) noexcept {
  if (!port) {
    LOG_ERROR(k_log_level, "invalid argument");
    return nullptr;
  }
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return nullptr;
  json_item_t *mib = datalink_get_mib(p);
  if (!mib || !p->bbmd || !p->bbmd->accept_fd_reg) return mib;
  json_item_t *fdt = json_create_array();
  if (!fdt || bvlc_fdt_json(p, fdt) < 0 || !json_add_item_to_object_cs(mib, "FDT", fdt)) {
    if (!fdt) LOG_ERROR(k_log_level, "create FDT item failed");
    LOG_ERROR(k_log_level, "get fdt failed");
    json_delete(fdt);
    json_delete(mib);
    return nullptr;
  }
  return mib;
}

json_item_t *bip_get_cfg_changing(datalink_t *port) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return nullptr;
  json_item_t *obj = json_create_object();
  bbmd_table *t = p->bbmd;
  if (!obj || !t || !t->accept_bdt_push) return obj;
  json_item_t *bbmd = json_create_object();
  json_item_t *bdt = json_create_array();
  bool ok = bbmd && bdt;
  {
    rwlock_read_guard g(&t->bdt_lock);
    json_item_t *rb = json_create_bool(t->router_broadcast);
    ok = ok && rb && json_add_item_to_object_cs(bbmd, "router_broadcast", rb);
    if (!ok) json_delete(rb);
    for (uint32_t i = 0; ok && i < t->bdt_count; ++i) {
      json_item_t *s = json_create_string(bdt_entry_text(t->bdt[i]));
      ok = s && json_add_item_to_array(bdt, s);
    }
  }
  if (!ok || !json_add_item_to_object_cs(bbmd, "BDT", bdt)) {
    LOG_ERROR(k_log_level, "create result object failed");
    json_delete(bdt);
    json_delete(bbmd);
    return obj;
  }
  if (!json_add_item_to_object_cs(obj, "bbmd", bbmd)) json_delete(bbmd);
  return obj;
}

// ---- MAC ----------------------------------------------------------------------

int bip_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return -EINVAL;
  if (!out) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  memcpy(out, &p->local.sin_addr.s_addr, 4);
  memcpy(out + 4, &p->local.sin_port, 2);
  return 6;
}

int bip_print_mac(char *text, const uint8_t *mac) noexcept {
  if (!text || !mac) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return snprintf(text, DL_MAC_TEXT_SIZE, "%d.%d.%d.%d:%d", mac[0], mac[1], mac[2], mac[3], mac[4] * 256 + mac[5]);
}

int bip_parse_mac(dl_mac_t *out, const char *text) noexcept {
  if (!out || !text) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  uint32_t addr;
  uint16_t port;
  if (bip_parse_addr_port(text, &addr, &port) < 0) {
    LOG_WARN(k_log_level, "invalid mac(%s)", text);
    return -EINVAL;
  }
  const sockaddr_in sa = bip_sockaddr(addr, port);
  out->len = 6;
  memcpy(out->addr, &sa.sin_addr.s_addr, 4);
  memcpy(out->addr + 4, &sa.sin_port, 2);
  return 0;
}

int bip_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  datalink_bip_t *p = bip_port_of(port, __func__);
  if (!p) return 0;
  if (!mac) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  const char *problem = mac->len != 6 ? "invalid dst mac len" : _bip_dst_problem(p, mac->addr);
  if (problem) {
    LOG_WARN(k_log_level, "port(%u) %s", p->port_id, problem);
    return 0;
  }
  return 1;
}

// ---- capture ------------------------------------------------------------------

uint32_t bip_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position, uint32_t length) noexcept {
  if (!ring || !out || !ring->ring || length < BIP_CAPTURE_HEAD_LEN ||
      length - BIP_CAPTURE_HEAD_LEN + 28 > CAPTURE_PACKET_MAX)
    return 0;
  uint8_t head[BIP_CAPTURE_HEAD_LEN];
  capture_ring_read(ring, position, head, sizeof head);
  const uint32_t n = length - BIP_CAPTURE_HEAD_LEN;
  const uint32_t ip_len = n + 28, udp_len = n + 8;
  uint8_t *ip = out;
  memset(ip, 0, 28);
  ip[0] = 0x45;  // version 4, header length 5
  ip[2] = static_cast<uint8_t>(ip_len >> 8);
  ip[3] = static_cast<uint8_t>(ip_len);
  ip[8] = 255;  // TTL
  ip[9] = 17;   // UDP
  memcpy(ip + 12, head, 8);  // source and destination address
  uint8_t *udp = out + 20;
  memcpy(udp, head + 8, 4);  // source and destination port
  udp[4] = static_cast<uint8_t>(udp_len >> 8);
  udp[5] = static_cast<uint8_t>(udp_len);
  capture_ring_read(ring, position + BIP_CAPTURE_HEAD_LEN, out + 28, n);  // across the ring's end
  return ip_len;
}
