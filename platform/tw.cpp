// Timer wheel: 256 near slots, six levels of 32 coarse slots and an overflow
// list, ticked in 50 ms steps by a timerfd on the wheel's loop that is armed
// for the next due tick only.
#include "platform/tw.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/el_internal.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/static_record.h"

#ifndef LOG_LEVEL_TW
#define LOG_LEVEL_TW LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_TW;
constexpr uint64_t k_tick_ns = uint64_t{TW_TICK_MS} * 1000000;
constexpr uint32_t k_ticks_per_second = 1000 / TW_TICK_MS;

// The process-wide wheel.
constinit static_record_t<tw_t> g_tw;

constexpr uint32_t _log2(uint32_t v) noexcept { return static_cast<uint32_t>(std::bit_width(v)) - 1; }

// The list that holds a timer due at `expire`, seen from reference tick `ref`
// (the next tick whose near slot will be run).
list_link_t *_tw_slot(tw_t *wheel, uint32_t expire, uint32_t ref) noexcept {
  const uint32_t delta = expire - ref;
  if (delta < TW_NEAR_SLOTS) return &wheel->slots[expire & (TW_NEAR_SLOTS - 1)];
  const uint32_t d = delta >> 7;
  const uint32_t l0 = (_log2(d) - 1) / 4;
  const uint32_t b = l0 == 0 ? 0 : 1u << (4 * l0 - 4);
  const uint32_t level = (_log2(d - b) - 1) / 4;  // d - b >= 2, so 0..5
  const uint32_t index = ((expire >> (4 * level + 7)) - 1) & (TW_LEVEL_SLOTS - 1);
  return &wheel->slots[TW_NEAR_SLOTS + TW_LEVEL_SLOTS * level + index];
}

void _tw_mark_near(tw_t *wheel, uint32_t slot) noexcept {
  wheel->near_map[slot >> 6] |= uint64_t{1} << (slot & 63);
}

void _tw_add(tw_t *wheel, tw_timer_t *timer, uint32_t ref) noexcept {
  list_link_t *slot = _tw_slot(wheel, timer->expire, ref);
  const auto index = static_cast<uint32_t>(slot - wheel->slots);
  if (index < TW_NEAR_SLOTS) _tw_mark_near(wheel, index);
  list_push_tail(slot, &timer->link);
}

// Ticks from `now` to the next tick whose near slot may hold timers (1..256),
// or 257 when none may.
uint32_t _tw_next_near(const tw_t *wheel, uint32_t now) noexcept {
  for (uint32_t d = 1; d <= TW_NEAR_SLOTS;) {
    const uint32_t slot = (now + d) & (TW_NEAR_SLOTS - 1);
    const uint64_t bits = wheel->near_map[slot >> 6] >> (slot & 63);
    if (bits) return d + static_cast<uint32_t>(std::countr_zero(bits));
    d += 64 - (slot & 63);
  }
  return TW_NEAR_SLOTS + 1;
}

// The monotonic clock in ticks; false when it cannot be read.
bool _tw_clock(uint64_t *ticks) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) == -1) return false;
  *ticks = static_cast<uint64_t>(now.tv_sec) * k_ticks_per_second +
           static_cast<uint64_t>(now.tv_nsec) / k_tick_ns;
  return true;
}

// The current tick: the clock's, or on a driven wheel its own.
uint32_t _tw_now(const tw_t *wheel) noexcept {
  uint64_t now;
  if (wheel->driven || !wheel->initialised || !_tw_clock(&now)) return wheel->tick.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(now);
}

// Ticks from `ref` to the next cascade that empties slot `index` of `level`:
// the ticks k * 2^(7 + 4 * level) with k & 31 == index.
uint64_t _tw_visit_distance(uint32_t ref, uint32_t level, uint32_t index) noexcept {
  const uint32_t shift = 7 + 4 * level;
  const uint64_t k0 = (uint64_t{ref} >> shift) + 1;
  const uint64_t k = k0 + ((index - k0) & (TW_LEVEL_SLOTS - 1));
  return (k << shift) - ref;
}

// The smallest distance from `ref` to the expiry of a timer of `list` (at least 1).
uint64_t _tw_list_min_distance(const list_link_t *list, uint32_t ref, uint64_t best) noexcept {
  for (const list_link_t *l = list->next; l != list; l = l->next) {
    const uint32_t d = container_of(l, &tw_timer_t::link)->expire - ref;
    best = std::min<uint64_t>(best, d == 0 ? 1 : d);
  }
  return best;
}

