// RS-485 request/response bus: the shared buses, the task queue, the exchange
// state machine driven by the channel's line reports, the callback task and
// the host-time watchdog. The rules callers rely on are in reqrsp.h.
#include "datalink/reqrsp.h"

#include <strings.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_REQRSP
#define LOG_LEVEL_REQRSP LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_REQRSP;
// A frame may go to the adapter this much before its quiet time is reached.
constexpr uint32_t k_send_ahead_tk = 10238;
constexpr int k_skip_budget = 32;
constexpr uint32_t k_break_min_tk = 8191;
constexpr uint32_t k_break_mask = 0x00FFFFFF;

pthread_mutex_t g_tree_mutex = PTHREAD_MUTEX_INITIALIZER;
rb_root_t g_tree;

uint32_t _prefix_len(const cmpak_spec_t &s) { return (s.mode >> 24) & 15; }
uint32_t _suffix_len(const cmpak_spec_t &s) { return s.mode >> 28; }

reqrsp_task_t *_first(list_link_t *head) {
  list_link_t *l = list_first(head);
  return l ? container_of(l, &reqrsp_task_t::link) : nullptr;
}

void _xchg_from(reqrsp_xchg_t *x, const reqrsp_task_t *t) {
  *x = {};
  x->spec = t->spec.spec;
  x->c = t->c;
  x->timeout_tk = t->timeout_tk;
  x->break_tk = t->spec.spec.mode & k_break_mask;
  x->room = t->max_reply ? t->max_reply : REQRSP_MAX_LEN;
  x->total_rsp = t->total_rsp;
  x->prefix_len = static_cast<uint8_t>(_prefix_len(t->spec.spec));
  x->suffix_len = static_cast<uint8_t>(_suffix_len(t->spec.spec));
  memcpy(x->prefix, t->spec.prefix, 4);
  memcpy(x->suffix, t->spec.suffix, 4);
}

// Request time on the line, ticks.
uint32_t _request_tk(const reqrsp_task_t *t) { return static_cast<uint32_t>(t->len) * t->c; }

void _try_send(reqrsp_bus_t *b);
void _wd_arm(reqrsp_bus_t *b);
void _wd_progress(reqrsp_bus_t *b);

// Under the channel mutex: the task's exchange ends with `result`; its
// callback follows on the default loop (see _kick).
void _finish_task(reqrsp_bus_t *b, reqrsp_task_t *t, int result) {
  t->result = result;
  list_remove(&t->link);
  list_push_tail(&b->finished, &t->link);
  b->cb_due = 1;
}

// Under the channel mutex, the last thing before a report or the watchdog
// lets it go: the callback task is queued for the finished tasks. After the
// next request has gone out, so that frame never waits for the default loop's
// wake-up, and late, so that the woken loop finds the mutex free.
void _kick(reqrsp_bus_t *b) {
  if (!b->cb_due) return;
  b->cb_due = 0;
  (void)el_defer_task(el_default(), &b->cb_task, nullptr);
}

// The exchange on the line ends (a cancelled one is only forgotten).
void _complete(reqrsp_bus_t *b, int result) {
  reqrsp_task_t *t = b->cur;
  b->cur = nullptr;
  uint8_t *rsp = b->rsp;
  const int len = b->rsp_len;
  b->rsp = nullptr;
  b->rsp_len = 0;
  if (!t) {
    free(rsp);
    return;
  }
  if (result >= 0) {
    result = len;
    // Sent by the callback task, after the next request; one still owed goes now.
    if (b->flash) usb_cmpak_flash(b->ch, b->flash);
    b->flash = static_cast<uint16_t>(len / 2 + 75);
    if (t->keep_bus) b->owner = t;
  }
  // The response is kept only on success.
  free(t->buf);
  t->buf = result >= 0 ? rsp : nullptr;
  t->len = result >= 0 ? len : 0;
  if (result < 0) free(rsp);
  _finish_task(b, t, result);
}

// Ends the exchange and goes on skipping the rest of the burst unless it ended.
void _end(reqrsp_bus_t *b, int result, bool burst_over) {
  _complete(b, result);
  if (burst_over) {
    b->state = reqrsp_state::idle;
  } else {
    b->state = reqrsp_state::skipping;
    b->skip_budget = k_skip_budget;
  }
}

void _fail_trying(reqrsp_bus_t *b) {
  if (b->trying) {
    reqrsp_task_t *t = b->trying;
    b->trying = nullptr;
    free(t->buf);
    t->buf = nullptr;
    t->len = 0;
    _finish_task(b, t, REQRSP_BUS_MESS);
  }
  b->ghost_pending = 0;
}

