// Modbus master map, the scheduler: each slave's timer, the choice between
// the head band's read and the next pending write, the one exchange in
// flight under its watchdog, and the completion's counting and retries. What
// a read means, what to write and what a write means belong to the poll and
// write files, which the scheduler reaches only through the slave's ops.
#include "gateway/mbmaster_internal.h"
#include "platform/el.h"
#include "platform/global_lock.h"

namespace {

constexpr int k_gw = k_mb_gw_level;

// The watchdog of an exchange: its reply time-out and this margin.
constexpr uint32_t k_watchdog_margin_ms = 2000;
// A failed exchange is tried this many times in all; a retry count at the
// limit means none is left (a slave that starts offline probes once).
constexpr uint8_t k_tries = 3;
// The request count stops short of its type's end: both counts are halved,
// which keeps the failure rate.
constexpr uint16_t k_requests_wrap = 65535;
constexpr uint16_t k_requests_halved = 32767;

void _arm(mb_slave_rt_t *s, uint32_t ms) noexcept { (void)tw_timer_register(tw_default(), &s->timer, ms, mb_timer); }

// The band read next, or none.
mb_band_t *_head(const mb_slave_rt_t *s) noexcept {
  return list_empty(&s->bands) ? nullptr : container_of(s->bands.next, &mb_band_t::link);
}

mbmaster_req_t _read_req(const mb_band_t *b) noexcept {
  return mbpdu_req_read(b->len_flags & MB_BAND_REG, b->len_flags & MB_BAND_TABLE, b->start,
                        static_cast<uint16_t>(mb_band_len(b)));
}

struct read_due_t {
  bool due;       // the head band's read is due
  bool first;     // due, and it goes before a pending write
  uint32_t wait;  // ms until it is due
};

// The one read-or-write decision. When a read is due and a write pending
// they take turns: a due read goes first right after a write, a write right
// after a read. So a stream of writes cannot starve the polling, and however
// far behind the reads are, a write waits at most one read.
read_due_t _read_due(const mb_slave_rt_t *s, uint32_t now) noexcept {
  const mb_band_t *b = _head(s);
  if (!b) return {false, false, s->update_ms};
  const uint32_t elapsed = (now - b->last_poll) * TW_TICK_MS;
  // An interval shorter than the wheel's tick cannot be timed: such a slave
  // is polled back to back, the next read queued from the completion.
  const bool due = elapsed >= s->update_ms || s->update_ms < TW_TICK_MS;
  // Asked only with no exchange in flight: the task's last request is the
  // exchange that completed last.
  const bool wrote_last = mbpdu_req_is_write(mbmaster_task_get_last_req(s->task));
  return {due, due && wrote_last, elapsed < s->update_ms ? s->update_ms - elapsed : 0};
}

// Failures held back as one repeat: every exception, and every way the
// connection fails; else each code is a kind of its own.
int16_t _fail_kind(int result) noexcept {
  if (result > 0) return 1;
  switch (result) {
    case MBMASTER_TCP_CONNECT:
    case MBMASTER_TCP_CONNECT_TIMEOUT:
    case MBMASTER_TCP_CLOSED:
    case MBMASTER_TCP_SEND:
    case MBMASTER_TCP_RECV: return MBMASTER_TCP_CONNECT;
    default: return static_cast<int16_t>(result);
  }
}

// A failure's line, unless it repeats the kind last told: an offline slave's
// probes, and a point's writes until one of its own succeeds, each tell a kind
// once. Another point failing alike is news of its own.
bool _tell_fail(mb_slave_rt_t *s, bool write, int result) noexcept {
  mb_point_t *p = write ? s->in_flight : nullptr;
  if (write && !p) return result != 0;
  int16_t &told = write ? p->told_wfail : s->told_fail;
  if (result == 0) {
    if (write) told = 0;
    return false;
  }
  const int16_t kind = _fail_kind(result);
  if ((write || s->offline) && kind == told) return false;
  told = kind;
  return true;
}

void _deferred(el_task_t *task) noexcept { mb_timer(reinterpret_cast<tw_timer_t *>(task)); }

}  // namespace

