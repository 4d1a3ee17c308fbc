// routerd's CPU, as a share of one core, while a Lua free-client TCP bus
// retries from its exchange callback against a server that fails every
// connection, beside an anchor measured in the same run: the same daemon
// whose bus script only runs a timer once a second. The failing servers: a
// port bound on the loopback without listening (every connect refused), and
// a listener that accepts and resets each connection at once (accepts
// counted: the connection attempts per second). The buses use the least
// reconnect interval, so this is the dearest retry that a configuration can
// ask for.
//
//   freeclient_retry_bench [routerd [seconds]]
//
// Defaults: the routerd beside this program, 10 s per measurement (after 2 s
// of warm-up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_freeclient.h"
#include "gateway/freeclient_internal.h"

namespace {

std::atomic<long> g_accepted{0};

// A TCP socket bound to a loopback port; listening or not.
int _bound(bool listening, uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listening && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    bench_die("bind");
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts and resets every connection.
void _reset_all(int listener) {
  for (;;) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const linger lg{1, 0};
    (void)setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);
    g_accepted.fetch_add(1, std::memory_order_relaxed);
  }
}

constexpr const char k_retry[] =
    "local function again(bus, result, data) orvel.sndrcvtcp('q', 1, 10, 1000, again) end\n"
    "return orvel.interface_tcp, function(bus) orvel.sndrcvtcp('q', 1, 10, 1000, again) end\n";
constexpr const char k_idle[] =
    "local function tick(bus) orvel.timer(nil, 1000, tick) end\n"
    "return orvel.interface_tcp, function(bus) orvel.timer(nil, 1000, tick) end\n";

struct result_t {
  double core = 0;     // share of one core
  double accepts = 0;  // per second, at the resetting server
  std::string log;     // what the daemon wrote
};

// routerd running script on one TCP bus to port, measured after the warm-up.
result_t _measure(const std::string &routerd, const char *script, uint16_t port, double seconds) {
  char dir[] = "/tmp/freeclient_retry_bench.XXXXXX";
  const std::string d =
      bench_freeclient_dir(dir, script, port, "\"reconnect_interval\": " + std::to_string(FC_RECONNECT_MIN_MS) + ", ");
  const pid_t pid = bench_spawn_routerd(routerd, dir, "routerd.log");
  usleep(2000000);
  const long a0 = g_accepted.load();
  const long c0 = bench_proc_cpu_ticks(pid);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const long c1 = bench_proc_cpu_ticks(pid);
  const long a1 = g_accepted.load();
  const bool ran = waitpid(pid, nullptr, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!ran || c0 < 0 || c1 < 0) {
    fprintf(stderr, "routerd (%s) did not run\n", routerd.c_str());
    exit(1);
  }
  result_t r;
  r.core = static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  r.accepts = static_cast<double>(a1 - a0) / seconds;
  r.log = bench_read_file(d + "/routerd.log");
  return r;
}

// A bus that stopped would make the figure meaningless.
void _check(const char *what, const result_t &r) {
  if (r.log.find("traceback") != std::string::npos || r.log.find("neither timer") != std::string::npos) {
    fprintf(stderr, "%s: the bus script stopped:\n%s", what, r.log.c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  const double seconds = argc > 2 ? atof(argv[2]) : 10.0;
  signal(SIGPIPE, SIG_IGN);

  uint16_t refused = 0, resetting = 0;
  const int closed_fd = _bound(false, &refused);
  const int listener = _bound(true, &resetting);
  std::thread(_reset_all, listener).detach();

  const result_t idle = _measure(routerd, k_idle, refused, seconds);
  _check("idle", idle);
  printf("anchor: routerd with a timer-only bus script, %.2f%% of one core\n", idle.core * 100);
  fflush(stdout);
  const result_t ref = _measure(routerd, k_retry, refused, seconds);
  _check("refused", ref);
  printf("retry from the callback, connect refused: %.2f%% of one core (target < 5%%), %.2f%% above the anchor\n",
         ref.core * 100, (ref.core - idle.core) * 100);
  fflush(stdout);
  const result_t rst = _measure(routerd, k_retry, resetting, seconds);
  _check("reset", rst);
  printf("retry from the callback, connection reset: %.2f%% of one core (target < 5%%), %.2f%% above the anchor, "
         "%.1f connections/s (reconnect_interval %u ms)\n",
         rst.core * 100, (rst.core - idle.core) * 100, rst.accepts, FC_RECONNECT_MIN_MS);
  close(closed_fd);
  close(listener);
  return 0;
}
