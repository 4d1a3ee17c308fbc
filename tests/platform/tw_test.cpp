#include "platform/tw.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_lock.h"
#include "platform/raii.h"

namespace {

struct rec_t {
  tw_timer_t timer;
  int id = 0;
  uint32_t fired_at = 0;
  int fires = 0;
};
rec_t *rec_of(tw_timer_t *t) { return container_of(t, &rec_t::timer); }
void reset(rec_t &r) {
  r.fires = 0;
  r.fired_at = 0;
}

tw_t *g_wheel;
void record_cb(tw_timer_t *t) noexcept {
  rec_t *r = rec_of(t);
  r->fired_at = tw_get_tick(g_wheel);
  ++r->fires;
}

// A wheel on a loop of the fast kind, ticked by the test.
class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(&loop_), 0);
    start(1000);
  }
  void TearDown() override {
    EXPECT_EQ(tw_timer_count(&wheel_), 0u);
    tw_exit(&wheel_);
    el_exit(&loop_);
  }
  void start(uint32_t tick) {
    tw_exit(&wheel_);
    ASSERT_EQ(tw_init_driven(&wheel_, &loop_, tick), 0);
    g_wheel = &wheel_;
  }
  el_t loop_;
  tw_t wheel_;
};

TEST_F(Wheel, MillisecondsRoundUpToTicks) {
  struct {
    uint64_t ms;
    uint32_t ticks;
  } const cases[] = {{0, 1}, {1, 1}, {50, 1}, {51, 2}, {1000, 20}, {12801, 257}, {1000000, 20000}};
  for (uint32_t start_tick : {1000u, 0xFFFFFFFFu - 10000u}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "start " << start_tick << " ms " << c.ms);
      start(start_tick);
      rec_t r;
      scope_exit disarm([&] { (void)tw_timer_unregister(&wheel_, &r.timer); });
      ASSERT_EQ(tw_timer_register(&wheel_, &r.timer, c.ms, record_cb), 0);
      ASSERT_GE(tw_advance(&wheel_, c.ticks - 1), 0);
      EXPECT_EQ(r.fires, 0);
      EXPECT_EQ(tw_advance(&wheel_, 1), 1);
      EXPECT_EQ(r.fires, 1);
      EXPECT_EQ(r.fired_at, start_tick + c.ticks);
    }
  }
}

TEST_F(Wheel, ZeroMillisecondsInsideACallbackRunsInTheSamePass) {
  static rec_t first, second;
  reset(first);
  reset(second);
  ASSERT_EQ(tw_timer_register(&wheel_, &first.timer, 100, [](tw_timer_t *t) noexcept {
              record_cb(t);
              EXPECT_EQ(tw_is_busy(g_wheel), 1);
              EXPECT_EQ(tw_timer_register(g_wheel, &second.timer, 0, record_cb), 0);
            }),
            0);
  EXPECT_EQ(tw_advance(&wheel_, 2), 2);
  EXPECT_EQ(second.fires, 1);
  EXPECT_EQ(second.fired_at, first.fired_at);
  // From outside a callback (a socket callback, say) 0 ms is the next tick.
  EXPECT_EQ(tw_is_busy(&wheel_), 0);
  EXPECT_EQ(tw_timer_register(&wheel_, &second.timer, 0, nullptr), 0);
  EXPECT_EQ(tw_advance(&wheel_, 1), 1);
  EXPECT_EQ(second.fired_at, tw_get_tick(&wheel_));
}

TEST_F(Wheel, ReArmMovesTheTimerAndCancelDisarms) {
  rec_t r;
  EXPECT_EQ(tw_timer_register(&wheel_, &r.timer, 100000, record_cb), 0);
  EXPECT_EQ(tw_timer_register(&wheel_, &r.timer, 100, nullptr), 1);  // moved, not duplicated
  EXPECT_EQ(tw_timer_count(&wheel_), 1u);
  EXPECT_EQ(tw_advance(&wheel_, 2100), 1);
  EXPECT_EQ(r.fires, 1);
  EXPECT_EQ(tw_timer_register(&wheel_, &r.timer, 100, nullptr), 0);
  EXPECT_EQ(tw_timer_unregister(&wheel_, &r.timer), 1);
  EXPECT_EQ(tw_timer_unregister(&wheel_, &r.timer), 0);
  EXPECT_EQ(tw_advance(&wheel_, 10), 0);
  rec_t bare;
  EXPECT_EQ(tw_timer_register(&wheel_, &bare.timer, 1, nullptr), -EINVAL);
  EXPECT_EQ(tw_timer_register(nullptr, &bare.timer, 1, record_cb), -EINVAL);
}

