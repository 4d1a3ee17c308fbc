// TCP client exchanges on the default loop; the contract is in tcpconn.h.
#include "platform/tcpconn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/log.h"
#include "platform/tw.h"

#ifndef LOG_LEVEL_TCPCONN
#define LOG_LEVEL_TCPCONN LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_TCPCONN;
constexpr int k_sock_buf = 4096;
constexpr int k_keepalive_probes = 3;

// Flags of a connection.
constexpr uint8_t F_NEW_CONNECT = 1;  // the exchange began with a connect in progress
constexpr uint8_t F_CONNECTING = 2;
constexpr uint8_t F_BUSY = 4;         // an exchange is queued
constexpr uint8_t F_RECV_END = 8;     // the peer closed or receiving failed
constexpr uint8_t F_SEND_ERROR = 16;
constexpr uint8_t F_CONNECT_ONLY = 32;  // the exchange is a connect alone
// Readiness: ready, not ready, or unknown (the last transfer succeeded: try).
constexpr int8_t k_ready = 1;
constexpr int8_t k_not_ready = 0;
constexpr int8_t k_unknown = -1;
}  // namespace

struct tcpconn_t {
  el_watch_t watch;   // fd -1 while closed
  tw_timer_t timer;   // the exchange's timeout
  el_task_t task;     // completion, zero timeout, or the deferred free
  sockaddr_in addr{};
  uint32_t keepalive = 0;
  void *arg = nullptr;
  tcpconn_cb_t cb = nullptr;
  int8_t result = 0;
  uint8_t flags = 0;
  int8_t readable = k_not_ready;
  int8_t writable = k_not_ready;
  uint8_t in_cb = 0;      // its callback runs
  uint8_t destroyed = 0;  // freed when its callback returns
  uint32_t tx_len = 0, tx_done = 0;
  const uint8_t *tx_buf = nullptr;  // none once everything is sent
  uint32_t rx_size = 0, rx_min = 0, rx_done = 0;
  uint8_t *rx_buf = nullptr;        // none once it is full
};

namespace {

void tcpconn_event_handler(el_watch_t *watch, uint32_t events) noexcept;

void _cancel(tcpconn_t *c) noexcept {
  tw_timer_unregister(tw_default(), &c->timer);
  el_undefer_task(el_default(), &c->task);
}

// Closes the socket and forgets what the socket knew; the exchange record stays.
void _close_socket(tcpconn_t *c, bool reset) noexcept {
  if (c->watch.fd < 0) return;
  el_watch_unregister(el_default(), &c->watch);
  if (reset) {
    // An abortive close: the server sees the connection reset.
    const linger lg{1, 0};
    (void)::setsockopt(c->watch.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(c->watch.fd);
  c->watch.fd = -1;
  c->flags &= static_cast<uint8_t>(~(F_CONNECTING | F_RECV_END | F_SEND_ERROR));
  c->readable = c->writable = k_not_ready;
}

// Closes the socket and clears every flag, state and exchange field.
void tcpconn_close(tcpconn_t *c) noexcept {
  _close_socket(c, false);
  c->flags = 0;
  c->result = 0;
  c->tx_len = c->tx_done = 0;
  c->tx_buf = nullptr;
  c->rx_size = c->rx_min = c->rx_done = 0;
  c->rx_buf = nullptr;
}

int tcpconn_setbufsize(int fd) noexcept {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &k_sock_buf, sizeof k_sock_buf) == -1) {
    LOG_ERROR(k_log_level, "set socket send buffer size failed: %s", strerror(errno));
    return -errno;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &k_sock_buf, sizeof k_sock_buf) == -1) {
    LOG_ERROR(k_log_level, "set socket recv buffer size failed: %s", strerror(errno));
    return -errno;
  }
  return 0;
}

int tcpconn_setkeepalive(int fd, int seconds) noexcept {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == -1) {
    LOG_ERROR(k_log_level, "set TCP_KEEPIDLE failed: %s", strerror(errno));
    return -errno;
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) == -1) {
    LOG_ERROR(k_log_level, "set TCP_KEEPINTVL failed: %s", strerror(errno));
    return -errno;
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k_keepalive_probes, sizeof k_keepalive_probes) == -1) {
    LOG_ERROR(k_log_level, "set TCP_KEEPCNT failed: %s", strerror(errno));
    return -errno;
  }
  return 0;
}

