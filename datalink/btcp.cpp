// TCP datalink port: creation from network.conf, the server's listener and
// connections, the client's connection with its connect and reconnect timer,
// frame routing and the send path. Everything runs on the default loop.
#include "datalink/btcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "datalink/capture.h"
#include "datalink/datalink_internal.h"
#include "platform/conf.h"
#include "platform/global_lock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/util.h"


#ifndef LOG_LEVEL_BTCP
#define LOG_LEVEL_BTCP LOG_LEVEL_DEFAULT
#endif

static void btcp_listen_event_handler(el_watch_t *watch, uint32_t events) noexcept;
static void btcp_conn_event_handler(el_watch_t *watch, uint32_t events) noexcept;
static void btcp_client_timer(tw_timer_t *timer) noexcept;
static int btcp_client_reconnect(btcp_client_t *c) noexcept;
static int btcp_conn_send(btcp_conn_t *c, const uint8_t *frame, uint32_t n) noexcept;

namespace {

constexpr int k_log_level = LOG_LEVEL_BTCP;
// The first attempt of a client counts as this many ticks after the
// previous one, so it is not delayed.
constexpr uint32_t k_first_attempt_lag = 1000000;

constexpr datalink_ops_t k_btcp_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.send_pdu = btcp_send_pdu;
  o.startup = btcp_startup;
  o.stop = btcp_stop;
  o.destroy = btcp_destroy;
  o.get_local_mac = btcp_get_local_mac;
  o.check_dst = btcp_check_dst;
  return o;
}();

btcp_server_t *_srv(datalink_btcp_t *p) noexcept { return static_cast<btcp_server_t *>(p); }
btcp_client_t *_cli(datalink_btcp_t *p) noexcept { return static_cast<btcp_client_t *>(p); }

unsigned _id(const datalink_btcp_t *p) noexcept { return p->port_id; }

// The MAC a connection's lines name: the peer's on a server, our own on a client.
unsigned _conn_mac(const btcp_conn_t *c) noexcept {
  return c->port->server ? c->peer_mac : c->port->this_station;
}

datalink_btcp_t *_btcp_of(datalink_t *port, const char *func) noexcept {
  return dl_port_of<datalink_btcp_t>(port, dl_type_t::btcp, func);
}

// The bytes of one readable event, on the stack of its read call as the
// other datalinks hold their receive packet: one recv fills the stage, frames
// are taken from it, and once it is used up the source would block until the
// next event. It costs a connection nothing, and nothing in it outlives the
// call (see btcp_conn_read).
struct _stage_t {
  int fd = -1;
  bool read_done = false;
  uint16_t at = 0, len = 0;
  uint8_t bytes[BTCP_STAGE_SIZE];  // not cleared: only what recv wrote is read
};
static_assert(BTCP_STAGE_SIZE >= BTCP_FRAME_MAX && BTCP_STAGE_SIZE <= UINT16_MAX);

ssize_t _stage_read(void *ctx, uint8_t *dst, size_t n) noexcept {
  _stage_t *x = static_cast<_stage_t *>(ctx);
  if (x->at == x->len) {
    if (x->read_done) {
      errno = EAGAIN;
      return -1;
    }
    const ssize_t r = ::recv(x->fd, x->bytes, sizeof x->bytes, 0);
    if (r <= 0) return r;  // end of stream or error (an interrupted recv is repeated)
    x->read_done = true;
    x->at = 0;
    x->len = static_cast<uint16_t>(r);
  }
  const size_t avail = x->len - x->at, k = n < avail ? n : avail;
  memcpy(dst, x->bytes + x->at, k);
  x->at = static_cast<uint16_t>(x->at + k);
  return static_cast<ssize_t>(k);
}

// Records one frame in the capture ring while a capture runs.
void _capture(datalink_btcp_t *p, const uint8_t *frame, uint32_t n) noexcept {
  if (!capture_may_run(&p->capture)) return;
  dl_lock_guard guard(p);
  if (!capture_running(&p->capture)) return;
  datalink_capture_push(&p->capture, capture_delta_now(&p->capture), 0, 0, nullptr, 0, frame, n);
}

void _rx_clear(btcp_conn_t *c) noexcept { (void)buf_init(&c->rx.pkt.buf, BTCP_FRAME_MAX); }