void _begin_receiving(reqrsp_bus_t *b) {
  b->state = reqrsp_state::receiving;
  // Matching starts afresh, also when the settings are those of an earlier
  // exchange (a transmission the bus did not hand over).
  b->x.prefix_pos = 0;
  b->x.suffix_match = 0;
  b->got_data = 0;
  b->quiet = 0;
  b->elapsed = 0;
  b->rsp_len = 0;
  free(b->rsp);  // a cancelled exchange may have left one
  b->rsp = static_cast<uint8_t *>(malloc(b->x.room));
  if (!b->rsp) {
    LOG_ERROR(k_log_level, "not enough memory");
    _end(b, REQRSP_OTHER, false);
    return;
  }
  if (b->x.timeout_tk == 0) _end(b, REQRSP_TIMEOUT, true);
}

// How much of the suffix the octets so far end with, after `o`: a mismatch
// may still leave a shorter start of the suffix matched ("\r\r\n" in "\r\r\r\n").
uint8_t _suffix_step(const reqrsp_xchg_t &x, uint8_t o) {
  uint8_t w[5];  // the matched part, then `o`
  memcpy(w, x.suffix, x.suffix_match);
  w[x.suffix_match] = o;
  const int n = x.suffix_match + 1;
  for (int k = n < x.suffix_len ? n : x.suffix_len; k > 0; k--)
    if (memcmp(w + n - k, x.suffix, static_cast<size_t>(k)) == 0) return static_cast<uint8_t>(k);
  return 0;
}

// Received octets of the exchange on the line.
void _data(reqrsp_bus_t *b, const uint8_t *d, int n, bool last) {
  reqrsp_xchg_t &x = b->x;
  if (!b->rsp) return _end(b, REQRSP_OTHER, last);
  int i = 0;
  for (; i < n && x.prefix_pos < x.prefix_len; i++) {
    if (d[i] != x.prefix[x.prefix_pos]) return _end(b, REQRSP_BAD_START, last);
    if (b->rsp_len >= x.room) return _end(b, REQRSP_OVERFLOW, last);
    b->rsp[b->rsp_len++] = d[i];
    x.prefix_pos++;
  }
  if (x.suffix_len) {
    for (; i < n; i++) {
      if (b->rsp_len >= x.room) return _end(b, REQRSP_OVERFLOW, last);
      b->rsp[b->rsp_len++] = d[i];
      x.suffix_match = _suffix_step(x, d[i]);
      if (x.suffix_match == x.suffix_len) {
        // Octets after the delimiter belong to someone else.
        return _end(b, 0, last && i + 1 == n);
      }
    }
    return;
  }
  const int left = n - i;
  const int take = left < x.room - b->rsp_len ? left : x.room - b->rsp_len;
  if (take > 0) memcpy(b->rsp + b->rsp_len, d + i, static_cast<size_t>(take));
  b->rsp_len += take;
  if (left > take) return _end(b, REQRSP_OVERFLOW, last);
  if (last && !x.total_rsp)
    _end(b, x.prefix_pos < x.prefix_len ? REQRSP_UNFINISHED : 0, true);
}

void _receiving(reqrsp_bus_t *b, int kind, uint32_t value, int last, const uint8_t *data, int len) {
  reqrsp_xchg_t &x = b->x;
  b->elapsed += value;
  if (kind == CMPAK_KIND_QUIET) {
    b->quiet += value;
    b->line_busy = static_cast<uint8_t>(last);
    if (x.total_rsp) {
      // Whatever begins after the time is up may be our next frame: idle.
      if (b->elapsed < x.timeout_tk) {
        if (last && b->got_data) _end(b, REQRSP_BUS_MESS, false);  // a second burst
      } else {
        _end(b, b->got_data ? 0 : REQRSP_TIMEOUT, true);
      }
    } else if (b->got_data) {
      if (b->quiet >= x.break_tk) _end(b, REQRSP_UNFINISHED, true);
    } else if (b->quiet >= x.timeout_tk) {
      _end(b, REQRSP_TIMEOUT, true);
    }
    return;
  }
  if (kind == CMPAK_KIND_SEND) {
    // The adapter found the line quiet long enough for the next frame: the
    // exchange's time ran out as the line saw it.
    _end(b, x.total_rsp ? (b->got_data ? 0 : REQRSP_TIMEOUT)
            : b->got_data ? REQRSP_UNFINISHED : REQRSP_TIMEOUT, true);
    cmpak_reqrsp_cb(b, kind, value, last, data, len);
    return;
  }
  // A frame sent ahead for the next task went stale with this reception.
  if (b->trying) b->trying = nullptr;
  b->ghost_pending = 0;
  b->line_busy = 1;
  if (kind == CMPAK_KIND_RECV) {
    if (!b->got_data) {
      if (b->cur) b->cur->rsp_tk = b->quiet > x.c ? b->quiet - x.c : 0;
      b->got_data = 1;
    }
    b->quiet = 0;
    _data(b, data, len, last != 0);
    _wd_progress(b);
    if (last) {
      // The burst is over: a quiet period begins now, not at the next quiet report.
      b->line_busy = 0;
      if (b->state == reqrsp_state::skipping) b->state = reqrsp_state::idle;
    }
    return;
  }
  if (last) b->line_busy = 0;
  _end(b, kind == CMPAK_KIND_BYTE_ERR ? REQRSP_BYTE_ERROR : REQRSP_BREAK, last != 0);
}

