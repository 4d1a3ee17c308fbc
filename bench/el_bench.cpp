// Loop and wheel figures: timer arm+cancel cost, cross-thread deferred-task
// latency, watch wake-to-callback latency and the idle loop's CPU use.
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/el.h"
#include "platform/tw.h"

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void print_latency(const char *what, std::vector<uint64_t> &ns) {
  std::sort(ns.begin(), ns.end());
  printf("%-44s median %6.2f us  p99 %7.2f us  (%zu samples)\n", what, ns[ns.size() / 2] / 1000.0,
         ns[ns.size() * 99 / 100] / 1000.0, ns.size());
}

void bench_timers() {
  el_t loop;
  tw_t wheel;
  if (el_init(&loop) != 0 || tw_init_driven(&wheel, &loop, 1000) != 0) return;
  tw_timer_t timer;
  timer.handler = [](tw_timer_t *) noexcept {};
  constexpr int k_rounds = 5000000;
  for (uint64_t ms : {100ull, 60000ull, 3600000ull}) {
    const uint64_t t0 = now_ns();
    for (int i = 0; i < k_rounds; ++i) {
      (void)tw_timer_register(&wheel, &timer, ms, nullptr);
      (void)tw_timer_unregister(&wheel, &timer);
    }
    const uint64_t t1 = now_ns();
    printf("timer arm+cancel, %8llu ms                  %6.1f ns\n",
           static_cast<unsigned long long>(ms), static_cast<double>(t1 - t0) / k_rounds);
  }
  tw_exit(&wheel);
  el_exit(&loop);
}

std::atomic<uint64_t> g_sent{0}, g_seen{0};
std::atomic<bool> g_ran{false};

void bench_cross_thread(el_t *loop) {
  constexpr int k_samples = 20000;
  std::vector<uint64_t> task_ns, watch_ns;
  el_task_t task;
  task.handler = [](el_task_t *) noexcept {
    g_seen = now_ns();
    g_ran = true;
  };
  // Each sample starts from an idle loop sitting in epoll_wait.
  for (int i = 0; i < k_samples; ++i) {
    usleep(20);
    g_ran = false;
    g_sent = now_ns();
    (void)el_defer_task(loop, &task, nullptr);
    while (!g_ran) sched_yield();
    task_ns.push_back(g_seen - g_sent);
  }
  print_latency("deferred task, other thread to loop", task_ns);

  el_watch_t watch;
  watch.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  (void)el_watch_register(loop, &watch, EPOLLIN, [](el_watch_t *w, uint32_t) noexcept {
    uint64_t v;
    (void)!read(w->fd, &v, sizeof v);
    g_seen = now_ns();
    g_ran = true;
  });
  for (int i = 0; i < k_samples; ++i) {
    usleep(20);
    g_ran = false;
    const uint64_t one = 1;
    g_sent = now_ns();
    (void)!write(watch.fd, &one, sizeof one);
    while (!g_ran) sched_yield();
    watch_ns.push_back(g_seen - g_sent);
  }
  print_latency("watch, descriptor ready to callback", watch_ns);
  (void)el_watch_unregister(loop, &watch);
  close(watch.fd);
}

void bench_idle(el_t *loop) {
  clockid_t cpu;
  if (pthread_getcpuclockid(loop->thread, &cpu) != 0) return;
  timespec a{}, b{};
  clock_gettime(cpu, &a);
  sleep(2);
  clock_gettime(cpu, &b);
  const double us = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
  printf("idle default loop with the wheel: %.1f us CPU per second (%.2f us per 50 ms tick)\n",
         us / 2, us / 40);
}

}  // namespace

int main() {
  bench_timers();
  el_t *loop = el_default();
  tw_t *wheel = tw_default();
  if (el_init(loop) != 0 || tw_init(wheel, loop) != 0 || el_start(loop, false) != 0) return 1;
  bench_cross_thread(loop);
  bench_idle(loop);
  tw_exit(wheel);
  el_exit(loop);
  return 0;
}
