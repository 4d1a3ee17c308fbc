// Modbus RTU task figures on the simulated line: the gap that the master
// leaves between a reply's last octet and the next request's first octet,
// against the leading delay of the line spec plus one character (the
// target), at 9600 and 115200 baud, with the master's own share of it (the
// report of the reply's end in, the next frame out, timed by the libusb
// stand-in in this process); the rest is the simulator's USB transport and
// line timing (see reqrsp_bench). Each task queues its next read from its
// callback; the slave's replies are scripted on the line. Needs usbsim and
// the libusb stand-in of a tree built with the tests. 115200 baud runs twice:
// as the host idles, and with the CPU latency request held at 0 (as latency
// testers do; root only), where a thread's wake-up no longer costs the
// host's idle exit: the target is judged on that run.
//   mbser_bench [exchanges]
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_pmqos.h"
#include "bench/bench_usbsim.h"
#include "datalink/reqrsp.h"
#include "gateway/mbtask.h"
#include "platform/el.h"

namespace {

struct Run {
  int total = 0;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

void on_done(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *, int) noexcept {
  auto *r = static_cast<Run *>(mbmaster_task_get_context(task));
  if (result != 0) r->failed++;
  if (++r->done < r->total) (void)mbmaster_task_queue(task, req, nullptr, 0);
}

int bench(uint32_t baud, int n, const char *idle) {
  Sim sim;
  reqrsp_bus_t *bus = bench_channel_bus(&sim, "mbser_bench");
  if (!bus) return 1;
  Run run;
  run.total = n;
  mbmaster_task_t *task = mbmaster_rtu_task_create(bus, 1, baud, MBSER_PARITY_EVEN, 0, 200000);
  if (!task) return 1;
  mbmaster_task_set_cb_context(task, on_done, &run);
  reqrsp_spec_t spec;
  uint32_t lead_us = 0;
  mbser_line_spec(&spec, &lead_us, MBMASTER_TYPE_RTU, baud, MBSER_PARITY_EVEN, 0);
  const double c_us = 11.0 * 1e6 / baud;
  // The slave answers 3.5 characters after the request.
  const std::string delay = std::to_string(static_cast<int>(3.5 * c_us));
  for (int i = 0; i < n; i++) sim.command("engine B1 0 reply 01030200017984 delay=" + delay);
  bench_outs_fn outs_of = bench_standin_outs();
  std::vector<usbsim_standin_out_t> outs(1 << 16);
  if (outs_of) (void)outs_of(outs.data(), outs.size());  // the start sequence's
  const uint64_t t0 = now_ns();
  if (mbmaster_task_queue(task, mbpdu_req_read(true, true, 0, 1), nullptr, 0) != 0) return 1;
  while (run.done < n && now_ns() - t0 < 120ull * 1000000000u) usleep(1000);
  const double secs = static_cast<double>(now_ns() - t0) / 1e9;
  outs.resize(outs_of ? outs_of(outs.data(), outs.size()) : 0);
  std::vector<double> own;
  bench_own_share(outs, &own);
  mbmaster_task_destroy(task);
  bench_channel_bus_end(bus);
  // The quiet line before each request but the first, in ticks of 5 us.
  std::vector<double> gap;
  FILE *lf = fopen(sim.log.c_str(), "r");
  char buf[16384];
  size_t txs = 0;
  while (lf && fgets(buf, sizeof buf, lf)) {
    const std::string l = buf;
    if (l.find("\"ev\":\"tx\"") != std::string::npos && txs++ > 0)
      gap.push_back(static_cast<double>(field(l, "quiet")) * 5);
  }
  if (lf) fclose(lf);
  sim.stop();
  const double target = lead_us + c_us;
  const double worst = gap.empty() ? 0 : *std::max_element(gap.begin(), gap.end());
  const size_t within =
      static_cast<size_t>(std::count_if(gap.begin(), gap.end(), [&](double g) { return g <= target; }));
  printf("%6u baud, even parity, %s: %d exchanges (%d failed) in %.2f s; character %.1f us, leading delay %u us\n",
         baud, idle, run.done.load(), run.failed.load(), secs, c_us, lead_us);
  printf("  gap from reply to next request: median %.1f us, p99 %.1f us, max %.1f us; target at most %.1f us: "
         "median %s, %zu of %zu gaps within\n",
         pct(gap, 50), pct(gap, 99), worst, target, pct(gap, 50) <= target ? "met" : "NOT MET", within, gap.size());
  printf("  the master's own share (report in -> frame out): median %.1f us, p99 %.1f us\n", pct(own, 50),
         pct(own, 99));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!bench_usbsim_main("mbser_bench", argv)) return 1;
  const int count = argc > 1 ? atoi(argv[1]) : 300;
  if (bench(9600, std::max(count / 3, 1), "host's default idle") != 0) return 1;
  if (bench(115200, count, "host's default idle") != 0) return 1;
  // The target is the master's: judged with the host's idle exit out of the way.
  bench_pmqos hold;
  if (!hold.held()) {
    printf("115200 baud with the CPU latency held at 0: not measured (no write access to /dev/cpu_dma_latency)\n");
    return 0;
  }
  return bench(115200, count, "CPU latency held at 0");
}