// Why a MAC cannot be a unicast destination, or none.
const char *_dst_refusal(const datalink_btcp_t *p, const dl_mac_t *mac) noexcept {
  if (mac == nullptr || mac->len != 1) return "invalid dst mac len";
  if (mac->addr[0] == BTCP_BROADCAST) return "dst mac is broadcast ip";
  if (mac->addr[0] == p->this_station) return "dst mac is myself";
  return nullptr;
}

// ---- receiving -------------------------------------------------------------------------

void _deliver(datalink_btcp_t *p, btcp_conn_t *c, uint8_t dst, uint8_t src) noexcept {
  dl_packet_t *pkt = &c->rx.pkt;
  pkt->in_port = p->port_id;
  pkt->flags = dst == BTCP_BROADCAST ? DL_PACKET_BROADCAST : 0;
  pkt->src = bacnet_address_t{};
  pkt->src.mac_len = 1;
  pkt->src.mac[0] = src;
  ++p->rx_all;
  (void)buf_pull(&pkt->buf, BTCP_HEADER_LEN);  // a whole frame holds its header
  ++p->rx_ok;
  (void)p->receive(pkt);
}

}  // namespace

static int btcp_send_mpdu(datalink_btcp_t *p, const uint8_t *frame, uint32_t n) noexcept;

// ---- connections -------------------------------------------------------------------

static btcp_conn_t *btcp_server_find(btcp_server_t *s, uint8_t mac) noexcept {
  for (btcp_conn_t *c : hlist_range<&btcp_conn_t::hnode>(&s->chains[btcp_hash(mac)]))
    if (c->peer_mac == mac) return c;
  return nullptr;
}

// Closes a connection: pending output freed, socket unwatched and closed,
// MAC forgotten, and a server connection taken out of the list and its
// chain. The receive buffer is left alone while the connection's handler
// runs: the network layer may still be using the packet in it.
static void btcp_conn_reset(btcp_conn_t *c) noexcept {
  delete[] c->pending;
  c->pending = nullptr;
  c->pending_total = c->pending_written = 0;
  if (!c->in_handler) _rx_clear(c);
  (void)el_watch_unregister(el_default(), &c->watch);
  if (c->watch.fd >= 0) {
    ::close(c->watch.fd);
    c->watch.fd = -1;
  }
  c->peer_mac = BTCP_BROADCAST;
  if (c->port->server) {
    (void)tw_timer_unregister(tw_default(), &c->hello_timer);
    if (list_linked(&c->link)) {
      list_remove(&c->link);
      --_srv(c->port)->conn_count;
    }
    hlist_remove(&c->hnode);
  }
}

// Closes a connection and then frees it (server) or schedules the next
// connect attempt (client). A server connection whose handler is running is
// freed by that handler on its way out.
static void btcp_conn_close(btcp_conn_t *c) noexcept {
  datalink_btcp_t *p = c->port;
  btcp_conn_reset(c);
  if (!p->server) {
    (void)btcp_client_reconnect(_cli(p));
  } else if (!c->in_handler) {
    delete c;
  }
}

// Writes the pending rest of a frame. 0 (all written, or the socket is full
// again), or a negative code after which the caller closes.
static int btcp_conn_flush(btcp_conn_t *c) noexcept {
  while (c->pending_written < c->pending_total) {
    const ssize_t n = ::send(c->watch.fd, c->pending + c->pending_written,
                             c->pending_total - c->pending_written, MSG_NOSIGNAL);
    if (n == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      const int e = errno;
      LOG_WARN(k_log_level, "port(%u) mac(%u) send failed: %s", _id(c->port), _conn_mac(c),
               strerror(e));
      return -e;
    }
    c->pending_written = static_cast<uint16_t>(c->pending_written + n);
  }
  delete[] c->pending;
  c->pending = nullptr;
  c->pending_total = c->pending_written = 0;
  if (el_watch_register(el_default(), &c->watch, EPOLLIN, nullptr) < 0) {
    LOG_ERROR(k_log_level, "watch register failed");
    return -1;
  }
  return 0;
}

