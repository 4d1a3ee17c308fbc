// ReadProperty requests that routerd routes per second from a BACnet/IP
// client to two scripted MS/TP devices on the simulated 115200-baud line and
// back, the time they take, routerd's CPU per routed frame and its resident
// memory with the MS/TP port under load. Then, at 38400 and 115200 baud, the
// round trip of a routed ReadProperty to a station on the line's pty (a
// process of its own, answering at once) against the frames' time on the
// wire and the line's token rotation.
//
//   mstp_route_bench [routerd [seconds]]
//
// Defaults: the routerd beside this program, 3 s of load. The simulator
// (usbsim beside routerd) carries the line; routerd's station is 3, the
// devices are 5 and 6. The latency is split as the simulator saw it: the wait
// of a request in the adapter for the token (the line's own) and the rest.
#include <fcntl.h>
#include <time.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <utility>
#include <vector>

#include "bench/bench_routerd.h"
#include "datalink/mstp_frame.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr unsigned k_window = 8;  // requests in flight for the rate

pid_t _spawn(const std::vector<std::string> &args, const std::string &dir, const std::string &out,
             const std::vector<std::string> &env) {
  const pid_t pid = fork();
  if (pid == -1) bench_die("fork");
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(null, 0) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void _wait_for(const std::string &file, const std::string &text, pid_t pid, const char *what) {
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (bench_read_file(file).find(text) == std::string::npos) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid || clock_type::now() > deadline) {
      fprintf(stderr, "%s did not start; its output:\n%s\n", what, bench_read_file(file).c_str());
      exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint16_t _free_udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n))
    bench_die("bind");
  close(fd);
  return ntohs(a.sin_port);
}

// Original-Unicast-NPDU: ReadProperty device,<1000 + station> present-value to network 2.
std::vector<uint8_t> _read(uint8_t station, uint8_t invoke) {
  const uint32_t oid = 8u << 22 | (1000u + station);
  std::vector<uint8_t> m = {0x81, 0x0A, 0, 0, 0x01, 0x24, 0x00, 0x02, 1, station, 255, 0x00, 0x05, invoke, 0x0C, 0x0C,
                            uint8_t(oid >> 24), uint8_t(oid >> 16), uint8_t(oid >> 8), uint8_t(oid), 0x19, 0x55};
  m[3] = static_cast<uint8_t>(m.size());
  return m;
}

// The invoke id of a Complex-ACK in a datagram, or -1.
int _ack_invoke(const uint8_t *d, ssize_t n) {
  for (ssize_t i = 4; i + 1 < n; ++i)
    if (d[i] == 0x30) return d[i + 1];
  return -1;
}

struct load_t {
  double per_second;
  long done;
};

int64_t _mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

load_t _load(int fd, const sockaddr_in &to, double seconds, std::vector<int64_t> *sends) {
  std::vector<clock_type::time_point> sent(256);
  uint8_t invoke = 0;
  auto send_one = [&] {
    const std::vector<uint8_t> m = _read(static_cast<uint8_t>(5 + invoke % 2), invoke);
    sent[invoke] = clock_type::now();
    sends->push_back(_mono_us());
    (void)sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    ++invoke;
  };
  for (unsigned i = 0; i < k_window; ++i) send_one();
  long done = 0;
  const auto t0 = clock_type::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  uint8_t buf[2048];
  while (clock_type::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) {
      send_one();  // lost: keep the window full
      continue;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (_ack_invoke(buf, n) >= 0) {
      ++done;
      send_one();
    }
  }
  return {done / std::chrono::duration<double>(clock_type::now() - t0).count(), done};
}