// Ticks from the wheel's tick to the first tick whose pass may run a timer, or
// 0 when no timer is armed. Never later than that pass; the ticks before it
// only file timers, which a later pass does just as well.
uint64_t _tw_next_due_nolock(tw_t *wheel) noexcept {
  const uint32_t ref = wheel->tick.load(std::memory_order_relaxed);
  constexpr uint64_t k_none = UINT64_MAX;
  uint64_t best = k_none;
  for (uint32_t d = _tw_next_near(wheel, ref); d <= TW_NEAR_SLOTS; d = _tw_next_near(wheel, ref)) {
    const uint32_t slot = (ref + d) & (TW_NEAR_SLOTS - 1);
    if (!list_empty(&wheel->slots[slot])) {
      best = d;
      break;
    }
    wheel->near_map[slot >> 6] &= ~(uint64_t{1} << (slot & 63));  // emptied by cancels
  }
  best = _tw_list_min_distance(&wheel->overflow, ref, best);
  for (uint32_t level = 0; level < TW_LEVELS; ++level) {
    for (uint32_t index = 0; index < TW_LEVEL_SLOTS; ++index) {
      const list_link_t *slot = &wheel->slots[TW_NEAR_SLOTS + TW_LEVEL_SLOTS * level + index];
      if (list_empty(slot)) continue;
      const uint64_t visit = _tw_visit_distance(ref, level, index);
      if (visit >= best) continue;
      best = std::max(visit, _tw_list_min_distance(slot, ref, best));
    }
  }
  return best == k_none ? 0 : best;
}

// Arms the timerfd for `distance` ticks after the wheel's tick (0: disarms it).
void _tw_arm_nolock(tw_t *wheel, uint64_t distance) noexcept {
  const uint32_t ref = wheel->tick.load(std::memory_order_relaxed);
  itimerspec spec{};
  if (distance != 0) {
    uint64_t now;
    if (!_tw_clock(&now)) now = ref;
    // The wheel's tick is never ahead of the clock; a due tick already passed fires at once.
    const uint64_t at = std::max<uint64_t>(now - static_cast<uint32_t>(static_cast<uint32_t>(now) - ref) + distance, 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / k_ticks_per_second);
    spec.it_value.tv_nsec = static_cast<long>((at % k_ticks_per_second) * k_tick_ns);
  }
  if (timerfd_settime(wheel->watch.fd, TFD_TIMER_ABSTIME, &spec, nullptr) == -1) {
    LOG_ERROR(k_log_level, "timerfd settime failed cause %s", strerror(errno));
    return;
  }
  wheel->armed = distance != 0;
  wheel->armed_tick = ref + static_cast<uint32_t>(distance);
}

tw_timer_t *_tw_pop(list_link_t *head) noexcept {
  return container_of(list_pop_head(head), &tw_timer_t::link);
}

// At a cascade: files the overflow timers due within `limit` ticks (and the
// first one beyond, which ends the drain).
void drain_dispatching(tw_t *wheel, uint32_t now, uint32_t limit) noexcept {
  int below = 0;
  while (tw_timer_t *timer = _tw_pop(&wheel->overflow)) {
    const uint32_t delta = timer->expire - now;
    _tw_add(wheel, timer, now);
    if (delta >= limit) break;
    ++below;
  }
  if (below) {
    LOG_WARN(LOG_LVL_WARN, "too much(%d) timer unable to dispatch on limit(%u)", below, limit);
  }
}

// Every 128 ticks: the level slots whose turn it is go to the front of the
// overflow list, from which they are filed two per tick.
void _tw_cascade(tw_t *wheel, uint32_t now) noexcept {
  list_link_t moved;
  uint32_t limit = 0;
  for (uint32_t level = 0; level < TW_LEVELS; ++level) {
    const uint32_t shift = 7 + 4 * level;
    const uint32_t index = (now >> shift) & (TW_LEVEL_SLOTS - 1);
    list_splice_tail(&moved, &wheel->slots[TW_NEAR_SLOTS + TW_LEVEL_SLOTS * level + index]);
    limit = 1u << shift;
    if ((now >> shift) & 15) break;
  }
  drain_dispatching(wheel, now, limit);
  list_splice_tail(&moved, &wheel->overflow);
  list_splice_tail(&wheel->overflow, &moved);
}

