// The process-wide lock with owner tracking.
#include "platform/global_lock.h"

namespace {

// Constant-initialised and trivially destructible: safe from any thread at
// any time of the process' life.
global_lock_t g_global_lock;

}  // namespace

int global_lock() noexcept {
  const pthread_t self = pthread_self();
  if (pthread_equal(g_global_lock.owner.load(std::memory_order_relaxed), self)) return -1;
  pthread_mutex_lock(&g_global_lock.mutex);
  g_global_lock.owner.store(self, std::memory_order_relaxed);
  return 0;
}

int global_unlock() noexcept {
  if (!global_lock_held()) return -1;
  g_global_lock.owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_global_lock.mutex);
  return 0;
}

bool global_lock_held() noexcept {
  return pthread_equal(g_global_lock.owner.load(std::memory_order_relaxed), pthread_self());
}
