// Modbus TCP client: MBAP over one tcpconn_t per server, one exchange at a
// time for the head of the queued list; the contract is in mbtask.h.
//
// A client is closed, waiting out the reconnect interval, connecting,
// exchanging (header, then body) or idle (the keepalive wait). A reset from
// any state leads to closed; a connect starts only while tasks are queued
// and no sooner than the reconnect interval after the previous attempt. A
// task is free, queued or waiting (result known, callback pending), never on
// two lists. Everything runs under the process-wide lock.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "gateway/mbtcp_internal.h"
#include "platform/bytes.h"
#include "platform/global_lock.h"
#include "platform/tcpconn.h"

namespace {

mbtcp_task_t *_tcp(mbmaster_task_t *t) noexcept { return reinterpret_cast<mbtcp_task_t *>(t); }

mbtcp_task_t *_head(mbtcp_client_t *c) noexcept {
  list_link_t *l = list_first(&c->queued);
  return l ? container_of(l, &mbtcp_task_t::link) : nullptr;
}

uint64_t _now_ms() noexcept { return tw_get_millisecond(tw_default()); }

void _move(mbtcp_client_t *c, mbtcp_task_t *t, mbtcp_list to) noexcept {
  list_remove(&t->link);
  t->on = to;
  switch (to) {
    case mbtcp_list::none: return;
    case mbtcp_list::free: return list_push_tail(&c->free, &t->link);
    case mbtcp_list::queued: return list_push_tail(&c->queued, &t->link);
    case mbtcp_list::waiting: return list_push_tail(&c->waiting, &t->link);
  }
}

void _start_connect(mbtcp_client_t *c) noexcept;
void mbtcp_callback(void *arg, int result) noexcept;

// The head task's exchange ends with `result`; its callback follows.
void _fail_head(mbtcp_client_t *c, int result) noexcept {
  mbtcp_task_t *t = _head(c);
  if (!t) return;
  t->head.result = static_cast<int16_t>(result);
  t->data_len = 0;
  _move(c, t, mbtcp_list::waiting);
}

void _timer_handler(tw_timer_t *timer) noexcept;

void _arm(mbtcp_client_t *c, uint64_t ms) noexcept {
  (void)tw_timer_register(tw_default(), &c->timer, ms, _timer_handler);
}

// Resets the connection; a connect follows when tasks are queued, at once or
// once the reconnect interval since the last attempt has passed.
void mbtcp_client_reconnect(mbtcp_client_t *c) noexcept {
  tcpconn_reset(c->conn);
  (void)tw_timer_unregister(tw_default(), &c->timer);
  c->phase = mbtcp_phase::closed;
  c->pending = 0;
  if (list_empty(&c->queued)) return;
  const uint64_t since = _now_ms() - c->last_attempt_ms;
  if (c->attempted && since < c->reconnect_ms) {
    c->phase = mbtcp_phase::waiting;
    _arm(c, c->reconnect_ms - since);
    return;
  }
  _start_connect(c);
}

void _send_head(mbtcp_client_t *c) noexcept {
  mbtcp_task_t *t = _head(c);
  if (!t) return;
  c->phase = mbtcp_phase::header;
  c->last_send_ms = _now_ms();
  if (tcpconn_sndrcv(c->conn, t->buf, t->frame_len, c->hdr, sizeof c->hdr, sizeof c->hdr, t->timeout_ms) < 0) {
    // Only a closed socket could refuse it: report through the timer.
    c->pending = MBMASTER_TCP_SEND;
    _arm(c, 0);
  }
}

void _start_connect(mbtcp_client_t *c) noexcept {
  c->last_attempt_ms = _now_ms();
  c->attempted = 1;
  c->phase = mbtcp_phase::connecting;
  if (tcpconn_connect(c->conn, c->connect_timeout_ms) < 0) {
    c->pending = MBMASTER_TCP_CONNECT;
    _arm(c, 0);
  }
}

// Connected, nothing queued: the connection stays for keepalive ms.
void _idle(mbtcp_client_t *c) noexcept {
  c->phase = mbtcp_phase::idle;
  if (tcpconn_sndrcv(c->conn, nullptr, 0, nullptr, 0, 0, c->keepalive_ms) < 0) mbtcp_client_reconnect(c);
}

void _next(mbtcp_client_t *c) noexcept {
  if (!list_empty(&c->queued))
    _send_head(c);
  else
    _idle(c);
}

// Every waiting task goes back to the free list and its callback runs; a
// callback may queue, cancel or destroy any task, or destroy the client.
void _run_callbacks(mbtcp_client_t *c) noexcept {
  c->in_cb = 1;
  while (list_link_t *l = list_first(&c->waiting)) {
    mbtcp_task_t *t = container_of(l, &mbtcp_task_t::link);
    _move(c, t, mbtcp_list::free);
    const int result = t->head.result;
    if (!t->head.cb) continue;
    if (result == 0)
      t->head.cb(&t->head, 0, t->head.last_req, t->buf, t->data_len);
    else
      t->head.cb(&t->head, result, t->head.last_req, nullptr, 0);
  }
  c->in_cb = 0;
  if (c->dying) delete c;
}

// Reads and writes are told apart: a server that answers reads well and
// writes badly must not log every write.
int &_told(mbtcp_client_t *c, const mbtcp_task_t *t) noexcept {
  return c->told[mbpdu_req_is_write(t->head.last_req) ? 1 : 0];
}

// A server that answers every request of a kind with the same bad reply logs
// it once, until it answers one of that kind well.
bool _tell(mbtcp_client_t *c, const mbtcp_task_t *t, int fail) noexcept {
  int &told = _told(c, t);
  if (told == fail) return false;
  told = fail;
  return true;
}

// Every reply that fails the PDU check has one line, whatever it got wrong.
constexpr int k_told_check = 1;

// The MBAP header of the head task's reply has come: the body follows.
void _on_header(mbtcp_client_t *c, mbtcp_task_t *t) noexcept {
  const uint16_t tid = bytes_get_be16(c->hdr), pid = bytes_get_be16(c->hdr + 2), len = bytes_get_be16(c->hdr + 4);
  int fail = 0;
  if (pid != 0) {
    if (_tell(c, t, MBMASTER_TCP_PROTOCOL)) LOG_WARN_AS(MBMASTER_LOG_LEVEL, "mbtcp_callback", "protocol identifier not 0");
    fail = MBMASTER_TCP_PROTOCOL;
  } else if (tid != t->tid) {
    if (_tell(c, t, MBMASTER_TCP_TID))
      LOG_WARN_AS(MBMASTER_LOG_LEVEL, "mbtcp_callback", "transaction identifier not matched");
    fail = MBMASTER_TCP_TID;
  } else if (len == 0 || len > MBPDU_REPLY_MAX) {
    if (_tell(c, t, MBMASTER_TCP_LENGTH)) LOG_WARN_AS(MBMASTER_LOG_LEVEL, "mbtcp_callback", "length(%u) invalid", len);
    fail = MBMASTER_TCP_LENGTH;
  }
  if (fail) {
    _fail_head(c, fail);
    return mbtcp_client_reconnect(c);
  }
  const uint64_t spent = _now_ms() - c->last_send_ms;
  const uint32_t left = spent < t->timeout_ms ? static_cast<uint32_t>(t->timeout_ms - spent) : 0;
  c->phase = mbtcp_phase::body;
  static_assert(MBPDU_REPLY_MAX + 1 <= MBTCP_BUF_LEN);
  if (tcpconn_sndrcv(c->conn, nullptr, 0, t->buf, len, len + 1u, left) < 0) {
    _fail_head(c, MBMASTER_TCP_RECV);
    mbtcp_client_reconnect(c);
  }
}

// The body of the head task's reply has come.
void _on_body(mbtcp_client_t *c, mbtcp_task_t *t) noexcept {
  const uint16_t len = bytes_get_be16(c->hdr + 4);
  const uint32_t got = tcpconn_get_rx_done(c->conn);
  std::span<const uint8_t> data;
  const int r = mbpdu_check_response(t->head.unit, t->head.last_req, {t->buf, std::min<size_t>(got, len)}, &data);
  if (r < 0) {
    if (_tell(c, t, k_told_check)) LOG_WARN_AS(MBMASTER_LOG_LEVEL, "mbtcp_callback", "check response protocol error");
    _fail_head(c, r);
    return mbtcp_client_reconnect(c);
  }
  if (got > len) {
    // The stream is out of step: what follows is no header.
    if (_tell(c, t, MBMASTER_TCP_OVERFLOW))
      LOG_WARN_AS(MBMASTER_LOG_LEVEL, "mbtcp_callback", "too long message for length(%u)", len);
    _fail_head(c, MBMASTER_TCP_OVERFLOW);
    return mbtcp_client_reconnect(c);
  }
  _told(c, t) = 0;
  t->head.result = static_cast<int16_t>(r);
  t->data_len = static_cast<uint16_t>(data.size());
  if (!data.empty()) memmove(t->buf, data.data(), data.size());
  _move(c, t, mbtcp_list::waiting);
  c->exchanges++;
  _next(c);
}

// A send error or a close by the peer before any of the reply came, on a
// connection that has served an exchange before: the server closed it while
// idle. The request goes again on a new connection, once: the count of
// exchanges starts again at 0 there.
bool _resend(mbtcp_client_t *c, int result) noexcept {
  if (result != TCPCONN_SEND_ERROR && result != TCPCONN_CLOSED) return false;
  if (c->phase != mbtcp_phase::header || c->exchanges == 0 || tcpconn_get_rx_done(c->conn) != 0) return false;
  mbtcp_client_reconnect(c);
  return true;
}

int _error_code(mbtcp_phase phase, int result) noexcept {
  switch (result) {
    case TCPCONN_CONNECT_ERROR: return MBMASTER_TCP_CONNECT;
    case TCPCONN_CONNECT_TIMEOUT: return MBMASTER_TCP_CONNECT_TIMEOUT;
    case TCPCONN_SEND_ERROR: return MBMASTER_TCP_SEND;
    case TCPCONN_CLOSED: return MBMASTER_TCP_RECV;
    case TCPCONN_TIMEOUT: return phase == mbtcp_phase::connecting ? MBMASTER_TCP_CONNECT_TIMEOUT : MBMASTER_TCP_TIMEOUT;
    default: return MBMASTER_TCP_CONNECT;
  }
}

// The connection's completion, on the default loop.
void mbtcp_callback(void *arg, int result) noexcept {
  auto *c = static_cast<mbtcp_client_t *>(arg);
  mbtcp_task_t *t = _head(c);
  switch (c->phase) {
    case mbtcp_phase::closed:
    case mbtcp_phase::waiting:
      break;
    case mbtcp_phase::idle:
      // The server spoke or closed, or the keepalive time is over.
      mbtcp_client_reconnect(c);
      break;
    case mbtcp_phase::connecting:
      if (result == TCPCONN_CONNECTED) {
        c->exchanges = 0;
        _next(c);
      } else {
        _fail_head(c, _error_code(c->phase, result));
        mbtcp_client_reconnect(c);
      }
      break;
    case mbtcp_phase::header:
    case mbtcp_phase::body:
      if (!t) {
        mbtcp_client_reconnect(c);
      } else if (result == TCPCONN_DONE) {
        if (c->phase == mbtcp_phase::header)
          _on_header(c, t);
        else
          _on_body(c, t);
      } else if (!_resend(c, result)) {
        _fail_head(c, _error_code(c->phase, result));
        mbtcp_client_reconnect(c);
      }
      break;
  }
  _run_callbacks(c);
}

// The reconnect wait is over, or a failure found while queueing is reported.
void _timer_handler(tw_timer_t *timer) noexcept {
  mbtcp_client_t *c = container_of(timer, &mbtcp_client_t::timer);
  if (c->pending) {
    const int r = c->pending;
    c->pending = 0;
    _fail_head(c, r);
    mbtcp_client_reconnect(c);
  } else if (c->phase == mbtcp_phase::waiting) {
    c->phase = mbtcp_phase::closed;
    if (!list_empty(&c->queued)) _start_connect(c);
  }
  _run_callbacks(c);
}

bool _check_type(const mbmaster_task_t *task, const char *func) noexcept {
  if (task->type == MBMASTER_TYPE_TCP) return true;
  LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "invalid type(%u)", task->type);
  return false;
}