void mb_slave_start(mb_slave_rt_t *s) noexcept {
  if (list_empty(&s->bands)) {
    s->retry = 0;
    s->marker = nullptr;
    s->ops->show_state(s, "slave_rt_init", true);
  } else {
    s->retry = k_tries;
    s->marker = _head(s);
    s->ops->show_state(s, nullptr, false);
  }
  _arm(s, 0);
}

void mb_slave_stop(mb_slave_rt_t *s) noexcept {
  (void)tw_timer_unregister(tw_default(), &s->timer);
  if (s->task) (void)mbmaster_task_cancel(s->task);
  s->busy = 0;
}

int mb_slave_queue(mb_slave_rt_t *s, mbmaster_req_t req, const uint8_t *data, uint32_t len) noexcept {
  const int r = mbmaster_task_queue(s->task, req, data, len);
  if (r < 0) return r;
  s->busy = 1;
  _arm(s, s->watchdog_ms + k_watchdog_margin_ms);
  return 0;
}

void mb_timer(tw_timer_t *timer) noexcept {
  global_lock_assert_held();
  mb_slave_rt_t *s = container_of(timer, &mb_slave_rt_t::timer);
  if (s->busy) {
    // The transport never completed: a channel that sends nothing must not
    // leave the slave shown online with stale values.
    if (!mbmaster_task_cancel(s->task)) {
      // Completed meanwhile: its callback is on its way.
      _arm(s, k_watchdog_margin_ms);
      return;
    }
    s->busy = 0;
    mb_callback(s->task, mbmaster_task_timeout_code(s->task), mbmaster_task_get_last_req(s->task), nullptr, 0);
    return;
  }
  const mbmaster_req_t last = mbmaster_task_get_last_req(s->task);
  if (s->retry != 0 && last != 0 && !(last & MBREQ_WRITE)) {
    if (mb_slave_queue(s, last, nullptr, 0) < 0) {
      LOG_ERROR(k_gw, "queue retry task failed");
      // Tried again later rather than never.
      _arm(s, s->offline_ms);
    }
    return;
  }
  mb_slave_schedule(s, mb_now());
}

void mb_slave_schedule(mb_slave_rt_t *s, uint32_t now) noexcept {
  if (s->busy) return;
  // Write-only refresh: the head of the write-only list, once offline_ms passed.
  const size_t nw = list_count(&s->write_only);
  for (size_t k = 0; k < nw; ++k) {
    mb_point_t *p = container_of(list_first(&s->write_only), &mb_point_t::link);
    if (list_linked(&p->pending) || (now - p->write_tick) * TW_TICK_MS < s->offline_ms) break;
    if (p->valid) {
      p->rewrite = 1;
      list_push_tail(&s->pending, &p->pending);
      break;
    }
    p->write_tick = now;
    list_move_tail(&s->write_only, &p->link);
  }
  const read_due_t r = _read_due(s, now);
  if (list_empty(&s->pending)) {
    if (r.due) (void)mb_queue_read(s);
    else _arm(s, r.wait);
    return;
  }
  if (!r.due) {
    if (!mb_queue_write(s)) _arm(s, r.wait);
    return;
  }
  if (r.first || !mb_queue_write(s)) (void)mb_queue_read(s);
}

int mb_queue_read(mb_slave_rt_t *s) noexcept {
  const mb_band_t *b = _head(s);
  if (!b) return 0;
  if (mb_slave_queue(s, _read_req(b), nullptr, 0) < 0) {
    LOG_ERROR(k_gw, "queue read task failed");
    // Polled again at the next interval instead of never.
    _arm(s, s->update_ms);
    return 0;
  }
  return 1;
}

