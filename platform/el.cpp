// Event loops: epoll dispatch with an eventfd wake-up, deferred tasks and
// dispatch exclusion (el_sync). The rules callers rely on are in el.h.
#include "platform/el.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/el_internal.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/static_record.h"

#ifndef LOG_LEVEL_EL
#define LOG_LEVEL_EL LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_EL;

// The two loops. Never destroyed: a detached loop thread may still be
// leaving when the process ends.
struct el_loops_t {
  el_t default_loop;
  el_t fast_loop;
};
constinit static_record_t<el_loops_t> g_el;

// Under the mutex: the calling thread is the loop's thread.
bool _on_loop_thread_nolock(const el_t *loop) noexcept {
  return loop->has_thread && pthread_equal(loop->thread, pthread_self());
}

// Under the mutex: wakes the loop out of epoll_wait.
void _notify_el(el_t *loop) noexcept {
  const uint64_t one = 1;
  const ssize_t n = ::write(loop->notify_fd, &one, sizeof one);
  if (n == -1) {
    if (errno != EAGAIN) LOG_ERROR(k_log_level, "write failed cause %s", strerror(errno));
  } else if (n != static_cast<ssize_t>(sizeof one)) {
    LOG_ERROR(k_log_level, "write return %d bytes", static_cast<int>(n));
  }
  loop->notified = 1;
}

// Under the mutex: consumes the pending wake-up.
void _read_notify(el_t *loop) noexcept {
  uint64_t value = 0;
  const ssize_t n = ::read(loop->notify_fd, &value, sizeof value);
  if (n == -1) {
    if (errno != EAGAIN) LOG_ERROR(k_log_level, "read notify_fd failed cause %s", strerror(errno));
  } else if (n != static_cast<ssize_t>(sizeof value)) {
    LOG_ERROR(k_log_level, "read notify_fd return %d bytes", static_cast<int>(n));
  }
  loop->notified = 0;
}

// Under the mutex: waits until the dispatcher has left epoll_wait, holding the
// loop off (a temporary sync hold) so that it cannot start dispatching the
// batch it got before the caller is done with it. `done` runs under the mutex
// before the hold is given back.
template <class F>
void _hold_out_of_wait_nolock(el_t *loop, F done) noexcept {
  --loop->sync;
  if (!loop->notified) _notify_el(loop);
  ++loop->waiters;
  while (loop->in_wait) pthread_cond_wait(&loop->progress, &loop->mutex);
  --loop->waiters;
  done();
  if (++loop->sync == 0) pthread_cond_broadcast(&loop->cond);
}