// Opens the socket and starts the connect; 0 or -errno (then closed again).
int _open(tcpconn_t *c) noexcept {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    LOG_ERROR_AS(k_log_level, "tcpconn_sndrcv", "create socket failed(%s)", strerror(errno));
    return -errno;
  }
  int r = tcpconn_setbufsize(fd);
  if (r == 0 && c->keepalive) r = tcpconn_setkeepalive(fd, static_cast<int>(c->keepalive));
  bool connecting = false;
  if (r == 0) {
    int cr;
    do {
      cr = ::connect(fd, reinterpret_cast<const sockaddr *>(&c->addr), sizeof c->addr);
    } while (cr == -1 && errno == EINTR);
    if (cr == -1 && (errno == EINPROGRESS || errno == EAGAIN)) {
      connecting = true;
    } else if (cr == -1) {
      LOG_ERROR_AS(k_log_level, "tcpconn_sndrcv", "connect failed(%s)", strerror(errno));
      r = -errno;
    }
  }
  if (r == 0) {
    c->watch.fd = fd;
    r = el_watch_register(el_default(), &c->watch, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                          tcpconn_event_handler);
    if (r > 0) r = 0;
    if (r < 0) c->watch.fd = -1;
  }
  if (r < 0) {
    ::close(fd);
    return r;
  }
  c->flags = static_cast<uint8_t>((c->flags & ~(F_CONNECTING | F_RECV_END | F_SEND_ERROR)) |
                                  (connecting ? F_CONNECTING : 0));
  // Until the connect completes nothing can move; after it, try both ways.
  c->readable = c->writable = connecting ? k_not_ready : k_unknown;
  return 0;
}

void tcpconn_do_io(tcpconn_t *c) noexcept {
  const int fd = c->watch.fd;
  if (fd < 0) return;
  if (c->writable != k_not_ready && c->tx_buf) {
    while (c->tx_done < c->tx_len) {
      const ssize_t n = ::send(fd, c->tx_buf + c->tx_done, c->tx_len - c->tx_done, MSG_NOSIGNAL);
      if (n == -1) {
        if (errno == EINTR) continue;
        c->writable = k_not_ready;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c->flags |= F_SEND_ERROR;
        break;
      }
      c->writable = k_unknown;
      c->tx_done += static_cast<uint32_t>(n);
    }
    if (c->tx_done == c->tx_len) c->tx_buf = nullptr;
  }
  if (c->readable != k_not_ready && c->rx_buf) {
    while (c->rx_done < c->rx_size) {
      const ssize_t n = ::recv(fd, c->rx_buf + c->rx_done, c->rx_size - c->rx_done, 0);
      if (n > 0) {
        c->readable = k_unknown;
        c->rx_done += static_cast<uint32_t>(n);
        continue;
      }
      if (n == -1 && errno == EINTR) continue;
      c->readable = k_not_ready;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c->flags |= F_RECV_END;
      break;
    }
    if (c->rx_done == c->rx_size) c->rx_buf = nullptr;
  }
}

// True when the exchange is complete; *result then holds its outcome.
bool tcpconn_check_done(tcpconn_t *c, int *result) noexcept {
  *result = TCPCONN_DONE;
  const bool send_error = c->flags & F_SEND_ERROR;
  const bool recv_end = c->flags & F_RECV_END;
  if ((c->flags & F_NEW_CONNECT) && (c->flags & F_CONNECTING) && send_error) {
    *result = TCPCONN_CONNECT_ERROR;
    return true;
  }
  if (c->flags & F_CONNECT_ONLY) {
    if (c->watch.fd < 0 || send_error || recv_end) {
      *result = TCPCONN_CONNECT_ERROR;
      return true;
    }
    if (c->flags & F_CONNECTING) return false;
    *result = TCPCONN_CONNECTED;
    return true;
  }
  bool sent = true;
  if (c->tx_len) {
    if (send_error) {
      *result = TCPCONN_SEND_ERROR;
      return true;
    }
    sent = c->tx_buf == nullptr;
  }
  if (c->rx_size) {
    if (!sent) return false;
    // What arrived counts even when the peer closed right behind it.
    if (c->rx_done >= c->rx_min) return true;
    if (recv_end) *result = TCPCONN_CLOSED;
    return recv_end;
  }
  if (c->tx_len) return sent;
  // Nothing to send or receive: wait for the server to speak.
  if (c->watch.fd < 0) return false;
  if (c->readable == k_unknown) {
    uint8_t b;
    const ssize_t n = ::recv(c->watch.fd, &b, 1, MSG_PEEK);
    if (n >= 0) {
      c->readable = k_ready;
    } else {
      c->readable = k_not_ready;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c->flags |= F_RECV_END;
    }
  }
  if (c->readable == k_ready) return true;
  if (c->flags & F_SEND_ERROR) {
    *result = TCPCONN_SEND_ERROR;
    return true;
  }
  if (c->flags & F_RECV_END) {
    *result = TCPCONN_CLOSED;
    return true;
  }
  return false;
}