// Round trips with one request in flight, in microseconds.
std::vector<double> _round_trips(int fd, const sockaddr_in &to, int count, uint8_t station) {
  std::vector<double> out;
  uint8_t buf[2048];
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> m = _read(station, static_cast<uint8_t>(i));
    const auto t0 = clock_type::now();
    (void)sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (_ack_invoke(buf, n) == static_cast<uint8_t>(i)) {
        out.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool _is(const std::string &log, size_t at, const char *text) { return log.compare(at, strlen(text), text) == 0; }

// A number member of a log line, or 0.
long long _member(const std::string &log, size_t line, const char *key) {
  const size_t end = log.find('\n', line);
  const size_t at = log.find(key, line);
  return at == std::string::npos || at > end ? 0 : atoll(log.c_str() + at + strlen(key));
}

// Token holds of the adapter during the load in which routerd had held a
// request for a millisecond or more that had not reached the adapter yet,
// and all holds: requests pair with the adapter's frames in order.
std::pair<long, long> _idle_holds(const std::string &log, const std::vector<int64_t> &sends) {
  std::vector<long long> frames, holds_us, holds_sent;
  for (size_t at = 0; (at = log.find("\"ev\":\"mstp_", at)) != std::string::npos; ++at) {
    const size_t line = log.rfind('\n', at) + 1;
    if (_is(log, at, "\"ev\":\"mstp_frame_in\"")) frames.push_back(_member(log, line, "\"us\":"));
    if (_is(log, at, "\"ev\":\"mstp_hold\"")) {
      holds_us.push_back(_member(log, line, "\"us\":"));
      holds_sent.push_back(_member(log, line, "\"sent\":"));
    }
  }
  if (sends.empty() || frames.size() < sends.size()) return {0, 0};
  const size_t first = frames.size() - sends.size();
  long idle = 0, all = 0;
  for (size_t h = 0; h < holds_us.size(); ++h) {
    if (holds_us[h] < sends.front() || holds_us[h] > sends.back()) continue;
    ++all;
    if (holds_sent[h] != 0) continue;
    for (size_t i = 0; i < sends.size(); ++i)
      if (sends[i] + 1000 < holds_us[h] && frames[first + i] > holds_us[h]) {
        ++idle;
        break;
      }
  }
  return {idle, all};
}

// From the simulator's log: microseconds between a frame reaching the
// adapter and its going out on the line, for the last `count` hand-overs.
std::vector<double> _token_waits(const std::string &log, size_t count) {
  std::vector<double> in_us, out_us, waits;
  for (size_t at = 0; (at = log.find("\"ev\":\"mstp_", at)) != std::string::npos; ++at) {
    const size_t line = log.rfind('\n', at) + 1;
    if (_is(log, at, "\"ev\":\"mstp_frame_in\"")) in_us.push_back(double(_member(log, line, "\"us\":")));
    if (_is(log, at, "\"ev\":\"mstp_sent\"")) out_us.push_back(double(_member(log, line, "\"us\":")));
  }
  const size_t n = std::min(in_us.size(), out_us.size());
  for (size_t i = n > count ? n - count : 0; i < n; ++i) waits.push_back(out_us[i] - in_us[i]);
  std::sort(waits.begin(), waits.end());
  return waits;
}

// usbsim with one line and routerd (B/IP net 1 on lo, MS/TP net 2 at station 3)
// in a scratch directory, and a client socket.
struct rig_t {
  std::string dir, simlog;
  pid_t sim = -1, routerd = -1;
  int fd = -1;
  sockaddr_in to{};
};

rig_t _rig(const std::string &routerd, const std::string &line, int baud, const std::string &mstp_extra) {
  rig_t r;
  const std::string bin = bench_dir_of(routerd);
  char tmpl[] = "/tmp/mstp_route_bench.XXXXXX";
  if (!mkdtemp(tmpl)) bench_die("mkdtemp");
  r.dir = tmpl;
  const std::string sock = r.dir + "/usbsim.sock";
  r.simlog = r.dir + "/usbsim.log";
  r.sim = _spawn({bin + "/usbsim", "--socket", sock, "--log", r.simlog, "--no-stdin", "--line", line, "--device",
                  "adapter A1 engine=mstp line=L"},
                 r.dir, r.dir + "/usbsim.out", {});
  _wait_for(r.dir + "/usbsim.out", "ready", r.sim, "usbsim");

  const uint16_t udp = _free_udp();
  bench_write_file(r.dir + "/network.conf",
                   "{\"port\":[{\"enable\":true,\"net_num\":1,\"dl_type\":\"BIP\",\"resource_name\":\"lo\",\"udp_port\":" +
                       std::to_string(udp) +
                       "},{\"enable\":true,\"net_num\":2,\"dl_type\":\"MSTP\",\"resource_name\":\"rs485\",\"baudrate\":" +
                       std::to_string(baud) + ",\"this_station\":3,\"max_master\":7" + mstp_extra + "}]}");
  bench_write_file(r.dir + "/resource.conf",
                   "{\"lo\":{\"type\":\"ETH\",\"ifname\":\"lo\"},\"rs485\":{\"type\":\"USB\",\"ifname\":\"0:0\"}}");
  bench_write_file(r.dir + "/app.conf", bench_read_file(bench_dir_of(bench_dir_of(__FILE__)) + "/examples/app.conf"));
  r.routerd = _spawn({routerd}, r.dir, r.dir + "/routerd.log",
                     {"LD_LIBRARY_PATH=" + bench_dir_of(bin) + "/lib/usbsim", "USBSIM_SOCKET=" + sock});
  _wait_for(r.dir + "/routerd.log", "bind direct net(2) on port(1)", r.routerd, "routerd");

  r.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = r.to.sin_family = AF_INET;
  me.sin_addr.s_addr = r.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r.to.sin_port = htons(udp);
  if (r.fd < 0 || bind(r.fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) bench_die("client");
  return r;
}

void _rig_end(rig_t &r) {
  close(r.fd);
  kill(r.routerd, SIGKILL);
  kill(r.sim, SIGTERM);
  waitpid(r.routerd, nullptr, 0);
  waitpid(r.sim, nullptr, 0);
  for (const char *f : {"/network.conf", "/resource.conf", "/app.conf", "/routerd.log", "/usbsim.log", "/usbsim.out",
                        "/line.pty"})
    unlink((r.dir + f).c_str());
  rmdir(r.dir.c_str());
}

// ---- a station on the pty ------------------------------------------------------------

constexpr uint8_t k_pty_station = 6;

std::vector<uint8_t> _frame(uint8_t type, uint8_t dst, uint8_t src, const std::vector<uint8_t> &npdu) {
  const uint16_t len = static_cast<uint16_t>(npdu.size());
  std::vector<uint8_t> b = {0x55, 0xFF, type, dst, src, uint8_t(len >> 8), uint8_t(len), mstp_header_crc(type, dst, src, len)};
  if (!npdu.empty()) {
    // Byte by byte: g++ cannot follow the emptiness check into a range insert
    // of a constant-propagated empty vector and warns of a zero-size read.
    b.reserve(b.size() + npdu.size() + 2);
    for (const uint8_t x : npdu) b.push_back(x);
    const uint16_t crc = mstp_data_crc(npdu);
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return b;
}

// The answer to a routed ReadProperty (SNET/SADR in, DNET/DADR out): a REAL 42.0.
std::vector<uint8_t> _answer(const std::vector<uint8_t> &n) {
  if (n.size() < 9 || n[0] != 1 || (n[1] & 0x28) != 0x08) return {};
  const size_t sl = n[4], apdu = 5 + sl;
  if (apdu + 11 > n.size() || n[apdu + 3] != 0x0C) return {};
  std::vector<uint8_t> r = {1, 0x20, n[2], n[3], uint8_t(sl)};
  r.insert(r.end(), n.begin() + 5, n.begin() + long(apdu));
  r.push_back(255);
  r.insert(r.end(), {0x30, n[apdu + 2], 0x0C});
  r.insert(r.end(), n.begin() + long(apdu + 4), n.begin() + long(apdu + 11));
  r.insert(r.end(), {0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F});
  return r;
}

// Answers polls, passes every token to routerd's station and answers each
// Data Expecting Reply at once, until stop.
void _pty_station(int fd, const std::atomic<bool> *stop) {
  std::vector<uint8_t> rx;
  auto put = [fd](const std::vector<uint8_t> &b) { (void)!write(fd, b.data(), b.size()); };
  while (!*stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    uint8_t buf[2048];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    rx.insert(rx.end(), buf, buf + n);
    size_t at = 0;
    while (rx.size() - at >= 8) {
      const uint16_t len = static_cast<uint16_t>(rx[at + 5] << 8 | rx[at + 6]);
      if (rx[at] != 0x55 || rx[at + 1] != 0xFF || mstp_header_crc(rx[at + 2], rx[at + 3], rx[at + 4], len) != rx[at + 7]) {
        ++at;
        continue;
      }
      const size_t total = 8 + (len ? len + 2u : 0u);
      if (rx.size() - at < total) break;
      const uint8_t type = rx[at + 2], dst = rx[at + 3], src = rx[at + 4];
      const std::vector<uint8_t> data(rx.begin() + long(at + 8), rx.begin() + long(at + 8 + len));
      at += total;
      if (dst != k_pty_station) continue;
      if (type == MSTP_POLL_FOR_MASTER) put(_frame(MSTP_REPLY_TO_PFM, src, k_pty_station, {}));
      if (type == MSTP_TOKEN) put(_frame(MSTP_TOKEN, 3, k_pty_station, {}));
      if (type == MSTP_DATA_EXPECTING_REPLY) {
        const std::vector<uint8_t> a = _answer(data);
        put(a.empty() ? _frame(MSTP_REPLY_POSTPONED, src, k_pty_station, {})
                      : _frame(MSTP_DATA_NOT_EXPECTING_REPLY, src, k_pty_station, a));
      }
    }
    rx.erase(rx.begin(), rx.begin() + long(at));
  }
}

// The numbers of one member in the log's lines of one event.
std::vector<long long> _members(const std::string &log, const char *ev, const char *key) {
  std::vector<long long> out;
  const std::string tag = std::string("\"ev\":\"") + ev + "\"";
  for (size_t at = 0; (at = log.find(tag, at)) != std::string::npos; ++at)
    out.push_back(_member(log, log.rfind('\n', at) + 1, key));
  return out;
}

void _pty_round_trips(const std::string &routerd, int baud) {
  char tmpl[] = "/tmp/mstp_route_bench_pty.XXXXXX";
  if (!mkdtemp(tmpl)) bench_die("mkdtemp");
  const std::string pty = std::string(tmpl) + "/line.pty";
  rig_t r = _rig(routerd, "L baud=" + std::to_string(baud) + " max_master=7 pty=" + pty + " station=6:external", baud, "");
  const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) bench_die("pty");
  std::atomic<bool> stop{false};
  std::thread station(_pty_station, fd, &stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the ring forms
  const std::vector<double> rtt = _round_trips(r.fd, r.to, 100, k_pty_station);
  stop = true;
  station.join();
  close(fd);
  const std::string log = bench_read_file(r.simlog);
  _rig_end(r);
  unlink(pty.c_str());
  rmdir(tmpl);

  // The frames' time on the wire: the request and the answer, each with the
  // line's gap of five octets before it.
  const std::vector<long long> req = _members(log, "mstp_frame_in", "\"len\":");
  std::vector<long long> ans;
  const std::string tag = "\"ev\":\"mstp_pty_frame\"";
  for (size_t at = 0; (at = log.find(tag, at)) != std::string::npos; ++at)
    if (_member(log, log.rfind('\n', at) + 1, "\"type\":") == MSTP_DATA_NOT_EXPECTING_REPLY)
      ans.push_back(_member(log, log.rfind('\n', at) + 1, "\"len\":"));
  if (req.empty() || ans.empty() || rtt.empty()) {
    printf("MS/TP at %d baud, station on the pty: no round trips\n", baud);
    return;
  }
  const double wire = double((8 + req.back() + 2 + 5) + (8 + ans.back() + 2 + 5)) * 10e6 / baud;
  std::vector<double> rotations;
  const std::vector<long long> ticks = _members(log, "mstp_rotation", "\"ticks\":");
  for (size_t i = 1; i < ticks.size(); ++i) rotations.push_back(double(ticks[i] - ticks[i - 1]) * 5);
  std::sort(rotations.begin(), rotations.end());
  const double rotation = rotations.empty() ? 0 : rotations[rotations.size() / 2];
  const double med = rtt[rtt.size() / 2], p90 = rtt[rtt.size() * 9 / 10], target = wire + rotation + 5000;
  printf("MS/TP at %d baud, routerd station 3, a station on the pty (6) that answers at once:\n", baud);
  printf("  routed ReadProperty round trip median %.0f us, 90th percentile %.0f us, max %.0f us (%zu samples)\n", med,
         p90, rtt.back(), rtt.size());
  printf("  frames on the wire (request %lld, answer %lld NPDU octets) %.0f us + token rotation (median of %zu) %.0f us"
         " + 5000 us = target %.0f us: median %s, 90th percentile %s\n",
         req.back(), ans.back(), wire, rotations.size(), rotation, target, med <= target ? "met" : "NOT met",
         p90 <= target ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
  signal(SIGPIPE, SIG_IGN);

  rig_t r = _rig(routerd, "L baud=115200 max_master=7 station=5:device:1005 station=6:device:1006", 115200,
                 ",\"max_info_frames\":4");
  const pid_t pid = r.routerd;
  const std::string &simlog = r.simlog;
  const int fd = r.fd;
  const sockaddr_in to = r.to;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the ring forms

  const std::vector<double> rtt = _round_trips(fd, to, 200, 5);
  const std::vector<double> waits = _token_waits(bench_read_file(simlog), rtt.size());
  const long hz = sysconf(_SC_CLK_TCK);
  const long cpu0 = bench_proc_cpu_ticks(pid);
  std::vector<int64_t> sends;
  const load_t load = _load(fd, to, seconds, &sends);
  const long cpu_ms = (bench_proc_cpu_ticks(pid) - cpu0) * 1000 / hz;
  const long rss = bench_proc_status_kib(pid, "VmRSS"), peak = bench_proc_status_kib(pid, "VmHWM");

  auto median = [](const std::vector<double> &v) { return v.empty() ? 0.0 : v[v.size() / 2]; };
  printf("MS/TP at 115200 baud, routerd station 3, devices 5 and 6:\n");
  printf("  %u requests in flight: %.0f ReadProperty/s routed B/IP -> MS/TP -> B/IP (%ld in %.1f s)\n", k_window,
         load.per_second, load.done, seconds);
  printf("  routerd CPU: %ld ms, %.1f us per routed frame (two frames per request)\n", cpu_ms,
         load.done ? cpu_ms * 1000.0 / (2.0 * load.done) : 0.0);
  printf("  one in flight: round trip median %.0f us (%zu samples); of it the request's wait for the token in the\n"
         "  adapter, median %.0f us; the rest (routerd both ways, the frames and the device's answer): %.0f us\n",
         median(rtt), rtt.size(), median(waits), median(rtt) - median(waits));
  printf("  resident %ld KiB under load, peak %ld KiB (target below 6144 KiB)\n", rss, peak);
  const auto [idle, holds] = _idle_holds(bench_read_file(simlog), sends);
  printf("  token holds of routerd's adapter with a request held 1 ms or more at routerd but no frame sent: "
         "%ld of %ld (%.1f %%, target 0)\n", idle, holds, holds ? 100.0 * idle / holds : 0.0);

  _rig_end(r);

  for (int baud : {38400, 115200}) _pty_round_trips(routerd, baud);
  return 0;
}
