// Starts routerd on a configuration directory and prints its resident memory
// after start and the management round trips per second of "echo" over one
// connection and over 30 concurrent connections.
//
//   mgmt_bench [routerd [config-dir [seconds]]]
//
// Defaults: the routerd beside this program, the source tree's examples/, 2 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_routerd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr char k_request[] = "{\"method\":\"echo\",\"seq\":12345}";
constexpr int k_connections = 30;

bool _listening(pid_t pid) {
  FILE *f = fopen("/proc/net/unix", "r");
  if (!f) return false;
  char want[64];
  snprintf(want, sizeof want, "@bacnet_server_%d\n", static_cast<int>(pid));
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    const size_t n = strlen(line), w = strlen(want);
    found = n >= w && strcmp(line + n - w, want) == 0;
  }
  fclose(f);
  return found;
}

int _connect(pid_t pid) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "bacnet_server_%d", static_cast<int>(pid));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

bool _io(int fd, uint8_t *buf, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = write ? ::write(fd, buf + done, n - done) : ::read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Echo round trips on one connection until `stop`; the count.
long _echo_loop(pid_t pid, const std::atomic<bool> &stop) {
  const int fd = _connect(pid);
  const uint32_t len = sizeof k_request;  // the text and its NUL
  uint8_t req[8 + sizeof k_request];
  const uint8_t hdr[8] = {0, 0, 0, 0, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  memcpy(req, hdr, 8);
  memcpy(req + 8, k_request, sizeof k_request);
  uint8_t reply[8 + sizeof k_request];
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!_io(fd, req, sizeof req, true) || !_io(fd, reply, sizeof reply, false) || memcmp(req, reply, sizeof req) != 0) {
      fprintf(stderr, "bad echo\n");
      exit(1);
    }
    ++n;
  }
  close(fd);
  return n;
}

double _rate(pid_t pid, int connections, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  const auto t0 = clock_type::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] { counts[static_cast<size_t>(i)] = _echo_loop(pid, stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string routerd = bench_routerd_path(argc, argv);
  const std::string confdir = argc > 2 ? argv[2] : bench_dir_of(bench_dir_of(__FILE__)) + "/examples";
  const double seconds = argc > 3 ? atof(argv[3]) : 2.0;

  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (chdir(confdir.c_str()) != 0) _exit(127);
    execl(routerd.c_str(), "routerd", static_cast<char *>(nullptr));
    _exit(127);
  }
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (!_listening(pid)) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid || clock_type::now() > deadline) {
      fprintf(stderr, "routerd (%s in %s) did not start\n", routerd.c_str(), confdir.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the start settle
  printf("routerd resident memory after start: %ld KiB\n", bench_proc_status_kib(pid, "VmRSS"));
  printf("echo round trips, 1 connection: %.0f/s\n", _rate(pid, 1, seconds));
  printf("echo round trips, %d connections: %.0f/s\n", k_connections, _rate(pid, k_connections, seconds));
  printf("routerd resident memory after the runs: %ld KiB\n", bench_proc_status_kib(pid, "VmRSS"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
