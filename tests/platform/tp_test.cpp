#include "platform/tp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

namespace {

std::counting_semaphore<> g_entered{0}, g_gate{0}, g_done{0};
std::mutex g_mu;
std::vector<int> g_order;
std::vector<int> g_nice;
std::vector<std::string> g_names;

struct job_t {
  el_task_t task;
  int id = 0;
};

// Records who ran it, then (for a blocker) holds its worker until the gate opens.
void blocker_cb(el_task_t *) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    g_names.emplace_back(name);
    g_nice.push_back(getpriority(PRIO_PROCESS, 0));
  }
  g_entered.release();
  g_gate.acquire();
}

void order_cb(el_task_t *t) noexcept {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_order.push_back(container_of(t, &job_t::task)->id);
  }
  g_done.release();
}

int expected_nice() { return std::min(getpriority(PRIO_PROCESS, 0) + 10, 19); }

int threads(tp_t *pool) {
  pthread_mutex_lock(&pool->mutex);
  const int n = pool->threads;
  pthread_mutex_unlock(&pool->mutex);
  return n;
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = tp_default();
    pool_->replaced = 0;
    g_order.clear();
    g_nice.clear();
    g_names.clear();
  }
  void TearDown() override {
    tp_stop(pool_);
    EXPECT_EQ(threads(pool_), 0);
    EXPECT_TRUE(list_empty(&pool_->tasks));
  }
  // Occupies every worker; returns the blockers (release them with g_gate).
  void occupy_all(std::vector<job_t> &blockers) {
    for (job_t &b : blockers) ASSERT_EQ(tp_dispatch_task(pool_, &b.task), 0);
    for (size_t i = 0; i < blockers.size(); ++i) g_entered.acquire();
  }
  void wait_for_workers(int n) {
    while (tp_worker_count(pool_) != n || threads(pool_) != n) sched_yield();
  }
  tp_t *pool_ = nullptr;
};

TEST_F(Pool, TwoStartsMakeFiveNamedNiceWorkers) {
  ASSERT_EQ(tp_start(pool_), 0);
  ASSERT_EQ(tp_start(pool_), 0);  // before any worker has begun: none more
  EXPECT_EQ(threads(pool_), TP_WORKERS);
  wait_for_workers(TP_WORKERS);
  std::vector<job_t> blockers(TP_WORKERS);
  for (job_t &b : blockers) b.task.handler = blocker_cb;
  occupy_all(blockers);  // five at once: five workers
  g_gate.release(TP_WORKERS);
  for (const std::string &name : g_names) EXPECT_EQ(name, "threadpool work");  // 15 characters kept
  for (int nice : g_nice) EXPECT_EQ(nice, expected_nice());
  EXPECT_EQ(tp_worker_exit(), -1);  // not a worker
  EXPECT_EQ(tp_dispatch_task(pool_, nullptr), -EINVAL);
}

TEST_F(Pool, FifoOrderRequeueMovesToTailAndUndispatch) {
  ASSERT_EQ(tp_start(pool_), 0);
  std::vector<job_t> blockers(TP_WORKERS);
  for (job_t &b : blockers) b.task.handler = blocker_cb;
  occupy_all(blockers);
  std::vector<job_t> jobs(6);
  for (int i = 0; i < 6; ++i) {
    jobs[i].id = i + 1;
    jobs[i].task.handler = order_cb;
    ASSERT_EQ(tp_dispatch_task(pool_, &jobs[i].task), 0);
  }
  EXPECT_EQ(tp_dispatch_task(pool_, &jobs[1].task), 0);    // 2 moves to the tail
  EXPECT_EQ(tp_undispatch_task(pool_, &jobs[4].task), 1);  // 5 is withdrawn
  EXPECT_EQ(tp_undispatch_task(pool_, &jobs[4].task), 0);
  EXPECT_EQ(tp_undispatch_task(pool_, &blockers[0].task), 0);  // running
  g_gate.release();  // one worker free: it runs the queue in order
  for (int i = 0; i < 5; ++i) g_done.acquire();
  EXPECT_EQ(g_order, (std::vector<int>{1, 3, 4, 6, 2}));
  EXPECT_EQ(tp_undispatch_task(pool_, &jobs[0].task), 0);  // already run
  g_gate.release(TP_WORKERS - 1);
}

TEST_F(Pool, WorkerEndingInsideATaskIsReplaced) {
  ASSERT_EQ(tp_start(pool_), 0);
  wait_for_workers(TP_WORKERS);
  job_t quitter;
  quitter.task.handler = [](el_task_t *) noexcept {
    EXPECT_EQ(tp_worker_exit(), 0);
    g_done.release();
  };
  testing::internal::CaptureStdout();
  ASSERT_EQ(tp_dispatch_task(pool_, &quitter.task), 0);
  g_done.acquire();
  for (;;) {
    pthread_mutex_lock(&pool_->mutex);
    const bool replaced = pool_->replaced == 1;
    pthread_mutex_unlock(&pool_->mutex);
    if (replaced) break;
    sched_yield();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]_worker_guard: worker die unexpectedly, restarting\r\n");
  // Five live workers, all running (so all counted): five, not six. The
  // replacement has the same nice value as the others.
  std::vector<job_t> blockers(TP_WORKERS);
  for (job_t &b : blockers) b.task.handler = blocker_cb;
  occupy_all(blockers);
  EXPECT_EQ(tp_worker_count(pool_), TP_WORKERS);
  EXPECT_EQ(threads(pool_), TP_WORKERS);
  g_gate.release(TP_WORKERS);
  for (int nice : g_nice) EXPECT_EQ(nice, expected_nice());
}

TEST_F(Pool, TasksQueuedBeforeStartWaitForIt) {
  job_t job;
  job.id = 7;
  job.task.handler = order_cb;
  ASSERT_EQ(tp_dispatch_task(pool_, &job.task), 0);
  ASSERT_EQ(tp_start(pool_), 0);
  g_done.acquire();
  EXPECT_EQ(g_order, (std::vector<int>{7}));
}

}  // namespace