// One whole frame in the connection's buffer: checks, MAC learning, relay and
// delivery. False when the connection was closed meanwhile.
static bool btcp_conn_frame(btcp_conn_t *c) noexcept {
  datalink_btcp_t *p = c->port;
  buf_t *b = &c->rx.pkt.buf;
  const uint8_t *frame = b->data;
  const uint32_t n = b->length;
  _capture(p, frame, n);
  const uint8_t dst = frame[3], src = frame[4];
  const btcp_frame_verdict_t verdict = btcp_frame_check({frame, n}, p->this_station);
  switch (verdict) {
    case btcp_frame_verdict_t::ok: break;
    case btcp_frame_verdict_t::too_short:
    case btcp_frame_verdict_t::bad_magic:
      LOG_ERROR(k_log_level, "port(%u) invalid magic", _id(p));
      break;
    case btcp_frame_verdict_t::bad_src:
      LOG_ERROR(k_log_level, "port(%u) invalid src(%u)", _id(p), unsigned{src});
      break;
    case btcp_frame_verdict_t::same_mac:
      LOG_ERROR(k_log_level, "port(%u) same mac(%u) for src and dst", _id(p), unsigned{src});
      break;
    case btcp_frame_verdict_t::src_is_self:
      LOG_ERROR(k_log_level, "port(%u) src mac(%u) same to this station", _id(p), unsigned{src});
      break;
  }
  if (verdict != btcp_frame_verdict_t::ok) {
    btcp_conn_close(c);
    return false;
  }
  if (p->server) {
    btcp_server_t *s = _srv(p);
    if (c->peer_mac == BTCP_BROADCAST) {
      if (btcp_conn_t *older = btcp_server_find(s, src)) {
        LOG_WARN(k_log_level, "port(%u) mac(%u) duplicated connection, drop previous one", _id(p),
                 unsigned{src});
        btcp_conn_close(older);
      } else {
        LOG_INFO(k_log_level, "port(%u) mac(%u) is connecting", _id(p), unsigned{src});
      }
      (void)tw_timer_unregister(tw_default(), &c->hello_timer);
      c->peer_mac = src;
      hlist_add_head(&s->chains[btcp_hash(src)], &c->hnode);
    } else if (c->peer_mac != src) {
      LOG_ERROR(k_log_level, "port(%u) unmatch mac(%u) and src(%u)", _id(p), unsigned{c->peer_mac},
                unsigned{src});
      btcp_conn_close(c);
      return false;
    }
    list_remove(&c->link);
    list_push_head(&s->conns, &c->link);
  } else if (dst != p->this_station && dst != BTCP_BROADCAST) {
    LOG_ERROR(k_log_level, "port(%u) dst mac(%u) not for this station(%u)", _id(p), unsigned{dst},
              unsigned{p->this_station});
    btcp_conn_close(c);
    return false;
  }
  if (n == BTCP_HEADER_LEN) return true;  // a hello
  // Relayed before delivery: the network layer edits the buffer in place.
  if (p->server && dst != p->this_station) (void)btcp_send_mpdu(p, frame, n);
  if (dst == p->this_station || dst == BTCP_BROADCAST) _deliver(p, c, dst, src);
  return c->watch.fd >= 0;
}

// Handles a readable connection. Its hold on the loop is one recv of at most
// BTCP_STAGE_SIZE bytes: every whole frame in them is handled now and a
// partial one moves into the receive buffer, so no received byte waits for
// the socket to become readable again; the bytes behind a frame after which
// the connection is closed go with it.
static void btcp_conn_read(btcp_conn_t *c) noexcept {
  datalink_btcp_t *p = c->port;
  const uint16_t max_body = p->max_npdu < DL_MAX_NPDU ? p->max_npdu : DL_MAX_NPDU;
  _stage_t stage;
  stage.fd = c->watch.fd;
  for (;;) {
    int err = 0;
    uint16_t body = 0;
    switch (btcp_frame_read(&c->rx.pkt.buf, max_body, _stage_read, &stage, &err, &body)) {
      case btcp_rx_t::frame: break;
      case btcp_rx_t::again: return;
      case btcp_rx_t::closed:
        LOG_WARN(k_log_level, "port(%u) mac(%u) disconnected", _id(p), _conn_mac(c));
        btcp_conn_close(c);
        return;
      case btcp_rx_t::failed:
        LOG_ERROR(k_log_level, "port(%u) recv failed: %s", _id(p), strerror(-err));
        btcp_conn_close(c);
        return;
      case btcp_rx_t::too_large:
        LOG_ERROR(k_log_level, "port(%u) too large body len(%u)", _id(p), unsigned{body});
        btcp_conn_close(c);
        return;
    }
    if (!btcp_conn_frame(c)) return;
    _rx_clear(c);
  }
}

