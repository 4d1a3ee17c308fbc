// Request/response bus figures against the simulated adapter: exchanges per
// second of back-to-back Modbus RTU reads, and the turnaround from the last
// reply octet on the line to the next request's first octet, in line time,
// against the configured leading delay. The turnaround is split into the
// daemon's own share (from the report of the reply's end reaching the daemon
// to the next frame leaving it, timed by the libusb stand-in inside this
// process) and the rest, the simulator's: its USB transport both ways and its
// own line timing. The bare transport (an echo round trip) is measured in the
// same rounds. Rounds run the configurations interleaved; figures are medians
// over all rounds. Needs usbsim and the libusb stand-in of a tree built with
// the tests (they are looked for next to this program).
//   reqrsp_bench [exchanges] [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_usbsim.h"
#include "datalink/reqrsp.h"
#include "datalink/usb_serial.h"
#include "platform/el.h"

namespace {

struct Run {
  reqrsp_task_t *task[2] = {};
  int users = 1;  // 2: a second task is always queued while one is on the line
  std::vector<uint8_t> req;
  uint32_t lead_us = 0;
  int total = 0;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

struct User {
  Run *run;
  int i;
};

void on_result(void *u, int result, const uint8_t *, int) noexcept {
  auto *user = static_cast<User *>(u);
  Run *r = user->run;
  if (result < 0) r->failed++;
  if (++r->done + r->users - 1 < r->total)
    (void)reqrsp_task_queue(r->task[user->i], r->req.data(), static_cast<int>(r->req.size()), r->lead_us,
                            200000, 256);
}

// The simulator's USB transport alone: one 8-octet message to the echo
// engine and back, host to host; appends the round trips in microseconds.
bool echo_round_trips(std::vector<double> *us) {
  Sim sim;
  if (!sim.start("adapter E1 engine=echo")) return false;
  if (el_init(el_fast())) return false;
  static std::atomic<int> got{0};
  got = 0;
  usb_serial_t *s = usb_serial_async_create(
      0, 0, 0, 0, el_fast(), [](void *, uint8_t *, int) noexcept -> int { got++; return 1; }, nullptr,
      [](void *, uint8_t *, int) noexcept -> int { return 0; }, nullptr);
  static uint8_t in[64], out[8] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  if (s && usb_serial_async_enable(s, true) == 0 && usb_serial_async_read(s, in, sizeof in) == 0) {
    for (int i = 0; i < 20; i++) (void)el_run_once(el_fast(), 5);
    for (int i = 0; i < 300; i++) {
      const int before = got;
      const uint64_t t0 = now_ns();
      if (usb_serial_async_write(s, out, sizeof out, true) != 0) break;
      while (got == before && now_ns() - t0 < 1000000000u) (void)el_run_once(el_fast(), 10);
      us->push_back(static_cast<double>(now_ns() - t0) / 1000);
    }
  }
  if (s) usb_serial_destroy(s);
  el_exit(el_fast());
  sim.stop();
  return true;
}

// The wake-up that the callback's hop to the default loop costs by itself: a
// task queued from another thread while the loop sleeps, until it runs. The
// queueing thread sleeps meanwhile, as the fast loop does after a report.
uint64_t g_hop_ns;
std::atomic<bool> g_hop_ran{false};
void hop_task(el_task_t *) noexcept {
  g_hop_ns = now_ns();
  g_hop_ran = true;
}

bool hop_times(std::vector<double> *us) {
  if (el_init(el_default()) || el_start(el_default(), false)) return false;
  el_task_t task;
  task.handler = hop_task;
  for (int i = 0; i < 300; i++) {
    usleep(1000);  // the loop is asleep again
    g_hop_ran = false;
    const uint64_t t0 = now_ns();
    (void)el_defer_task(el_default(), &task, nullptr);
    while (!g_hop_ran && now_ns() - t0 < 1000000000u) usleep(20);
    if (g_hop_ran) us->push_back(static_cast<double>(g_hop_ns - t0) / 1000);
  }
  el_exit(el_default());
  return true;
}

bench_outs_fn g_outs;  // the stand-in's record of bulk OUT submissions

// The samples of one configuration, over all rounds.
struct Figures {
  uint32_t baud = 0;
  int users = 1;
  int done = 0, failed = 0;
  double secs = 0, c_us = 0, lead_us = 0;
  std::vector<double> turn, host, own;
};

int bench(Figures *f, int n) {
  const uint32_t baud = f->baud;
  const int users = f->users;
  Sim sim;
  reqrsp_bus_t *bus = bench_channel_bus(&sim, "reqrsp_bench");
  if (!bus) return 1;
  // 8N1: ten bits a character.
  const double c_us = 10.0 * 1e6 / baud;
  const uint32_t gap_us = static_cast<uint32_t>(3.5 * c_us + 0.5);
  reqrsp_spec_t spec;
  reqrsp_make_spec(&spec, baud, 3u << 24 | gap_us);
  Run run;
  run.users = users;
  User u[2] = {{&run, 0}, {&run, 1}};
  for (int i = 0; i < users; i++) {
    reqrsp_spec_t s = spec;
    run.task[i] = reqrsp_task_create(bus, &s, on_result, &u[i]);
  }
  run.req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  run.lead_us = gap_us;
  run.total = n;
  for (int i = 0; i < n; i++) sim.command("engine B1 0 reply 0103020001" "7984 delay=" + std::to_string(gap_us));
  std::vector<usbsim_standin_out_t> outs(1 << 16);
  (void)g_outs(outs.data(), outs.size());  // the start sequence's
  const uint64_t t0 = now_ns();
  for (int i = 0; i < users; i++)
    (void)reqrsp_task_queue(run.task[i], run.req.data(), 8, run.lead_us, 200000, 256);
  while (run.done < n && now_ns() - t0 < 120ull * 1000000000u) usleep(1000);
  const double secs = static_cast<double>(now_ns() - t0) / 1e9;
  outs.resize(g_outs(outs.data(), outs.size()));
  for (int i = 0; i < users; i++) reqrsp_task_destroy(run.task[i]);
  bench_channel_bus_end(bus);
  bench_own_share(outs, &f->own);
  // The line as the adapter saw it.
  FILE *lf = fopen(sim.log.c_str(), "r");
  long long last_emit = -1;
  char buf[16384];
  size_t txs = 0;
  while (lf && fgets(buf, sizeof buf, lf)) {
    const std::string l = buf;
    if (l.find("\"ev\":\"rxburst\"") != std::string::npos) last_emit = field(l, "emit_us");
    if (l.find("\"ev\":\"frame\"") != std::string::npos && last_emit >= 0) {
      f->host.push_back(static_cast<double>(field(l, "at_us") - last_emit));
      last_emit = -1;
    }
    // The first request follows the idle line.
    if (l.find("\"ev\":\"tx\"") != std::string::npos && txs++ > 0 && txs < static_cast<size_t>(run.done.load()))
      f->turn.push_back(static_cast<double>(field(l, "quiet")) * 5);
  }
  if (lf) fclose(lf);
  sim.stop();
  f->done += run.done;
  f->failed += run.failed;
  f->secs += secs;
  f->c_us = c_us;
  f->lead_us = static_cast<double>((gap_us + 4) / 5 * 5);
  return 0;
}

// Beyond the leading delay, the turnaround is the simulator's line timing (the
// report of the reply's end leaves it later than the end-of-burst gap), its
// USB transport both ways, and the daemon's own share.
void print(const Figures &f, double echo_us, double hop_us) {
  const double c = f.c_us, lead = f.lead_us;
  const double turn = pct(f.turn, 50), host = pct(f.host, 50), own = pct(f.own, 50);
  printf("%6u baud, %s: %d exchanges (%d failed) in %.2f s: %.1f exchanges/s; character %.1f us, leading delay %.0f us\n",
         f.baud, f.users == 1 ? "one task re-queued from its callback" : "two tasks always queued", f.done,
         f.failed, f.secs, f.done / f.secs, c, lead);
  printf("  turnaround on the line    median %7.1f us  p99 %7.1f us  beyond the leading delay: median %5.2f, p99 %5.2f characters\n",
         turn, pct(f.turn, 99), (turn - lead) / c, (pct(f.turn, 99) - lead) / c);
  printf("  daemon's own share        median %7.1f us  p99 %7.1f us  = %5.2f / %5.2f characters (report in -> frame out)\n",
         own, pct(f.own, 99), own / c, pct(f.own, 99) / c);
  if (f.users == 1)
    printf("    of which the default loop's wake-up for the callback, alone: median %.1f us\n", hop_us);
  printf("  simulator, USB transport  median %7.1f us                 = %5.2f characters (report handed over -> frame at the adapter, less the daemon's share; bare echo %.1f us)\n",
         host - own, (host - own) / c, echo_us);
  printf("  simulator, line timing    median %7.1f us                 = %5.2f characters (the reply's end told later than the end-of-burst gap)\n",
         turn - lead - host, (turn - lead - host) / c);
}

}  // namespace

int main(int argc, char **argv) {
  if (!bench_usbsim_main("reqrsp_bench", argv)) return 1;
  const int count = argc > 1 ? atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  g_outs = bench_standin_outs();
  if (!g_outs) {
    fprintf(stderr, "reqrsp_bench: the libusb stand-in in use has no usbsim_standin_outs\n");
    return 1;
  }
  std::vector<Figures> figs;
  for (int users : {1, 2})
    for (uint32_t baud : {9600u, 115200u}) {
      Figures f;
      f.baud = baud;
      f.users = users;
      figs.push_back(f);
    }
  std::vector<double> echo, hop;
  for (int r = 0; r < rounds; r++) {
    if (!echo_round_trips(&echo) || !hop_times(&hop)) return 1;
    for (Figures &f : figs)
      if (bench(&f, f.baud == 9600 ? std::max(count / 3, 1) : count) != 0) return 1;
  }
  printf("%d rounds; simulator's USB transport alone (echo round trip, host to host): median %.1f us\n", rounds,
         pct(echo, 50));
  for (const Figures &f : figs) print(f, pct(echo, 50), pct(hop, 50));
  return 0;
}