// One pass: poll (for at most timeout_ms, not at all when tasks are queued),
// dispatch the batch, then the tasks queued before the pass. Entered and left
// with the mutex held. -1 when the calling loop thread must end, else the
// number of handlers run.
int _el_pass(el_t *loop, int timeout_ms, bool loop_thread) noexcept {
  if (!list_empty(&loop->tasks)) timeout_ms = 0;
  loop->in_wait = 1;
  pthread_mutex_unlock(&loop->mutex);
  int n;
  for (;;) {
    n = epoll_wait(loop->epfd, loop->batch, EL_MAX_EVENTS, timeout_ms);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    LOG_ERROR(k_log_level, "epoll wait failed cause %s", strerror(errno));
    if (!loop_thread) {
      n = 0;
      break;
    }
  }
  pthread_mutex_lock(&loop->mutex);
  loop->in_wait = 0;
  if (loop->waiters) pthread_cond_broadcast(&loop->progress);
  if (loop->notified) _read_notify(loop);
  auto must_end = [loop, loop_thread]() noexcept {
    return loop_thread && (!loop->running || !pthread_equal(loop->thread, pthread_self()));
  };
  if (must_end()) return -1;
  for (int i = 0; i < n; ++i) {
    if (auto *w = static_cast<el_watch_t *>(loop->batch[i].data.ptr)) w->batch_index = static_cast<uint16_t>(i);
  }

  while (loop->sync != 0) {
    pthread_cond_wait(&loop->cond, &loop->mutex);
    if (must_end()) {  // stopped while held off: the batch is dropped
      for (int i = 0; i < n; ++i) {
        if (auto *w = static_cast<el_watch_t *>(loop->batch[i].data.ptr)) w->batch_index = EL_NO_BATCH_INDEX;
      }
      return -1;
    }
  }
  loop->sync = 1;
  loop->dispatcher = pthread_self();
  loop->dispatching = 1;
  const bool wrap = loop->is_default;
  int ran = 0;

  for (int i = 0; i < n; ++i) {
    auto *w = static_cast<el_watch_t *>(loop->batch[i].data.ptr);
    if (!w) continue;  // the eventfd, or a watch unregistered meanwhile
    loop->batch[i].data.ptr = nullptr;
    w->batch_index = EL_NO_BATCH_INDEX;
    if (!w->handler) {
      LOG_WARN(k_log_level, "null handler");
      continue;
    }
    const uint32_t events = loop->batch[i].events;
    int g;
    if (!el_call_begin_nolock(loop, &loop->watch_call, w, wrap, &g)) continue;
    const el_watch_handler_t handler = w->handler;
    loop->cur_gen = w->gen;
    pthread_mutex_unlock(&loop->mutex);
    handler(w, events);
    el_call_end(loop, &loop->watch_call, g);
    ++ran;
  }

  // Only the tasks present now: what these handlers queue waits for the next pass.
  list_splice_tail(&loop->pass_tasks, &loop->tasks);
  while (list_link_t *l = list_pop_head(&loop->pass_tasks)) {
    el_task_t *task = container_of(l, &el_task_t::link);
    if (!task->handler) {
      LOG_WARN(k_log_level, "null worker");
      continue;
    }
    int g;
    if (!el_call_begin_nolock(loop, &loop->task_call, task, wrap, &g)) continue;
    const el_task_handler_t handler = task->handler;
    pthread_mutex_unlock(&loop->mutex);
    handler(task);
    el_call_end(loop, &loop->task_call, g);
    ++ran;
  }

  loop->dispatching = 0;
  if (--loop->sync == 0) pthread_cond_broadcast(&loop->cond);
  return ran;
}

void *eventloop_pthr(void *arg) noexcept {
  auto *loop = static_cast<el_t *>(arg);
  const bool ok = el_thread_prepare("eventloop_pthr");
  pthread_mutex_lock(&loop->mutex);
  if (ok) {
    while (_el_pass(loop, -1, true) >= 0) {
    }
  }
  --loop->threads;
  pthread_cond_broadcast(&loop->progress);
  pthread_mutex_unlock(&loop->mutex);
  return nullptr;
}

}  // namespace

// ---- shared with the timer wheel and the thread pool ---------------------------

bool el_thread_prepare(const char *name) noexcept {
  prctl(PR_SET_NAME, name, 0, 0, 0);
  int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "setcancelstate failed cause %s", strerror(rc));
    return false;
  }
  rc = pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "setcanceltype failed cause %s", strerror(rc));
    return false;
  }
  rc = pthread_detach(pthread_self());
  if (rc != 0) {
    LOG_ERROR(k_log_level, "pthread_detach failed cause %s", strerror(rc));
    return false;
  }
  return true;
}

bool el_on_dispatcher_nolock(const el_t *loop) noexcept {
  return loop->dispatching && pthread_equal(loop->dispatcher, pthread_self());
}

bool el_call_begin_nolock(el_t *loop, el_inflight_t *f, const void *rec, bool wrap,
                          int *g) noexcept {
  f->rec = rec;
  f->running = false;
  *g = -1;
  if (wrap) {
    pthread_mutex_unlock(&loop->mutex);
    *g = global_lock();
    pthread_mutex_lock(&loop->mutex);
    if (f->rec != rec) {  // cancelled by an unregister or a re-queue
      if (*g == 0) global_unlock();
      *g = -1;
      return false;
    }
  }
  f->running = true;
  return true;
}

void el_call_end(el_t *loop, el_inflight_t *f, int g) noexcept {
  if (g == 0) global_unlock();
  pthread_mutex_lock(&loop->mutex);
  f->rec = nullptr;
  f->running = false;
  if (loop->waiters) pthread_cond_broadcast(&loop->progress);
}