// Ends the exchange and calls back; frees the record afterwards when the
// callback destroyed it.
void _finish(tcpconn_t *c, int result) noexcept {
  if (result == TCPCONN_TIMEOUT && (c->flags & F_CONNECT_ONLY)) result = TCPCONN_CONNECT_TIMEOUT;
  c->flags &= static_cast<uint8_t>(~(F_BUSY | F_CONNECT_ONLY));
  _cancel(c);
  // A late answer must not become the next exchange's; a late connect must
  // not stand unwatched.
  if (result == TCPCONN_TIMEOUT || result == TCPCONN_CONNECT_TIMEOUT) _close_socket(c, true);
  if (c->cb) {
    c->in_cb = 1;
    c->cb(c->arg, result);
    c->in_cb = 0;
  }
  if (c->destroyed) delete c;
}

void tcpconn_complete_task(el_task_t *task) noexcept {
  tcpconn_t *c = container_of(task, &tcpconn_t::task);
  if (c->flags & F_BUSY) _finish(c, c->result);
}

void tcpconn_timeout_task(el_task_t *task) noexcept {
  tcpconn_t *c = container_of(task, &tcpconn_t::task);
  if (c->flags & F_BUSY) _finish(c, TCPCONN_TIMEOUT);
}

void tcpconn_timeout_handler(tw_timer_t *timer) noexcept {
  tcpconn_t *c = container_of(timer, &tcpconn_t::timer);
  if (c->flags & F_BUSY) _finish(c, TCPCONN_TIMEOUT);
}

void tcpconn_free_task(el_task_t *task) noexcept { delete container_of(task, &tcpconn_t::task); }

void tcpconn_schedule(tcpconn_t *c, uint32_t timeout_ms) noexcept {
  _cancel(c);
  tcpconn_do_io(c);
  int result;
  if (tcpconn_check_done(c, &result)) {
    c->result = static_cast<int8_t>(result);
    el_defer_task(el_default(), &c->task, tcpconn_complete_task);
  } else if (timeout_ms) {
    tw_timer_register(tw_default(), &c->timer, timeout_ms, tcpconn_timeout_handler);
  } else {
    el_defer_task(el_default(), &c->task, tcpconn_timeout_task);
  }
  c->flags |= F_BUSY;
}

void tcpconn_event_handler(el_watch_t *watch, uint32_t events) noexcept {
  if (el_current_gen(el_default()) != watch->gen) return;  // closed meanwhile
  tcpconn_t *c = container_of(watch, &tcpconn_t::watch);
  if (events & EPOLLERR) {
    c->flags |= F_SEND_ERROR;
    c->writable = k_not_ready;
    if (c->flags & F_CONNECTING) c->flags |= F_RECV_END;
  } else {
    c->flags &= static_cast<uint8_t>(~F_CONNECTING);
  }
  if ((events & EPOLLOUT) && !(c->flags & F_SEND_ERROR)) c->writable = k_ready;
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !(c->flags & F_RECV_END)) c->readable = k_ready;
  if (!(c->flags & F_BUSY)) return;
  tcpconn_do_io(c);
  int result;
  if (tcpconn_check_done(c, &result)) _finish(c, result);
}

}  // namespace

tcpconn_t *tcpconn_create(uint32_t addr, uint16_t port, uint32_t keepalive) noexcept {
  if (port == 0) {
    LOG_ERROR(k_log_level, "port 0 is reserved");
    return nullptr;
  }
  auto *c = new (std::nothrow) tcpconn_t{};
  if (!c) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  c->addr.sin_family = AF_INET;
  c->addr.sin_addr.s_addr = addr;
  c->addr.sin_port = htons(port);
  c->keepalive = keepalive ? std::clamp(keepalive, TCPCONN_KEEPALIVE_MIN, TCPCONN_KEEPALIVE_MAX) : 0;
  return c;
}

void tcpconn_destroy(tcpconn_t *conn) noexcept {
  if (!conn) return;
  global_lock_scope lock;
  _cancel(conn);
  tcpconn_close(conn);
  if (conn->in_cb) {
    conn->destroyed = 1;
  } else if (el_on_loop_thread(el_default())) {
    delete conn;
  } else {
    // Off the loop: the record goes where its callbacks run.
    conn->destroyed = 1;
    el_defer_task(el_default(), &conn->task, tcpconn_free_task);
  }
}