TEST_F(Wheel, GettersAndUninitialisedWheel) {
  start(12345);
  EXPECT_EQ(tw_get_tick(&wheel_), 12345u);
  EXPECT_EQ(tw_get_second(&wheel_), 617u);
  EXPECT_EQ(tw_get_millisecond(&wheel_), 617250u);
  EXPECT_EQ(tw_get_tick_ms(), 50u);
  tw_t idle;
  rec_t r;
  EXPECT_EQ(tw_timer_register(&idle, &r.timer, 1, record_cb), -1);
  EXPECT_EQ(tw_timer_unregister(&idle, &r.timer), -1);
  EXPECT_EQ(tw_is_busy(nullptr), -EINVAL);
}

TEST_F(Wheel, ExitUnlinksOrphansAndRestoresThePristineState) {
  rec_t a, b;
  ASSERT_EQ(tw_timer_register(&wheel_, &a.timer, 10, record_cb), 0);
  ASSERT_EQ(tw_timer_register(&wheel_, &b.timer, 10000000, record_cb), 0);
  testing::internal::CaptureStdout();
  tw_exit(&wheel_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]tw_exit: orphan timer(2) when exit\r\n");
  EXPECT_FALSE(list_linked(&a.timer.link));
  EXPECT_FALSE(list_linked(&b.timer.link));
  EXPECT_EQ(wheel_.initialised, 0);
  EXPECT_EQ(wheel_.loop, nullptr);
  start(7);
}

TEST_F(Wheel, RecordUsedAsTimerAndAsTaskIsCancelledEitherWay) {
  rec_t r;
  ASSERT_EQ(el_defer_task(&loop_, tw_timer_as_task(&r.timer), [](el_task_t *) noexcept {}), 0);
  EXPECT_EQ(tw_timer_unregister(&wheel_, &r.timer), 1);
  EXPECT_EQ(el_run_once(&loop_, 0), 0);
  ASSERT_EQ(tw_timer_register(&wheel_, &r.timer, 50, record_cb), 0);
  EXPECT_EQ(el_undefer_task(&loop_, tw_timer_as_task(&r.timer)), 1);
}

// ---- model-based: random arms, re-arms and cancels over driven spans ---------

struct model_t {
  tw_t *wheel;
  std::mt19937 rng;
  int max_bucket;
  std::vector<rec_t> recs;
  std::vector<uint32_t> due;
  std::vector<bool> armed;
  uint64_t fires = 0;
  bool quiet = false;  // callbacks arm nothing (the final drain)

  uint64_t random_ms() {
    const int bucket = std::uniform_int_distribution<int>(0, max_bucket)(rng);
    // 0 ms; within the near wheel; then each level's reach (ticks * 50 ms).
    static constexpr uint64_t k_top[] = {0, 12800, 204800, 50ull << 16, 50ull << 20, 50ull << 24,
                                         50ull << 28};
    if (bucket == 0) return std::uniform_int_distribution<int>(0, 4)(rng) ? 1 : 0;
    return std::uniform_int_distribution<uint64_t>(1, k_top[bucket])(rng);
  }
  void arm(size_t i) {
    const bool busy = tw_is_busy(wheel) == 1;
    const uint64_t ms = random_ms();
    const uint32_t now = tw_get_tick(wheel);
    EXPECT_EQ(tw_timer_register(wheel, &recs[i].timer, ms, nullptr), armed[i] ? 1 : 0);
    // Due after the rounded-up ticks; 0 ms while busy is this very tick.
    due[i] = now + (ms == 0 ? (busy ? 0 : 1) : static_cast<uint32_t>((ms + 49) / 50));
    armed[i] = true;
  }
  void cancel(size_t i) {
    EXPECT_EQ(tw_timer_unregister(wheel, &recs[i].timer), armed[i] ? 1 : 0);
    armed[i] = false;
  }
  void random_op() {
    const size_t i = std::uniform_int_distribution<size_t>(0, recs.size() - 1)(rng);
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      cancel(i);
    } else {
      arm(i);
    }
  }
};
model_t *g_model;

void model_cb(tw_timer_t *t) noexcept {
  model_t &m = *g_model;
  const int id = rec_of(t)->id;
  EXPECT_TRUE(m.armed[id]) << "timer " << id << " fired while not armed";
  EXPECT_EQ(tw_get_tick(m.wheel), m.due[id]) << "timer " << id;
  m.armed[id] = false;
  ++m.fires;
  if (m.quiet) return;
  const int what = std::uniform_int_distribution<int>(0, 9)(m.rng);
  if (what < 3) m.arm(static_cast<size_t>(id));  // re-arm itself (0 ms: this pass)
  if (what >= 7) m.random_op();                  // arm or cancel another
}

