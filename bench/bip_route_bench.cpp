// NPDUs that routerd routes per second between two BACnet/IP ports, the CPU
// it spends per routed NPDU, and the one-way latency through it, each against
// a minimal one-thread UDP relay of this program's own (recvmmsg, sendmmsg)
// as the ceiling; and routerd's resident memory, CPU and wake-ups with four
// BACnet/IP ports, idle and under load.
//
//   bip_route_bench [routerd [seconds [rounds]]]
//
// Defaults: the routerd beside this program, 0.5 s per measurement, 11
// rounds (the spread of one measurement on a shared machine is a few
// percent: the median of many short rounds is what holds from run to run). The
// ceiling takes at most as many datagrams per read as routerd takes per
// readiness event (BIP_RX_BURST), so that both pay the same calls per
// datagram; a second relay without that limit (a read takes up to the whole
// window) and a third that waits in epoll_wait before each read, as routerd's
// loop does once per burst, are measured beside them and printed for
// comparison: the third shows what the loop's rules cost in the kernel
// alone. After one
// unmeasured warm-up of each, routerd and the relays take turns, round after
// round, the one that goes first changing from round to round, each on the
// same CPU while the load comes from another one; the best of each is
// printed, and the median of the rounds' routerd/relay ratios. Everything runs on
// the loopback interface: routerd's four ports are four UDP ports of 127.0.0.1
// (networks 1 to 4); station A sends Original-Unicast-NPDUs for network 2 to
// port 0, routerd relays them through port 1 to station B. Then A reads the
// Object_Name of routerd's own device with ReadProperty through port 0,
// against a minimal request/answer server of this program (recvfrom, sendto
// of routerd's answer back to the sender) as the ceiling: answers per second
// with 64 and the round trip with 1 request in flight.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_routerd.h"
#include "datalink/bip.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int k_ports = 4;
constexpr unsigned k_window = 64;  // NPDUs in flight for the rate
constexpr int k_lost_ms = 100;     // nothing for this long: the window is refilled
constexpr size_t k_apdu_len = 48;  // a small confirmed-request-sized APDU

[[noreturn]] void _die(const char *what) {
  perror(what);
  exit(1);
}

// CPU time of a thread (/proc/<pid>/task/<tid>/schedstat) or, with tid 0, of
// every thread of the process, in nanoseconds.
uint64_t _cpu_ns(pid_t pid, pid_t tid = 0) {
  auto one = [](const std::string &path) -> uint64_t {
    unsigned long long ns = 0;
    if (FILE *f = fopen(path.c_str(), "r")) {
      if (fscanf(f, "%llu", &ns) != 1) ns = 0;
      fclose(f);
    }
    return ns;
  };
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (tid != 0) return one(dir + "/" + std::to_string(tid) + "/schedstat");
  uint64_t total = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') total += one(dir + "/" + e->d_name + "/schedstat");
    closedir(d);
  }
  return total;
}

// Context switches of every thread: how often routerd woke up.
long _switches(pid_t pid) {
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
  DIR *d = opendir(dir);
  if (!d) return -1;
  long total = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[352], line[256];
    snprintf(path, sizeof path, "%s/%s/status", dir, e->d_name);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    while (fgets(line, sizeof line, f)) {
      long v;
      if (sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
          sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
        total += v;
    }
    fclose(f);
  }
  closedir(d);
  return total;
}

// Two CPUs this program may use: one for the forwarder (routerd or the relay),
// one for the load; -1 when there is only one.
void _pick_cpus(int *forwarder, int *load) {
  cpu_set_t set;
  *forwarder = *load = -1;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && *load < 0; --cpu)
    if (CPU_ISSET(cpu, &set)) (*forwarder < 0 ? *forwarder : *load) = cpu;
}

void _pin(pid_t tid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of routerd onto cpu.
void _pin_process(pid_t pid, int cpu) {
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') _pin(static_cast<pid_t>(atoi(e->d_name)), cpu);
    closedir(d);
  }
}

sockaddr_in _loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int _udp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) _die("socket");
  const int big = 1 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const sockaddr_in a = _loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t _port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == -1) _die("getsockname");
  return ntohs(a.sin_port);
}

