// Event loops: one thread waits on an epoll set and runs, in turn, the
// callbacks of the descriptors that became ready and the deferred tasks that
// other code queued. Two process-wide loops exist: the default loop (nearly
// all protocol work; every callback and task runs under the process-wide
// lock) and the fast loop (the USB adapters; never under that lock).
//
// Threads and locks: who may call what
// ------------------------------------
// - Every function below may be called from any thread, inside or outside a
//   callback of any loop, except el_exit: not from the loop's own thread, and
//   not while holding the process-wide lock (it waits for the loop thread to
//   end, which may be waiting for that lock).
// - The loop mutex is never held while a callback or task runs; on the
//   default loop the process-wide lock is taken after the loop mutex has been
//   released (lock order: process-wide lock, then loop mutex).
// - A callback may unregister itself, a neighbour or any watch; a watch
//   unregistered earlier in the same epoll batch is not called for its
//   pending event. el_current_gen() inside a callback gives the generation
//   captured when it was called: when the watch's own `gen` differs, the
//   watch was unregistered (and maybe registered again) meanwhile.
// - The loop never touches a watch or task after its handler returned, so a
//   record may be freed inside its own callback.
// - Deferred tasks are popped one at a time (unlink, release the mutex, call).
//   A pass runs the tasks queued when it began; a task queued while the pass
//   runs (one that queues itself or another) runs in the next pass, after the
//   loop has polled its descriptors without waiting, so a self-requeuing task
//   cannot starve the sockets. Queuing a queued task moves it to the tail.
//
// Unregistering from another thread (el_watch_unregister, el_undefer_task,
// tw_timer_unregister):
// - It returns only when the record's callback can no longer start: a
//   pending event of the current batch is dropped, and a record that the
//   loop has taken out of its list but whose handler has not started yet
//   (the loop waits for the process-wide lock) is cancelled; the call then
//   counts as a removal (result 1).
// - When the record's handler is running on the loop thread, the call waits
//   for it to return. After it returns the owner may be freed at once. This
//   holds even when epoll refuses the removal (a descriptor closed before
//   its watch was unregistered): the error is returned, the watch stays
//   counted as registered, and its pending and running calls are dealt with.
// - From the loop's own thread (inside any callback of that loop) it never
//   waits: a callback may remove itself.
// - Holding the process-wide lock while unregistering is allowed: a default
//   loop handler cannot be running then, since it runs under that lock, and a
//   pending one is cancelled without waiting. The wheel's tick handler is the
//   one callback that drops the process-wide lock while it runs; when a
//   holder of the lock has to wait for such a callback, the lock is released
//   while it waits and taken again before the call returns.
// - Do not unregister from another thread while holding any other lock that
//   the record's handler takes (a component mutex, an adapter mutex), and not
//   from a thread that the handler waits for (el_sync of that thread's loop):
//   that waits for ever.
//
// el_sync/el_unsync: another thread keeps a loop from dispatching while it
// changes loop-owned state; they do nothing on the loop's own thread. A
// thread holding the process-wide lock must not el_sync the default loop
// (the loop may be waiting for that lock in the middle of a pass): this is
// asserted, and refused with -EDEADLK in release builds.
//
// Driving a loop from a test: el_run_once() runs one poll-and-dispatch pass
// on the calling thread of an initialised loop that was not started, with the
// same locking as the loop thread. Tasks queued during a pass need another
// el_run_once(loop, 0).
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

#include "platform/global_lock.h"
#include "platform/list.h"

struct el_watch_t;
struct el_task_t;

// Handlers are handed to epoll dispatch: they throw nothing.
using el_watch_handler_t = void (*)(el_watch_t *watch, uint32_t events) noexcept;
using el_task_handler_t = void (*)(el_task_t *task) noexcept;

inline constexpr uint16_t EL_NO_BATCH_INDEX = 0xFFFF;
inline constexpr int EL_MAX_EVENTS = 8;

// A descriptor watch, embedded in its owner. The epoll user data is its address.
struct el_watch_t {
  el_watch_handler_t handler = nullptr;
  int fd = -1;
  uint32_t events = 0;       // epoll bits
  uint8_t registered = 0;
  uint8_t gen = 0;           // raised when unregistered while being dispatched
  uint16_t batch_index = EL_NO_BATCH_INDEX;  // position in the batch being dispatched
};

// A deferred task, embedded in its owner; also the thread pool's task record
// and the prefix of tw_timer_t. Unlinked (self-linked) when not queued.
struct el_task_t {
  list_link_t link{};
  el_task_handler_t handler = nullptr;
};

// A record the dispatcher has taken out of its list to call: pending while it
// waits for the process-wide lock, running once the handler has started.
struct el_inflight_t {
  const void *rec = nullptr;
  bool running = false;
};

