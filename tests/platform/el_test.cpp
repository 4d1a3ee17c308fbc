#include "platform/el.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/global_lock.h"

namespace {

// A watch on its own eventfd; readable (level-triggered) once fired.
struct probe_t {
  el_watch_t watch;
  int calls = 0;
  probe_t *victim = nullptr;  // unregistered by this probe's callback
  el_t *loop = nullptr;

  probe_t() { watch.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~probe_t() { close(watch.fd); }
  void fire() const {
    const uint64_t one = 1;
    ASSERT_EQ(write(watch.fd, &one, sizeof one), 8);
  }
};

probe_t *owner_of(el_watch_t *w) { return container_of(w, &probe_t::watch); }

void count_cb(el_watch_t *w, uint32_t) noexcept { ++owner_of(w)->calls; }

// Spins (yielding) until `pred` holds under the loop mutex.
template <class P>
void wait_until(el_t *loop, P pred) {
  for (;;) {
    pthread_mutex_lock(&loop->mutex);
    const bool done = pred();
    pthread_mutex_unlock(&loop->mutex);
    if (done) return;
    sched_yield();
  }
}

// A loop of the fast kind (callbacks without the process-wide lock), driven by el_run_once.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(el_init(&loop_), 0); }
  void TearDown() override {
    EXPECT_EQ(el_watch_count(&loop_), 0u);
    EXPECT_TRUE(list_empty(&loop_.tasks));
    el_exit(&loop_);
  }
  el_t loop_;
};

TEST(GlobalLock, OwnerSemantics) {
  EXPECT_FALSE(global_lock_held());
  ASSERT_EQ(global_lock(), 0);
  EXPECT_EQ(global_lock(), -1);  // already ours: not taken again
  EXPECT_TRUE(global_lock_held());
  std::thread([] {
    EXPECT_FALSE(global_lock_held());
    EXPECT_EQ(global_unlock(), -1);  // not the owner: nothing changes
  }).join();
  EXPECT_TRUE(global_lock_held());
  EXPECT_EQ(global_unlock(), 0);  // one unlock frees it
  EXPECT_EQ(global_unlock(), -1);
  std::thread([] {
    ASSERT_EQ(global_lock(), 0);
    EXPECT_EQ(global_unlock(), 0);
  }).join();
}

TEST_F(Loop, InitTwiceAndCycleToPristine) {
  EXPECT_EQ(el_init(&loop_), 0);  // duplicated init
  el_exit(&loop_);
  EXPECT_EQ(loop_.epfd, -1);
  EXPECT_EQ(loop_.initialised, 0);
  ASSERT_EQ(el_init(&loop_), 0);
  EXPECT_EQ(el_run_once(&loop_, 0), 0);
}

TEST_F(Loop, ReRegisterSameEventsOnlyReplacesHandler) {
  probe_t p;
  ASSERT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN, count_cb), 0);
  // With an invalid descriptor any epoll call would fail: none is made.
  const int fd = p.watch.fd;
  p.watch.fd = -1;
  static int replaced;
  replaced = 0;
  EXPECT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN,
                              [](el_watch_t *, uint32_t) noexcept { ++replaced; }),
            1);
  p.watch.fd = fd;
  p.fire();
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(p.calls, 0);
  EXPECT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN | EPOLLOUT, nullptr), 1);  // modified
  EXPECT_EQ(el_watch_unregister(&loop_, &p.watch), 1);
  EXPECT_EQ(el_watch_unregister(&loop_, &p.watch), 0);
  el_watch_t bare;
  EXPECT_EQ(el_watch_register(&loop_, &bare, EPOLLIN, nullptr), -EINVAL);
}

TEST_F(Loop, OneShotAlwaysReArms) {
  probe_t p;
  p.fire();
  ASSERT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN | EPOLLONESHOT, count_cb), 0);
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(el_run_once(&loop_, 0), 0);  // disarmed by the kernel, still readable
  EXPECT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN | EPOLLONESHOT, nullptr), 1);
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(p.calls, 2);
  EXPECT_EQ(el_watch_unregister(&loop_, &p.watch), 1);
}

void unregister_victim_cb(el_watch_t *w, uint32_t) noexcept {
  probe_t *p = owner_of(w);
  ++p->calls;
  if (p->victim) {
    EXPECT_EQ(el_watch_unregister(p->loop, &p->victim->watch), 1);
  }
}