// The client's connect completed (the socket became writable while
// connecting). Runs once per connection: afterwards the MAC is set, so a
// later writable event is never taken for a completion again. False when the
// connection was closed.
static bool btcp_client_connected(btcp_client_t *cl) noexcept {
  btcp_conn_t *c = &cl->conn;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(c->watch.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == -1) soerr = errno;
  if (soerr != 0) {
    LOG_WARN(k_log_level, "port(%u) connect failed(%s)", _id(cl), strerror(soerr));
    btcp_conn_close(c);
    return false;
  }
  (void)tw_timer_unregister(tw_default(), &cl->timer);
  c->peer_mac = cl->this_station;
  _rx_clear(c);
  uint8_t hello[BTCP_HEADER_LEN];
  (void)btcp_frame_encode_header(hello, BTCP_BROADCAST, cl->this_station, 0);
  if (btcp_conn_send(c, hello, sizeof hello) < 0) {
    btcp_conn_close(c);
    return false;
  }
  _capture(cl, hello, sizeof hello);
  // A hello that did not go out whole keeps the writable watch of its rest.
  if (c->pending == nullptr && el_watch_register(el_default(), &c->watch, EPOLLIN, nullptr) < 0) {
    LOG_ERROR(k_log_level, "watch register failed");
    btcp_conn_close(c);
    return false;
  }
  return true;
}

static void btcp_conn_events(btcp_conn_t *c, uint32_t events) noexcept {
  datalink_btcp_t *p = c->port;
  if (events & (EPOLLERR | EPOLLHUP)) {
    LOG_WARN(k_log_level, "port(%u) mac(%u) disconnected", _id(p), _conn_mac(c));
    btcp_conn_close(c);
    return;
  }
  if (events & EPOLLOUT) {
    if (c->pending != nullptr) {
      if (btcp_conn_flush(c) < 0) {
        btcp_conn_close(c);
        return;
      }
    } else if (!p->server && c->peer_mac == BTCP_BROADCAST) {
      if (!btcp_client_connected(_cli(p))) return;
    }
  }
  // A client reads only once connected.
  if ((events & EPOLLIN) && (p->server || c->peer_mac != BTCP_BROADCAST)) btcp_conn_read(c);
}

static void btcp_conn_event_handler(el_watch_t *watch, uint32_t events) noexcept {
  btcp_conn_t *c = container_of(watch, &btcp_conn_t::watch);
  const bool server = c->port->server != 0;
  // Readable and writable count only when asked for; error and hang-up always.
  events &= watch->events | EPOLLERR | EPOLLHUP;
  c->in_handler = 1;
  btcp_conn_events(c, events);
  c->in_handler = 0;
  if (c->watch.fd < 0) {
    if (server) delete c;  // closed on the way, maybe by a reply sent from inside
    else _rx_clear(c);
  }
}

// ---- sending ---------------------------------------------------------------------------

// Writes one frame; the rest that the socket does not take goes into the
// connection's one pending block. With output still pending the frame is
// dropped and 0 returned. 0 or a negative code (the caller closes).
static int btcp_conn_send(btcp_conn_t *c, const uint8_t *frame, uint32_t n) noexcept {
  datalink_btcp_t *p = c->port;
  if (c->pending != nullptr) {
    LOG_WARN(k_log_level, "port(%u) mac(%u) buffer full", _id(p), _conn_mac(c));
    return 0;
  }
  size_t done = 0;
  for (;;) {
    const ssize_t r = ::send(c->watch.fd, frame, n, MSG_NOSIGNAL);
    if (r >= 0) {
      done = static_cast<size_t>(r);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const int e = errno;
    LOG_WARN(k_log_level, "port(%u) mac(%u) send failed: %s", _id(p), _conn_mac(c), strerror(e));
    return -e;
  }
  if (done >= n) return 0;
  const uint32_t rest = n - static_cast<uint32_t>(done);
  c->pending = new (std::nothrow) uint8_t[rest];
  if (c->pending == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  memcpy(c->pending, frame + done, rest);
  c->pending_total = static_cast<uint16_t>(rest);
  c->pending_written = 0;
  if (el_watch_register(el_default(), &c->watch, EPOLLIN | EPOLLOUT, nullptr) < 0) {
    LOG_ERROR(k_log_level, "watch register failed");
    return -1;
  }
  return 0;
}

// Routes one frame (header included) by its destination: a server to the
// connection of that MAC or, for 255, to every connection but the source's;
// a client to its server.
static int btcp_send_mpdu(datalink_btcp_t *p, const uint8_t *frame, uint32_t n) noexcept {
  const uint8_t dst = frame[3], src = frame[4];
  if (p->server) {
    btcp_server_t *s = _srv(p);
    if (dst != BTCP_BROADCAST) {
      btcp_conn_t *c = btcp_server_find(s, dst);
      if (c != nullptr && btcp_conn_send(c, frame, n) < 0) btcp_conn_close(c);
      return 0;
    }
    for (btcp_conn_t *c : list_range<&btcp_conn_t::link>(&s->conns))
      if (c->peer_mac != src && btcp_conn_send(c, frame, n) < 0) btcp_conn_close(c);
    return 0;
  }
  btcp_conn_t *c = &_cli(p)->conn;
  if (c->peer_mac == BTCP_BROADCAST) {
    LOG_WARN(k_log_level, "port(%u) npdu discard cause connection has not been established", _id(p));
    return -1;
  }
  const int r = btcp_conn_send(c, frame, n);
  if (r < 0) btcp_conn_close(c);
  return r;
}

// ---- server ----------------------------------------------------------------------------

static int btcp_set_keepalive(int fd) noexcept {
  struct option_t {
    int level, name, value;
  };
  static constexpr option_t k_opts[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, BTCP_KEEPIDLE_S},
      {IPPROTO_TCP, TCP_KEEPINTVL, BTCP_KEEPINTVL_S},
      {IPPROTO_TCP, TCP_KEEPCNT, BTCP_KEEPCNT},
  };
  for (const option_t &o : k_opts) {
    if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) == -1) {
      const int e = errno;
      LOG_ERROR(k_log_level, "setsockopt failed: %s", strerror(e));
      return -e;
    }
  }
  return 0;
}