void tcpconn_setcb(tcpconn_t *conn, tcpconn_cb_t cb, void *arg) noexcept {
  if (!conn || !cb) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  global_lock_scope lock;
  conn->cb = cb;
  conn->arg = arg;
}

namespace {

// Under the lock: opens the socket when closed and marks whether the
// exchange begins with a connect in progress. 0, -EBUSY or -errno.
int _begin(tcpconn_t *conn, const char *func) noexcept {
  if (conn->flags & F_BUSY) {
    LOG_ERROR_AS(k_log_level, func, "already queued");
    return -EBUSY;
  }
  if (conn->watch.fd < 0) {
    const int r = _open(conn);
    if (r < 0) return r;
  }
  conn->flags = static_cast<uint8_t>((conn->flags & ~(F_NEW_CONNECT | F_CONNECT_ONLY)) |
                                     ((conn->flags & F_CONNECTING) ? F_NEW_CONNECT : 0));
  conn->result = 0;
  return 0;
}

}  // namespace

int tcpconn_sndrcv(tcpconn_t *conn, const void *snd, uint32_t snd_len, void *rcv, uint32_t rcv_min,
                   uint32_t rcv_size, uint32_t timeout_ms) noexcept {
  if (!conn || (!snd && snd_len) || (!rcv && rcv_size)) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  rcv_min = std::min(rcv_min, rcv_size);
  global_lock_scope lock;
  const int r = _begin(conn, __func__);
  if (r < 0) return r;
  conn->tx_buf = snd_len ? static_cast<const uint8_t *>(snd) : nullptr;
  conn->tx_len = snd_len;
  conn->tx_done = 0;
  conn->rx_buf = rcv_size ? static_cast<uint8_t *>(rcv) : nullptr;
  conn->rx_size = rcv_size;
  conn->rx_min = rcv_min;
  conn->rx_done = 0;
  tcpconn_schedule(conn, timeout_ms);
  return 0;
}

int tcpconn_connect(tcpconn_t *conn, uint32_t timeout_ms) noexcept {
  if (!conn) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  global_lock_scope lock;
  const int r = _begin(conn, __func__);
  if (r < 0) return r;
  conn->flags |= F_CONNECT_ONLY;
  conn->tx_buf = nullptr;
  conn->rx_buf = nullptr;
  conn->tx_len = conn->tx_done = conn->rx_size = conn->rx_min = conn->rx_done = 0;
  tcpconn_schedule(conn, timeout_ms);
  return 0;
}

void tcpconn_continue(tcpconn_t *conn, uint32_t timeout_ms) noexcept {
  if (!conn) return;
  global_lock_scope lock;
  if (conn->flags & F_BUSY) tcpconn_schedule(conn, timeout_ms);
}

void tcpconn_reset(tcpconn_t *conn) noexcept {
  if (!conn) return;
  global_lock_scope lock;
  _cancel(conn);
  tcpconn_close(conn);
}

void tcpconn_abort(tcpconn_t *conn) noexcept {
  if (!conn) return;
  global_lock_scope lock;
  _cancel(conn);
  conn->flags &= static_cast<uint8_t>(~F_BUSY);
}

uint32_t tcpconn_get_rx_size(const tcpconn_t *conn) noexcept { return conn ? conn->rx_size : 0; }
uint32_t tcpconn_get_rx_done(const tcpconn_t *conn) noexcept { return conn ? conn->rx_done : 0; }
uint32_t tcpconn_get_rx_min(const tcpconn_t *conn) noexcept { return conn ? conn->rx_min : 0; }
uint32_t tcpconn_get_tx_len(const tcpconn_t *conn) noexcept { return conn ? conn->tx_len : 0; }
uint32_t tcpconn_get_tx_done(const tcpconn_t *conn) noexcept { return conn ? conn->tx_done : 0; }
bool tcpconn_is_new_connect(const tcpconn_t *conn) noexcept { return conn && (conn->flags & F_NEW_CONNECT); }
bool tcpconn_is_busy(const tcpconn_t *conn) noexcept { return conn && (conn->flags & F_BUSY); }
bool tcpconn_is_closed(const tcpconn_t *conn) noexcept { return conn && conn->watch.fd < 0; }
bool tcpconn_is_connecting(const tcpconn_t *conn) noexcept { return conn && (conn->flags & F_CONNECTING); }
bool tcpconn_is_connected(const tcpconn_t *conn) noexcept {
  return conn && conn->watch.fd >= 0 && !(conn->flags & F_CONNECTING);
}
uint32_t tcpconn_get_keepalive(const tcpconn_t *conn) noexcept { return conn ? conn->keepalive : 0; }