// Passes over the ticks on which nothing can happen (no cascade, nothing to
// re-file, an empty near slot), at most `left` - 1 of them; their number.
uint64_t _tw_skip_nolock(tw_t *wheel, uint64_t left) noexcept {
  if (!list_empty(&wheel->overflow)) return 0;
  const uint32_t cur = wheel->tick.load(std::memory_order_relaxed);
  const uint64_t idle =
      std::min<uint64_t>({TW_CASCADE_TICKS - (cur & (TW_CASCADE_TICKS - 1)), _tw_next_near(wheel, cur), left}) - 1;
  wheel->tick.store(cur + static_cast<uint32_t>(idle), std::memory_order_relaxed);
  return idle;
}

// One tick: the tick moves on, overflow timers are filed (two, or at a
// cascade the level slots whose turn it is). Returns the tick's near slot.
list_link_t *_tw_step_nolock(tw_t *wheel) noexcept {
  const uint32_t now = wheel->tick.load(std::memory_order_relaxed) + 1;
  wheel->tick.store(now, std::memory_order_relaxed);
  if (now & (TW_CASCADE_TICKS - 1)) {
    for (int k = 0; k < 2; ++k) {
      tw_timer_t *timer = _tw_pop(&wheel->overflow);
      if (!timer) break;
      _tw_add(wheel, timer, now);
    }
  } else {
    _tw_cascade(wheel, now);
  }
  return &wheel->slots[now & (TW_NEAR_SLOTS - 1)];
}

void _tw_clear_near(tw_t *wheel) noexcept {
  const uint32_t index = wheel->tick.load(std::memory_order_relaxed) & (TW_NEAR_SLOTS - 1);
  wheel->near_map[index >> 6] &= ~(uint64_t{1} << (index & 63));
}

// Brings the wheel's tick up to `now` when no timer is due until then (an
// idle wheel is not woken, so its tick falls behind the clock); the ticks
// passed only file timers.
void _tw_catch_up_idle_nolock(tw_t *wheel, uint32_t now) noexcept {
  const uint32_t tick = wheel->tick.load(std::memory_order_relaxed);
  const uint32_t behind = now - tick;
  if (behind == 0 || static_cast<int32_t>(behind) < 0) return;
  if (wheel->armed && wheel->armed_tick - tick <= behind) return;  // a pass is due
  for (uint64_t left = behind; left > 0; --left) {
    left -= _tw_skip_nolock(wheel, left);
    // A due timer is left to the pass (only when the timerfd could not be set).
    const uint32_t next = wheel->tick.load(std::memory_order_relaxed) + 1;
    if (!list_empty(&wheel->slots[next & (TW_NEAR_SLOTS - 1)])) return;
    (void)_tw_step_nolock(wheel);
    _tw_clear_near(wheel);
  }
}

// Runs `ticks` ticks on the calling thread, or with `to_clock` those up to
// the clock: the tick handler proper. The process-wide lock is released
// meanwhile and taken around each callback (always on the default loop;
// elsewhere when the caller held it). The ticks on which nothing can happen
// are passed over at once. A wheel with a timerfd is then armed for its next
// due tick.
int timer_watch_handler(tw_t *wheel, uint64_t ticks, bool to_clock) noexcept {
  el_t *loop = wheel->loop;
  const bool held = global_unlock() == 0;
  const bool wrap = held || loop->is_default;
  int ran = 0;
  pthread_mutex_lock(&loop->mutex);
  if (to_clock) {
    const uint32_t behind = _tw_now(wheel) - wheel->tick.load(std::memory_order_relaxed);
    ticks = static_cast<int32_t>(behind) > 0 ? behind : 0;
  }
  wheel->busy.store(1, std::memory_order_relaxed);
  wheel->runner = pthread_self();
  for (uint64_t left = ticks; left > 0; --left) {
    left -= _tw_skip_nolock(wheel, left);
    list_link_t *slot = _tw_step_nolock(wheel);
    while (tw_timer_t *timer = _tw_pop(slot)) {
      if (!timer->handler) {
        LOG_WARN(LOG_LVL_WARN, "null handler");
        continue;
      }
      int g;
      if (!el_call_begin_nolock(loop, &wheel->timer_call, timer, wrap, &g)) continue;
      const tw_timer_handler_t handler = timer->handler;
      pthread_mutex_unlock(&loop->mutex);
      handler(timer);
      el_call_end(loop, &wheel->timer_call, g);
      ++ran;
    }
    _tw_clear_near(wheel);
  }
  if (!wheel->driven) _tw_arm_nolock(wheel, _tw_next_due_nolock(wheel));
  wheel->busy.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&loop->mutex);
  if (held) (void)global_lock();
  return ran;
}

