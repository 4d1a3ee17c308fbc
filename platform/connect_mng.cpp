// Management socket: accepting, framing, dispatching and replying. The
// contract for service handlers is in connect_mng.h.
#include "platform/connect_mng.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bytes.h"
#include "platform/global_lock.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_CONNECT_MNG
#define LOG_LEVEL_CONNECT_MNG LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_CONNECT_MNG;
constexpr int k_backlog = 30;
// The kernel doubles it: a slow reader pins at most 32 KiB of the daemon's
// socket memory instead of the system default, and a reply that does not fit
// is finished by the output handler.
constexpr int k_conn_sndbuf = 16384;
constexpr uint32_t k_header_len = 8;

struct mng_state_t {
  uint8_t initialised = 0;
  uint32_t count = 0;
  el_watch_t listen_watch;
  tw_timer_t accept_pause;  // re-enables accepting after a resource shortage
  list_link_t conns;
  connect_mng_handler_t handlers[2] = {};
};
// Never destroyed: a loop thread may still run when the process ends.
union mng_storage_t {
  mng_state_t s;
  constexpr mng_storage_t() : s() {}
  ~mng_storage_t() {}
};
constinit mng_storage_t g_mng;

mng_state_t &_mng() noexcept { return g_mng.s; }

void socket_read_handler(el_watch_t *watch, uint32_t events) noexcept;
void socket_write_handler(el_watch_t *watch, uint32_t events) noexcept;
void socket_timer_handler(tw_timer_t *timer) noexcept;

void _free_body(connect_info_t *c) noexcept {
  free(c->data);
  c->data = nullptr;
  c->len = 0;
  c->pos = 0;
}

void _conn_free(connect_info_t *c) noexcept {
  free(c->data);
  delete c;
}

// Under the process-wide lock: closes the socket and gives the slot back;
// the record stays.
void _conn_close(connect_info_t *c) noexcept {
  mng_state_t &m = _mng();
  el_watch_unregister(el_default(), &c->watch);
  if (c->watch.fd >= 0) ::close(c->watch.fd);
  c->watch.fd = -1;
  tw_timer_unregister(tw_default(), &c->timer);
  list_remove(&c->link);
  if (m.count-- == CONNECT_MNG_MAX_CONN && m.initialised) {
    const int r = el_watch_register(el_default(), &m.listen_watch, EPOLLIN, nullptr);
    if (r < 0) LOG_ERROR_AS(k_log_level, "connect_mng_drop", "el watch mod listen socket error");
  }
}

// Writes what is left of the header and the body. 1 when all is written, 0
// when the socket would block, -1 on an error (logged under `func`).
int _conn_write(connect_info_t *c, const char *func) noexcept {
  const uint32_t total = k_header_len + c->len;
  while (c->pos < total) {
    iovec iov[2];
    int n = 0;
    if (c->pos < k_header_len) iov[n++] = {c->hdr + c->pos, k_header_len - c->pos};
    const uint32_t body_done = c->pos < k_header_len ? 0 : c->pos - k_header_len;
    if (c->len > body_done) iov[n++] = {c->data + body_done, c->len - body_done};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t w = ::sendmsg(c->watch.fd, &msg, MSG_NOSIGNAL);
    if (w == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (c->pos < k_header_len)
        LOG_WARN_AS(k_log_level, func, "write header failed(%s)", strerror(errno));
      else
        LOG_WARN_AS(k_log_level, func, "write body failed(%s)", strerror(errno));
      return -1;
    }
    c->pos += static_cast<uint32_t>(w);
  }
  return 1;
}

// The reply is out: free it and read the next request.
// 0, or the failing code (logged under `func`; the caller drops).
int _reply_done(connect_info_t *c, const char *func) noexcept {
  _free_body(c);
  c->state = connect_state_t::reading;
  int r = el_watch_register(el_default(), &c->watch, EPOLLIN, socket_read_handler);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, func, "el watch mod failed(%d)", r);
    return r;
  }
  return 0;
}

int _rearm_idle(connect_info_t *c, const char *func) noexcept {
  const int r = tw_timer_register(tw_default(), &c->timer, CONNECT_MNG_IDLE_MS, socket_timer_handler);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, func, "el timer mod failed(%d)", r);
    return r;
  }
  return 0;
}