int el_inflight_cancel_nolock(el_t *loop, el_inflight_t *f, const void *rec, bool on_dispatcher,
                              bool *dropped) noexcept {
  if (!rec) return 0;
  for (;;) {
    if (f->rec != rec) return 0;
    if (!f->running) {
      f->rec = nullptr;
      return 1;
    }
    if (on_dispatcher) return 0;
    // A holder of the process-wide lock can only meet a running default-loop
    // handler that released the lock itself (the wheel's tick) and will want
    // it back: let it have it while we wait.
    if (loop->is_default && !*dropped) *dropped = global_unlock() == 0;
    ++loop->waiters;
    pthread_cond_wait(&loop->progress, &loop->mutex);
    --loop->waiters;
  }
}

// ---- public ------------------------------------------------------------------

el_t *el_default() noexcept { return &g_el.value.default_loop; }
el_t *el_fast() noexcept { return &g_el.value.fast_loop; }

int el_init(el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (loop->initialised) {
    LOG_WARN(k_log_level, "duplicated init");
    return 0;
  }
  int rc = pthread_mutex_init(&loop->mutex, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init mutex failed cause %s", strerror(rc));
    return -1;
  }
  scope_exit undo_mutex([loop]() noexcept { pthread_mutex_destroy(&loop->mutex); });
  rc = pthread_cond_init(&loop->cond, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init cond failed cause %s", strerror(rc));
    return -1;
  }
  scope_exit undo_cond([loop]() noexcept { pthread_cond_destroy(&loop->cond); });
  rc = pthread_cond_init(&loop->progress, nullptr);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init cond failed cause %s", strerror(rc));
    return -1;
  }
  scope_exit undo_progress([loop]() noexcept { pthread_cond_destroy(&loop->progress); });
  unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep) {
    LOG_ERROR(k_log_level, "create epoll failed cause %s", strerror(errno));
    return -1;
  }
  unique_fd ev(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!ev) {
    LOG_ERROR(k_log_level, "create eventfd failed cause %s", strerror(errno));
    return -1;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, ev.get(), &e) == -1) {
    LOG_ERROR(k_log_level, "epoll_ctl add notify_fd failed cause %s", strerror(errno));
    return -1;
  }
  undo_mutex.dismiss();
  undo_cond.dismiss();
  undo_progress.dismiss();
  loop->epfd = ep.release();
  loop->notify_fd = ev.release();
  loop->is_default = loop == el_default();
  loop->initialised = 1;
  return 0;
}

void el_exit(el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!loop->initialised) return;
  {
    mutex_guard guard(&loop->mutex);
    if (loop->threads > 0 && _on_loop_thread_nolock(loop)) {
      LOG_ERROR(k_log_level, "called on the loop thread");
      assert(!"el_exit on the loop's own thread");
      return;
    }
    loop->running = 0;
    if (loop->threads > 0 && !loop->notified) _notify_el(loop);
    pthread_cond_broadcast(&loop->cond);
    ++loop->waiters;
    while (loop->threads > 0) pthread_cond_wait(&loop->progress, &loop->mutex);
    --loop->waiters;
    if (loop->watch_count) LOG_ERROR(k_log_level, "orphan watcher(%u) when exit", loop->watch_count);
    unsigned orphans = 0;
    while (list_pop_head(&loop->tasks)) ++orphans;
    while (list_pop_head(&loop->pass_tasks)) ++orphans;
    if (orphans) LOG_ERROR(k_log_level, "orphan task(%u) when exit", orphans);
  }
  ::close(loop->epfd);
  ::close(loop->notify_fd);
  pthread_cond_destroy(&loop->progress);
  pthread_cond_destroy(&loop->cond);
  pthread_mutex_destroy(&loop->mutex);
  // Back to the pristine static state, so init can run again.
  loop->epfd = -1;
  loop->notify_fd = -1;
  loop->thread = pthread_t{};
  loop->dispatcher = pthread_t{};
  loop->mutex = PTHREAD_MUTEX_INITIALIZER;
  loop->cond = PTHREAD_COND_INITIALIZER;
  loop->progress = PTHREAD_COND_INITIALIZER;
  loop->watch_call = el_inflight_t{};
  loop->task_call = el_inflight_t{};
  loop->watch_count = 0;
  loop->sync = 0;
  loop->waiters = 0;
  loop->in_wait = 0;
  loop->notified = 0;
  loop->cur_gen = 0;
  loop->is_default = 0;
  loop->has_thread = 0;
  loop->dispatching = 0;
  loop->initialised = 0;
}

