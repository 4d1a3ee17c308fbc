// Exchange rate of a Lua free-client TCP bus (sndrcvtcp in a loop) against a
// local Modbus TCP responder, beside two anchors measured in the same run
// against the same responder: the Modbus master's TCP client (mbtcp on the
// default loop, each completion queuing the next read of one holding
// register), and a plain blocking client (the round-trip ceiling of the
// loopback); and routerd's CPU per script callback (with the time the script
// runner spends polling for the next completion instead of sleeping).
//
//   freeclient_bench [routerd [seconds]]
//
// Defaults: the routerd beside this program, 3 s per measurement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_freeclient.h"
#include "gateway/mbpdu.h"
#include "gateway/mbtask.h"
#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/tw.h"

namespace {

constexpr size_t k_request = 12;  // MBAP + read 1 holding register
constexpr size_t k_reply = 11;

std::atomic<long> g_answered{0};

bool _exact(int fd, uint8_t *buf, size_t n, bool in) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = in ? recv(fd, buf + got, n - got, 0) : send(fd, buf + got, n - got, MSG_NOSIGNAL);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Answers every 12-byte read with an 11-byte reply, each connection in a thread.
void _serve(int listener) {
  for (;;) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint8_t q[k_request], a[k_reply] = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
      while (_exact(c, q, k_request, true)) {
        a[0] = q[0];
        a[1] = q[1];
        if (!_exact(c, a, k_reply, false)) break;
        g_answered.fetch_add(1, std::memory_order_relaxed);
      }
      close(c);
    }).detach();
  }
}

double _anchor(uint16_t port, double seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) bench_die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t q[k_request] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, r[k_reply];
  long n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!_exact(fd, q, k_request, false) || !_exact(fd, r, k_reply, true)) bench_die("anchor exchange");
    ++n;
  }
  close(fd);
  return static_cast<double>(n) / seconds;
}

// The Modbus master's TCP client on the default loop; paused between its
// windows (the read in flight ends, no next one is queued).
struct loop_anchor_t {
  mbtcp_client_t *client = nullptr;
  mbmaster_task_t *task = nullptr;
  std::atomic<bool> run{false};
  std::atomic<bool> inflight{false};
};
loop_anchor_t g_loop;
constexpr mbmaster_req_t k_read = mbpdu_req_read(true, true, 0, 1);

void _loop_next(mbmaster_task_t *task, int result, mbmaster_req_t, const uint8_t *, int) noexcept {
  if (result != 0) bench_die("Modbus master exchange");
  if (g_loop.run.load()) (void)mbmaster_task_queue(task, k_read, nullptr, 0);
  else g_loop.inflight = false;
}

void _loop_init(uint16_t port) {
  if (el_init(el_default()) != 0 || tw_init(tw_default(), el_default()) != 0 || el_start(el_default(), false) != 0)
    bench_die("event loop");
  const int g = global_lock();
  g_loop.client = mbtcp_client_create(htonl(INADDR_LOOPBACK), port, 1000, 0, 600000);
  g_loop.task = g_loop.client ? mbmaster_tcp_task_create(g_loop.client, 1, 1000) : nullptr;
  if (!g_loop.task) bench_die("Modbus TCP client");
  mbmaster_task_set_cb_context(g_loop.task, _loop_next, nullptr);
  if (g == 0) global_unlock();
}

void _loop_run(bool on) {
  if (!on) {
    g_loop.run = false;
    while (g_loop.inflight.load()) usleep(100);
    return;
  }
  g_loop.run = true;
  g_loop.inflight = true;
  const int g = global_lock();
  if (mbmaster_task_queue(g_loop.task, k_read, nullptr, 0) != 0) bench_die("queue");
  if (g == 0) global_unlock();
}

// Answers counted over a window of `seconds`.
long _window(double seconds) {
  const long n0 = g_answered.load();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  return g_answered.load() - n0;
}

constexpr const char k_script[] =
    "local req = string.pack('>I2I2I2BBI2I2', 1, 0, 6, 1, 3, 0, 1)\n"
    "local function again(bus, result, data)\n"
    "  if result ~= 0 then error('exchange failed: ' .. result) end\n"
    "  orvel.sndrcvtcp(req, 11, 11, 10000, again)\n"
    "end\n"
    "return orvel.interface_tcp, function(bus) orvel.sndrcvtcp(req, 11, 11, 10000, again) end\n";

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    bench_die("listen");
  const uint16_t port = ntohs(a.sin_port);
  std::thread(_serve, listener).detach();

  const double blocking = _anchor(port, seconds);
  printf("anchor: blocking client, %.0f exchanges/s\n", blocking);
  fflush(stdout);
  _loop_init(port);

  char dir[] = "/tmp/freeclient_bench.XXXXXX";
  (void)bench_freeclient_dir(dir, k_script, port);
  const pid_t pid = bench_spawn_routerd(routerd, dir, "/dev/null");
  // Running once the responder counts.
  const long before_start = g_answered.load();
  for (int i = 0; i < 500 && g_answered.load() - before_start < 100; ++i) usleep(10000);
  if (g_answered.load() - before_start < 100) {
    fprintf(stderr, "routerd (%s) did not start exchanging\n", routerd.c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  // Alternating windows (routerd stopped while the anchor runs), so that
  // the load of the machine falls on both alike.
  (void)kill(pid, SIGSTOP);
  constexpr int k_windows = 10;
  const double w = seconds / k_windows;
  long anchor_n = 0, lua_n = 0, cpu = 0;
  for (int i = 0; i < k_windows; ++i) {
    _loop_run(true);
    anchor_n += _window(w);
    _loop_run(false);
    (void)kill(pid, SIGCONT);
    usleep(20000);
    const long c0 = bench_proc_cpu_ticks(pid);
    lua_n += _window(w);
    cpu += bench_proc_cpu_ticks(pid) - c0;
    (void)kill(pid, SIGSTOP);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const double anchor = static_cast<double>(anchor_n) / seconds;
  const double rate = static_cast<double>(lua_n) / seconds;
  const double cpu_us = static_cast<double>(cpu) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                        static_cast<double>(lua_n);
  printf("anchor: Modbus master TCP client on the event loop, %.0f exchanges/s\n", anchor);
  printf("Lua TCP bus: %.0f exchanges/s, %.2f of the Modbus master (target 0.7), %.2f of the blocking client\n",
         rate, rate / anchor, rate / blocking);
  printf("routerd CPU per script callback (exchange included): %.1f us\n", cpu_us);
  return 0;
}