int mbtcp_task_queue(mbmaster_task_t *task, mbmaster_req_t req, std::span<const uint8_t> data) noexcept {
  if (!_check_type(task, __func__)) return -EINVAL;
  global_lock_scope lock;
  mbtcp_task_t *t = _tcp(task);
  mbtcp_client_t *c = t->client;
  if (!c) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return -EINVAL;
  }
  if (t->on == mbtcp_list::queued || t->on == mbtcp_list::waiting) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "task can not be re-queued");
    return -EBUSY;
  }
  const int n = mbpdu_encode_request(req, std::span(t->buf).subspan(MBTCP_MBAP_LEN), data);
  if (n < 0) return n;
  t->tid = c->tid++;
  bytes_put_be16(t->buf, t->tid);
  bytes_put_be16(t->buf + 2, 0);
  bytes_put_be16(t->buf + 4, static_cast<uint16_t>(n + 1));
  t->buf[6] = task->unit;
  t->frame_len = static_cast<uint16_t>(MBTCP_MBAP_LEN + n);
  task->last_req = req;
  _move(c, t, mbtcp_list::queued);
  if (_head(c) != t) return 0;
  if (c->phase == mbtcp_phase::idle) {
    tcpconn_abort(c->conn);
    _send_head(c);
  } else if (c->phase == mbtcp_phase::closed) {
    mbtcp_client_reconnect(c);
  }
  return 0;
}