// Accepting again after a pause.
static void btcp_accept_resume(tw_timer_t *timer) noexcept {
  btcp_server_t *s = container_of(timer, &btcp_server_t::accept_timer);
  if (el_watch_register(el_default(), &s->listen_watch, EPOLLIN, btcp_listen_event_handler) < 0)
    LOG_ERROR(k_log_level, "watch register failed");
}

// Stops accepting for a while: the listening socket stays readable while the
// process is short of descriptors or memory, so watching it would spin.
static void btcp_accept_pause(btcp_server_t *s) noexcept {
  (void)el_watch_unregister(el_default(), &s->listen_watch);
  if (tw_timer_register(tw_default(), &s->accept_timer, BTCP_ACCEPT_PAUSE_MS, btcp_accept_resume) < 0)
    LOG_ERROR(k_log_level, "register timer failed");
}

namespace {

// Failures of accept that concern one connection or pass: the next call may succeed.
bool _accept_transient(int e) noexcept {
  switch (e) {
    case ECONNABORTED: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortage of descriptors or memory: retried after a pause.
bool _accept_short_of_resources(int e) noexcept {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

// A server connection that has not named its MAC in time.
static void btcp_hello_timeout(tw_timer_t *timer) noexcept {
  btcp_conn_t *c = container_of(timer, &btcp_conn_t::hello_timer);
  LOG_WARN(k_log_level, "port(%u) no hello within %u ms, close", _id(c->port),
           unsigned{BTCP_HELLO_TIMEOUT_MS});
  btcp_conn_close(c);
}

// The connection that makes room beyond BTCP_MAX_CONNS: the least recently
// active one that has not named its MAC, other than the one just accepted,
// so that silent connections cannot push out the stations; else the least
// recently active of all.
static btcp_conn_t *btcp_server_victim(btcp_server_t *s, const btcp_conn_t *fresh) noexcept {
  for (list_link_t *l = s->conns.prev; l != &s->conns; l = l->prev) {
    btcp_conn_t *c = container_of(l, &btcp_conn_t::link);
    if (c != fresh && c->peer_mac == BTCP_BROADCAST) return c;
  }
  return container_of(s->conns.prev, &btcp_conn_t::link);
}

static void btcp_listen_event_handler(el_watch_t *watch, uint32_t events) noexcept {
  (void)events;
  btcp_server_t *s = container_of(watch, &btcp_server_t::listen_watch);
  unique_fd fd(::accept4(watch->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    if (_accept_transient(e)) {
      LOG_WARN(k_log_level, "accept failed: %s", strerror(e));
    } else if (_accept_short_of_resources(e)) {
      LOG_WARN(k_log_level, "accept failed: %s", strerror(e));
      btcp_accept_pause(s);
    } else {
      LOG_ERROR(k_log_level, "accept failed: %s", strerror(e));
      (void)el_watch_unregister(el_default(), watch);
    }
    return;
  }
  if (btcp_set_keepalive(fd.get()) < 0) {
    // A failure of this one socket: the listener carries on.
    LOG_ERROR(k_log_level, "set socket keepalive failed");
    return;
  }
  btcp_conn_t *c = new (std::nothrow) btcp_conn_t{};
  if (c == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    btcp_accept_pause(s);
    return;
  }
  c->port = s;
  _rx_clear(c);
  c->watch.fd = fd.release();
  if (el_watch_register(el_default(), &c->watch, EPOLLIN, btcp_conn_event_handler) < 0) {
    LOG_ERROR(k_log_level, "register watch failed");
    ::close(c->watch.fd);
    c->watch.fd = -1;
    delete c;
    return;
  }
  if (tw_timer_register(tw_default(), &c->hello_timer, BTCP_HELLO_TIMEOUT_MS,
                        btcp_hello_timeout) < 0) {
    LOG_ERROR(k_log_level, "register timer failed");
    (void)el_watch_unregister(el_default(), &c->watch);
    ::close(c->watch.fd);
    c->watch.fd = -1;
    delete c;
    return;
  }
  ++s->conn_count;
  list_push_head(&s->conns, &c->link);
  if (s->conn_count > BTCP_MAX_CONNS) {
    btcp_conn_t *victim = btcp_server_victim(s, c);
    LOG_WARN(k_log_level, "port(%u) too many connections, drop mac(%u)", _id(s),
             unsigned{victim->peer_mac});
    btcp_conn_close(victim);
  }
}

// ---- client ----------------------------------------------------------------------------

// Arms the next connect attempt at least BTCP_RECONNECT_MS after the start of
// the previous one. 0, or -1 when the timer cannot be armed.
static int btcp_client_reconnect(btcp_client_t *c) noexcept {
  const uint32_t ticks = tw_get_tick(tw_default()) - c->last_attempt_tick;
  const uint64_t elapsed = static_cast<uint64_t>(ticks) * TW_TICK_MS;
  const uint64_t ms = elapsed < BTCP_RECONNECT_MS ? BTCP_RECONNECT_MS - elapsed : 0;
  if (tw_timer_register(tw_default(), &c->timer, ms, btcp_client_timer) < 0) {
    LOG_ERROR(k_log_level, "register timer failed");
    return -1;
  }
  return 0;
}

static void btcp_client_timer(tw_timer_t *timer) noexcept {
  btcp_client_t *cl = container_of(timer, &btcp_client_t::timer);
  btcp_conn_t *c = &cl->conn;
  if (c->watch.fd >= 0) {  // the attempt did not complete in time
    LOG_WARN(k_log_level, "port(%u) connect timeout", _id(cl));
    btcp_conn_close(c);
    return;
  }
  // Noted first, so that failed attempts are retried at the same pace.
  cl->last_attempt_tick = tw_get_tick(tw_default());
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_ERROR(k_log_level, "create socket failed(%s)", strerror(errno));
    (void)btcp_client_reconnect(cl);
    return;
  }
  if (btcp_set_keepalive(fd.get()) < 0) {
    LOG_ERROR(k_log_level, "set socket keepalive failed");
    (void)btcp_client_reconnect(cl);
    return;
  }
  if (tw_timer_register(tw_default(), timer, BTCP_CONNECT_TIMEOUT_MS, btcp_client_timer) < 0) {
    LOG_ERROR(k_log_level, "register timer for connect failed");
    return;
  }
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&cl->address);
  if (::connect(fd.get(), sa, sizeof cl->address) == -1 && errno != EINPROGRESS && errno != EINTR) {
    LOG_WARN(k_log_level, "port(%u) connect failed(%s)", _id(cl), strerror(errno));
    (void)btcp_client_reconnect(cl);
    return;
  }
  c->watch.fd = fd.release();
  if (el_watch_register(el_default(), &c->watch, EPOLLIN | EPOLLOUT, btcp_conn_event_handler) < 0) {
    LOG_ERROR(k_log_level, "register watch for connect failed");
    ::close(c->watch.fd);
    c->watch.fd = -1;
    (void)btcp_client_reconnect(cl);
  }
}

// ---- creation --------------------------------------------------------------------------

namespace {

struct _btcp_cfg_t {
  char *listen;
  char *connect;
  double this_station;
};

constexpr conf_msgs_t k_addr_msgs = {.bad_type = "%s should be string"};
constexpr conf_msgs_t k_station_msgs = {.bad_type = "invalid %s", .absent = "invalid %s"};

// "listen" and "connect" are read one or the other, never both.
constexpr conf_key_t k_btcp_keys[] = {
    {.key = "listen", .kind = conf_kind_t::string, .flags = CONF_QUIET,
     .field = offsetof(_btcp_cfg_t, listen), .msgs = &k_addr_msgs},
    {.key = "connect", .kind = conf_kind_t::string, .flags = CONF_QUIET,
     .field = offsetof(_btcp_cfg_t, connect), .msgs = &k_addr_msgs},
    {.key = "this_station", .kind = conf_kind_t::number, .flags = CONF_REQUIRED,
     .lim = {0, -DBL_MAX, DBL_MAX}, .field = offsetof(_btcp_cfg_t, this_station),
     .msgs = &k_station_msgs},
};
constexpr size_t k_key_listen = 0, k_key_connect = 1, k_key_station = 2;

// The server's record with its listening socket bound, or none after the error line.
btcp_server_t *_server_create(const sockaddr_in &addr, const char *func) noexcept {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_ERROR_AS(k_log_level, func, "create socket failed: %s", strerror(errno));
    return nullptr;
  }
  const int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
    LOG_ERROR_AS(k_log_level, func, "setsockopt failed: %s", strerror(errno));
    return nullptr;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
    LOG_ERROR_AS(k_log_level, func, "can't bind address: %s", strerror(errno));
    return nullptr;
  }
  btcp_server_t *s = new (std::nothrow) btcp_server_t{};
  if (s == nullptr) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    return nullptr;
  }
  s->listen_watch.fd = fd.release();
  return s;
}

btcp_client_t *_client_create(const char *func) noexcept {
  btcp_client_t *c = new (std::nothrow) btcp_client_t{};
  if (c == nullptr) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    return nullptr;
  }
  c->conn.port = c;
  _rx_clear(&c->conn);
  c->last_attempt_tick = tw_get_tick(tw_default()) - k_first_attempt_lag;
  return c;
}

}  // namespace