int el_thread_create(pthread_t *tid, void *(*start)(void *), void *arg) noexcept {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, EL_THREAD_STACK_SIZE);
  if (rc == 0) rc = pthread_create(tid, &attr, start, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

int el_start(el_t *loop, bool fast) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "invalid argument");
    return -EINVAL;
  }
  if (!loop->initialised) {
    LOG_ERROR(k_log_level, "not init yet");
    return -1;
  }
  mutex_guard guard(&loop->mutex);
  if (loop->running) {
    LOG_WARN(k_log_level, "already started");
    return 0;
  }
  pthread_t tid;
  int rc = el_thread_create(&tid, eventloop_pthr, loop);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "create thread failed cause %s", strerror(rc));
    return -1;
  }
  // The new thread blocks on the mutex until we are done here.
  ++loop->threads;
  loop->thread = tid;
  loop->has_thread = 1;
  if (fast) {
    const int min = sched_get_priority_min(SCHED_RR);
    if (min == -1) {
      LOG_ERROR(k_log_level, "get min schedule priority failed cause %s", strerror(errno));
      return -1;
    }
    sched_param param{};
    param.sched_priority = min;
    rc = pthread_setschedparam(tid, SCHED_RR, &param);
    if (rc == EPERM) {
      LOG_WARN(k_log_level, "have not appropriate privileges to set schedule param");
    } else if (rc != 0) {
      LOG_ERROR(k_log_level, "set schedule param failed cause %s", strerror(rc));
      return -rc;
    }
  }
  loop->running = 1;
  return 0;
}

void el_stop(el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (!loop->initialised) {
    LOG_ERROR(k_log_level, "not init yet");
    return;
  }
  mutex_guard guard(&loop->mutex);
  if (!loop->running) return;
  loop->running = 0;
  if (!loop->notified) _notify_el(loop);
  pthread_cond_broadcast(&loop->cond);  // a thread held off by el_sync ends too
}

int el_watch_register(el_t *loop, el_watch_t *watch, uint32_t events,
                      el_watch_handler_t handler) noexcept {
  if (!loop || !watch) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!handler && !watch->handler) {
    LOG_ERROR(k_log_level, "handler should not be null");
    return -EINVAL;
  }
  mutex_guard guard(&loop->mutex);
  if (watch->registered && watch->events == events && !(events & EPOLLONESHOT)) {
    if (handler) watch->handler = handler;
    return 1;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watch;
  int r;
  if (watch->registered) {
    if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, watch->fd, &ev) == -1) {
      const int e = errno;
      LOG_ERROR(k_log_level, "epoll_ctl mod fd(%d) events(%d) failed cause %s", watch->fd,
                static_cast<int>(events), strerror(e));
      return -e;
    }
    r = 1;
  } else {
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, watch->fd, &ev) == -1) {
      const int e = errno;
      LOG_ERROR(k_log_level, "epoll_ctl add fd(%d) events(%d) failed cause %s", watch->fd,
                static_cast<int>(events), strerror(e));
      return -e;
    }
    ++loop->watch_count;
    watch->registered = 1;
    watch->batch_index = EL_NO_BATCH_INDEX;
    r = 0;
  }
  watch->events = events;
  if (handler) watch->handler = handler;
  return r;
}