TEST_F(Wheel, ModelEveryTimerFiresOnItsDueTick) {
  struct {
    uint32_t start;
    int max_bucket;
    int steps;
    uint32_t max_jump;
  } const runs[] = {
      {0, 3, 3000, 200},
      {0xFFFFFFFFu - 300000u, 4, 3000, 1000},  // the 32-bit wrap: every level wraps
      {(1u << 24) - 5000u, 4, 2000, 3000},     // level 3 wraps
      {0x7FFFFF00u, 5, 400, 60000},            // sign change of tick differences
      {0xF0000000u, 6, 300, 1u << 20},         // level 5, then the wrap
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(testing::Message() << "start " << run.start);
    start(run.start);
    model_t m{&wheel_, std::mt19937(run.start ^ 0x5eed), run.max_bucket, std::vector<rec_t>(96),
              std::vector<uint32_t>(96), std::vector<bool>(96), 0};
    g_model = &m;
    scope_exit disarm([&] {
      for (rec_t &r : m.recs) (void)tw_timer_unregister(&wheel_, &r.timer);
    });
    for (size_t i = 0; i < m.recs.size(); ++i) {
      m.recs[i].id = static_cast<int>(i);
      m.recs[i].timer.handler = model_cb;
    }
    std::uniform_int_distribution<uint32_t> jump(1, run.max_jump);
    for (int step = 0; step < run.steps && !HasFailure(); ++step) {
      for (int k = std::uniform_int_distribution<int>(0, 3)(m.rng); k > 0; --k) m.random_op();
      // What the timerfd would wait for: the earliest due timer, wherever it is filed.
      const uint32_t now = tw_get_tick(&wheel_);
      uint64_t next = 0;
      for (size_t i = 0; i < m.armed.size(); ++i) {
        if (m.armed[i] && (next == 0 || m.due[i] - now < next)) next = m.due[i] - now;
      }
      EXPECT_EQ(tw_next_due(&wheel_), next) << "step " << step;
      EXPECT_GE(tw_advance(&wheel_, jump(m.rng)), 0);
    }
    // Drive on until every timer still armed has fired.
    m.quiet = true;
    uint32_t last = tw_get_tick(&wheel_);
    for (size_t i = 0; i < m.armed.size(); ++i) {
      if (m.armed[i] && tw_tick_before(last, m.due[i])) last = m.due[i];
    }
    EXPECT_GE(tw_advance(&wheel_, last - tw_get_tick(&wheel_)), 0);
    for (size_t i = 0; i < m.armed.size(); ++i) EXPECT_FALSE(m.armed[i]) << "timer " << i << " lost";
    EXPECT_EQ(tw_timer_count(&wheel_), 0u);
    EXPECT_GT(m.fires, 300u);
  }
}

TEST_F(Wheel, TimersOfEveryLevelFireOnTime) {
  // One timer per level reach, armed just before the 32-bit wrap.
  start(0xFFFFFFFFu - 1000u);
  const uint64_t ms[] = {50,          12800,       204800,      50ull << 16,
                         50ull << 20, 50ull << 24, 50ull << 28, 50ull * ((1ull << 28) + (1ull << 26))};
  std::vector<rec_t> recs(std::size(ms));
  scope_exit disarm([&] {
    for (rec_t &r : recs) (void)tw_timer_unregister(&wheel_, &r.timer);
  });
  const uint32_t t0 = tw_get_tick(&wheel_);
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(tw_timer_register(&wheel_, &recs[i].timer, ms[i], record_cb), 0);
  }
  ASSERT_GE(tw_advance(&wheel_, static_cast<uint32_t>(ms[recs.size() - 1] / 50)), 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].fires, 1) << i;
    EXPECT_EQ(recs[i].fired_at, t0 + static_cast<uint32_t>(ms[i] / 50)) << i;
  }
}

