// The process-wide lock: serialises default-loop work against the thread pool
// and every other thread that touches state owned by default-loop code.
// It records its owner, so a function may be called with or without it held:
//
//   int r = global_lock();
//   ... work ...
//   if (r == 0) global_unlock();
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>

// A plain (non-recursive) mutex and the owning thread. The owner is read by
// threads that do not hold the lock, so it is atomic; a thread can only ever
// read its own id there while it holds the lock. pthread_t{} means free
// (no live thread has that id with glibc or musl).
struct global_lock_t {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<pthread_t> owner{};
};

// 0 when it took the lock; -1 without locking when the caller already holds it.
[[nodiscard]] int global_lock() noexcept;
// 0 when it released the lock; -1 (nothing changed) when the caller does not hold it.
int global_unlock() noexcept;
// True when the calling thread holds the lock.
[[nodiscard]] bool global_lock_held() noexcept;

// Stops a debug build where a caller that must hold the lock does not; a
// release build checks nothing.
inline void global_lock_assert_held() noexcept { assert(global_lock_held() && "process-wide lock not held"); }

// Holds the lock for a scope, unless the caller held it already (then it
// stays the caller's).
class global_lock_scope {
 public:
  global_lock_scope() noexcept : taken_(global_lock() == 0) {}
  // Takes it only when asked to (work that may or may not need it).
  explicit global_lock_scope(bool take) noexcept : taken_(take && global_lock() == 0) {}
  ~global_lock_scope() {
    if (taken_) global_unlock();
  }
  global_lock_scope(const global_lock_scope &) = delete;
  global_lock_scope &operator=(const global_lock_scope &) = delete;

 private:
  bool taken_;
};