// Takes the task off its list; abandons its exchange when it was the head.
bool _unlink(mbtcp_task_t *t) noexcept {
  mbtcp_client_t *c = t->client;
  if (!c) return false;
  const bool was = t->on == mbtcp_list::queued || t->on == mbtcp_list::waiting;
  const bool was_head = _head(c) == t;
  _move(c, t, mbtcp_list::free);
  if (!was_head) return was;
  switch (c->phase) {
    case mbtcp_phase::header:
    case mbtcp_phase::body:
      mbtcp_client_reconnect(c);
      break;
    case mbtcp_phase::connecting:
      // The connect serves the next task, if there is one.
      if (list_empty(&c->queued)) mbtcp_client_reconnect(c);
      break;
    case mbtcp_phase::closed:
    case mbtcp_phase::waiting:
    case mbtcp_phase::idle:
      break;
  }
  return was;
}

bool mbtcp_task_cancel(mbmaster_task_t *task) noexcept {
  if (!_check_type(task, __func__)) return false;
  global_lock_scope lock;
  return _unlink(_tcp(task));
}

void mbtcp_task_destroy(mbmaster_task_t *task) noexcept {
  if (!_check_type(task, __func__)) return;
  global_lock_scope lock;
  mbtcp_task_t *t = _tcp(task);
  if (t->client) {
    (void)_unlink(t);
    _move(t->client, t, mbtcp_list::none);
  }
  delete t;
}