TEST_F(Wheel, BacklogOfOneCoarseSlotIsDrainedAtTheLevelBoundary) {
  // Far more timers in one level-1 slot than two re-filings a tick place
  // before they are due: the drain at the next level-1 boundary files the
  // rest (with a warning), and every one fires on its tick.
  start(0);
  std::mt19937 rng(7);
  std::vector<rec_t> recs(6000);
  scope_exit disarm([&] {
    for (rec_t &r : recs) (void)tw_timer_unregister(&wheel_, &r.timer);
  });
  for (rec_t &r : recs) {
    r.id = static_cast<int>(std::uniform_int_distribution<uint32_t>(6200, 8100)(rng));
    ASSERT_EQ(tw_timer_register(&wheel_, &r.timer, 50ull * static_cast<uint32_t>(r.id), record_cb), 0);
  }
  testing::internal::CaptureStdout();
  ASSERT_GE(tw_advance(&wheel_, 8200), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const rec_t &r : recs) {
    ASSERT_EQ(r.fires, 1);
    ASSERT_EQ(r.fired_at, static_cast<uint32_t>(r.id));
  }
  EXPECT_NE(out.find("[WARN]drain_dispatching: too much("), std::string::npos);
}

// ---- cross-thread cancel on the default loop -----------------------------------

std::binary_semaphore g_entered{0}, g_gate{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_done{false};

class DefaultWheel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_done = false;
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(&wheel_, el_default(), 0), 0);
  }
  void TearDown() override {
    EXPECT_EQ(tw_timer_count(&wheel_), 0u);
    tw_exit(&wheel_);
    el_exit(el_default());
  }
  template <class P>
  void wait_until(P pred) {
    for (;;) {
      pthread_mutex_lock(&el_default()->mutex);
      const bool done = pred();
      pthread_mutex_unlock(&el_default()->mutex);
      if (done) return;
      sched_yield();
    }
  }
  tw_t wheel_;
};

TEST_F(DefaultWheel, CallbacksRunUnderTheProcessWideLock) {
  static bool held;
  held = false;
  rec_t r;
  ASSERT_EQ(tw_timer_register(&wheel_, &r.timer, 1,
                              [](tw_timer_t *) noexcept { held = global_lock_held(); }),
            0);
  ASSERT_EQ(global_lock(), 0);
  EXPECT_EQ(tw_advance(&wheel_, 1), 1);  // released while walking, retaken around the call
  EXPECT_TRUE(held);
  EXPECT_TRUE(global_lock_held());
  EXPECT_EQ(global_unlock(), 0);
}

TEST_F(DefaultWheel, CancelBeforeTheHandlerStartedPreventsTheCall) {
  auto *r = new rec_t;
  ASSERT_EQ(tw_timer_register(&wheel_, &r->timer, 1, [](tw_timer_t *) noexcept { ++g_calls; }), 0);
  ASSERT_EQ(global_lock(), 0);
  std::thread ticker([this] { EXPECT_EQ(tw_advance(&wheel_, 1), 0); });
  // Out of its slot, the wheel waits for the lock we hold.
  wait_until([&] { return wheel_.timer_call.rec == &r->timer; });
  EXPECT_FALSE(list_linked(&r->timer.link));
  EXPECT_EQ(tw_timer_unregister(&wheel_, &r->timer), 1);
  delete r;
  EXPECT_EQ(global_unlock(), 0);
  ticker.join();
  EXPECT_EQ(g_calls, 0);
}

TEST_F(DefaultWheel, ReArmBeforeTheHandlerStartedReplacesTheCall) {
  static rec_t r;
  reset(r);
  ASSERT_EQ(tw_timer_register(&wheel_, &r.timer, 1, record_cb), 0);
  g_wheel = &wheel_;
  ASSERT_EQ(global_lock(), 0);
  std::thread ticker([this] { EXPECT_EQ(tw_advance(&wheel_, 1), 0); });
  wait_until([&] { return wheel_.timer_call.rec == &r.timer; });
  EXPECT_EQ(tw_timer_register(&wheel_, &r.timer, 50, nullptr), 1);
  EXPECT_EQ(global_unlock(), 0);
  ticker.join();
  EXPECT_EQ(r.fires, 0);
  EXPECT_EQ(tw_advance(&wheel_, 1), 1);
  EXPECT_EQ(r.fires, 1);
}

TEST_F(DefaultWheel, CancelFromAnotherThreadWaitsForTheRunningHandler) {
  static tw_t *wheel;
  static bool rearm;
  wheel = &wheel_;
  for (const bool again : {false, true}) {  // the handler arms its timer again, or not
    SCOPED_TRACE(again);
    rearm = again;
    g_done = false;
    auto *r = new rec_t;
    ASSERT_EQ(tw_timer_register(&wheel_, &r->timer, 1, [](tw_timer_t *t) noexcept {
                if (rearm) EXPECT_EQ(tw_timer_register(wheel, t, 100, nullptr), 0);
                g_entered.release();
                g_gate.acquire();
                g_done = true;
              }),
              0);
    std::thread ticker([this] { EXPECT_EQ(tw_advance(&wheel_, 1), 1); });
    g_entered.acquire();
    std::atomic<bool> returned{false};
    std::thread canceller([this, r, again, &returned] {
      EXPECT_EQ(tw_timer_unregister(&wheel_, &r->timer), again ? 1 : 0);  // armed again, or fired
      returned = true;
      EXPECT_TRUE(g_done);
      delete r;
    });
    wait_until([&] { return el_default()->waiters > 0 || returned; });
    g_gate.release();
    canceller.join();
    ticker.join();
  }
}