int el_watch_unregister(el_t *loop, el_watch_t *watch) noexcept {
  if (!loop || !watch) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bool dropped = false;
  int r = 0;
  {
    mutex_guard guard(&loop->mutex);
    if (watch->registered) {
      if (epoll_ctl(loop->epfd, EPOLL_CTL_DEL, watch->fd, nullptr) == -1) {
        // Still registered (typically the descriptor was closed first); its
        // pending event and a running call are dealt with all the same.
        r = -errno;
        LOG_ERROR(k_log_level, "epoll_ctl del fd(%d) failed cause %s", watch->fd, strerror(-r));
      } else {
        --loop->watch_count;
        watch->events = 0;
        watch->registered = 0;
        r = 1;
      }
      auto drop_pending = [loop, watch]() noexcept {
        if (watch->batch_index < EL_MAX_EVENTS) {
          loop->batch[watch->batch_index].data.ptr = nullptr;
          watch->batch_index = EL_NO_BATCH_INDEX;
        }
      };
      // The batch that the dispatcher may be receiving right now can hold this
      // watch: wait until the batch is known, then drop its entry.
      if (loop->in_wait) {
        _hold_out_of_wait_nolock(loop, drop_pending);
      } else {
        drop_pending();
      }
      if (loop->watch_call.rec == watch) ++watch->gen;
    }
    (void)el_inflight_cancel_nolock(loop, &loop->watch_call, watch, el_on_dispatcher_nolock(loop),
                                    &dropped);
  }
  if (dropped) (void)global_lock();
  return r;
}

int el_current_gen(const el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  return loop->cur_gen;
}

bool el_on_loop_thread(el_t *loop) noexcept {
  if (!loop) return false;
  mutex_guard guard(&loop->mutex);
  return _on_loop_thread_nolock(loop);
}

uint32_t el_watch_count(el_t *loop) noexcept {
  if (!loop) return 0;
  mutex_guard guard(&loop->mutex);
  return loop->watch_count;
}

int el_sync(el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null event loop");
    return -EINVAL;
  }
  mutex_guard guard(&loop->mutex);
  if (_on_loop_thread_nolock(loop)) return 0;
  if (loop->is_default && global_lock_held()) {
    // The loop may be waiting for this very lock in the middle of its pass.
    LOG_ERROR(k_log_level, "called under the process-wide lock");
    assert(!"el_sync of the default loop under the process-wide lock");
    return -EDEADLK;
  }
  while (loop->sync >= 1) pthread_cond_wait(&loop->cond, &loop->mutex);
  --loop->sync;
  return 0;
}

int el_unsync(el_t *loop) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null event loop");
    return -EINVAL;
  }
  mutex_guard guard(&loop->mutex);
  if (_on_loop_thread_nolock(loop)) return 0;
  if (loop->sync >= 0) {
    LOG_ERROR(k_log_level, "not synced");
    return -1;
  }
  if (++loop->sync == 0) pthread_cond_broadcast(&loop->cond);
  return 0;
}

int el_defer_task(el_t *loop, el_task_t *task, el_task_handler_t handler) noexcept {
  if (!loop || !task) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  mutex_guard guard(&loop->mutex);
  // Queued again before its pending run started: it runs once, from here.
  if (loop->task_call.rec == task && !loop->task_call.running) loop->task_call.rec = nullptr;
  list_move_tail(&loop->tasks, &task->link);
  if (handler) task->handler = handler;
  if (loop->in_wait && !loop->notified) _notify_el(loop);
  return 0;
}

int el_undefer_task(el_t *loop, el_task_t *task) noexcept {
  if (!loop || !task) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  bool dropped = false;
  int r;
  {
    mutex_guard guard(&loop->mutex);
    const bool queued = list_linked(&task->link);
    if (queued) list_remove(&task->link);
    // A task queued again while its handler runs is also waited for.
    r = el_inflight_cancel_nolock(loop, &loop->task_call, task, el_on_dispatcher_nolock(loop),
                                  &dropped);
    if (queued) r = 1;
  }
  if (dropped) (void)global_lock();
  return r;
}

int el_run_once(el_t *loop, int timeout_ms) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!loop->initialised) {
    LOG_ERROR(k_log_level, "not init yet");
    return -1;
  }
  mutex_guard guard(&loop->mutex);
  if (loop->running) {
    LOG_ERROR(k_log_level, "loop thread is running");
    return -1;
  }
  loop->thread = pthread_self();
  loop->has_thread = 1;
  return _el_pass(loop, timeout_ms, false);
}