// Under the lock: the waiting connection's socket is closed and its slot
// freed; its owner, when it asked, is told to give up its request.
void _conn_orphan(connect_info_t *c) noexcept {
  _conn_close(c);
  c->state = connect_state_t::orphaned;
  auto *hangup = c->hangup;
  c->hangup = nullptr;
  if (hangup) hangup(c);  // may free the record
}

// The client of a waiting connection hung up (epoll reports it whatever the
// events asked for): its slot is freed now, not when the reply is ready.
void socket_wait_handler(el_watch_t *watch, uint32_t events) noexcept {
  auto *c = container_of(watch, &connect_info_t::watch);
  if (c->state != connect_state_t::deferred || !(events & (EPOLLERR | EPOLLHUP))) return;
  LOG_DEBUG(k_log_level, "connection(%d) closed before its reply", c->watch.fd);
  _conn_orphan(c);
}

// The handler returned without replying or dropping: it answers later. The
// connection is not read meanwhile, only watched for a hang-up, and its wait
// is bounded.
void _conn_defer(connect_info_t *c) noexcept {
  _free_body(c);
  c->state = connect_state_t::deferred;
  if (el_watch_register(el_default(), &c->watch, 0, socket_wait_handler) < 0 ||
      tw_timer_register(tw_default(), &c->timer, CONNECT_MNG_DEFER_MS, socket_timer_handler) < 0) {
    LOG_ERROR(k_log_level, "connection(%d) cannot wait for its reply", c->watch.fd);
    connect_mng_drop(c);
  }
}

void _accept_resume(tw_timer_t *) noexcept {
  mng_state_t &m = _mng();
  if (!m.initialised || m.count >= CONNECT_MNG_MAX_CONN) return;  // a drop re-enables it
  const int r = el_watch_register(el_default(), &m.listen_watch, EPOLLIN, nullptr);
  if (r < 0) LOG_ERROR(k_log_level, "el watch mod failed(%d)", r);
}

// accept failed for want of descriptors or memory: the pending client keeps
// the socket readable, so stop watching it for a while instead of spinning.
void _accept_pause() noexcept {
  mng_state_t &m = _mng();
  int r = el_watch_register(el_default(), &m.listen_watch, 0, nullptr);
  if (r >= 0) r = tw_timer_register(tw_default(), &m.accept_pause, CONNECT_MNG_ACCEPT_PAUSE_MS, _accept_resume);
  if (r < 0) LOG_ERROR(k_log_level, "el watch mod failed(%d)", r);
}

void socket_accept_handler(el_watch_t *watch, uint32_t) noexcept {
  mng_state_t &m = _mng();
  while (m.count < CONNECT_MNG_MAX_CONN) {
    const int fd = ::accept4(watch->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
      if (errno == EINTR || errno == ECONNABORTED) continue;  // that client is gone; serve the next
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      LOG_ERROR(k_log_level, "accept failed cause %s", strerror(errno));
      _accept_pause();
      return;
    }
    // Only root and the daemon's own user may manage it: an abstract socket
    // has no file permissions to keep others out.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == -1) {
      LOG_WARN(k_log_level, "get peer of connection(%d) failed cause %s", fd, strerror(errno));
      ::close(fd);
      continue;
    }
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
      LOG_WARN(k_log_level, "refuse connection of uid %u pid %d", static_cast<unsigned>(cred.uid),
               static_cast<int>(cred.pid));
      ::close(fd);
      continue;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &k_conn_sndbuf, sizeof k_conn_sndbuf);
    auto *c = new (std::nothrow) connect_info_t{};
    if (!c) {
      LOG_ERROR(k_log_level, "malloc connect info failed");
    } else {
      c->watch.fd = fd;
      if (el_watch_register(el_default(), &c->watch, EPOLLIN, socket_read_handler) < 0) {
        LOG_ERROR(k_log_level, "connd_fd(%d) register event watch failed", fd);
      } else if (tw_timer_register(tw_default(), &c->timer, CONNECT_MNG_IDLE_MS, socket_timer_handler) < 0) {
        LOG_ERROR(k_log_level, "connd_fd(%d) register timer failed", fd);
        el_watch_unregister(el_default(), &c->watch);
      } else {
        list_push_tail(&m.conns, &c->link);
        ++m.count;
        LOG_DEBUG(k_log_level, "new connection(%d)", fd);
        continue;
      }
      delete c;
    }
    LOG_ERROR(k_log_level, "add connd_fd(%d) failed", fd);
    ::close(fd);
  }
  LOG_WARN(k_log_level, "no more listen_backlog is present");
  const int r = el_watch_register(el_default(), &m.listen_watch, 0, nullptr);
  if (r < 0) LOG_ERROR(k_log_level, "el watch mod failed(%d)", r);
}