void _skipping(reqrsp_bus_t *b, int kind, uint32_t value, int last, int len) {
  if (kind == CMPAK_KIND_QUIET) {
    b->quiet += value;
    b->line_busy = static_cast<uint8_t>(last);
    if (!last) b->state = reqrsp_state::idle;
    return;
  }
  const uint32_t c = b->x.c ? b->x.c : 1;
  int chars = static_cast<int>(value / c);
  if (chars < len) chars = len;
  b->skip_budget -= chars;
  if (b->skip_budget <= 0) {
    if (reqrsp_task_t *t = _first(&b->queued); t && t != b->trying) {
      free(t->buf);
      t->buf = nullptr;
      t->len = 0;
      _finish_task(b, t, REQRSP_BUS_MESS);
    }
    b->skip_budget = k_skip_budget;
  }
  if (last) {
    b->state = reqrsp_state::idle;
    b->quiet = 0;
    b->line_busy = 0;
  }
}

}  // namespace

void cmpak_reqrsp_cb(void *user, int kind, uint32_t value, int last, const uint8_t *data,
                     int len) noexcept {
  auto *b = static_cast<reqrsp_bus_t *>(user);
  mutex_guard g(&b->ch->mutex);
  if (!b->ch->started || b->closing) return;
  if (kind == CMPAK_KIND_RESTART) {
    // The stream broke: whatever was on the line is lost.
    LOG_ERROR(k_log_level, "channel report stream broken, exchange failed");
    _complete(b, REQRSP_BUS_MESS);  // frees the response of a cancelled one too
    _fail_trying(b);
    b->state = reqrsp_state::idle;
    b->quiet = 0;
    b->line_busy = 0;
    _wd_arm(b);
    _kick(b);
    return;
  }
  switch (b->state) {
    case reqrsp_state::idle:
      if (kind == CMPAK_KIND_SEND) {
        if (b->trying) {
          b->cur = b->trying;
          b->trying = nullptr;
          list_remove(&b->cur->link);
          _xchg_from(&b->x, b->cur);
          free(b->cur->buf);
          b->cur->buf = nullptr;
          b->cur->len = 0;
        } else if (b->ghost_pending) {
          b->x = b->ghost;  // a cancelled frame went out: its reply is skipped
        }
        b->ghost_pending = 0;
        b->state = reqrsp_state::sending;
        if (last) _begin_receiving(b);
      } else if (kind == CMPAK_KIND_QUIET) {
        b->quiet += value;
        b->line_busy = static_cast<uint8_t>(last);
      } else {
        _fail_trying(b);
        b->quiet = 0;
        b->line_busy = 1;
        if (last) {
          b->line_busy = 0;
        } else {
          b->state = reqrsp_state::skipping;
          b->skip_budget = k_skip_budget;
        }
      }
      break;
    case reqrsp_state::sending:
      if (kind == CMPAK_KIND_SEND && last) {
        b->line_busy = 0;
        _begin_receiving(b);
      }
      break;
    case reqrsp_state::receiving:
      _receiving(b, kind, value, last, data, len);
      break;
    case reqrsp_state::skipping:
      if (kind == CMPAK_KIND_SEND) {
        // Our own frame: the foreign activity is over.
        b->state = reqrsp_state::idle;
        cmpak_reqrsp_cb(user, kind, value, last, data, len);
        return;
      }
      _skipping(b, kind, value, last, len);
      break;
    default:
      LOG_ERROR(k_log_level, "uknown state(%u)", static_cast<unsigned>(b->state));
      b->state = reqrsp_state::idle;
      break;
  }
  _try_send(b);
  _wd_arm(b);
  _kick(b);
}

