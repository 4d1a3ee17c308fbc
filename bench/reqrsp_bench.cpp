// Request/response bus figures against the simulated adapter: exchanges per
// second of back-to-back Modbus RTU reads, and the turnaround from the last
// reply octet on the line to the next request's first octet, in line time,
// against the configured leading delay; plus the host's own share (from the
// adapter telling the host that the reply ended to the next frame reaching
// the adapter). Needs usbsim and the libusb stand-in of a tree built with
// the tests (they are looked for next to this program).
//   reqrsp_bench [exchanges]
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

#include "datalink/reqrsp.h"
#include "datalink/usb_serial.h"
#include "platform/el.h"

extern char **environ;

namespace {

std::string g_bin;  // directory of this program

struct Sim {
  pid_t pid = -1;
  int cmd = -1, reply = -1;
  std::string dir, log;

  bool start(const std::string &device) {
    char tmpl[] = "/tmp/reqrsp_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    log = dir + "/log";
    const std::string sock = dir + "/sock", prog = g_bin + "/usbsim";
    std::vector<std::string> args = {prog, "--socket", sock, "--log", log, "--device", device};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    cmd = in[1];
    reply = out[0];
    setenv("USBSIM_SOCKET", sock.c_str(), 1);
    return line() == "ready";
  }
  std::string line() {
    std::string s;
    char c;
    while (read(reply, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  std::string command(const std::string &c) {
    const std::string l = c + "\n";
    if (write(cmd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return line();
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    close(cmd);
    close(reply);
    unlink(log.c_str());
    unlink((dir + "/sock").c_str());
    rmdir(dir.c_str());
    pid = -1;
  }
};

long long field(const std::string &l, const char *key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t p = l.find(k);
  return p == std::string::npos ? -1 : atoll(l.c_str() + p + k.size());
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double pct(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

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
// engine and back, host to host.
double echo_round_trip_us() {
  Sim sim;
  if (!sim.start("adapter E1 engine=echo")) return -1;
  if (el_init(el_fast())) return -1;
  static std::atomic<int> got{0};
  got = 0;
  usb_serial_t *s = usb_serial_async_create(
      0, 0, 0, 0, el_fast(), [](void *, uint8_t *, int) noexcept -> int { got++; return 1; }, nullptr,
      [](void *, uint8_t *, int) noexcept -> int { return 0; }, nullptr);
  std::vector<double> us;
  static uint8_t in[64], out[8] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  if (s && usb_serial_async_enable(s, true) == 0 && usb_serial_async_read(s, in, sizeof in) == 0) {
    for (int i = 0; i < 20; i++) (void)el_run_once(el_fast(), 5);
    for (int i = 0; i < 300; i++) {
      const int before = got;
      const uint64_t t0 = now_ns();
      if (usb_serial_async_write(s, out, sizeof out, true) != 0) break;
      while (got == before && now_ns() - t0 < 1000000000u) (void)el_run_once(el_fast(), 10);
      us.push_back(static_cast<double>(now_ns() - t0) / 1000);
    }
  }
  if (s) usb_serial_destroy(s);
  el_exit(el_fast());
  sim.stop();
  return pct(us, 50);
}

int bench(uint32_t baud, int n, int users) {
  Sim sim;
  if (!sim.start("adapter B1 engine=channel")) {
    fprintf(stderr, "reqrsp_bench: cannot start %s/usbsim\n", g_bin.c_str());
    return 1;
  }
  if (el_init(el_fast()) || el_init(el_default()) || el_start(el_fast(), true) || el_start(el_default(), false))
    return 1;
  reqrsp_bus_t *bus = reqrsp_bus_create(0, 0, 0);
  if (!bus) return 1;
  for (int i = 0; i < 400 && !bus->ch->ready; i++) usleep(5000);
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
  const uint64_t t0 = now_ns();
  for (int i = 0; i < users; i++)
    (void)reqrsp_task_queue(run.task[i], run.req.data(), 8, run.lead_us, 200000, 256);
  while (run.done < n && now_ns() - t0 < 120ull * 1000000000u) usleep(1000);
  const double secs = static_cast<double>(now_ns() - t0) / 1e9;
  for (int i = 0; i < users; i++) reqrsp_task_destroy(run.task[i]);
  reqrsp_bus_destroy(bus);
  el_exit(el_default());
  el_exit(el_fast());
  // The line as the adapter saw it.
  std::vector<double> turn, host;
  FILE *f = fopen(sim.log.c_str(), "r");
  long long last_emit = -1;
  char buf[16384];
  while (f && fgets(buf, sizeof buf, f)) {
    const std::string l = buf;
    if (l.find("\"ev\":\"rxburst\"") != std::string::npos) last_emit = field(l, "emit_us");
    if (l.find("\"ev\":\"frame\"") != std::string::npos && last_emit >= 0) {
      host.push_back(static_cast<double>(field(l, "at_us") - last_emit));
      last_emit = -1;
    }
    if (l.find("\"ev\":\"tx\"") != std::string::npos && turn.size() + 1 < static_cast<size_t>(run.done.load()))
      turn.push_back(static_cast<double>(field(l, "quiet")) * 5);
  }
  if (f) fclose(f);
  if (!turn.empty()) turn.erase(turn.begin());  // the first request follows the idle line
  sim.stop();
  const double lead = spec.spec.brr ? static_cast<double>((gap_us + 4) / 5 * 5) : 0;
  printf("%6u baud, %s: %d exchanges (%d failed) in %.2f s: %.1f exchanges/s; character %.1f us, leading delay %.0f us\n",
         baud, users == 1 ? "one task re-queued from its callback" : "two tasks always queued",
         run.done.load(), run.failed.load(), secs, run.done / secs, c_us, lead);
  printf("  turnaround on the line  median %8.1f us  p99 %8.1f us  max %8.1f us  "
         "beyond the leading delay: median %.2f, p99 %.2f characters\n",
         pct(turn, 50), pct(turn, 99), pct(turn, 100), (pct(turn, 50) - lead) / c_us, (pct(turn, 99) - lead) / c_us);
  printf("  host's share (reply end told -> next frame at the adapter)  median %7.1f us  p99 %7.1f us  "
         "= %.2f / %.2f characters\n",
         pct(host, 50), pct(host, 99), pct(host, 50) / c_us, pct(host, 99) / c_us);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  g_bin = self;
  g_bin = g_bin.substr(0, g_bin.rfind('/'));
  const std::string standin = g_bin + "/../lib/usbsim";
  if (access((g_bin + "/usbsim").c_str(), X_OK) != 0 || access(standin.c_str(), R_OK) != 0) {
    fprintf(stderr, "reqrsp_bench: needs usbsim and lib/usbsim of a tree built with ROUTERD_TESTS=ON\n");
    return 1;
  }
  if (!getenv("REQRSP_BENCH_STANDIN")) {
    // Load the libusb stand-in in place of the system's, then run again.
    setenv("LD_LIBRARY_PATH", standin.c_str(), 1);
    setenv("REQRSP_BENCH_STANDIN", "1", 1);
    execv(self, argv);
    return 1;
  }
  const int count = argc > 1 ? atoi(argv[1]) : 300;
  signal(SIGPIPE, SIG_IGN);
  printf("simulator's USB transport (echo round trip, host to host): median %.1f us\n",
         echo_round_trip_us());
  int rc = 0;
  for (int users : {1, 2}) {
    if (rc == 0) rc = bench(9600, count / 3 > 0 ? count / 3 : 1, users);
    if (rc == 0) rc = bench(115200, count, users);
  }
  return rc;
}