// The timerfd's watch callback: armed for the next due tick, it fires only
// then; the pass runs every tick up to the clock, so a late one catches up.
void timer_watch_handler(el_watch_t *watch, uint32_t) noexcept {
  tw_t *wheel = container_of(watch, &tw_t::watch);
  uint64_t expirations = 0;
  const ssize_t n = ::read(watch->fd, &expirations, sizeof expirations);
  if (n == -1) {
    if (errno != EAGAIN) LOG_ERROR(k_log_level, "read timerfd failed cause %s", strerror(errno));
  } else if (n != static_cast<ssize_t>(sizeof expirations)) {
    LOG_ERROR(k_log_level, "read timerfd return %d bytes", static_cast<int>(n));
  }
  wheel->wakeups.fetch_add(1, std::memory_order_relaxed);
  (void)timer_watch_handler(wheel, 0, true);
}

// A timerfd on the monotonic clock, not armed yet.
int create_timerfd() noexcept {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd == -1) LOG_ERROR(k_log_level, "create timerfd failed cause %s", strerror(errno));
  return fd;
}

// Under the loop mutex: cancels the pending call of a timer that the wheel
// took out of its slot. True when there was one.
bool _tw_cancel_pending_nolock(tw_t *wheel, const tw_timer_t *timer) noexcept {
  if (wheel->timer_call.rec != timer || wheel->timer_call.running) return false;
  wheel->timer_call.rec = nullptr;
  return true;
}

}  // namespace

tw_t *tw_default() noexcept { return &g_tw.value; }

int tw_init(tw_t *wheel, el_t *loop) noexcept {
  if (!wheel || !loop) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (wheel->initialised) {
    LOG_WARN(k_log_level, "duplicated init");
    return 0;
  }
  uint64_t ticks;
  if (!_tw_clock(&ticks)) {
    LOG_ERROR(k_log_level, "clock gettime failed cause %s", strerror(errno));
    return -1;
  }
  const int fd = create_timerfd();
  if (fd < 0) {
    LOG_ERROR(k_log_level, "get timerfd failed");
    return -1;
  }
  wheel->loop = loop;
  wheel->busy.store(0, std::memory_order_relaxed);
  wheel->tick.store(static_cast<uint32_t>(ticks), std::memory_order_relaxed);
  wheel->armed = 0;
  wheel->wakeups.store(0, std::memory_order_relaxed);
  wheel->watch.fd = fd;
  const int r = el_watch_register(loop, &wheel->watch, EPOLLIN, timer_watch_handler);
  if (r < 0) {
    LOG_ERROR(k_log_level, "register watch failed(%d)", r);
    ::close(fd);
    wheel->watch = el_watch_t{};
    wheel->loop = nullptr;
    return -1;
  }
  wheel->initialised = 1;
  return 0;
}

int tw_init_driven(tw_t *wheel, el_t *loop, uint32_t start_tick) noexcept {
  if (!wheel || !loop) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (wheel->initialised) {
    LOG_WARN(k_log_level, "duplicated init");
    return 0;
  }
  wheel->loop = loop;
  wheel->busy.store(0, std::memory_order_relaxed);
  wheel->tick.store(start_tick, std::memory_order_relaxed);
  wheel->driven = 1;
  wheel->initialised = 1;
  return 0;
}

int tw_advance(tw_t *wheel, uint32_t ticks) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!wheel->initialised) {
    LOG_ERROR(k_log_level, "not initialized");
    return -1;
  }
  if (!wheel->driven) {
    LOG_ERROR(k_log_level, "the wheel follows its timerfd");
    return -EINVAL;
  }
  return timer_watch_handler(wheel, ticks, false);
}

void tw_exit(tw_t *wheel) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!wheel->initialised) return;
  const int g = global_lock();
  el_t *loop = wheel->loop;
  // Waits for a tick in progress; that tick may need the lock we hold, which
  // the unregister lends it meanwhile.
  if (!wheel->driven) (void)el_watch_unregister(loop, &wheel->watch);
  unsigned orphans = 0;
  {
    mutex_guard guard(&loop->mutex);
    while (_tw_pop(&wheel->overflow)) ++orphans;
    for (list_link_t &slot : wheel->slots) {
      while (list_pop_head(&slot)) ++orphans;
    }
    for (uint64_t &bits : wheel->near_map) bits = 0;
    wheel->timer_call = el_inflight_t{};
  }
  if (orphans) LOG_ERROR(k_log_level, "orphan timer(%u) when exit", orphans);
  if (wheel->watch.fd >= 0) ::close(wheel->watch.fd);
  wheel->watch = el_watch_t{};
  wheel->loop = nullptr;
  wheel->busy.store(0, std::memory_order_relaxed);
  wheel->tick.store(0, std::memory_order_relaxed);
  wheel->runner = pthread_t{};
  wheel->armed = 0;
  wheel->wakeups.store(0, std::memory_order_relaxed);
  wheel->driven = 0;
  wheel->initialised = 0;
  if (g == 0) global_unlock();
}