namespace {

// Under the channel mutex.
void _try_send(reqrsp_bus_t *b) {
  if (b->trying || b->ghost_pending || b->owner || b->line_busy) return;
  reqrsp_task_t *t = _first(&b->queued);
  if (!t) return;
  uint32_t need;
  if (b->state == reqrsp_state::idle) {
    need = t->lead;
  } else if (b->state == reqrsp_state::receiving && b->cur) {
    const reqrsp_xchg_t &x = b->x;
    uint32_t left = x.total_rsp ? (x.timeout_tk > b->elapsed ? x.timeout_tk - b->elapsed : 0)
                    : b->got_data ? x.break_tk
                                  : x.timeout_tk;
    if (b->got_data && !x.suffix_len && !x.total_rsp) return;  // ends with its burst
    need = t->lead > left ? t->lead : left;
  } else {
    return;
  }
  if (b->quiet + k_send_ahead_tk < need) return;
  cmpak_spec_t s = t->spec.spec;
  s.mode = need;
  if (!b->ch->ready) return;  // restarting: the first quiet report tries again
  if (usb_cmpak_send(b->ch, t->buf, t->len, &s) != 0) {
    LOG_ERROR(k_log_level, "usb cmpak send failed");
    return;
  }
  b->trying = t;
}

// ---- watchdog ------------------------------------------------------------------

// The task that should make progress next: on the line, handed over, or first in line.
const reqrsp_task_t *_head(reqrsp_bus_t *b) {
  if (b->cur) return b->cur;
  if (b->trying) return b->trying;
  if (b->owner) return nullptr;  // its callback decides
  return _first(&b->queued);
}

// Fires in `ns`.
void _wd_set(reqrsp_bus_t *b, uint64_t ns) {
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000u);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000u);
  if (ns && !its.it_value.tv_sec && !its.it_value.tv_nsec) its.it_value.tv_nsec = 1;
  (void)timerfd_settime(b->wd_fd, 0, &its, nullptr);
}

// The timer fires at the deadline or before it (the handler then sets it
// again), so a deadline that moves later costs no system call.
void _wd_fire_at(reqrsp_bus_t *b, uint64_t at, uint64_t now) {
  if (b->wd_armed_ns && b->wd_armed_ns <= at) return;
  b->wd_armed_ns = at;
  _wd_set(b, at > now ? at - now : 1);
}

// The deadline moves to `tk` line ticks plus the margin from now, never earlier.
void _wd_extend(reqrsp_bus_t *b, uint64_t tk, bool reset) {
  const uint64_t ns = (tk * 5 + static_cast<uint64_t>(REQRSP_WATCHDOG_MARGIN_MS) * 1000) * 1000;
  const uint64_t now = fine_mono_nanosecond();
  if (!reset && now + ns <= b->wd_deadline_ns) return;
  b->wd_deadline_ns = now + ns;
  _wd_fire_at(b, b->wd_deadline_ns, now);
}

void _wd_arm(reqrsp_bus_t *b) {
  const reqrsp_task_t *h = _head(b);
  if (h == b->wd_task) return;
  b->wd_task = h;
  if (!h) return;  // a timer still set finds nothing to watch
  // Leading quiet, request, time-out and a whole response at the character rate.
  const uint64_t room = h->max_reply ? h->max_reply : REQRSP_MAX_LEN;
  _wd_extend(b, static_cast<uint64_t>(h->lead) + _request_tk(h) + h->timeout_tk + room * h->c, true);
}

// Data of the exchange on the line: a delimited response may go on for
// another break time-out after each part.
void _wd_progress(reqrsp_bus_t *b) {
  if (!b->cur || b->cur != b->wd_task) return;
  const uint64_t left = b->x.room > b->rsp_len ? static_cast<uint64_t>(b->x.room - b->rsp_len) : 0;
  _wd_extend(b, (b->x.suffix_len ? b->x.break_tk : 0) + left * b->x.c, false);
}