int mb_queue_write(mb_slave_rt_t *s) noexcept {
  mbmaster_req_t req = 0;
  uint32_t len = 0;
  mb_point_t *p = s->ops->write_next(s, &req, &len);
  if (!p) return 0;
  if (mb_slave_queue(s, req, s->io, len) < 0) {
    LOG_ERROR(k_gw, "queue write task failed");
    return 0;
  }
  s->in_flight = p;
  return 1;
}

void mb_slave_expedite(mb_slave_rt_t *s) noexcept {
  // An exchange in flight schedules from its completion and a retry from the
  // timer; a read that goes first anyway gains nothing from running now.
  if (s->busy || s->retry != 0 || _read_due(s, mb_now()).first) return;
  (void)tw_timer_unregister(tw_default(), &s->timer);
  (void)el_defer_task(el_default(), tw_timer_as_task(&s->timer), _deferred);
}

void mb_callback(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data, int len) noexcept {
  global_lock_assert_held();
  auto *s = static_cast<mb_slave_rt_t *>(mbmaster_task_get_context(task));
  if (!s) return;
  if (s->busy) {
    s->busy = 0;
    (void)tw_timer_unregister(tw_default(), &s->timer);
  }
  const uint32_t now = mb_now();
  const bool write = req & MBREQ_WRITE;
  // An exception to a write is an answer: counted, not retried. A gateway's
  // silent target is a time-out.
  bool failed = result != 0 && !(write && result > 0 && result != MB_EXCEPTION_TARGET_SILENT);
  if (++s->requests >= k_requests_wrap) {
    s->requests = k_requests_halved;
    s->failures = static_cast<uint16_t>(s->failures / 2);
  }
  if (failed) ++s->failures;
  if (!object_out_of_service(s->failrate)) ai_present_value_set(s->failrate, mb_slave_fail_rate(s));
  if (_tell_fail(s, write, result)) {
    const char *what = write ? "writing" : "reading";
    const unsigned qty = mbpdu_req_qty(req) ? mbpdu_req_qty(req) : 1;
    const unsigned addr = mbpdu_req_addr(req) + 1u;
    if (result > 0)
      LOG_WARN(k_gw, "%s %s address(%s%05u) data_len(%u) exception(%u): %s", map_device_label(s->name), what,
               mb_table_prefix(req), addr, qty, static_cast<unsigned>(result), mbmaster_exception_str(result));
    else
      LOG_WARN(k_gw, "%s %s address(%s%05u) data_len(%u) failed: %s", map_device_label(s->name), what,
               mb_table_prefix(req), addr, qty, mbmaster_strerror(result));
  }
  if (failed) {
    if (s->retry < k_tries) ++s->retry;
    if (s->retry < k_tries) {
      if (mb_slave_queue(s, req, write ? s->io : nullptr, write ? mbpdu_req_data_len(req) : 0) == 0) return;
      LOG_ERROR(k_gw, "queue retry task failed");
      s->retry = k_tries;
    }
    if (!write) {
      s->ops->show_state(s, __func__, false);
      s->marker = _head(s);
      _arm(s, s->offline_ms);
      return;
    }
  }
  s->retry = 0;
  if (write) s->ops->write_done(s, !failed, now);
  else if (mb_band_t *b = _head(s)) s->ops->read_done(s, b, data, len, now);
  mb_slave_schedule(s, now);
}

float mb_slave_fail_rate(const mb_slave_rt_t *s) noexcept {
  return s->requests ? static_cast<float>(s->failures) * 100.0f / static_cast<float>(s->requests) : 0.0f;
}

const char *mb_table_prefix(mbmaster_req_t req) noexcept {
  const bool reg = req & MBREQ_REG;
  if (req & MBREQ_WRITE) return reg ? "4X" : "0X";
  if (req & MBREQ_TABLE) return reg ? "4X" : "0X";
  return reg ? "3X" : "1X";
}