// The first of k_ports consecutive UDP ports that are free on 127.0.0.1.
uint16_t _free_ports() {
  for (unsigned base = 40000; base < 60000; base += k_ports) {
    int fds[k_ports];
    int n = 0;
    while (n < k_ports && (fds[n] = _udp(static_cast<uint16_t>(base + n))) >= 0) ++n;
    for (int i = 0; i < n; ++i) close(fds[i]);
    if (n == k_ports) return static_cast<uint16_t>(base);
  }
  fprintf(stderr, "no free UDP ports\n");
  exit(1);
}


// routerd in dir with four BIP ports on lo from base; its standard output in dir/routerd.log.
pid_t _start_routerd(const std::string &routerd, const std::string &dir, uint16_t base) {
  std::string net = "{\"port\":[";
  for (int i = 0; i < k_ports; ++i)
    net += std::string(i ? "," : "") + "{\"enable\":true,\"net_num\":" + std::to_string(i + 1) +
           ",\"dl_type\":\"BIP\",\"resource_name\":\"lo\",\"udp_port\":" + std::to_string(base + i) + "}";
  bench_write_file(dir + "/network.conf", net + "]}");
  bench_write_file(dir + "/resource.conf", "{\"lo\":{\"type\":\"ETH\",\"ifname\":\"lo\"}}");
  bench_write_file(dir + "/app.conf", bench_read_file(bench_dir_of(bench_dir_of(__FILE__)) + "/examples/app.conf"));
  const pid_t pid = fork();
  if (pid == -1) _die("fork");
  if (pid == 0) {
    const int out = open((dir + "/routerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execl(routerd.c_str(), "routerd", static_cast<char *>(nullptr));
    _exit(127);
  }
  const std::string ready = "bind direct net(" + std::to_string(k_ports) + ") on port(" +
                            std::to_string(k_ports - 1) + ")";
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (bench_read_file(dir + "/routerd.log").find(ready) == std::string::npos) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid || clock_type::now() > deadline) {
      fprintf(stderr, "routerd (%s) did not start; its output:\n%s\n", routerd.c_str(),
              bench_read_file(dir + "/routerd.log").c_str());
      exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

// Original-Unicast-NPDU for network 2, station mac (127.0.0.1, b_port), hop count 255.
std::vector<uint8_t> _request(uint16_t b_port) {
  const uint8_t head[] = {0x81, 0x0A, 0, 0, 0x01, 0x24, 0x00, 0x02, 6, 127, 0, 0, 1,
                          static_cast<uint8_t>(b_port >> 8), static_cast<uint8_t>(b_port), 0xFF,
                          0x00, 0x05, 0x01, 0x0C};  // confirmed request, ReadProperty
  std::vector<uint8_t> d(sizeof head - 4 + k_apdu_len, 0x5A);
  memcpy(d.data(), head, sizeof head);
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  return d;
}

// ReadProperty of Object_Name of device 4194303 (the receiving device) as
// an Original-Unicast-NPDU to routerd itself.
std::vector<uint8_t> _device_request() {
  return {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x4D};
}

struct rate_t {
  double per_second;
  long lost;
};

// Datagrams per second from a through dst to b with k_window in flight.
rate_t _rate(int a, int b, const sockaddr_in &dst, const std::vector<uint8_t> &req, double seconds) {
  iovec iov{const_cast<uint8_t *>(req.data()), req.size()};
  mmsghdr out[k_window]{};
  for (mmsghdr &m : out) {
    m.msg_hdr.msg_name = const_cast<sockaddr_in *>(&dst);
    m.msg_hdr.msg_namelen = sizeof dst;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  static uint8_t rxbuf[k_window][1600];
  iovec riov[k_window];
  mmsghdr in[k_window]{};
  for (unsigned i = 0; i < k_window; ++i) {
    riov[i] = {rxbuf[i], sizeof rxbuf[i]};
    in[i].msg_hdr.msg_iov = &riov[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  auto send = [&](unsigned n) {
    unsigned done = 0;
    while (done < n) {
      const int r = sendmmsg(a, out + done, n - done, 0);
      if (r == -1) _die("sendmmsg");
      done += static_cast<unsigned>(r);
    }
  };
  long received = 0, lost = 0, in_flight = k_window;
  send(k_window);
  const auto t0 = clock_type::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    pollfd p{b, POLLIN, 0};
    if (poll(&p, 1, k_lost_ms) == 0) {  // lost on the way: fill the window again
      lost += in_flight;
      send(k_window);
      in_flight = k_window;
      continue;
    }
    const int n = recvmmsg(b, in, k_window, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    received += n;
    in_flight = std::max<long>(0, in_flight - n);
    const unsigned more = static_cast<unsigned>(std::min<long>(n, static_cast<long>(k_window) - in_flight));
    send(more);
    in_flight += more;
  }
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  // Let the last window arrive so that the next measurement starts clean.
  for (pollfd p{b, POLLIN, 0}; poll(&p, 1, 50) > 0;) (void)recvmmsg(b, in, k_window, MSG_DONTWAIT, nullptr);
  return {static_cast<double>(received) / elapsed, lost};
}

struct latency_t {
  double median_us, p99_us;
};

// One datagram in flight: the time from a's send to b's receive.
latency_t _latency(int a, int b, const sockaddr_in &dst, const std::vector<uint8_t> &req, double seconds) {
  std::vector<double> us;
  uint8_t buf[1600];
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    const auto t0 = clock_type::now();
    if (sendto(a, req.data(), req.size(), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) == -1)
      _die("sendto");
    pollfd p{b, POLLIN, 0};
    if (poll(&p, 1, k_lost_ms) <= 0) continue;
    if (recv(b, buf, sizeof buf, 0) <= 0) continue;
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The ceiling: one socket, one thread; what one blocking recvmmsg takes (up
// to `burst`) goes on to b with one sendmmsg. An empty datagram stops it.
// With `wait`, each read is preceded by an epoll_wait and does not block, as
// routerd's loop does one wait per burst: the relay then pays what the rules
// of the loop cost in the kernel, and none of routerd's own work.
struct relay_t {
  int fd;
  unsigned burst;
  bool wait = false;
  std::atomic<pid_t> tid{0};
};

void _relay(relay_t *r, sockaddr_in to, int cpu) {
  const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
  _pin(tid, cpu);
  uint8_t (*buf)[1600] = new uint8_t[k_window][1600];
  iovec iov[k_window];
  mmsghdr in[k_window]{}, out[k_window]{};
  for (unsigned i = 0; i < k_window; ++i) {
    iov[i] = {buf[i], sizeof buf[i]};
    in[i].msg_hdr.msg_iov = &iov[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, r->fd, &ev) != 0) _die("epoll");
  r->tid = tid;
  for (;;) {
    epoll_event ready[8];
    if (r->wait && epoll_wait(ep, ready, 8, -1) < 0) continue;
    const int n = recvmmsg(r->fd, in, r->burst, r->wait ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n < 0 && r->wait && errno == EAGAIN) continue;
    if (n <= 0) break;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (in[i].msg_len == 0) stop = true;
      out[i] = {};
      out[i].msg_hdr.msg_name = &to;
      out[i].msg_hdr.msg_namelen = sizeof to;
      iov[i].iov_len = in[i].msg_len;
      out[i].msg_hdr.msg_iov = &iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    if (stop) break;
    for (int done = 0; done < n;) {
      const int r2 = sendmmsg(r->fd, out + done, static_cast<unsigned>(n - done), 0);
      if (r2 <= 0) break;
      done += r2;
    }
    for (int i = 0; i < n; ++i) iov[i].iov_len = sizeof buf[i];
  }
  close(ep);
  delete[] buf;
}

// The ceiling of the device reads: one socket, blocking recvfrom and sendto of
// `answer` to the sender; an empty datagram stops it.
void _answerer(int fd, std::vector<uint8_t> answer, int cpu) {
  _pin(static_cast<pid_t>(syscall(SYS_gettid)), cpu);
  uint8_t buf[1600];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    (void)sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr *>(&from), len);
  }
}

// routerd's answer to a device read: a BVLC unicast whose APDU is the ReadProperty ComplexACK.
std::vector<uint8_t> _device_answer(int a, const sockaddr_in &dst, const std::vector<uint8_t> &req) {
  if (sendto(a, req.data(), req.size(), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) == -1)
    _die("sendto");
  pollfd p{a, POLLIN, 0};
  uint8_t buf[1600];
  const ssize_t n = poll(&p, 1, 2000) > 0 ? recv(a, buf, sizeof buf, 0) : -1;
  if (n < 9 || buf[0] != 0x81 || buf[1] != 0x0A || buf[4] != 0x01 || buf[6] != 0x30 || buf[8] != 0x0C) {
    fprintf(stderr, "routerd's device did not answer the ReadProperty\n");
    exit(1);
  }
  return {buf, buf + n};
}

// Checks that what routerd delivers to b is the request routed: from port 1,
// DNET gone, SNET 1 with station A's address.
void _check_routing(int a, int b, const sockaddr_in &dst, uint16_t port1, const std::vector<uint8_t> &req) {
  if (sendto(a, req.data(), req.size(), 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst) == -1)
    _die("sendto");
  pollfd p{b, POLLIN, 0};
  uint8_t buf[1600];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = poll(&p, 1, 2000) > 0 ? recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)
                                           : -1;
  const uint16_t a_port = _port_of(a);
  const uint8_t want[] = {0x81, 0x0A, 0, 0, 0x01, 0x0C, 0x00, 0x01, 6, 127, 0, 0, 1,
                          static_cast<uint8_t>(a_port >> 8), static_cast<uint8_t>(a_port)};
  if (n < static_cast<ssize_t>(sizeof want) || ntohs(from.sin_port) != port1 || memcmp(buf + 4, want + 4, sizeof want - 4) != 0) {
    fprintf(stderr, "routerd did not route the request to station B\n");
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  const double seconds = argc > 2 ? atof(argv[2]) : 0.5;
  const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 11;
  char tmpl[] = "/tmp/bip_route_bench.XXXXXX";
  if (!mkdtemp(tmpl)) _die("mkdtemp");
  const std::string dir = tmpl;
  signal(SIGPIPE, SIG_IGN);

  const uint16_t base = _free_ports();
  const pid_t pid = _start_routerd(routerd, dir, base);
  const long hz = sysconf(_SC_CLK_TCK);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up announcements
  const long rss_idle = bench_proc_status_kib(pid, "VmRSS");
  const long cpu0 = bench_proc_cpu_ticks(pid), sw0 = _switches(pid);
  constexpr double k_idle_s = 3.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(k_idle_s));
  const long idle_ms = (bench_proc_cpu_ticks(pid) - cpu0) * 1000 / hz, idle_wakeups = _switches(pid) - sw0;
  printf("routerd, %d BACnet/IP ports, idle: resident %ld KiB; %ld ms CPU and %ld wake-ups in %.0f s\n", k_ports,
         rss_idle, idle_ms, idle_wakeups, k_idle_s);

  const int a = _udp(0), b = _udp(0);
  if (a < 0 || b < 0) _die("bind");
  const std::vector<uint8_t> req = _request(_port_of(b));
  const sockaddr_in to_routerd = _loopback(base);
  _check_routing(a, b, to_routerd, static_cast<uint16_t>(base + 1), req);
  int fwd_cpu, load_cpu;
  _pick_cpus(&fwd_cpu, &load_cpu);
  _pin_process(pid, fwd_cpu);
  _pin(0, load_cpu);
  // 0 routerd, 1 the relay with routerd's burst limit (the ceiling), 2 the
  // relay without it, 3 the ceiling with one epoll_wait per burst.
  constexpr int k_fwd = 4;
  relay_t relays[k_fwd - 1];
  relays[0].burst = BIP_RX_BURST;
  relays[1].burst = k_window;
  relays[2].burst = BIP_RX_BURST;
  relays[2].wait = true;
  std::thread relay_threads[k_fwd - 1];
  sockaddr_in to[k_fwd] = {to_routerd, {}, {}, {}};
  for (int i = 0; i < k_fwd - 1; ++i) {
    if ((relays[i].fd = _udp(0)) < 0) _die("bind");
    // Non-blocking as routerd's sockets are: a blocking socket makes each
    // poll of it check the first datagram again, which routerd never pays.
    if (relays[i].wait && fcntl(relays[i].fd, F_SETFL, fcntl(relays[i].fd, F_GETFL) | O_NONBLOCK) == -1)
      _die("fcntl");
    to[i + 1] = _loopback(_port_of(relays[i].fd));
    relay_threads[i] = std::thread(_relay, &relays[i], _loopback(_port_of(b)), fwd_cpu);
    while (relays[i].tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto cpu_of = [&](int f) { return f == 0 ? _cpu_ns(pid) : _cpu_ns(getpid(), relays[f - 1].tid); };
  struct result_t {
    rate_t best{0, 0};
    double cpu_share = 0, ns = 1e18;
    latency_t lat{1e9, 1e9};
    std::vector<double> rate, ns_per, lat_median;  // per round
  } res[k_fwd];
  for (int f = 0; f < k_fwd; ++f) (void)_rate(a, b, to[f], req, seconds / 5);  // warm-up, not measured
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < k_fwd; ++k) {
      const int f = (round + k) % k_fwd;
      result_t &o = res[f];
      const uint64_t c0 = cpu_of(f);
      const auto t0 = clock_type::now();
      const rate_t r = _rate(a, b, to[f], req, seconds);
      const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
      const double cpu = static_cast<double>(cpu_of(f) - c0);
      if (r.per_second > o.best.per_second) {
        o.best = r;
        o.cpu_share = cpu / 1e9 / wall;
      }
      // CPU per packet: the CPU of the round over the packets of the round.
      const double per = cpu / (r.per_second * wall);
      o.ns = std::min(o.ns, per);
      o.rate.push_back(r.per_second);
      o.ns_per.push_back(per);
    }
    for (int k = 0; k < k_fwd; ++k) {
      const int f = (round + k) % k_fwd;
      const latency_t l = _latency(a, b, to[f], req, seconds / 2);
      if (l.median_us < res[f].lat.median_us) res[f].lat = l;
      res[f].lat_median.push_back(l.median_us);
    }
  }
  for (int i = 0; i < k_fwd - 1; ++i) {
    (void)sendto(a, "", 0, 0, reinterpret_cast<const sockaddr *>(&to[i + 1]), sizeof to[i + 1]);
    relay_threads[i].join();
    close(relays[i].fd);
  }

  // The router's own device answering ReadProperty, against the answerer.
  const std::vector<uint8_t> dreq = _device_request();
  const std::vector<uint8_t> answer = _device_answer(a, to_routerd, dreq);
  const int answerer = _udp(0);
  if (answerer < 0) _die("bind");
  const sockaddr_in to_answerer = _loopback(_port_of(answerer));
  std::thread answer_thread(_answerer, answerer, answer, fwd_cpu);
  rate_t dev_r{0, 0}, dev_c{0, 0};
  std::vector<double> dev_ratios;
  latency_t dlat_r{1e9, 1e9}, dlat_c{1e9, 1e9};
  for (int round = 0; round < rounds; ++round) {
    const rate_t r = _rate(a, a, to_routerd, dreq, seconds);
    if (r.per_second > dev_r.per_second) dev_r = r;
    const rate_t c = _rate(a, a, to_answerer, dreq, seconds);
    if (c.per_second > dev_c.per_second) dev_c = c;
    dev_ratios.push_back(r.per_second / c.per_second);
    const latency_t lr = _latency(a, a, to_routerd, dreq, seconds / 2);
    if (lr.median_us < dlat_r.median_us) dlat_r = lr;
    const latency_t lc = _latency(a, a, to_answerer, dreq, seconds / 2);
    if (lc.median_us < dlat_c.median_us) dlat_c = lc;
  }
  (void)sendto(a, "", 0, 0, reinterpret_cast<const sockaddr *>(&to_answerer), sizeof to_answerer);
  answer_thread.join();
  const long rss_load = bench_proc_status_kib(pid, "VmRSS"), rss_peak = bench_proc_status_kib(pid, "VmHWM");

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Median over the rounds of forwarder n's figure (routerd's by default) over forwarder f's.
  auto ratio = [&](int f, std::vector<double> result_t::*what, int n = 0) {
    std::vector<double> v;
    for (int round = 0; round < rounds; ++round) v.push_back((res[n].*what)[round] / (res[f].*what)[round]);
    return median(v);
  };
  const char *name[k_fwd] = {"routerd ", "relay   ", "relay-64", "relay-ep"};
  printf("%u NPDUs in flight, %zu-byte datagrams, %d rounds; relay reads at most %d per call as routerd does, "
         "relay-64 up to %u, relay-ep as relay after an epoll_wait each time:\n",
         k_window, req.size(), rounds, BIP_RX_BURST, k_window);
  printf("  routerd  %9.0f NPDUs/s routed (lost %ld), routerd CPU %.0f %%\n", res[0].best.per_second,
         res[0].best.lost, res[0].cpu_share * 100);
  for (int f = 1; f < k_fwd; ++f)
    printf("  %s %9.0f datagrams/s (lost %ld), CPU %.0f %%\n", name[f], res[f].best.per_second, res[f].best.lost,
           res[f].cpu_share * 100);
  for (int f = 1; f < k_fwd; ++f)
    printf("  ratio    %9.1f %% of the %s (best against best; median of the rounds %.1f %%)\n",
           100 * res[0].best.per_second / res[f].best.per_second, name[f], 100 * ratio(f, &result_t::rate));
  printf("  CPU per NPDU (best rounds):");
  for (int f = 0; f < k_fwd; ++f) printf(" %s %.0f ns%s", name[f], res[f].ns, f + 1 < k_fwd ? "," : "\n");
  printf("  CPU per NPDU, routerd's over (median of the rounds):");
  for (int f = 1; f < k_fwd; ++f) printf(" the %s %.2f x%s", name[f], ratio(f, &result_t::ns_per), f + 1 < k_fwd ? "," : "\n");
  // What one wait per burst alone costs, without any of routerd's own work.
  printf("  relay-ep against relay: %.1f %% of its rate, %.2f x its CPU per NPDU (median of the rounds)\n",
         100 * ratio(1, &result_t::rate, 3), ratio(1, &result_t::ns_per, 3));
  printf("1 in flight, one-way latency:\n");
  for (int f = 0; f < k_fwd; ++f)
    printf("  %s median %6.1f us, 99th percentile %6.1f us\n", name[f], res[f].lat.median_us, res[f].lat.p99_us);
  printf("  ratio    %6.2f x the relay's median (best against best; median of the rounds %.2f x)\n",
         res[0].lat.median_us / res[1].lat.median_us, ratio(1, &result_t::lat_median));
  printf("ReadProperty of the router's device (%zu-byte requests, %zu-byte answers), %u in flight:\n",
         dreq.size(), answer.size(), k_window);
  printf("  routerd  %9.0f answers/s (lost %ld)\n", dev_r.per_second, dev_r.lost);
  printf("  answerer %9.0f answers/s (lost %ld)\n", dev_c.per_second, dev_c.lost);
  std::sort(dev_ratios.begin(), dev_ratios.end());
  printf("  ratio    %9.1f %% of the answerer (best against best; median of the rounds %.1f %%)\n",
         100 * dev_r.per_second / dev_c.per_second, 100 * dev_ratios[dev_ratios.size() / 2]);
  printf("1 in flight, round trip:\n");
  printf("  routerd  median %6.1f us, 99th percentile %6.1f us\n", dlat_r.median_us, dlat_r.p99_us);
  printf("  answerer median %6.1f us, 99th percentile %6.1f us\n", dlat_c.median_us, dlat_c.p99_us);
  printf("  ratio    %6.2f x the answerer's median\n", dlat_r.median_us / dlat_c.median_us);
  printf("routerd under load: resident %ld KiB, peak %ld KiB\n", rss_load, rss_peak);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (const char *f : {"/network.conf", "/resource.conf", "/app.conf", "/routerd.log"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
  return 0;
}
