// Helpers of the bench programs that drive the adapter simulator: the
// usbsim process with its command pipe and log, the log's numeric fields,
// the clock, percentiles, and the start that loads the libusb stand-in.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datalink/reqrsp.h"
#include "platform/el.h"
#include "sim/usb/usbsim_proto.h"

extern char **environ;

// The directory of this program (set by bench_usbsim_main).
inline std::string g_bin;

// One usbsim process serving one device, with its command pipe and log.
struct Sim {
  pid_t pid = -1;
  int cmd = -1, reply = -1;
  std::string dir, log;

  bool start(const std::string &device) {
    char tmpl[] = "/tmp/usbsim_bench.XXXXXX";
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

inline long long field(const std::string &l, const char *key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t p = l.find(k);
  return p == std::string::npos ? -1 : atoll(l.c_str() + p + k.size());
}

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline double pct(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// Starts the program again with the libusb stand-in of its tree loaded in
// place of the system's (once), and sets g_bin. False, with the reason
// printed, when the tree has no simulator.
inline bool bench_usbsim_main(const char *name, char **argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  g_bin = self;
  g_bin = g_bin.substr(0, g_bin.rfind('/'));
  const std::string standin = g_bin + "/../lib/usbsim";
  if (access((g_bin + "/usbsim").c_str(), X_OK) != 0 || access(standin.c_str(), R_OK) != 0) {
    fprintf(stderr, "%s: needs usbsim and lib/usbsim of a tree built with ROUTERD_TESTS=ON\n", name);
    return false;
  }
  if (!getenv("USBSIM_BENCH_STANDIN")) {
    setenv("LD_LIBRARY_PATH", standin.c_str(), 1);
    setenv("USBSIM_BENCH_STANDIN", "1", 1);
    execv(self, argv);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

// The libusb stand-in's record of bulk OUT submissions (none when the
// stand-in in use has none).
using bench_outs_fn = size_t (*)(usbsim_standin_out_t *, size_t);
inline bench_outs_fn bench_standin_outs() {
  return reinterpret_cast<bench_outs_fn>(dlsym(RTLD_DEFAULT, "usbsim_standin_outs"));
}

// The daemon's own share of each turnaround, in us: from the report that
// reached it to the first request frame after it. A frame sent while its
// report was being decoded counts from that report; the run's first request
// follows the idle line and is left out, as are flash commands (short).
inline void bench_own_share(const std::vector<usbsim_standin_out_t> &outs, std::vector<double> *own) {
  uint32_t last_ins = 0;
  bool first = true;
  for (const usbsim_standin_out_t &o : outs) {
    if (o.length < 8 || o.ins == last_ins) continue;
    last_ins = o.ins;
    if (!first) own->push_back(o.since_in_ns / 1000.0);
    first = false;
  }
}

// The simulator with one channel adapter, both loops running and the
// request/response bus of its interface 0, ready; none (said why) on failure.
inline reqrsp_bus_t *bench_channel_bus(Sim *sim, const char *name) {
  if (!sim->start("adapter B1 engine=channel")) {
    fprintf(stderr, "%s: cannot start %s/usbsim\n", name, g_bin.c_str());
    return nullptr;
  }
  if (el_init(el_fast()) || el_init(el_default()) || el_start(el_fast(), true) || el_start(el_default(), false))
    return nullptr;
  reqrsp_bus_t *bus = reqrsp_bus_create(0, 0, 0);
  for (int i = 0; bus && i < 400 && !bus->ch->ready; i++) usleep(5000);
  return bus;
}

// Takes the bus and the loops down, once the bus's tasks are gone.
inline void bench_channel_bus_end(reqrsp_bus_t *bus) {
  reqrsp_bus_destroy(bus);
  el_exit(el_default());
  el_exit(el_fast());
}