int tw_timer_register(tw_t *wheel, tw_timer_t *timer, uint64_t ms,
                      tw_timer_handler_t handler) noexcept {
  if (!wheel || !timer) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!handler && !timer->handler) {
    LOG_ERROR(k_log_level, "handler should not be null");
    return -EINVAL;
  }
  if (!wheel->initialised) {
    LOG_ERROR(k_log_level, "not initialized");
    return -1;
  }
  mutex_guard guard(&wheel->loop->mutex);
  const bool busy = wheel->busy.load(std::memory_order_relaxed);
  int r = 0;
  if (list_linked(&timer->link)) {
    list_remove(&timer->link);
    r = 1;
  } else if (_tw_cancel_pending_nolock(wheel, timer)) {
    r = 1;
  }
  // While busy the current tick's slot is still being run, so it is the
  // reference. Otherwise the wheel's tick may lag the clock: it moves up
  // first, or when a pass is due anyway the timer is filed from the old tick
  // with an expiry reckoned from the clock.
  uint32_t now = wheel->tick.load(std::memory_order_relaxed);
  if (!busy && !wheel->driven) {
    const uint32_t clock = _tw_now(wheel);
    _tw_catch_up_idle_nolock(wheel, clock);
    if (static_cast<int32_t>(clock - now) > 0) now = clock;
  }
  timer->expire = now + tw_ms_to_ticks(ms, busy);
  const uint32_t tick = wheel->tick.load(std::memory_order_relaxed);
  _tw_add(wheel, timer, busy ? tick : tick + 1);
  if (handler) timer->handler = handler;
  // The timerfd waits for the earliest due timer; a pass in progress sets it when done.
  if (!busy && !wheel->driven && (!wheel->armed || timer->expire - tick < wheel->armed_tick - tick))
    _tw_arm_nolock(wheel, timer->expire - tick);
  return r;
}

int tw_timer_unregister(tw_t *wheel, tw_timer_t *timer) noexcept {
  if (!wheel || !timer) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!wheel->initialised) {
    LOG_ERROR(k_log_level, "not initialized");
    return -1;
  }
  el_t *loop = wheel->loop;
  bool dropped = false;
  int r;
  {
    mutex_guard guard(&loop->mutex);
    const bool queued = list_linked(&timer->link);  // armed, or queued as a task of the loop
    if (queued) list_remove(&timer->link);
    // A timer armed again while its handler runs is also waited for.
    const bool on_wheel = wheel->busy.load(std::memory_order_relaxed) &&
                          pthread_equal(wheel->runner, pthread_self());
    r = el_inflight_cancel_nolock(loop, &wheel->timer_call, timer, on_wheel, &dropped);
    if (r == 0) {
      r = el_inflight_cancel_nolock(loop, &loop->task_call, tw_timer_as_task(timer),
                                    el_on_dispatcher_nolock(loop), &dropped);
    }
    if (queued) r = 1;
  }
  if (dropped) (void)global_lock();
  return r;
}

int tw_is_busy(const tw_t *wheel) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return wheel->busy.load(std::memory_order_relaxed);
}

uint32_t tw_get_tick(const tw_t *wheel) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  return _tw_now(wheel);
}

uint32_t tw_get_second(const tw_t *wheel) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  return _tw_now(wheel) / k_ticks_per_second;
}

uint64_t tw_get_millisecond(const tw_t *wheel) noexcept {
  if (!wheel) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  return uint64_t{_tw_now(wheel)} * TW_TICK_MS;
}

uint32_t tw_get_tick_ms() noexcept { return TW_TICK_MS; }

uint64_t tw_next_due(tw_t *wheel) noexcept {
  if (!wheel || !wheel->initialised) return 0;
  mutex_guard guard(&wheel->loop->mutex);
  return _tw_next_due_nolock(wheel);
}

uint32_t tw_wakeups(const tw_t *wheel) noexcept {
  return wheel ? wheel->wakeups.load(std::memory_order_relaxed) : 0;
}

size_t tw_timer_count(tw_t *wheel) noexcept {
  if (!wheel || !wheel->initialised) return 0;
  mutex_guard guard(&wheel->loop->mutex);
  size_t n = list_count(&wheel->overflow);
  for (const list_link_t &slot : wheel->slots) n += list_count(&slot);
  return n;
}