void _wd_handler(el_watch_t *w, uint32_t) noexcept {
  reqrsp_bus_t *b = container_of(w, &reqrsp_bus_t::wd_watch);
  uint64_t n;
  (void)!read(b->wd_fd, &n, sizeof n);
  mutex_guard g(&b->ch->mutex);
  b->wd_armed_ns = 0;
  const reqrsp_task_t *h = _head(b);
  if (!h || h != b->wd_task) return;
  if (const uint64_t now = fine_mono_nanosecond(); now < b->wd_deadline_ns) return _wd_fire_at(b, b->wd_deadline_ns, now);
  LOG_ERROR(k_log_level, "exchange not finished in time, restarting the channel");
  b->watchdog_fired++;
  if (b->cur) {
    _complete(b, REQRSP_TIMEOUT);
    // A frame sent ahead is lost with the restart: it would hold the bus.
    _fail_trying(b);
  } else {
    auto *t = const_cast<reqrsp_task_t *>(h);
    if (t == b->trying) b->trying = nullptr;
    free(t->buf);
    t->buf = nullptr;
    t->len = 0;
    _finish_task(b, t, REQRSP_TIMEOUT);
  }
  free(b->rsp);
  b->rsp = nullptr;
  b->ghost_pending = 0;
  b->state = reqrsp_state::idle;
  b->quiet = 0;
  b->line_busy = 0;
  usb_cmpak_stop(b->ch);
  if (usb_cmpak_start(b->ch) != 0) LOG_ERROR(k_log_level, "usb cmpak start failed");
  b->wd_task = nullptr;
  _wd_arm(b);
  _kick(b);
}

// ---- callback task --------------------------------------------------------------

void _free_bus(reqrsp_bus_t *b) noexcept;

}  // namespace

void reqrsp_callback_task(el_task_t *task) noexcept {
  reqrsp_bus_t *b = container_of(task, &reqrsp_bus_t::cb_task);
  pthread_mutex_lock(&b->ch->mutex);
  b->in_callbacks = 1;
  while (reqrsp_task_t *t = _first(&b->finished)) {
    list_remove(&t->link);
    list_push_tail(&b->idle, &t->link);
    t->busy = 0;
    uint8_t *rsp = t->buf;
    const int len = t->len;
    const int result = t->result;
    t->buf = nullptr;
    t->len = 0;
    reqrsp_cb_t cb = t->cb;
    void *user = t->user;
    pthread_mutex_unlock(&b->ch->mutex);
    if (cb) cb(user, result, rsp, len);
    free(rsp);
    pthread_mutex_lock(&b->ch->mutex);
    if (b->dying) break;
    // Pointer comparison only: the task may be gone.
    if (b->owner == t) {
      b->owner = nullptr;
      _try_send(b);
    }
    _wd_arm(b);
  }
  if (b->flash && !b->closing) usb_cmpak_flash(b->ch, b->flash);
  b->flash = 0;
  b->in_callbacks = 0;
  const bool dying = b->dying;
  pthread_mutex_unlock(&b->ch->mutex);
  if (!dying) return;
  // An exchange that ended while the callbacks ran queued this task again.
  (void)el_undefer_task(el_default(), &b->cb_task);
  _free_bus(b);
}

namespace {

// ---- buses ------------------------------------------------------------------------

reqrsp_bus_t *_search(uint32_t key, rb_node_t ***link, rb_node_t **parent) {
  rb_node_t **p = &g_tree.node, *par = nullptr;
  while (*p) {
    reqrsp_bus_t *b = container_of(*p, &reqrsp_bus_t::node);
    if (key == b->key) return b;
    par = *p;
    p = key < b->key ? &(*p)->left : &(*p)->right;
  }
  if (link) *link = p;
  if (parent) *parent = par;
  return nullptr;
}

void _free_bus(reqrsp_bus_t *b) noexcept {
  // The channel's teardown waits for the fast loop, whose report callback
  // takes the channel mutex: no bus lock is held here.
  (void)el_watch_unregister(el_fast(), &b->wd_watch);
  usb_cmpak_destroy(b->ch);
  close(b->wd_fd);
  delete b;
}

void _unlink_all(list_link_t *head, const char *what) {
  while (list_link_t *l = list_pop_head(head)) {
    reqrsp_task_t *t = container_of(l, &reqrsp_task_t::link);
    LOG_ERROR_AS(k_log_level, "reqrsp_bus_destroy", "%s", what);
    t->bus = nullptr;
    t->busy = 0;
    free(t->buf);
    t->buf = nullptr;
  }
}

}  // namespace