TEST_F(Loop, WatchRemovedEarlierInTheBatchDoesNotFire) {
  probe_t a, b;
  a.loop = b.loop = &loop_;
  a.victim = &b;
  b.victim = &a;
  for (probe_t *p : {&a, &b}) {
    p->fire();
    ASSERT_EQ(el_watch_register(&loop_, &p->watch, EPOLLIN, unregister_victim_cb), 0);
  }
  // Both are ready in one batch; whichever runs first removes the other.
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(a.calls + b.calls, 1);
  probe_t *left = a.calls ? &a : &b;
  EXPECT_EQ(el_watch_unregister(&loop_, &left->watch), 1);
}

TEST_F(Loop, CallbackRemovesAndFreesItself) {
  static el_t *loop;
  static int gen_changed;
  loop = &loop_;
  gen_changed = 0;
  auto *p = new probe_t;
  p->fire();
  ASSERT_EQ(el_watch_register(&loop_, &p->watch, EPOLLIN, [](el_watch_t *w, uint32_t) noexcept {
              EXPECT_EQ(el_current_gen(loop), w->gen);
              EXPECT_EQ(el_watch_unregister(loop, w), 1);  // on the loop thread: no wait
              gen_changed = el_current_gen(loop) != w->gen;
              delete owner_of(w);
            }),
            0);
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(gen_changed, 1);
}

TEST_F(Loop, SyncOnOwnThreadChangesNothing) {
  static el_t *loop;
  static int32_t seen = 0;
  loop = &loop_;
  el_task_t t;
  EXPECT_EQ(el_defer_task(&loop_, &t, [](el_task_t *) noexcept {
              EXPECT_EQ(el_sync(loop), 0);
              seen = loop->sync;  // still 1: dispatching
              EXPECT_EQ(el_unsync(loop), 0);
            }),
            0);
  EXPECT_EQ(el_run_once(&loop_, 0), 1);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(loop_.sync, 0);
}

// Tasks record their order of running.
struct order_task_t {
  el_task_t task;
  int id;
  std::vector<int> *log;
  el_t *loop;
  order_task_t *then = nullptr;  // queued by this task when it runs
};
void order_cb(el_task_t *t) noexcept {
  auto *o = container_of(t, &order_task_t::task);
  o->log->push_back(o->id);
  if (o->then) el_defer_task(o->loop, &o->then->task, order_cb);
}

TEST_F(Loop, RequeueMovesToTailAndTasksQueuedByTasksWaitForTheNextPass) {
  std::vector<int> log;
  order_task_t a{{}, 1, &log, &loop_}, b{{}, 2, &log, &loop_}, c{{}, 3, &log, &loop_};
  a.then = &c;
  EXPECT_EQ(el_defer_task(&loop_, &a.task, order_cb), 0);
  EXPECT_EQ(el_defer_task(&loop_, &b.task, order_cb), 0);
  EXPECT_EQ(el_defer_task(&loop_, &a.task, nullptr), 0);  // moves to the tail
  EXPECT_EQ(el_run_once(&loop_, 0), 2);
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
  EXPECT_EQ(el_run_once(&loop_, -1), 1);  // c is queued: the poll does not wait
  EXPECT_EQ(log, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(el_defer_task(&loop_, &b.task, nullptr), 0);
  EXPECT_EQ(el_undefer_task(&loop_, &b.task), 1);
  EXPECT_EQ(el_undefer_task(&loop_, &b.task), 0);
  EXPECT_EQ(el_run_once(&loop_, 0), 0);
}

TEST_F(Loop, SelfRequeuingTaskDoesNotStarveWatches) {
  static el_t *loop;
  static int runs;
  runs = 0;
  loop = &loop_;
  probe_t p;
  p.fire();
  ASSERT_EQ(el_watch_register(&loop_, &p.watch, EPOLLIN, count_cb), 0);
  el_task_t t;
  ASSERT_EQ(el_defer_task(&loop_, &t, [](el_task_t *self) noexcept {
              ++runs;
              el_defer_task(loop, self, nullptr);
            }),
            0);
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_EQ(el_run_once(&loop_, -1), 2);
    EXPECT_EQ(p.calls, pass);
    EXPECT_EQ(runs, pass);
  }
  EXPECT_EQ(el_undefer_task(&loop_, &t), 1);
  EXPECT_EQ(el_watch_unregister(&loop_, &p.watch), 1);
}

// ---- the default loop on its own thread --------------------------------------

std::binary_semaphore g_entered{0}, g_gate{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_done{false};

class DefaultLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_done = false;
    loop_ = el_default();
    ASSERT_EQ(el_init(loop_), 0);
    ASSERT_EQ(el_start(loop_, false), 0);
  }
  void TearDown() override {
    EXPECT_EQ(el_watch_count(loop_), 0u);
    el_exit(loop_);
    EXPECT_EQ(loop_->initialised, 0);
  }
  // Runs `f` on the loop thread and waits for it.
  template <class F>
  static void on_loop(el_t *loop, F f) {
    static F *fn;
    static std::binary_semaphore ran{0};
    fn = &f;
    el_task_t t;
    el_defer_task(loop, &t, [](el_task_t *) noexcept {
      (*fn)();
      ran.release();
    });
    ran.acquire();
  }
  el_t *loop_ = nullptr;
};