constexpr mbmaster_task_ops_t k_mbtcp_ops = {mbtcp_task_queue, mbtcp_task_cancel, mbtcp_task_destroy};

}  // namespace

mbtcp_client_t *mbtcp_client_create(uint32_t addr, uint16_t port, uint32_t connect_timeout_ms, uint32_t reconnect_ms,
                                    uint32_t keepalive_ms) noexcept {
  if (port == 0) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "port 0 is reserved");
    return nullptr;
  }
  auto *c = new (std::nothrow) mbtcp_client_t{};
  if (!c) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "not enough memory");
    return nullptr;
  }
  c->connect_timeout_ms = std::max(connect_timeout_ms, MBTCP_TIMEOUT_MIN_MS);
  c->keepalive_ms = keepalive_ms ? std::clamp(keepalive_ms, MBTCP_TIMEOUT_MIN_MS, MBTCP_KEEPALIVE_MAX_MS) : 0;
  c->reconnect_ms = reconnect_ms;
  c->conn = tcpconn_create(addr, port, keepalive_ms ? MBTCP_KEEPALIVE_PROBE_S : 0);
  if (!c->conn) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "create tcpconn failed");
    delete c;
    return nullptr;
  }
  tcpconn_setcb(c->conn, mbtcp_callback, c);
  return c;
}

void mbtcp_client_destroy(mbtcp_client_t *client) noexcept {
  if (!client) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return;
  }
  global_lock_scope lock;
  struct {
    list_link_t *list;
    const char *text;
  } lists[] = {{&client->queued, "queued task"}, {&client->waiting, "task waiting callback"},
               {&client->free, "free task exists"}};
  for (const auto &l : lists) {
    while (list_link_t *link = list_first(l.list)) {
      mbtcp_task_t *t = container_of(link, &mbtcp_task_t::link);
      LOG_ERROR(MBMASTER_LOG_LEVEL, "%s", l.text);
      _move(client, t, mbtcp_list::none);
      t->client = nullptr;
    }
  }
  (void)tw_timer_unregister(tw_default(), &client->timer);
  tcpconn_reset(client->conn);
  tcpconn_destroy(client->conn);
  client->conn = nullptr;
  if (client->in_cb)
    client->dying = 1;
  else
    delete client;
}

mbmaster_task_t *mbmaster_tcp_task_create(mbtcp_client_t *client, uint8_t unit, uint32_t timeout_ms) noexcept {
  if (!client) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return nullptr;
  }
  auto *t = new (std::nothrow) mbtcp_task_t{};
  if (!t) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "not enough memory");
    return nullptr;
  }
  t->head.type = MBMASTER_TYPE_TCP;
  t->head.unit = unit;
  t->head.ops = &k_mbtcp_ops;
  t->timeout_ms = std::max(timeout_ms, MBTCP_TIMEOUT_MIN_MS);
  t->client = client;
  global_lock_scope lock;
  _move(client, t, mbtcp_list::free);
  return &t->head;
}