reqrsp_bus_t *reqrsp_bus_create(uint8_t index, uint8_t iface, uint8_t option) noexcept {
  mutex_guard tg(&g_tree_mutex);
  const uint32_t key = index * 256u + iface;
  rb_node_t **link = nullptr, *parent = nullptr;
  if (reqrsp_bus_t *b = _search(key, &link, &parent)) {
    b->refs++;
    return b;
  }
  auto *b = new (std::nothrow) reqrsp_bus_t{};
  if (!b) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  b->key = key;
  b->wd_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (b->wd_fd < 0) {
    LOG_ERROR(k_log_level, "not enough memory");
    delete b;
    return nullptr;
  }
  b->wd_watch.fd = b->wd_fd;
  b->cb_task.handler = reqrsp_callback_task;
  reqrsp_spec_t def;
  reqrsp_make_spec(&def, 9600, 0x03000000u | 2000);  // 8N1, t1 = t2 = 400 below
  def.spec.t1 = 400;
  def.spec.t2 = 800;
  def.spec.mode = 800;
  b->ch = usb_cmpak_create(index, iface, &def.spec, option, el_fast(), cmpak_reqrsp_cb, b);
  if (!b->ch) {
    LOG_ERROR(k_log_level, "create usb cmpak failed");
    close(b->wd_fd);
    delete b;
    return nullptr;
  }
  if (el_watch_register(el_fast(), &b->wd_watch, EPOLLIN, _wd_handler) < 0 ||
      usb_cmpak_start(b->ch) != 0) {
    LOG_ERROR(k_log_level, "usb cmpak start failed");
    _free_bus(b);
    return nullptr;
  }
  b->refs = 1;
  rb_link_node(&b->node, parent, link);
  rb_insert_color(&b->node, &g_tree);
  return b;
}

void reqrsp_bus_destroy(reqrsp_bus_t *b) noexcept {
  if (!b) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  bool in_cb;
  {
    mutex_guard tg(&g_tree_mutex);
    if (--b->refs > 0) return;
    rb_erase(&b->node, &g_tree);
    // The channel is torn down below without any bus lock: its USB teardown
    // waits for the fast loop, whose report callback takes the channel mutex.
    mutex_guard g(&b->ch->mutex);
    // The task in exchange is on no list but still points at the bus.
    if (b->cur) list_push_head(&b->queued, &b->cur->link);
    _unlink_all(&b->queued, "queued task");
    _unlink_all(&b->finished, "task waiting callback");
    _unlink_all(&b->idle, "free task exists");
    b->cur = b->trying = b->owner = nullptr;
    b->closing = 1;
    b->state = reqrsp_state::idle;
    free(b->rsp);
    b->rsp = nullptr;
    in_cb = b->in_callbacks && el_on_loop_thread(el_default());
    b->dying = in_cb;
  }
  if (in_cb) return;  // the running callback task frees it
  (void)el_undefer_task(el_default(), &b->cb_task);
  _free_bus(b);
}

reqrsp_task_t *reqrsp_task_create(reqrsp_bus_t *b, reqrsp_spec_t *spec, reqrsp_cb_t cb,
                                  void *user) noexcept {
  if (!b || !spec) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  cmpak_spec_t &s = spec->spec;
  const uint32_t pl = _prefix_len(s), sl = _suffix_len(s);
  if (pl > 4 || sl > 4) {
    LOG_ERROR(k_log_level, "invalid prefix_len(%u) or subfix_len(%u)", pl, sl);
    return nullptr;
  }
  if (s.parity >= 4) {
    LOG_ERROR(k_log_level, "invalid spec mode");
    return nullptr;
  }
  const int c = usb_cmpak_mode_adjust_tk(&s);
  if (c < 0) {
    LOG_ERROR(k_log_level, "adjust spec tk failed");
    return nullptr;
  }
  const uint32_t uc = static_cast<uint32_t>(c);
  if (sl == 0) {
    s.mode &= ~k_break_mask;
  } else {
    s.t1 = s.t2 = static_cast<uint16_t>(3 * uc);
    uint32_t brk = s.mode & k_break_mask;
    if (brk < 6 * uc) brk = 6 * uc;
    if (brk < k_break_min_tk) brk = k_break_min_tk;
    s.mode = (s.mode & ~k_break_mask) | (brk & k_break_mask);
  }
  auto *t = new (std::nothrow) reqrsp_task_t{};
  if (!t) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  t->bus = b;
  t->spec = *spec;
  t->c = uc;
  t->min_gap = 2 * uc + (s.two_stop ? (uc + 9) / 10 : 0);
  t->cb = cb;
  t->user = user;
  mutex_guard g(&b->ch->mutex);
  list_push_tail(&b->idle, &t->link);
  return t;
}

