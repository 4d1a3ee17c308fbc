// Timer wheel: every timer of the daemon, on a hierarchical wheel that ticks
// in 50 ms steps on the default loop. Its tick is also the daemon's coarse
// clock (50 ms steps of the monotonic clock).
//
// The wheel's timerfd is armed for the first tick whose pass may run a timer,
// not for every tick: an idle daemon is not woken at all, a busy one only
// when a timer is due. A pass runs every tick up to the clock in turn (the
// ticks before a due one only file timers, which they do as well late), so a
// late wake-up catches up; the getters read the clock.
//
// Timers are records embedded in their owners: arming, re-arming and
// cancelling are a few list operations under the loop's mutex and never
// allocate. Any thread may arm or cancel. Callbacks run on the loop thread
// with the process-wide lock held (on the default loop), never with the
// loop's mutex held; a callback may re-arm or cancel itself or any other
// timer, and a timer armed for 0 ms from inside a callback runs in the same
// pass. The tick handler releases the process-wide lock while it walks the
// slots and takes it again around each callback.
//
// Cancelling from another thread (tw_timer_unregister) follows the loop's
// rules in el.h: a timer the wheel has taken out of its slot whose handler
// has not started yet is cancelled (result 1); a running handler is waited
// for, except on the wheel's own thread (a callback may cancel itself);
// holding the process-wide lock meanwhile is allowed; holding any other lock
// that the handler takes is not. Re-arming a timer whose call is pending
// replaces that call (result 1). After tw_timer_unregister returns, the
// handler does not run and is not running, so the owner may be freed.
//
// Driving the wheel from a test: tw_init_driven() binds a wheel to a loop
// without a timerfd, starting at any tick (e.g. just before the 32-bit
// wrap), and tw_advance() runs the given number of ticks on the calling
// thread exactly as the timerfd would (cascades, overflow re-filing, due
// timers, process-wide lock around callbacks on the default loop), passing
// over at once the ticks on which nothing can happen. Timers of hours or
// days are tested in microseconds this way; nothing else changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/el.h"
#include "platform/list.h"

struct tw_timer_t;
// Handlers run on a loop thread: they throw nothing.
using tw_timer_handler_t = void (*)(tw_timer_t *timer) noexcept;

// A timer, embedded in its owner; unlinked (self-linked) when not armed. Its
// first fields have the layout of el_task_t, so an owner may use one record
// alternately as its timer and as a deferred task of the wheel's loop (see
// tw_timer_as_task); then give the handler on every arm and every queuing,
// and cancel with tw_timer_unregister, which finds the record in either role.
struct tw_timer_t {
  list_link_t link{};
  tw_timer_handler_t handler = nullptr;
  uint32_t expire = 0;  // tick at which it is due
};
static_assert(offsetof(tw_timer_t, link) == offsetof(el_task_t, link));
static_assert(offsetof(tw_timer_t, handler) == offsetof(el_task_t, handler));
static_assert(sizeof(tw_timer_handler_t) == sizeof(el_task_handler_t));

inline el_task_t *tw_timer_as_task(tw_timer_t *timer) noexcept {
  return reinterpret_cast<el_task_t *>(timer);
}

inline constexpr uint32_t TW_TICK_MS = 50;
inline constexpr uint32_t TW_NEAR_SLOTS = 256;
inline constexpr uint32_t TW_LEVELS = 6;
inline constexpr uint32_t TW_LEVEL_SLOTS = 32;
inline constexpr uint32_t TW_SLOTS = TW_NEAR_SLOTS + TW_LEVELS * TW_LEVEL_SLOTS;
inline constexpr uint32_t TW_CASCADE_TICKS = 128;

// Ticks from now until a timer of `ms` milliseconds is due: rounded up to
// whole ticks and capped at 2^32 - 1; 0 ms is the next tick, or this very
// pass when armed while the wheel runs its due timers (`busy`).
constexpr uint32_t tw_ms_to_ticks(uint64_t ms, bool busy = false) noexcept {
  if (ms == 0) return busy ? 0 : 1;
  const uint64_t n = ms / TW_TICK_MS + (ms % TW_TICK_MS != 0);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}
static_assert(tw_ms_to_ticks(0) == 1 && tw_ms_to_ticks(0, true) == 0);
static_assert(tw_ms_to_ticks(1) == 1 && tw_ms_to_ticks(50) == 1 && tw_ms_to_ticks(51) == 2);
static_assert(tw_ms_to_ticks(UINT64_MAX) == UINT32_MAX);