// An error or hang-up drops the connection; true then.
bool _dropped_on_error(connect_info_t *c, uint32_t events, const char *func) noexcept {
  if (!(events & (EPOLLERR | EPOLLHUP))) return false;
  if (events & EPOLLERR) LOG_WARN_AS(k_log_level, func, "EPOLLERR on socket");
  connect_mng_drop(c);
  return true;
}

// Reads into buf up to want bytes; >0 read, 0 end of stream, -1 would block,
// -2 error (errno set).
ssize_t _read_some(int fd, uint8_t *buf, size_t want) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

// Checks a complete header; false (after its warning) when the connection
// must be dropped.
bool _accept_header(connect_info_t *c) noexcept {
  c->type = bytes_get_be32(c->hdr);
  c->len = bytes_get_be32(c->hdr + 4);
  if (c->type > CONNECT_MNG_SERVICE_BIN || !_mng().handlers[c->type]) {
    LOG_WARN_AS(k_log_level, "socket_read_handler", "invalid service type(%d)", static_cast<int>(c->type));
    return false;
  }
  if (c->len > CONNECT_MNG_MAX_BODY) {
    LOG_WARN_AS(k_log_level, "socket_read_handler", "data_len(%d) is too long", static_cast<int>(c->len));
    return false;
  }
  if (c->len == 0) {  // an empty body is a framing violation
    LOG_WARN_AS(k_log_level, "socket_read_handler", "body connection closed");
    return false;
  }
  c->data = static_cast<uint8_t *>(malloc(c->len));
  if (!c->data) {
    LOG_ERROR_AS(k_log_level, "socket_read_handler", "malloc data(%d) failed", static_cast<int>(c->len));
    return false;
  }
  return true;
}

void socket_read_handler(el_watch_t *watch, uint32_t events) noexcept {
  auto *c = container_of(watch, &connect_info_t::watch);
  if (_dropped_on_error(c, events, __func__)) return;
  while (c->pos < k_header_len) {
    const ssize_t n = _read_some(watch->fd, c->hdr + c->pos, k_header_len - c->pos);
    if (n == -1) return;
    if (n == -2) {
      LOG_WARN(k_log_level, "read header failed(%s)", strerror(errno));
      connect_mng_drop(c);
      return;
    }
    if (n == 0) {
      LOG_DEBUG(k_log_level, "header connection closed");
      connect_mng_drop(c);
      return;
    }
    c->pos += static_cast<uint32_t>(n);
    if (c->pos == k_header_len && !_accept_header(c)) {
      connect_mng_drop(c);
      return;
    }
  }
  const uint32_t total = k_header_len + c->len;
  while (c->pos < total) {
    const ssize_t n = _read_some(watch->fd, c->data + (c->pos - k_header_len), total - c->pos);
    if (n == -1) return;
    if (n <= 0) {
      if (n == 0)
        LOG_WARN(k_log_level, "body connection closed");
      else
        LOG_WARN(k_log_level, "read body failed(%s)", strerror(errno));
      connect_mng_drop(c);
      return;
    }
    c->pos += static_cast<uint32_t>(n);
  }
  // The type may have been unregistered while the body was arriving.
  const connect_mng_handler_t handler = _mng().handlers[c->type];
  if (!handler) {
    LOG_WARN(k_log_level, "invalid service type(%d)", static_cast<int>(c->type));
    connect_mng_drop(c);
    return;
  }
  LOG_DEBUG(k_log_level, "new request(%u)", c->len);
  c->pos = 0;
  c->state = connect_state_t::handling;
  c->in_handler = 1;
  (void)handler(c);
  c->in_handler = 0;
  // What the handler did is recorded in the state, whatever it returned.
  switch (c->state) {
    case connect_state_t::handling:
      _conn_defer(c);
      break;
    case connect_state_t::dropped:
      _conn_free(c);
      break;
    case connect_state_t::reading:
    case connect_state_t::writing:
    case connect_state_t::deferred:
    case connect_state_t::orphaned:
      break;
  }
}