// One event loop. All fields are guarded by `mutex` (the timer wheel of the
// loop uses the same mutex for its lists).
struct el_t {
  int epfd = -1;
  int notify_fd = -1;           // eventfd wake-up channel
  pthread_t thread{};           // the loop's thread (or the el_run_once caller)
  pthread_t dispatcher{};       // the thread running the current pass
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;      // the sync counter changed
  pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // left epoll_wait, a call or the thread ended
  list_link_t tasks;            // queued deferred tasks
  list_link_t pass_tasks;       // tasks taken by the pass in progress
  el_inflight_t watch_call;     // the watch being dispatched
  el_inflight_t task_call;      // the task being run
  uint32_t watch_count = 0;     // registered watches
  int32_t sync = 0;             // 0 idle, 1 dispatching, -n = n el_sync holders
  int32_t waiters = 0;          // threads waiting on `progress`
  int32_t threads = 0;          // loop threads alive
  uint8_t in_wait = 0;          // the dispatcher sits in epoll_wait
  uint8_t running = 0;
  uint8_t initialised = 0;
  uint8_t notified = 0;         // a wake-up is pending in the eventfd
  uint8_t cur_gen = 0;          // generation captured for the watch being dispatched
  uint8_t is_default = 0;       // callbacks and tasks run under the process-wide lock
  uint8_t has_thread = 0;       // `thread` is set
  uint8_t dispatching = 0;      // `dispatcher` is in a pass
  epoll_event batch[EL_MAX_EVENTS]{};
};

// Stack of the loop and pool threads. musl gives a thread 128 KiB; the
// scripts these threads run may recurse through the interpreter's C code up
// to its bound of 200 C levels, which takes about 450 KiB of stack.
inline constexpr size_t EL_THREAD_STACK_SIZE = 1024 * 1024;
// pthread_create with EL_THREAD_STACK_SIZE; 0 or the pthread error.
[[nodiscard]] int el_thread_create(pthread_t *tid, void *(*start)(void *), void *arg) noexcept;

// The two process-wide loops (static records; el_init them before use).
[[nodiscard]] el_t *el_default() noexcept;
[[nodiscard]] el_t *el_fast() noexcept;

// Creates mutex, conditions, the epoll set and the eventfd; 0, -1 on failure,
// -22 without a loop; a second call warns "duplicated init" and returns 0.
[[nodiscard]] int el_init(el_t *loop) noexcept;
// Stops the loop, waits for its thread to end, reports orphan watches and
// tasks (tasks are unlinked), closes the descriptors and returns the record
// to its pristine state. Not from the loop's own thread.
void el_exit(el_t *loop) noexcept;
// Starts the loop thread "eventloop_pthr"; with `fast`, SCHED_RR at the
// minimum priority when permitted (else a warning and normal priority).
// 0; -1 / negative errno on failure; -22 without a loop; 0 when running.
[[nodiscard]] int el_start(el_t *loop, bool fast) noexcept;
// Clears running and wakes the loop; its thread ends after its current wait.
void el_stop(el_t *loop) noexcept;

// (Re)registers a watch for `events`; `handler` replaces the stored one when
// given. 0 when newly added, 1 when already registered; -22; -errno from epoll.
[[nodiscard]] int el_watch_register(el_t *loop, el_watch_t *watch, uint32_t events,
                                    el_watch_handler_t handler) noexcept;
// 1 when it was registered, 0 when not; -22; -errno from epoll (nothing changed).
// See the rules above for calls from other threads.
int el_watch_unregister(el_t *loop, el_watch_t *watch) noexcept;
// The generation captured for the watch being dispatched; -22 without a loop.
[[nodiscard]] int el_current_gen(const el_t *loop) noexcept;
// True when the calling thread is the loop's thread (or runs el_run_once on it).
[[nodiscard]] bool el_on_loop_thread(el_t *loop) noexcept;
// Registered watches (teardown checks).
[[nodiscard]] uint32_t el_watch_count(el_t *loop) noexcept;

// Dispatch exclusion for other threads; 0, -22, or -EDEADLK (see above).
int el_sync(el_t *loop) noexcept;
int el_unsync(el_t *loop) noexcept;

// Queues the task at the tail (a queued task moves to the tail; a pending
// run of it is replaced); `handler` is stored when given. 0 or -22.
int el_defer_task(el_t *loop, el_task_t *task, el_task_handler_t handler) noexcept;
// 1 when it was queued (or its pending run was cancelled), 0 when not; -22.
int el_undefer_task(el_t *loop, el_task_t *task) noexcept;

// Test driver: one pass on the calling thread (poll for at most `timeout_ms`,
// -1 for ever; 0 when tasks are queued), then the batch and the tasks. Returns
// the number of handlers run; -22 without a loop, -1 when not initialised or
// started.
[[nodiscard]] int el_run_once(el_t *loop, int timeout_ms) noexcept;
