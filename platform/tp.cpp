// Thread pool of five workers taking el_task_t records in FIFO order.
#include "platform/tp.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/el_internal.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/static_record.h"

#ifndef LOG_LEVEL_TP
#define LOG_LEVEL_TP LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_TP;
constexpr int k_nice_step = 10;
constexpr int k_nice_max = 19;

// The process-wide pool; its workers live as long as the process.
constinit static_record_t<tp_t> g_tp;

// Set in a worker thread: its pool, and whether its current task asked to
// end the worker.
thread_local tp_t *t_pool = nullptr;
thread_local bool t_exit = false;

void *_tp_worker(void *arg) noexcept;

// Under the pool mutex: one more worker thread; 0 or the pthread error.
int _tp_spawn_nolock(tp_t *pool) noexcept {
  pthread_t tid;
  const int rc = el_thread_create(&tid, _tp_worker, pool);
  if (rc == 0) ++pool->threads;
  return rc;
}

// Runs when a worker thread ends inside a task: the worker is accounted as
// gone and a replacement is started, so the pool keeps five.
void _worker_guard(void *arg) noexcept {
  auto *pool = static_cast<tp_t *>(arg);
  mutex_guard guard(&pool->mutex);
  LOG_ERROR(k_log_level, "worker die unexpectedly, restarting");
  if (pool->workers > 0) --pool->workers;
  --pool->threads;
  pthread_cond_broadcast(&pool->left);
  if (!pool->started) return;  // stopped meanwhile (tests)
  const int rc = _tp_spawn_nolock(pool);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "create thread failed cause %s", strerror(rc));
    return;
  }
  ++pool->replaced;
}

void *_tp_worker(void *arg) noexcept {
  auto *pool = static_cast<tp_t *>(arg);
  // nice is per thread on Linux; a replacement inherits its creator's value,
  // so the target is absolute.
  setpriority(PRIO_PROCESS, 0, pool->nice_to);
  pthread_mutex_lock(&pool->mutex);
  ++pool->workers;
  const bool ok = el_thread_prepare("threadpool worker");  // the name keeps 15 characters
  t_pool = pool;
  bool retired = false;
  while (ok && pool->started) {
    list_link_t *l = list_pop_head(&pool->tasks);
    if (!l) {
      pthread_cond_wait(&pool->cond, &pool->mutex);
      continue;
    }
    el_task_t *task = container_of(l, &el_task_t::link);
    if (!task->handler) continue;
    const el_task_handler_t handler = task->handler;
    pthread_mutex_unlock(&pool->mutex);
    // The guard is armed only while the task runs: a thread that ends here
    // (exit or cancellation) is replaced.
    pthread_cleanup_push(_worker_guard, pool);
    handler(task);
    pthread_cleanup_pop(0);
    if (t_exit) {
      t_exit = false;
      retired = true;
      break;
    }
    pthread_mutex_lock(&pool->mutex);
  }
  t_pool = nullptr;
  if (retired) {
    _worker_guard(pool);
    return nullptr;
  }
  if (pool->workers > 0) --pool->workers;
  --pool->threads;
  pthread_cond_broadcast(&pool->left);
  pthread_mutex_unlock(&pool->mutex);
  return nullptr;
}

}  // namespace

tp_t *tp_default() noexcept { return &g_tp.value; }

int tp_start(tp_t *pool) noexcept {
  if (!pool) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  mutex_guard guard(&pool->mutex);
  if (pool->threads == 0) {
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    if (base == -1 && errno != 0) base = 0;
    pool->nice_to = base + k_nice_step > k_nice_max ? k_nice_max : base + k_nice_step;
  }
  while (pool->threads < TP_WORKERS) {
    const int rc = _tp_spawn_nolock(pool);
    if (rc != 0) {
      LOG_ERROR(k_log_level, "create thread failed cause %s", strerror(rc));
      pthread_cond_broadcast(&pool->cond);
      return -1;
    }
  }
  pool->started = 1;
  return 0;
}

int tp_dispatch_task(tp_t *pool, el_task_t *task) noexcept {
  if (!pool || !task) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  mutex_guard guard(&pool->mutex);
  list_move_tail(&pool->tasks, &task->link);
  pthread_cond_signal(&pool->cond);
  return 0;
}

int tp_undispatch_task(tp_t *pool, el_task_t *task) noexcept {
  if (!pool || !task) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  mutex_guard guard(&pool->mutex);
  if (!list_linked(&task->link)) return 0;
  list_remove(&task->link);
  return 1;
}

int tp_worker_exit() noexcept {
  if (!t_pool) return -1;
  t_exit = true;
  return 0;
}

int tp_worker_count(tp_t *pool) noexcept {
  if (!pool) return 0;
  mutex_guard guard(&pool->mutex);
  return pool->workers;
}

void tp_stop(tp_t *pool) noexcept {
  if (!pool) return;
  mutex_guard guard(&pool->mutex);
  pool->started = 0;
  pthread_cond_broadcast(&pool->cond);
  while (pool->threads > 0) pthread_cond_wait(&pool->left, &pool->mutex);
}