void socket_write_handler(el_watch_t *watch, uint32_t events) noexcept {
  auto *c = container_of(watch, &connect_info_t::watch);
  if (_dropped_on_error(c, events, __func__)) return;
  const int r = _conn_write(c, __func__);
  if (r == 0) return;
  if (r < 0 || _reply_done(c, __func__) < 0 || _rearm_idle(c, __func__) < 0) connect_mng_drop(c);
}

void socket_timer_handler(tw_timer_t *timer) noexcept {
  auto *c = container_of(timer, &connect_info_t::timer);
  if (c->state == connect_state_t::deferred) {
    // The owner still holds the record and frees it with its late echo or drop.
    LOG_WARN(k_log_level, "no reply to connection(%d) within %u ms", c->watch.fd, CONNECT_MNG_DEFER_MS);
    _conn_orphan(c);
    return;
  }
  LOG_DEBUG(k_log_level, "read write timeout");
  connect_mng_drop(c);
}

int _echo_locked(connect_info_t *c) noexcept {
  if (c->state == connect_state_t::orphaned) {
    LOG_WARN_AS(k_log_level, "connect_mng_echo", "connection closed before its reply");
    _conn_free(c);
    return -ENOTCONN;
  }
  if (c->state != connect_state_t::handling && c->state != connect_state_t::deferred) {
    LOG_ERROR_AS(k_log_level, "connect_mng_echo", "connection(%d) waits for no reply", c->watch.fd);
    return -EINVAL;
  }
  if (c->len > CONNECT_MNG_MAX_BODY) {
    LOG_ERROR_AS(k_log_level, "connect_mng_echo", "data len(%u) over flow", c->len);
    connect_mng_drop(c);
    return -1;
  }
  if (c->len && !c->data) {
    LOG_ERROR_AS(k_log_level, "connect_mng_echo", "null data");
    connect_mng_drop(c);
    return -1;
  }
  c->hangup = nullptr;  // the next request's handler asks anew
  LOG_DEBUG(k_log_level, "echo to connection(%d) len(%d)", c->watch.fd, static_cast<int>(c->len));
  bytes_put_be32(c->hdr, c->type);
  bytes_put_be32(c->hdr + 4, c->len);
  c->pos = 0;
  c->state = connect_state_t::writing;
  int r = _conn_write(c, "connect_mng_echo");
  if (r < 0) {
    connect_mng_drop(c);
    return -1;
  }
  if (r == 1) {
    r = _reply_done(c, "connect_mng_echo");
  } else {
    r = el_watch_register(el_default(), &c->watch, EPOLLOUT, socket_write_handler);
    if (r < 0) LOG_ERROR_AS(k_log_level, "connect_mng_echo", "el watch mod failed(%d)", r);
  }
  if (r >= 0) r = _rearm_idle(c, "connect_mng_echo");
  if (r < 0) {
    connect_mng_drop(c);
    return r;
  }
  return 0;
}

}  // namespace

int connect_mng_init() noexcept {
  mng_state_t &m = _mng();
  if (m.initialised) {
    LOG_WARN(k_log_level, "already inited");
    return 0;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    LOG_ERROR(k_log_level, "create listen_socket failed cause %s", strerror(errno));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a NUL, then the characters without a terminating NUL.
  const int n = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "bacnet_server_%d",
                         static_cast<int>(::getpid()));
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) == -1) {
    LOG_ERROR(k_log_level, "bind listen_socket failed cause %s", strerror(errno));
    ::close(fd);
    return -1;
  }
  if (::listen(fd, k_backlog) == -1) {
    LOG_ERROR(k_log_level, "listen socket failed cause %s", strerror(errno));
    ::close(fd);
    return -1;
  }
  m.listen_watch.fd = fd;
  m.count = 0;
  el_sync(el_default());
  const int r = el_watch_register(el_default(), &m.listen_watch, EPOLLIN, socket_accept_handler);
  el_unsync(el_default());
  if (r < 0) {
    LOG_ERROR(k_log_level, "event watch register listen_fd(%d) failed(%d)", fd, r);
    ::close(fd);
    m.listen_watch.fd = -1;
    return -1;
  }
  m.initialised = 1;
  return 0;
}