void blocking_cb(el_watch_t *, uint32_t) noexcept {
  g_entered.release();
  g_gate.acquire();
  g_done = true;
}

TEST_F(DefaultLoop, ThreadNameAndProcessWideLockAroundCallbacks) {
  std::string name;
  bool held = false;
  on_loop(loop_, [&] {
    char buf[16] = {};
    prctl(PR_GET_NAME, buf, 0, 0, 0);
    name = buf;
    held = global_lock_held();
  });
  EXPECT_EQ(name, "eventloop_pthr");
  EXPECT_TRUE(held);
  EXPECT_EQ(el_start(loop_, false), 0);  // already started
}

TEST_F(DefaultLoop, UnregisterFromAnotherThreadWaitsForTheRunningCallback) {
  auto *p = new probe_t;
  p->fire();
  ASSERT_EQ(el_watch_register(loop_, &p->watch, EPOLLIN, blocking_cb), 0);
  g_entered.acquire();
  std::thread other([p, this] {
    EXPECT_EQ(el_watch_unregister(loop_, &p->watch), 1);
    EXPECT_TRUE(g_done);  // returned only after the callback
    delete p;
  });
  wait_until(loop_, [this] { return loop_->waiters > 0; });
  g_gate.release();
  other.join();
}

TEST_F(DefaultLoop, UnregisterCancelsACallbackWaitingForTheProcessWideLock) {
  ASSERT_EQ(global_lock(), 0);
  auto *p = new probe_t;
  p->fire();
  ASSERT_EQ(el_watch_register(loop_, &p->watch, EPOLLIN, [](el_watch_t *, uint32_t) noexcept {
              ++g_calls;
            }),
            0);
  // The loop has taken the event and waits for the lock we hold.
  wait_until(loop_, [&] { return loop_->watch_call.rec == &p->watch; });
  EXPECT_EQ(el_watch_unregister(loop_, &p->watch), 1);
  delete p;  // the handler must not run on it
  EXPECT_EQ(global_unlock(), 0);
  on_loop(loop_, [] {});
  EXPECT_EQ(g_calls, 0);
}

TEST_F(DefaultLoop, UndeferCancelsPendingAndWaitsForRunningTask) {
  // Pending: popped, waiting for the lock we hold.
  ASSERT_EQ(global_lock(), 0);
  auto *t = new el_task_t;
  el_defer_task(loop_, t, [](el_task_t *) noexcept { ++g_calls; });
  wait_until(loop_, [&] { return loop_->task_call.rec == t; });
  EXPECT_EQ(el_undefer_task(loop_, t), 1);
  delete t;
  EXPECT_EQ(global_unlock(), 0);
  on_loop(loop_, [] {});
  EXPECT_EQ(g_calls, 0);

  // Running, and maybe queued again meanwhile: the undefer returns after the
  // handler (withdrawing the new queuing).
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again);
    g_done = false;
    auto *r = new el_task_t;
    el_defer_task(loop_, r, [](el_task_t *) noexcept {
      g_entered.release();
      g_gate.acquire();
      g_done = true;
    });
    g_entered.acquire();
    if (again) el_defer_task(loop_, r, nullptr);
    std::atomic<bool> returned{false};
    std::thread other([r, again, this, &returned] {
      EXPECT_EQ(el_undefer_task(loop_, r), again ? 1 : 0);
      returned = true;
      EXPECT_TRUE(g_done);
      delete r;
    });
    wait_until(loop_, [&] { return loop_->waiters > 0 || returned; });
    g_gate.release();
    other.join();
  }
  on_loop(loop_, [] {});
}

TEST_F(DefaultLoop, LockHolderUnregisteringLendsTheLockToACallbackThatDroppedIt) {
  auto *p = new probe_t;
  p->fire();
  // Like the wheel's tick: drops the process-wide lock and wants it back.
  ASSERT_EQ(el_watch_register(loop_, &p->watch, EPOLLIN, [](el_watch_t *, uint32_t) noexcept {
              EXPECT_EQ(global_unlock(), 0);
              g_entered.release();
              g_gate.acquire();
              EXPECT_EQ(global_lock(), 0);
              g_done = true;
            }),
            0);
  g_entered.acquire();
  ASSERT_EQ(global_lock(), 0);
  std::thread opener([this] {
    wait_until(loop_, [this] { return loop_->waiters > 0; });
    g_gate.release();
  });
  EXPECT_EQ(el_watch_unregister(loop_, &p->watch), 1);
  EXPECT_TRUE(g_done);
  EXPECT_TRUE(global_lock_held());  // taken back before returning
  EXPECT_EQ(global_unlock(), 0);
  opener.join();
  delete p;
}