TEST_F(DefaultWheel, HandlerCancellingItselfDoesNotWait) {
  static tw_t *wheel;
  wheel = &wheel_;
  auto *r = new rec_t;
  ASSERT_EQ(tw_timer_register(&wheel_, &r->timer, 1, [](tw_timer_t *t) noexcept {
              EXPECT_EQ(tw_timer_register(wheel, t, 100, nullptr), 0);
              EXPECT_EQ(tw_timer_unregister(wheel, t), 1);
              EXPECT_EQ(tw_timer_unregister(wheel, t), 0);
              delete rec_of(t);
              ++g_calls;
            }),
            0);
  EXPECT_EQ(tw_advance(&wheel_, 1), 1);
  EXPECT_EQ(g_calls, 1);
}

// ---- the timerfd on a running default loop -------------------------------------

TEST(TimerFd, TicksFollowTheMonotonicClockOnTheLoopThread) {
  el_t *loop = el_default();
  tw_t *wheel = tw_default();
  ASSERT_EQ(el_init(loop), 0);
  // The clock read before and after: a loaded machine may stall the test
  // between the reads for any number of ticks.
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_EQ(tw_init(wheel, loop), 0);
  EXPECT_EQ(tw_init(wheel, loop), 0);  // duplicated init
  const uint32_t tick = tw_get_tick(wheel);
  const uint32_t second = tw_get_second(wheel);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const auto ticks = [](const timespec &t) { return static_cast<uint32_t>(t.tv_sec * 20 + t.tv_nsec / 50000000); };
  EXPECT_LE(tick - ticks(before), ticks(after) - ticks(before));
  EXPECT_LE(second - static_cast<uint32_t>(before.tv_sec), static_cast<uint32_t>(after.tv_sec - before.tv_sec));
  EXPECT_EQ(tw_advance(wheel, 1), -EINVAL);  // follows its timerfd
  ASSERT_EQ(el_start(loop, false), 0);
  static std::binary_semaphore fired{0};
  static bool held;
  static uint32_t at;
  rec_t r;
  ASSERT_EQ(tw_timer_register(wheel, &r.timer, 1, [](tw_timer_t *) noexcept {
              held = global_lock_held();
              at = tw_get_tick(tw_default());
              fired.release();
            }),
            0);
  fired.acquire();
  EXPECT_TRUE(held);
  EXPECT_GT(at, tick);
  tw_exit(wheel);  // unwatches the timerfd while the loop runs
  EXPECT_EQ(el_watch_count(loop), 0u);
  el_exit(loop);
}

TEST(TimerFd, WakesOnlyForDueTimers) {
  el_t *loop = el_default();
  tw_t *wheel = tw_default();
  ASSERT_EQ(el_init(loop), 0);
  ASSERT_EQ(tw_init(wheel, loop), 0);
  ASSERT_EQ(el_start(loop, false), 0);
  // Idle: no wake-up at all, while the tick still follows the clock.
  const uint32_t tick = tw_get_tick(wheel);
  usleep(200000);
  EXPECT_EQ(tw_wakeups(wheel), 0u);
  EXPECT_GE(tw_get_tick(wheel) - tick, 3u);
  // A 500 ms timer armed on the wheel that slept: due 10 ticks from now, not
  // from the tick it last passed; one wake-up for it.
  static std::binary_semaphore fired{0};
  static uint32_t at;
  rec_t r;
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const uint32_t armed_at = tw_get_tick(wheel);
  ASSERT_EQ(tw_timer_register(wheel, &r.timer, 500, [](tw_timer_t *) noexcept {
              at = tw_get_tick(tw_default());
              fired.release();
            }),
            0);
  fired.acquire();
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const int64_t ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(ms, 450);
  EXPECT_GE(at - armed_at, 10u);
  EXPECT_EQ(tw_wakeups(wheel), 1u);
  EXPECT_EQ(tw_next_due(wheel), 0u);
  tw_exit(wheel);
  el_exit(loop);
}

}  // namespace