void connect_mng_exit() noexcept {
  mng_state_t &m = _mng();
  const int g = global_lock();
  if (m.initialised) {
    m.initialised = 0;  // no listening watch to restore while dropping
    tw_timer_unregister(tw_default(), &m.accept_pause);
    el_watch_unregister(el_default(), &m.listen_watch);
    ::close(m.listen_watch.fd);
    m.listen_watch.fd = -1;
    for (connect_info_t *c : list_range<&connect_info_t::link>(&m.conns)) connect_mng_drop(c);
    m.handlers[0] = m.handlers[1] = nullptr;
    m.count = 0;
  }
  if (g == 0) global_unlock();
}

int connect_mng_register(uint32_t type, connect_mng_handler_t handler) noexcept {
  mng_state_t &m = _mng();
  if (type > CONNECT_MNG_SERVICE_BIN || !handler) {
    LOG_ERROR(k_log_level, "invalid argument");
    return -EINVAL;
  }
  const int g = global_lock();
  int r = 0;
  if (!m.initialised) {
    LOG_ERROR(k_log_level, "connect manager is not initialized");
    r = -1;
  } else if (m.handlers[type]) {
    LOG_ERROR(k_log_level, "service type(%d) is already registered", static_cast<int>(type));
    r = -1;
  } else {
    m.handlers[type] = handler;
  }
  if (g == 0) global_unlock();
  return r;
}

int connect_mng_unregister(uint32_t type) noexcept {
  mng_state_t &m = _mng();
  if (type > CONNECT_MNG_SERVICE_BIN) {
    LOG_ERROR(k_log_level, "invalid type(%d)", static_cast<int>(type));
    return -EINVAL;
  }
  if (!m.initialised) return -1;
  const int g = global_lock();
  m.handlers[type] = nullptr;
  if (g == 0) global_unlock();
  return 0;
}

int connect_mng_echo(connect_info_t *conn) noexcept {
  if (!conn) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  const int g = global_lock();
  const int r = _echo_locked(conn);
  if (g == 0) global_unlock();
  return r;
}

int connect_mng_drop(connect_info_t *conn) noexcept {
  if (!conn) return -EINVAL;
  const int g = global_lock();
  switch (conn->state) {
    case connect_state_t::dropped:  // dropped again inside its handler
      break;
    case connect_state_t::orphaned:
      _conn_free(conn);
      break;
    case connect_state_t::reading:
    case connect_state_t::handling:
    case connect_state_t::deferred:
    case connect_state_t::writing:
      _conn_close(conn);
      if (conn->in_handler) {
        // The read handler frees the record when the handler returns.
        _free_body(conn);
        conn->state = connect_state_t::dropped;
      } else {
        _conn_free(conn);
      }
      break;
  }
  if (g == 0) global_unlock();
  return 0;
}

bool connect_mng_awaits_reply(const connect_info_t *conn) noexcept {
  return conn && (conn->state == connect_state_t::handling || conn->state == connect_state_t::deferred);
}

bool connect_mng_may_defer() noexcept {
  uint32_t n = 0;
  for (connect_info_t *c : list_range<&connect_info_t::link>(&_mng().conns))
    if (c->state == connect_state_t::deferred) ++n;
  return n < CONNECT_MNG_MAX_DEFERRED;
}

void connect_mng_on_hangup(connect_info_t *conn, void (*fn)(connect_info_t *conn) noexcept) noexcept {
  if (conn) conn->hangup = fn;
}

uint32_t connect_mng_count() noexcept {
  const int g = global_lock();
  const uint32_t n = _mng().count;
  if (g == 0) global_unlock();
  return n;
}