void reqrsp_task_set_callback(reqrsp_task_t *t, reqrsp_cb_t cb, void *user) noexcept {
  if (!t || !t->bus) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  mutex_guard g(&t->bus->ch->mutex);
  t->cb = cb;
  t->user = user;
}

int reqrsp_task_queue(reqrsp_task_t *t, const uint8_t *req, int len, uint32_t leading_us,
                      uint32_t timeout_us, uint32_t rule) noexcept {
  if (!t || !t->bus || !req) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (len < 1 || len > REQRSP_MAX_LEN) {
    LOG_ERROR(k_log_level, "invalid data_len(%u)", static_cast<unsigned>(len));
    return -EINVAL;
  }
  uint32_t max_reply = rule & REQRSP_RULE_MAX_REPLY;
  const bool framed = _prefix_len(t->spec.spec) || _suffix_len(t->spec.spec);
  if (max_reply == 0 && !framed) {
    LOG_ERROR(k_log_level, "max_reply_len shall not be zeor");
    return -EINVAL;
  }
  if (max_reply > REQRSP_MAX_LEN) max_reply = REQRSP_MAX_LEN;
  bool total = rule & REQRSP_RULE_TOTAL_RSP;
  if (total && _suffix_len(t->spec.spec)) {
    LOG_WARN(k_log_level, "total_rsp is disallowd when suffix delimiter is enabled");
    total = false;
  }
  reqrsp_bus_t *b = t->bus;
  mutex_guard g(&b->ch->mutex);
  if (t->busy) {
    LOG_ERROR(k_log_level, "task is busy");
    return -EBUSY;
  }
  auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
  if (!buf) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  memcpy(buf, req, static_cast<size_t>(len));
  free(t->buf);
  t->buf = buf;
  t->len = len;
  t->max_reply = static_cast<uint16_t>(max_reply);
  t->keep_bus = (rule & REQRSP_RULE_KEEP_BUS) != 0;
  t->total_rsp = total;
  t->timeout_tk = static_cast<uint32_t>((static_cast<uint64_t>(timeout_us) + 2) / 5);
  t->lead = static_cast<uint32_t>((static_cast<uint64_t>(leading_us) + 4) / 5);
  if (t->lead < t->min_gap) t->lead = t->min_gap;
  list_remove(&t->link);
  if (b->owner == t) {
    b->owner = nullptr;
    list_push_head(&b->queued, &t->link);
  } else {
    list_push_tail(&b->queued, &t->link);
  }
  t->busy = 1;
  _try_send(b);
  _wd_arm(b);
  return 0;
}

namespace {

// Under the channel mutex: the task leaves whatever it is part of.
int _withdraw(reqrsp_bus_t *b, reqrsp_task_t *t) {
  const int was_busy = t->busy;
  if (b->cur == t) b->cur = nullptr;  // the exchange goes on without it
  if (b->trying == t) {
    // The adapter may still send it: its reply is to be skipped.
    b->trying = nullptr;
    _xchg_from(&b->ghost, t);
    b->ghost_pending = 1;
  }
  if (b->owner == t) b->owner = nullptr;
  if (b->wd_task == t) b->wd_task = nullptr;
  list_remove(&t->link);
  list_push_tail(&b->idle, &t->link);
  t->busy = 0;
  free(t->buf);
  t->buf = nullptr;
  t->len = 0;
  _try_send(b);
  _wd_arm(b);
  return was_busy;
}

}  // namespace

int reqrsp_task_cancel(reqrsp_task_t *t) noexcept {
  if (!t || !t->bus) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  mutex_guard g(&t->bus->ch->mutex);
  return _withdraw(t->bus, t);
}

uint32_t reqrsp_task_rsp_us(const reqrsp_task_t *t) noexcept { return t ? t->rsp_tk * 5 : 0; }

void reqrsp_task_destroy(reqrsp_task_t *t) noexcept {
  if (!t) return;
  if (reqrsp_bus_t *b = t->bus) {
    mutex_guard g(&b->ch->mutex);
    (void)_withdraw(b, t);
    list_remove(&t->link);
  }
  free(t->buf);
  delete t;
}

