// Modbus TCP client figures against a libmodbus server on loopback (a thread
// of this program): register reads per second with one exchange at a time
// and the client's CPU time per exchange, beside libmodbus's own synchronous
// client (modbus_read_registers in a loop) against the same server in the
// same run. Rounds alternate the two; figures are medians over the rounds.
// Targets: at least 0.9 of libmodbus's rate, at most 1.2 of its CPU.
//   mbtcp_bench [reads] [rounds]
#include <arpa/inet.h>
#include <modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gateway/mbtask.h"
#include "platform/el.h"
#include "platform/tw.h"
#include "tests/gateway/libmodbus_tcp_server.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU time of the calling thread, user and system.
uint64_t cpu_ns() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return (static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000u + ru.ru_utime.tv_usec +
          ru.ru_stime.tv_usec) *
         1000u;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figure {
  double rate = 0;    // reads per second
  double cpu_us = 0;  // client CPU per read
};

struct Run {
  int left = 0;
  int failed = 0;
  bool started = false;  // the connection stands: timing runs
  uint64_t t0 = 0, c0 = 0;
};

void on_done(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *, int) noexcept {
  auto *r = static_cast<Run *>(mbmaster_task_get_context(task));
  if (result != 0) r->failed++;
  if (!r->started) {
    // The first read opened the connection: it is not counted.
    r->started = true;
    r->t0 = now_ns();
    r->c0 = cpu_ns();
  } else {
    r->left--;
  }
  if (r->left > 0) (void)mbmaster_task_queue(task, req, nullptr, 0);
}

// Our client on the default loop, run on this thread.
Figure ours(uint16_t port, int n, int *failed) {
  mbtcp_client_t *c = mbtcp_client_create(htonl(INADDR_LOOPBACK), port, 1000, 100, 5000);
  mbmaster_task_t *t = mbmaster_tcp_task_create(c, 1, 1000);
  Run run;
  run.left = n;
  mbmaster_task_set_cb_context(t, on_done, &run);
  if (mbmaster_task_queue(t, mbpdu_req_read(true, true, 0, 10), nullptr, 0) != 0) exit(1);
  while (run.left > 0) (void)el_run_once(el_default(), 100);
  Figure f;
  const double secs = static_cast<double>(now_ns() - run.t0) / 1e9;
  f.rate = n / secs;
  f.cpu_us = static_cast<double>(cpu_ns() - run.c0) / 1e3 / n;
  *failed += run.failed;
  mbmaster_task_destroy(t);
  mbtcp_client_destroy(c);
  for (int i = 0; i < 10; i++) (void)el_run_once(el_default(), 0);
  return f;
}

// libmodbus's synchronous client.
Figure theirs(uint16_t port, int n, int *failed) {
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) exit(1);
  modbus_set_slave(ctx, 1);
  uint16_t regs[10];
  if (modbus_read_registers(ctx, 0, 10, regs) != 10) (*failed)++;
  const uint64_t t0 = now_ns(), c0 = cpu_ns();
  for (int i = 0; i < n; i++)
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) (*failed)++;
  Figure f;
  f.rate = n / (static_cast<double>(now_ns() - t0) / 1e9);
  f.cpu_us = static_cast<double>(cpu_ns() - c0) / 1e3 / n;
  modbus_close(ctx);
  modbus_free(ctx);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  LibmodbusTcpServer server;
  if (!server.ok()) {
    fprintf(stderr, "mbtcp_bench: no libmodbus server\n");
    return 1;
  }
  if (el_init(el_default()) != 0 || tw_init(tw_default(), el_default()) != 0) return 1;
  std::vector<double> our_rate, our_cpu, lib_rate, lib_cpu;
  int failed = 0;
  for (int r = 0; r < rounds; r++) {
    const Figure a = ours(server.port(), n, &failed);
    const Figure b = theirs(server.port(), n, &failed);
    our_rate.push_back(a.rate);
    our_cpu.push_back(a.cpu_us);
    lib_rate.push_back(b.rate);
    lib_cpu.push_back(b.cpu_us);
  }
  tw_exit(tw_default());
  el_exit(el_default());
  const double rate = median(our_rate), lrate = median(lib_rate), cpu = median(our_cpu), lcpu = median(lib_cpu);
  printf("%d rounds of %d reads of 10 holding registers, one at a time, loopback; %d failed\n", rounds, n, failed);
  printf("  mbtcp client   %8.0f reads/s  CPU %6.2f us/read\n", rate, cpu);
  printf("  libmodbus sync %8.0f reads/s  CPU %6.2f us/read\n", lrate, lcpu);
  printf("  rate %.2f of libmodbus's (target >= 0.90: %s); CPU %.2f of libmodbus's (target <= 1.20: %s)\n",
         rate / lrate, rate / lrate >= 0.9 ? "met" : "NOT MET", cpu / lcpu, cpu / lcpu <= 1.2 ? "met" : "NOT MET");
  return failed ? 1 : 0;
}