datalink_t *btcp_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept {
  (void)saved_obj;
  if (port_obj == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *obj = json_duplicate(port_obj);
  if (obj == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  _btcp_cfg_t cfg{};
  const std::span<const conf_key_t> keys(k_btcp_keys);
  scope_exit release([&] {
    conf_release(keys, &cfg);
    json_delete(obj);
  });

  const bool server = json_get_object_item(obj, "listen") != nullptr;
  const size_t addr_key = server ? k_key_listen : k_key_connect;
  if (conf_read(obj, keys.subspan(addr_key, 1), &cfg, __func__, k_log_level) < 0) return nullptr;
  const char *text = server ? cfg.listen : cfg.connect;
  if (text == nullptr) {
    LOG_ERROR(k_log_level, "neither listen nor connect item");
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  uint32_t ip = 0;
  uint16_t tcp_port = 0;
  const char *end = parse_ipv4(text, &ip, &tcp_port, nullptr);
  if (end == nullptr || *end != '\0') {
    LOG_ERROR(k_log_level, "invalid %s: %s", k_btcp_keys[addr_key].key, text);
    return nullptr;
  }
  memcpy(&addr.sin_addr.s_addr, &ip, sizeof ip);  // already in network order
  addr.sin_port = htons(tcp_port);

  if (conf_read(obj, keys.subspan(k_key_station, 1), &cfg, __func__, k_log_level) < 0)
    return nullptr;
  // A fraction is refused like a fractional network number, not cut off.
  if (!(cfg.this_station >= 0 && cfg.this_station < BTCP_BROADCAST) ||
      cfg.this_station != std::floor(cfg.this_station)) {
    LOG_ERROR(k_log_level, "this_station(%lf) value out of range(0-254)", cfg.this_station);
    return nullptr;
  }
  conf_warn_unknown(obj, __func__, k_log_level, "unknown cfg item: %s");

  datalink_btcp_t *p;
  if (server) p = _server_create(addr, __func__);
  else p = _client_create(__func__);
  if (p == nullptr) return nullptr;
  datalink_port_init(p);
  dl_set_type(p, dl_type_t::btcp);
  dl_set_mac_len(p, 1);
  p->this_station = static_cast<uint8_t>(cfg.this_station);
  p->server = server ? 1 : 0;
  p->address = addr;
  p->ops = k_btcp_ops;
  return p;
}

// ---- operations ------------------------------------------------------------------------

int btcp_startup(datalink_t *port) noexcept {
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  dl_loop_hold hold;
  if (p->server) {
    btcp_server_t *s = _srv(p);
    if (s->listen_watch.registered) return 0;
    (void)tw_timer_unregister(tw_default(), &s->accept_timer);
    // Room for every connection the port takes, so that stations reconnecting
    // in a burst are not dropped and left to retransmit.
    if (::listen(s->listen_watch.fd, static_cast<int>(BTCP_MAX_CONNS)) == -1) {
      LOG_ERROR(k_log_level, "listen failed: %s", strerror(errno));
      return -1;
    }
    if (el_watch_register(el_default(), &s->listen_watch, EPOLLIN, btcp_listen_event_handler) < 0) {
      LOG_ERROR(k_log_level, "watch register failed");
      return -1;
    }
    datalink_clear_historics_mib(p);
    return 0;
  }
  btcp_client_t *c = _cli(p);
  if (c->conn.watch.registered || list_linked(&c->timer.link)) return 0;
  if (btcp_client_reconnect(c) < 0) return -1;
  datalink_clear_historics_mib(p);
  return 0;
}

namespace {

void _stop(datalink_btcp_t *p) noexcept {
  if (p->server) {
    btcp_server_t *s = _srv(p);
    (void)el_watch_unregister(el_default(), &s->listen_watch);
    (void)tw_timer_unregister(tw_default(), &s->accept_timer);
    for (btcp_conn_t *c : list_range<&btcp_conn_t::link>(&s->conns)) btcp_conn_close(c);
    return;
  }
  btcp_client_t *c = _cli(p);
  btcp_conn_reset(&c->conn);
  (void)tw_timer_unregister(tw_default(), &c->timer);
}

}  // namespace

void btcp_stop(datalink_t *port) noexcept {
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return;
  dl_loop_hold hold;
  _stop(p);
}

void btcp_destroy(datalink_t *port) noexcept {
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return;
  dl_loop_hold hold;
  _stop(p);
  capture_ring_release(&p->capture);
  if (p->server) {
    btcp_server_t *s = _srv(p);
    if (s->listen_watch.fd >= 0) ::close(s->listen_watch.fd);
    delete s;
  } else {
    delete _cli(p);
  }
}

int btcp_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  if (out == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  out[0] = p->this_station;
  return 1;
}

int btcp_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return 0;
  if (const char *why = _dst_refusal(p, mac)) {
    LOG_WARN(k_log_level, "port(%u) %s", _id(p), why);
    return 0;
  }
  return 1;
}

int btcp_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                  uint8_t expecting_reply) noexcept {
  (void)priority;
  (void)expecting_reply;
  datalink_btcp_t *p = _btcp_of(port, __func__);
  if (p == nullptr) return -EINVAL;
  if (npdu == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  dl_loop_hold hold;
  ++p->tx_all;
  if (npdu->length > p->max_npdu) {
    LOG_WARN(k_log_level, "port(%d) too large npdu len(%d)", static_cast<int>(p->port_id),
             static_cast<int>(npdu->length));
    return -EMSGSIZE;
  }
  uint8_t to = BTCP_BROADCAST;
  if (dst != nullptr && dst->len != 0) {
    if (const char *why = _dst_refusal(p, dst)) {
      LOG_WARN(k_log_level, "port(%u) %s", _id(p), why);
      return -EINVAL;
    }
    to = dst->addr[0];
  }
  const uint16_t len = static_cast<uint16_t>(npdu->length);
  if (const int rc = buf_push(npdu, BTCP_HEADER_LEN); rc < 0) {
    LOG_ERROR(k_log_level, "buf push failed(%d)", rc);
    return rc;
  }
  (void)btcp_frame_encode_header({npdu->data, BTCP_HEADER_LEN}, to, p->this_station, len);
  const int r = btcp_send_mpdu(p, npdu->data, npdu->length);
  if (r == 0) {
    _capture(p, npdu->data, npdu->length);
    ++p->tx_ok;
  } else {
    LOG_WARN(k_log_level, "port(%u) btcp_send_mpu failed", _id(p));
  }
  (void)buf_pull(npdu, BTCP_HEADER_LEN);
  return r;
}