TEST_F(DefaultLoop, SyncFromAnotherThreadHoldsDispatchOff) {
  static std::atomic<bool> holding;
  static std::atomic<int> violations;
  holding = false;
  violations = 0;
  el_task_t t;
  t.handler = [](el_task_t *) noexcept {
    if (holding) ++violations;
    ++g_calls;
  };
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(el_sync(loop_), 0);
    holding = true;
    el_defer_task(loop_, &t, nullptr);
    for (int k = 0; k < 20; ++k) sched_yield();  // give the loop every chance
    holding = false;
    ASSERT_EQ(el_unsync(loop_), 0);
    while (g_calls < i) sched_yield();
  }
  EXPECT_EQ(violations, 0);

  // el_sync while the loop dispatches waits for the pass to end.
  static std::atomic<bool> in_task{false};
  t.handler = [](el_task_t *) noexcept {
    in_task = true;
    g_entered.release();
    g_gate.acquire();
    in_task = false;
  };
  el_defer_task(loop_, &t, nullptr);
  g_entered.acquire();
  std::thread other([this] {
    ASSERT_EQ(el_sync(loop_), 0);
    EXPECT_FALSE(in_task);
    EXPECT_EQ(el_unsync(loop_), 0);
  });
  usleep(10000);  // let `other` reach el_sync
  g_gate.release();
  other.join();
}

TEST_F(DefaultLoop, SyncUnderTheProcessWideLockIsRefused) {
#ifdef NDEBUG
  ASSERT_EQ(global_lock(), 0);
  EXPECT_EQ(el_sync(loop_), -EDEADLK);
  EXPECT_EQ(loop_->sync, 0);
  EXPECT_EQ(global_unlock(), 0);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)global_lock();
        (void)el_sync(loop_);
      },
      "el_sync of the default loop under the process-wide lock");
#endif
}

TEST(LoopExit, BySyncHolderWhileTheLoopIsHeldOff) {
  el_t *loop = el_default();
  ASSERT_EQ(el_init(loop), 0);
  ASSERT_EQ(el_start(loop, false), 0);
  ASSERT_EQ(el_sync(loop), 0);
  el_task_t t;
  el_defer_task(loop, &t, [](el_task_t *) noexcept { ADD_FAILURE() << "ran while held off"; });
  wait_until(loop, [loop] { return !loop->in_wait; });  // woken, now held off
  testing::internal::CaptureStdout();
  el_exit(loop);  // the held-off thread ends too
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]el_exit: orphan task(1) when exit\r\n");
  EXPECT_FALSE(list_linked(&t.link));
}

TEST(LoopExit, DescriptorClosedBeforeUnregisterStillWaitsForTheCallback) {
  el_t *loop = el_default();
  ASSERT_EQ(el_init(loop), 0);
  ASSERT_EQ(el_start(loop, false), 0);
  g_done = false;
  auto *p = new probe_t;
  p->fire();
  ASSERT_EQ(el_watch_register(loop, &p->watch, EPOLLIN, blocking_cb), 0);
  g_entered.acquire();
  close(p->watch.fd);
  std::thread other([p, loop] {
    EXPECT_EQ(el_watch_unregister(loop, &p->watch), -EBADF);  // reported, and yet
    EXPECT_TRUE(g_done);                                      // the callback is over
    p->watch.fd = eventfd(0, 0);  // for the destructor
    delete p;
  });
  wait_until(loop, [loop] { return loop->waiters > 0; });
  g_gate.release();
  other.join();
  testing::internal::CaptureStdout();
  el_exit(loop);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]el_exit: orphan watcher(1) when exit\r\n");
}

TEST(FastLoop, RunsOnItsOwnThread) {
  el_t *loop = el_fast();
  ASSERT_EQ(el_init(loop), 0);
  ASSERT_EQ(el_start(loop, true), 0);  // SCHED_RR, or normal priority after a warning
  static std::binary_semaphore ran{0};
  static int policy = -1, priority = -1;
  static bool held = true;
  el_task_t t;
  el_defer_task(loop, &t, [](el_task_t *) noexcept {
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    priority = sp.sched_priority;
    held = global_lock_held();
    ran.release();
  });
  ran.acquire();
  EXPECT_FALSE(held);  // the fast loop never takes the process-wide lock
  if (policy == SCHED_RR) {
    EXPECT_EQ(priority, sched_get_priority_min(SCHED_RR));
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);
  }
  el_exit(loop);
}

}  // namespace
