// Thread pool: five worker threads ("threadpool worker", nice 10) that run
// tasks which must not block the event loops, in FIFO order of queuing.
//
// Tasks are el_task_t records embedded in their owners (the owner sets the
// handler; the pool never changes it). Workers run tasks without the pool
// mutex and without the process-wide lock: a task that touches default-loop
// state takes that lock around the work. Five tasks run at once, so a producer
// that needs ordering between its tasks serialises them itself. Any thread
// may queue or withdraw tasks.
//
// A worker that ends inside a task is replaced, so the pool keeps five
// workers; the task itself is lost. The way for a task to end its worker is
// tp_worker_exit(). A thread exit or cancellation inside a task is caught by
// a clean-up handler where the C library runs them without unwinding (musl);
// with glibc it unwinds into the noexcept handler and ends the process.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/el.h"
#include "platform/list.h"

inline constexpr int TP_WORKERS = 5;

struct tp_t {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // a task was queued, or stop
  pthread_cond_t left = PTHREAD_COND_INITIALIZER;  // a worker thread ended
  uint8_t started = 0;
  int workers = 0;   // workers that have begun running
  int threads = 0;   // worker threads created and not yet ended
  int nice_to = 10;  // workers' nice value: the starter's plus 10
  uint32_t replaced = 0;  // workers started in place of one that ended inside a task
  list_link_t tasks;
};

// The process-wide pool (a static; no init needed).
[[nodiscard]] tp_t *tp_default() noexcept;

// Starts workers until the pool has five (counting those created by earlier
// calls whether or not they have begun running) and sets started. 0; -1 when a
// thread cannot be created; -22 without a pool.
[[nodiscard]] int tp_start(tp_t *pool) noexcept;
// Queues the task at the tail (a queued task moves to the tail) and wakes one
// worker. 0, or -22.
int tp_dispatch_task(tp_t *pool, el_task_t *task) noexcept;
// Removes a queued task: 1 when it was queued, 0 when not (running or run); -22.
int tp_undispatch_task(tp_t *pool, el_task_t *task) noexcept;
// Called from inside a task: the calling worker ends when the task returns and
// a replacement is started. -1 when the caller is not a pool worker.
int tp_worker_exit() noexcept;
// Workers that have begun running.
[[nodiscard]] int tp_worker_count(tp_t *pool) noexcept;
// Tests only (the daemon never stops its pool): clears started and waits until
// every worker has ended; queued tasks stay queued for the next tp_start.
// Not from a worker.
void tp_stop(tp_t *pool) noexcept;