const char *reqrsp_strerror(int code) noexcept {
  switch (code) {
    case REQRSP_BUS_MESS: return "bus mess";
    case REQRSP_TIMEOUT: return "timeout";
    case REQRSP_BYTE_ERROR: return "byte error";
    case REQRSP_BREAK: return "break between 2 bytes";
    case REQRSP_OVERFLOW: return "overflow max packet length";
    case REQRSP_UNFINISHED: return "abort but not finished";
    case REQRSP_BAD_START: return "starting character incorrect";
    case REQRSP_OTHER: return "other";
    default: return code >= 0 ? "" : "unknown";
  }
}

void reqrsp_make_spec(reqrsp_spec_t *spec, uint32_t baud, uint32_t para) noexcept {
  if (!spec || baud == 0) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  cmpak_spec_t &s = spec->spec;
  const uint32_t code = para >> 24;
  const uint32_t gap = para & 0x7FFFFF;
  s.brr = static_cast<uint32_t>((8192000000ull + baud / 2) / baud);
  s.seven_bit = (para & REQRSP_PARA_BIT7) ? 1 : 0;
  s.two_stop = code == 0;
  s.parity = static_cast<uint8_t>(code == 3 ? 0 : code);
  s.t1 = s.t2 = static_cast<uint16_t>((gap + 2) / 5 > 0xFFFF ? 0xFFFF : (gap + 2) / 5);
}

namespace {

// A number member clamped silently to lo..hi.
bool _number(const json_item_t *o, const char *key, double lo, double hi, const char *ctx,
             double *out) {
  const json_item_t *it = json_get_object_item(o, key);
  if (!json_is_number(it)) {
    LOG_ERROR_AS(k_log_level, "reqrsp_parse_para", "invalid %s item in %s", key, ctx);
    return false;
  }
  *out = it->number < lo ? lo : it->number > hi ? hi : it->number;
  return true;
}

}  // namespace

int reqrsp_parse_para(json_item_t *o, reqrsp_para_t *out, uint32_t *leading_us,
                      uint32_t *timeout_us, const char *context) noexcept {
  if (!o || !out) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  const char *ctx = context ? context : "json";
  json_item_t *it = json_get_object_item(o, "baudrate");
  if (!json_is_number(it)) {
    LOG_ERROR(k_log_level, "invalid baudrate item in %s", ctx);
    return 0;
  }
  const double baud = it->number;
  if (!(baud >= 750 && baud <= 115200)) {
    LOG_ERROR(k_log_level, "baudrate(%lf) out of range in %s", baud, ctx);
    return 0;
  }
  double frame;
  if (!_number(o, "frame_ms", 0, 80, ctx, &frame)) return 0;
  it = json_get_object_item(o, "bit7");
  if (!json_is_bool(it)) {
    LOG_ERROR(k_log_level, "invalid bit7 item in %s", ctx);
    return 0;
  }
  const bool bit7 = json_is_true(it);
  it = json_get_object_item(o, "parity");
  const char *p = json_is_string(it) ? json_get_string(it) : nullptr;
  if (!p) {
    LOG_ERROR(k_log_level, "invalid parity item in %s", ctx);
    return 0;
  }
  uint32_t code;
  if (strcasecmp(p, "none") == 0) code = 0;
  else if (strcasecmp(p, "even") == 0) code = 1;
  else if (strcasecmp(p, "odd") == 0) code = 2;
  else if (strcasecmp(p, "none1") == 0) code = 3;
  else {
    LOG_ERROR(k_log_level, "unknown parity(%s) in %s", p, ctx);
    return 0;
  }
  double lead = 0, tmo = 0;
  if (leading_us && !_number(o, "leading_ms", 0, 1000, ctx, &lead)) return 0;
  if (timeout_us && !_number(o, "timeout_ms", 1, 10000, ctx, &tmo)) return 0;
  for (const char *k : {"baudrate", "frame_ms", "bit7", "parity"}) (void)json_delete_item_from_object(o, k);
  if (leading_us) (void)json_delete_item_from_object(o, "leading_ms");
  if (timeout_us) (void)json_delete_item_from_object(o, "timeout_ms");
  out->baud = static_cast<uint32_t>(baud);
  out->para = static_cast<uint32_t>(frame * 1000) | (bit7 ? REQRSP_PARA_BIT7 : 0) | code << 24;
  // Whole milliseconds.
  if (leading_us) *leading_us = static_cast<uint32_t>(lead) * 1000;
  if (timeout_us) *timeout_us = static_cast<uint32_t>(tmo) * 1000;
  return 1;
}
