// Routes NPDUs through routerd between two TCP datalink ports on loopback and
// measures the same generator through a minimal relay of our own, the
// ceiling of this machine: NPDUs routed per second with 64 in flight, the
// latency from send to receipt (median, 99th percentile) with one in flight,
// routerd's resident memory under that load, and the CPU time per NPDU.
//
//   btcp_route_bench [routerd [seconds [rounds [apdu-octets [relay-nodelay]]]]]
//
// Defaults: the routerd beside this program, phases of 1 s, 5 rounds in which
// routerd and the relay take turns, 24-octet APDUs; medians of the rounds.
//
// routerd runs in a temporary directory with two "BTCP" server ports on
// 127.0.0.1 (networks 1 and 2, station 1). The bench is station 2 on both:
// it sends NPDUs with DNET 2 / DADR 2 into port A and receives them, without
// their destination and with SNET 1 / SADR 2 added, on port B. The relay
// listens the same way, parses the same frames and writes each one with one
// send to the other connection, its header rewritten and its NPDU unchanged.
// Its sockets carry the options routerd's do (keep-alive, no TCP_NODELAY);
// with relay-nodelay 1 they also set TCP_NODELAY.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_routerd.h"

namespace {

constexpr uint8_t k_bench_mac = 2;   // our station on both ports
constexpr uint8_t k_router_mac = 1;  // routerd's (and the relay's) station
constexpr uint16_t k_net_a = 1, k_net_b = 2;
constexpr uint32_t k_header = 7;
constexpr uint32_t k_max_body = 1497;
constexpr uint8_t k_tag[4] = {'B', 'N', 'C', 'H'};  // + u32 sequence number end every NPDU we send
constexpr uint32_t k_trailer = 8;
constexpr unsigned k_window = 64;
constexpr int k_loss_ms = 200;  // an NPDU not seen for this long counts as lost

uint64_t _ns(clockid_t clk = CLOCK_MONOTONIC) noexcept {
  timespec ts;
  clock_gettime(clk, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void _die(const char *what) noexcept {
  fprintf(stderr, "btcp_route_bench: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

void _put_u32(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t _get_u32(const uint8_t *p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void _frame_header(uint8_t *h, uint8_t dst, uint8_t src, uint32_t body) noexcept {
  h[0] = 'B';
  h[1] = 'A';
  h[2] = 'C';
  h[3] = dst;
  h[4] = src;
  h[5] = static_cast<uint8_t>(body >> 8);
  h[6] = static_cast<uint8_t>(body);
}

uint32_t _body_len(const uint8_t *h) noexcept { return static_cast<uint32_t>(h[5]) << 8 | h[6]; }

sockaddr_in _loopback(uint16_t port) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port number on 127.0.0.1 that nobody listens on right now.
uint16_t _free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = _loopback(0);
  socklen_t len = sizeof a;
  if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == -1)
    _die("free port");
  close(fd);
  return ntohs(a.sin_port);
}

// What routerd's port does to every connection it accepts.
void _keepalive(int fd) noexcept {
  const int opts[][3] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                         {IPPROTO_TCP, TCP_KEEPIDLE, 20},
                         {IPPROTO_TCP, TCP_KEEPINTVL, 10},
                         {IPPROTO_TCP, TCP_KEEPCNT, 5}};
  for (const auto &o : opts) (void)setsockopt(fd, o[0], o[1], &o[2], sizeof o[2]);
}

// ---- the bench's station on one port ------------------------------------------------

struct station_t {
  int fd = -1;
  std::vector<uint8_t> rx = std::vector<uint8_t>(1 << 18);
  size_t have = 0;
};

// Connects to 127.0.0.1:port, retrying while nothing listens yet, and sends
// the hello. `server`: the process that should listen there (its log at
// `log`), or -1.
void _station_open(station_t *s, uint16_t port, uint64_t deadline_ns, pid_t server, const std::string &log) {
  for (;;) {
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = _loopback(port);
    if (connect(s->fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) break;
    close(s->fd);
    if (server > 0 && waitpid(server, nullptr, WNOHANG) == server) {
      errno = 0;
      _die(("routerd ended; its output is in " + log).c_str());
    }
    if (_ns() > deadline_ns) _die("connect to the port");
    usleep(10000);
  }
  const int one = 1;
  (void)setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t hello[k_header];
  _frame_header(hello, 255, k_bench_mac, 0);
  if (send(s->fd, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) _die("hello");
  if (fcntl(s->fd, F_SETFL, O_NONBLOCK) == -1) _die("fcntl");
}

void _station_close(station_t *s) noexcept {
  close(s->fd);
  s->fd = -1;
  s->have = 0;
}

void _send_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r == -1) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) _die("send");
      pollfd pf{fd, POLLOUT, 0};
      (void)poll(&pf, 1, 100);
      continue;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Reads what is there and hands the sequence number of every frame of ours to
// on_seq; other frames (the router's own network messages) are skipped.
template <class F>
void _station_read(station_t *s, F on_seq) {
  for (;;) {
    const ssize_t r = recv(s->fd, s->rx.data() + s->have, s->rx.size() - s->have, 0);
    if (r == 0) {
      errno = 0;
      _die("the port closed our connection");
    }
    if (r == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      _die("recv");
    }
    s->have += static_cast<size_t>(r);
    size_t at = 0;
    while (s->have - at >= k_header) {
      const uint8_t *f = s->rx.data() + at;
      const uint32_t body = _body_len(f);
      if (memcmp(f, "BAC", 3) != 0 || body > k_max_body) {
        errno = 0;
        _die("bad frame from the port");
      }
      if (s->have - at < k_header + body) break;
      const uint8_t *npdu = f + k_header;
      if (body >= k_trailer && memcmp(npdu + body - k_trailer, k_tag, 4) == 0) on_seq(_get_u32(npdu + body - 4));
      at += k_header + body;
    }
    memmove(s->rx.data(), s->rx.data() + at, s->have - at);
    s->have -= at;
  }
}

// The generator's frames: NPDU {version 1, DNET 2, DLEN 1, DADR 2, hop count
// 255} and an unconfirmed-request APDU whose last 8 octets are the tag and
// the sequence number.
struct generator_t {
  std::vector<uint8_t> tmpl;
  std::vector<uint8_t> out;
  uint32_t seq = 0;
};

void _generator_init(generator_t *g, uint32_t apdu) {
  const uint8_t npci[] = {1, 0x20, k_net_b >> 8, k_net_b & 0xFF, 1, k_bench_mac, 255};
  const uint32_t body = sizeof npci + apdu;
  g->tmpl.assign(k_header + body, 0);
  _frame_header(g->tmpl.data(), k_router_mac, k_bench_mac, body);
  memcpy(g->tmpl.data() + k_header, npci, sizeof npci);
  uint8_t *a = g->tmpl.data() + k_header + sizeof npci;
  a[0] = 0x10;  // unconfirmed request; nothing on the way looks at it
  a[1] = 0x1F;
  for (uint32_t i = 2; i < apdu - k_trailer; ++i) a[i] = static_cast<uint8_t>(i);
  memcpy(a + apdu - k_trailer, k_tag, sizeof k_tag);
}

// Sends n frames with the next sequence numbers in one write.
void _generate(generator_t *g, int fd, unsigned n) {
  g->out.clear();
  for (unsigned i = 0; i < n; ++i) {
    g->out.insert(g->out.end(), g->tmpl.begin(), g->tmpl.end());
    _put_u32(g->out.data() + g->out.size() - 4, g->seq++);
  }
  _send_all(fd, g->out.data(), g->out.size());
}

// ---- the relay: the same framing with nothing else done ---------------------------

struct relay_conn_t {
  int fd = -1;
  uint8_t mac = 255;
  std::vector<uint8_t> rx = std::vector<uint8_t>(1 << 16);
  size_t have = 0;
  std::vector<uint8_t> out;  // the unwritten rest of earlier frames
  bool out_watched = false;
};

struct relay_t {
  int listen_fd[2] = {-1, -1};
  uint16_t port[2] = {0, 0};
  int stop_fd = -1;
  int ep = -1;
  relay_conn_t conn[2];
  pthread_t thread{};
  bool nodelay = false;  // TCP_NODELAY on its connections
};

void _relay_watch(relay_t *r, int fd, uint32_t events, uint64_t key, int op) noexcept {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (epoll_ctl(r->ep, op, fd, &ev) == -1) _die("epoll_ctl");
}

// Writes one frame to the connection, or queues what the socket does not take.
void _relay_write(relay_t *r, int i, const uint8_t *p, size_t n) noexcept {
  relay_conn_t *c = &r->conn[i];
  size_t done = 0;
  if (c->out.empty()) {
    const ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL);
    if (w > 0) done = static_cast<size_t>(w);
  }
  if (done == n) return;
  c->out.insert(c->out.end(), p + done, p + n);
  if (!c->out_watched) {
    c->out_watched = true;
    _relay_watch(r, c->fd, EPOLLIN | EPOLLOUT, 2 + static_cast<uint64_t>(i), EPOLL_CTL_MOD);
  }
}

void _relay_flush(relay_t *r, int i) noexcept {
  relay_conn_t *c = &r->conn[i];
  const ssize_t w = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
  if (w > 0) c->out.erase(c->out.begin(), c->out.begin() + w);
  if (c->out.empty()) {
    c->out_watched = false;
    _relay_watch(r, c->fd, EPOLLIN, 2 + static_cast<uint64_t>(i), EPOLL_CTL_MOD);
  }
}

// One readable event: one read, then every whole frame in the buffer.
void _relay_read(relay_t *r, int i) noexcept {
  relay_conn_t *c = &r->conn[i];
  const ssize_t n = recv(c->fd, c->rx.data() + c->have, c->rx.size() - c->have, 0);
  if (n <= 0) {
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
    (void)epoll_ctl(r->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    c->have = 0;
    c->out.clear();
    return;
  }
  c->have += static_cast<size_t>(n);
  size_t at = 0;
  relay_conn_t *o = &r->conn[1 - i];
  while (c->have - at >= k_header) {
    uint8_t *f = c->rx.data() + at;
    const uint32_t body = _body_len(f);
    if (body > k_max_body) _die("relay: too large frame");
    if (c->have - at < k_header + body) break;
    if (body == 0) {
      c->mac = f[4];
    } else if (o->fd >= 0 && o->mac != 255) {
      f[3] = o->mac;
      f[4] = k_router_mac;
      _relay_write(r, 1 - i, f, k_header + body);
    }
    at += k_header + body;
  }
  memmove(c->rx.data(), c->rx.data() + at, c->have - at);
  c->have -= at;
}

void *_relay_main(void *arg) noexcept {
  relay_t *r = static_cast<relay_t *>(arg);
  for (;;) {
    epoll_event evs[16];
    const int n = epoll_wait(r->ep, evs, 16, -1);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) _die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      const uint64_t key = evs[k].data.u64;
      if (key == 4) return nullptr;  // stop
      if (key < 2) {  // a listening socket
        const int i = static_cast<int>(key);
        const int fd = accept4(r->listen_fd[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1 || r->conn[i].fd >= 0) {
          if (fd >= 0) close(fd);
          continue;
        }
        _keepalive(fd);
        const int one = 1;
        if (r->nodelay) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        r->conn[i].fd = fd;
        _relay_watch(r, fd, EPOLLIN, 2 + key, EPOLL_CTL_ADD);
        continue;
      }
      const int i = static_cast<int>(key - 2);
      if (r->conn[i].fd < 0) continue;
      if (evs[k].events & EPOLLOUT) _relay_flush(r, i);
      if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) _relay_read(r, i);
    }
  }
}

void _relay_start(relay_t *r) {
  r->ep = epoll_create1(EPOLL_CLOEXEC);
  r->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (r->ep == -1 || r->stop_fd == -1) _die("relay set-up");
  for (int i = 0; i < 2; ++i) {
    r->port[i] = _free_port();
    r->listen_fd[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    const sockaddr_in a = _loopback(r->port[i]);
    if (r->listen_fd[i] == -1 || setsockopt(r->listen_fd[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
        bind(r->listen_fd[i], reinterpret_cast<const sockaddr *>(&a), sizeof a) == -1 ||
        listen(r->listen_fd[i], 1) == -1)
      _die("relay listen");
    _relay_watch(r, r->listen_fd[i], EPOLLIN, static_cast<uint64_t>(i), EPOLL_CTL_ADD);
  }
  _relay_watch(r, r->stop_fd, EPOLLIN, 4, EPOLL_CTL_ADD);
  if (pthread_create(&r->thread, nullptr, _relay_main, r) != 0) _die("relay thread");
}

void _relay_stop(relay_t *r) {
  const uint64_t one = 1;
  if (write(r->stop_fd, &one, sizeof one) != sizeof one) _die("relay stop");
  pthread_join(r->thread, nullptr);
  for (relay_conn_t &c : r->conn)
    if (c.fd >= 0) close(c.fd);
  for (int fd : r->listen_fd) close(fd);
  close(r->stop_fd);
  close(r->ep);
}

// ---- routerd --------------------------------------------------------------------------

struct routerd_t {
  pid_t pid = -1;
  uint16_t port[2] = {0, 0};
  std::string dir;
};

void _write_file(const std::string &dir, const char *name, const std::string &text) {
  const std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) _die(path.c_str());
}

void _routerd_start(routerd_t *d, const std::string &routerd) {
  char tmpl[] = "/tmp/btcp_route_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) _die("mkdtemp");
  d->dir = tmpl;
  d->port[0] = _free_port();
  d->port[1] = _free_port();
  char net[512];
  snprintf(net, sizeof net,
           "{\"port\": [\n"
           "  {\"enable\": true, \"net_num\": %u, \"dl_type\": \"BTCP\", \"listen\": \"127.0.0.1:%u\", \"this_station\": %u},\n"
           "  {\"enable\": true, \"net_num\": %u, \"dl_type\": \"BTCP\", \"listen\": \"127.0.0.1:%u\", \"this_station\": %u}\n"
           "]}\n",
           k_net_a, d->port[0], k_router_mac, k_net_b, d->port[1], k_router_mac);
  _write_file(d->dir, "network.conf", net);
  _write_file(d->dir, "app.conf", "{\"default_device\": {\"instance\": 260001, \"name\": \"bench-router\"}}\n");
  _write_file(d->dir, "resource.conf", "{}\n");
  _write_file(d->dir, "update.conf", "{}\n");
  const std::string log = d->dir + "/routerd.log";
  d->pid = fork();
  if (d->pid == -1) _die("fork");
  if (d->pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || dup2(fd, 1) == -1 || dup2(fd, 2) == -1 || chdir(d->dir.c_str()) != 0) _exit(127);
    execl(routerd.c_str(), "routerd", static_cast<char *>(nullptr));
    _exit(127);
  }
}

void _routerd_stop(routerd_t *d) {
  kill(d->pid, SIGKILL);
  waitpid(d->pid, nullptr, 0);
  for (const char *name : {"network.conf", "app.conf", "resource.conf", "update.conf", "routerd.log"})
    (void)unlink((d->dir + "/" + name).c_str());
  (void)rmdir(d->dir.c_str());
}

// User and system CPU time of a process, in nanoseconds (clock-tick resolution).
uint64_t _proc_cpu_ns(pid_t pid) {
  const long ticks = bench_proc_cpu_ticks(pid);
  if (ticks < 0) return 0;
  return static_cast<uint64_t>(ticks) * (1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

// ---- the measurements -------------------------------------------------------------------

struct target_t {
  const char *name;
  station_t a, b;
  generator_t gen;
  pid_t pid = -1;   // routerd's, or -1 for the relay
  std::string log;  // routerd's output
  relay_t *relay = nullptr;
  // One entry per round.
  std::vector<double> rate;       // NPDUs per second with 64 in flight
  std::vector<double> cpu_us;     // CPU time of the router per NPDU in that phase
  std::vector<double> median_us;  // one in flight
  std::vector<double> p99_us;
  uint64_t lost = 0;
  long rss_idle = 0, rss_load = 0, hwm = 0;  // KiB, routerd only
};

uint64_t _target_cpu_ns(const target_t *t) {
  if (t->pid > 0) return _proc_cpu_ns(t->pid);
  clockid_t cid;
  return pthread_getcpuclockid(t->relay->thread, &cid) == 0 ? _ns(cid) : 0;
}

// Waits up to ms for our port B to become readable; A's frames (the
// router's announcements) are read and dropped on the way.
bool _wait_b(target_t *t, int ms) {
  pollfd pf[2] = {{t->a.fd, POLLIN, 0}, {t->b.fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(pf, 2, ms);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) _die("poll");
    if (n == 0) return false;
    if (pf[0].revents) _station_read(&t->a, [](uint32_t) {});
    if (pf[1].revents) return true;
  }
}

void _drain(target_t *t) {
  while (_wait_b(t, 50)) _station_read(&t->b, [](uint32_t) {});
}

// Connects both stations and sends single NPDUs until one comes through:
// the port has learned our MAC on B.
void _open(target_t *t, uint16_t port_a, uint16_t port_b, uint32_t apdu) {
  const uint64_t deadline = _ns() + 10000000000ull;
  _station_open(&t->a, port_a, deadline, t->pid, t->log);
  _station_open(&t->b, port_b, deadline, t->pid, t->log);
  _generator_init(&t->gen, apdu);
  for (bool through = false; !through;) {
    if (_ns() > deadline) {
      errno = 0;
      _die("no NPDU came through in 10 s");
    }
    _generate(&t->gen, t->a.fd, 1);
    while (!through && _wait_b(t, 100)) _station_read(&t->b, [&](uint32_t) { through = true; });
  }
  _drain(t);
}

// Keeps `window` NPDUs in flight for `seconds`; with `record` the rate, the
// CPU time per NPDU and (routerd) the resident memory halfway are kept.
void _run_window(target_t *t, unsigned window, double seconds, bool record) {
  const uint32_t first = t->gen.seq;
  uint64_t sent = 0, got = 0, lost = 0;
  const uint64_t t0 = _ns();
  const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
  const uint64_t half = t0 + (end - t0) / 2;
  const uint64_t cpu0 = _target_cpu_ns(t);
  bool sampled = !record || t->pid <= 0;
  for (uint64_t now = t0; now < end;) {
    const uint64_t inflight = sent - got - lost;
    if (inflight < window) {
      _generate(&t->gen, t->a.fd, static_cast<unsigned>(window - inflight));
      sent += window - inflight;
    }
    if (!_wait_b(t, k_loss_ms)) {
      lost += sent - got - lost;
    } else {
      _station_read(&t->b, [&](uint32_t seq) {
        if (seq - first < sent && got + lost < sent) ++got;
      });
    }
    now = _ns();
    if (!sampled && now >= half) {
      sampled = true;
      t->rss_load = std::max(t->rss_load, bench_proc_status_kib(t->pid, "VmRSS"));
    }
  }
  const double elapsed = static_cast<double>(_ns() - t0) / 1e9;
  const uint64_t cpu = _target_cpu_ns(t) - cpu0;
  _drain(t);  // what is still in flight arrives before the next phase
  if (!record) return;
  t->rate.push_back(static_cast<double>(got) / elapsed);
  t->cpu_us.push_back(static_cast<double>(cpu) / 1e3 / static_cast<double>(got ? got : 1));
  t->lost += lost;
}

// One NPDU at a time for `seconds`: the median and 99th percentile of the
// time from its send to its receipt.
void _run_latency(target_t *t, double seconds) {
  std::vector<uint32_t> samples;
  samples.reserve(1 << 20);
  const uint64_t end = _ns() + static_cast<uint64_t>(seconds * 1e9);
  while (_ns() < end && samples.size() < samples.capacity()) {
    const uint32_t want = t->gen.seq;
    const uint64_t s0 = _ns();
    _generate(&t->gen, t->a.fd, 1);
    bool got = false;
    while (!got) {
      if (!_wait_b(t, k_loss_ms)) {
        ++t->lost;
        break;
      }
      _station_read(&t->b, [&](uint32_t seq) { got = got || seq == want; });
    }
    if (got) samples.push_back(static_cast<uint32_t>(_ns() - s0));
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  t->median_us.push_back(samples[samples.size() / 2] / 1e3);
  t->p99_us.push_back(samples[samples.size() * 99 / 100] / 1e3);
}

double _median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double _min(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double _max(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  if (access(routerd.c_str(), X_OK) != 0) _die(routerd.c_str());
  const double seconds = argc > 2 ? atof(argv[2]) : 1.0;
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  const uint32_t apdu = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 24;
  const bool nodelay = argc > 5 && atoi(argv[5]) == 1;
  if (!(seconds > 0) || rounds < 1 || apdu < k_trailer + 2 || apdu > 1400) {
    fprintf(stderr, "usage: btcp_route_bench [routerd [seconds [rounds [apdu-octets 10..1400 [relay-nodelay 0|1]]]]]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  routerd_t d;
  _routerd_start(&d, routerd);
  relay_t relay;
  relay.nodelay = nodelay;
  _relay_start(&relay);
  target_t rt, lt;
  rt.name = "routerd";
  rt.pid = d.pid;
  rt.log = d.dir + "/routerd.log";
  lt.name = "relay";
  lt.relay = &relay;
  _open(&rt, d.port[0], d.port[1], apdu);
  _open(&lt, relay.port[0], relay.port[1], apdu);
  rt.rss_idle = bench_proc_status_kib(d.pid, "VmRSS");
  target_t *both[] = {&rt, &lt};
  // The targets take turns, so that a change in the machine's load falls on both.
  for (target_t *t : both) _run_window(t, k_window, 0.3, false);
  for (int r = 0; r < rounds; ++r)
    for (target_t *t : both) _run_window(t, k_window, seconds, true);
  for (int r = 0; r < rounds; ++r)
    for (target_t *t : both) _run_latency(t, seconds);
  rt.hwm = bench_proc_status_kib(d.pid, "VmHWM");
  for (target_t *t : both) {
    _station_close(&t->a);
    _station_close(&t->b);
  }
  _routerd_stop(&d);
  _relay_stop(&relay);

  printf("btcp_route_bench: %s\n", routerd.c_str());
  printf("NPDU of %u octets (APDU %u) in, %d rounds of %.1f s per phase, medians of the rounds%s\n", 7 + apdu, apdu,
         rounds, seconds, nodelay ? "; relay with TCP_NODELAY" : "");
  printf("%-36s %12s %12s %10s\n", "", "routerd", "relay", "ratio");
  const double rr = _median(rt.rate), lr = _median(lt.rate);
  printf("%-36s %12.0f %12.0f %9.1f %%\n", "NPDUs/s, 64 in flight", rr, lr, 100.0 * rr / lr);
  printf("%-36s %5.0f..%-6.0f %5.0f..%-6.0f\n", "  range over the rounds", _min(rt.rate), _max(rt.rate),
         _min(lt.rate), _max(lt.rate));
  const double rc = _median(rt.cpu_us), lc = _median(lt.cpu_us);
  printf("%-36s %12.2f %12.2f %9.2fx\n", "CPU per NPDU (us), 64 in flight", rc, lc, rc / lc);
  const double rm = _median(rt.median_us), lm = _median(lt.median_us);
  printf("%-36s %12.1f %12.1f %9.2fx\n", "latency median (us), 1 in flight", rm, lm, rm / lm);
  const double rp = _median(rt.p99_us), lp = _median(lt.p99_us);
  printf("%-36s %12.1f %12.1f %9.2fx\n", "latency 99th percentile (us)", rp, lp, rp / lp);
  printf("%-36s %12llu %12llu\n", "NPDUs lost", static_cast<unsigned long long>(rt.lost),
         static_cast<unsigned long long>(lt.lost));
  printf("routerd resident memory: %ld KiB idle, %ld KiB under load, peak %ld KiB\n", rt.rss_idle, rt.rss_load,
         rt.hwm);
  printf("targets: rate >= 90 %% of the relay's: %s; median latency <= 1.5x the relay's: %s\n",
         rr >= 0.9 * lr ? "met" : "MISSED", rm <= 1.5 * lm ? "met" : "MISSED");
  return 0;
}