// Wrap-safe order of two ticks: a comes before b.
constexpr bool tw_tick_before(uint32_t a, uint32_t b) noexcept {
  return static_cast<int32_t>(a - b) < 0;
}
static_assert(tw_tick_before(0xFFFFFFF0u, 5u) && !tw_tick_before(5u, 0xFFFFFFF0u));

// The wheel. Its lists are guarded by its loop's mutex. Slots 0..255 are the
// near wheel (slot tick & 255 holds the timers due at that tick); slots
// 256 + 32 * L .. + 31 are level L (0..5).
struct tw_t {
  el_t *loop = nullptr;
  el_watch_t watch;                  // the timerfd (fd -1 on a driven wheel)
  std::atomic<uint8_t> busy{0};      // set while the due timers run
  uint8_t initialised = 0;
  uint8_t driven = 0;                // ticked by tw_advance, no timerfd
  uint8_t armed = 0;                 // the timerfd waits for armed_tick
  uint32_t armed_tick = 0;
  std::atomic<uint32_t> tick{0};     // the last tick passed; a driven wheel's clock
  std::atomic<uint32_t> wakeups{0};  // timerfd wake-ups
  pthread_t runner{};                // the thread running the due timers
  el_inflight_t timer_call;          // the timer taken out of its slot to be called
  uint64_t near_map[TW_NEAR_SLOTS / 64]{};  // near slots that may hold timers
  list_link_t overflow;
  list_link_t slots[TW_SLOTS];
};

// The process-wide wheel (bound to the default loop by start-up).
[[nodiscard]] tw_t *tw_default() noexcept;

// Reads the monotonic clock for the tick and watches a 50 ms timerfd on the
// loop. 0, or -1 on failure (-22 without a wheel or loop); a second call warns
// "duplicated init" and returns 0.
[[nodiscard]] int tw_init(tw_t *wheel, el_t *loop) noexcept;
// A wheel on `loop` without timerfd, starting at `start_tick`, ticked only by
// tw_advance. 0, -22, or 0 with "duplicated init".
[[nodiscard]] int tw_init_driven(tw_t *wheel, el_t *loop, uint32_t start_tick) noexcept;
// Runs `ticks` ticks of a driven wheel on the calling thread; the number of
// callbacks run, -22 for a wheel that is missing or not driven, -1 when not
// initialised. Not from inside a callback of the wheel.
int tw_advance(tw_t *wheel, uint32_t ticks) noexcept;
// Unwatches the timerfd (waiting for a tick in progress), unlinks every armed
// timer ("orphan timer" when any), closes the timerfd and returns the record to
// its pristine state; under the process-wide lock.
void tw_exit(tw_t *wheel) noexcept;

// (Re)arms a timer `ms` milliseconds from now; `handler` is stored when given.
// 1 when it was armed (or its call pending) before, 0 when not; -22 for a
// missing wheel/timer or no handler at all; -1 when not initialised.
int tw_timer_register(tw_t *wheel, tw_timer_t *timer, uint64_t ms,
                      tw_timer_handler_t handler) noexcept;
// Disarms; 1 when it was armed (or its call pending), 0 when not; -22; -1 when
// not initialised. See above for calls from other threads.
int tw_timer_unregister(tw_t *wheel, tw_timer_t *timer) noexcept;

// 1 while the wheel runs its due timers, else 0; -22 without a wheel.
[[nodiscard]] int tw_is_busy(const tw_t *wheel) noexcept;
// The tick (50 ms steps of the monotonic clock); 0 without a wheel.
[[nodiscard]] uint32_t tw_get_tick(const tw_t *wheel) noexcept;
// tick / 20; 0 without a wheel.
[[nodiscard]] uint32_t tw_get_second(const tw_t *wheel) noexcept;
// tick * 50; 0 without a wheel.
[[nodiscard]] uint64_t tw_get_millisecond(const tw_t *wheel) noexcept;
// 50.
[[nodiscard]] uint32_t tw_get_tick_ms() noexcept;
// Armed timers (teardown checks; walks every slot).
[[nodiscard]] size_t tw_timer_count(tw_t *wheel) noexcept;
// Ticks from the wheel's last tick to the first whose pass may run a timer,
// never later than that (what the timerfd is armed for); 0 when no timer is armed.
[[nodiscard]] uint64_t tw_next_due(tw_t *wheel) noexcept;
// How often the timerfd woke the wheel.
[[nodiscard]] uint32_t tw_wakeups(const tw_t *wheel) noexcept;
