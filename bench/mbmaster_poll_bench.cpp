// Modbus master polling figures: one TCP master polling a libmodbus server
// on the loopback interface (a thread of this program) with 32 slaves of 30
// points each (one band of 30 registers per slave) at update_ms 1, against
// the anchor measured in the same run: the transport's own exchange rate,
// one task re-queued from its completion. Prints poll rounds per second
// (a round reads every band once) against that rate (target: at least 0.9),
// and the loop thread's CPU time per polled point. Then the real routerd
// (beside this program) with a BACnet/IP port on the loopback interface: the
// round trip of a ReadProperty of its own device while it polls the same 32
// slaves, against the same routerd idle (target: at most 1.2x).
//   mbmaster_poll_bench [seconds]
#include <arpa/inet.h>
#include <modbus.h>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <algorithm>
#include <vector>

#include "bench/bench_routerd.h"
#include "app/object.h"
#include "gateway/map.h"
#include "gateway/mbmaster.h"
#include "gateway/mbtask.h"
#include "network/route.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/tw.h"
#include "tests/gateway/router_device.h"

namespace {

std::atomic<long> g_served{0};
std::atomic<bool> g_stop{false};         // the server ends
bool g_anchor_stop = false;              // the anchor's task stops re-queuing

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The server: one connection at a time, every request answered.
void serve(int port) {
  modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t *map = modbus_mapping_new(0, 0, 100, 0);
  int listener = modbus_tcp_listen(ctx, 1);
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!g_stop) {
    if (modbus_tcp_accept(ctx, &listener) < 0) break;
    while (!g_stop) {
      const int rc = modbus_receive(ctx, query);
      if (rc == -1) break;
      if (rc > 0 && modbus_reply(ctx, query, rc, map) >= 0) ++g_served;
    }
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
}

void run_for(double seconds) {
  const double end = now_s() + seconds;
  while (now_s() < end) (void)el_run_once(el_default(), 10);
}

long g_anchor = 0;
double g_routerd_reads = 0;  // band reads per second served to the routerd meanwhile
void anchor_cb(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *, int) noexcept {
  if (result == 0) ++g_anchor;
  if (!g_anchor_stop) (void)mbmaster_task_queue(task, req, nullptr, 0);
}

std::string config(int port) {
  std::string s = R"([{"name": "m", "server": "127.0.0.1:)" + std::to_string(port) + R"(", "slaves": [)";
  for (int i = 0; i < 32; ++i) {
    s += std::string(i ? "," : "") + R"({"name": "s)" + std::to_string(i) + R"(", "instance": )" +
         std::to_string((i + 1) * 1000) + R"(, "station": )" + std::to_string(i + 1) +
         R"(, "update_ms": 1, "group_reg": 30, "points": [)";
    for (int k = 0; k < 30; ++k)
      s += std::string(k ? "," : "") + R"({"name": "p)" + std::to_string(k) + R"(", "instance": )" +
           std::to_string(k) + R"(, "object_type": "AI", "address_type": "holding", "address": )" +
           std::to_string(k) + R"(, "data_type": "u16"})";
    s += "]}";
  }
  return s + "]}]";
}

// The median round trip in microseconds of n ReadProperty requests (Object_Name
// of "this device") to a routerd whose BACnet/IP port is udp_port; -1 when it
// does not answer.
double rp_median_us(int udp_port, int n) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udp_port));
  to.sin_addr.s_addr = htonl(0x7F000001);
  const uint8_t req[] = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0C,
                         0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x4D};
  std::vector<double> rtt;
  uint8_t buf[1500];
  for (int i = 0; i < n; ++i) {
    const double t0 = now_s();
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) break;
    if (recv(fd, buf, sizeof buf, 0) <= 0) continue;
    rtt.push_back((now_s() - t0) * 1e6);
  }
  close(fd);
  if (rtt.size() < static_cast<size_t>(n / 2)) return -1;
  std::sort(rtt.begin(), rtt.end());
  return rtt[rtt.size() / 2];
}

// A routerd in a directory of its own with app.conf's "mappings" (or none);
// its pid.
pid_t spawn_routerd(const std::string &routerd, int udp_port, const std::string &mappings) {
  char tmpl[] = "/tmp/mbmaster_poll_bench.XXXXXX";
  if (!mkdtemp(tmpl)) bench_die("mkdtemp");
  const std::string dir = tmpl;
  bench_write_file(dir + "/app.conf", R"({"default_device": {"instance": 260001, "name": "bench"})" +
                                          (mappings.empty() ? std::string() : R"(, "mappings": {"modbus_master": )" +
                                                                                  mappings + "}") + "}");
  bench_write_file(dir + "/network.conf", R"({"port": [{"enable": true, "net_num": 1, "dl_type": "BIP",
      "resource_name": "lo", "udp_port": )" + std::to_string(udp_port) + "}]}");
  bench_write_file(dir + "/resource.conf", R"({"lo": {"type": "ETH", "ifname": "lo"}})");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(routerd.c_str(), "routerd", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

double routerd_rp(const std::string &routerd, const std::string &mappings) {
  const int udp_port = 47900 + static_cast<int>(getpid() % 90);
  const pid_t pid = spawn_routerd(routerd, udp_port, mappings);
  double r = -1;
  for (int i = 0; i < 50 && r < 0; ++i) r = rp_median_us(udp_port, 4);  // until it answers
  usleep(1000000);  // polling under way
  const long served0 = g_served;
  const double t0 = now_s();
  r = rp_median_us(udp_port, 500);
  g_routerd_reads = static_cast<double>(g_served - served0) / (now_s() - t0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  const std::string routerd = bench_routerd_path(0, argv);
  const int port = 15020 + static_cast<int>(getpid() % 1000);
  if (el_init(el_default()) < 0 || tw_init(tw_default(), el_default()) < 0 || object_types_supported_init() < 0 ||
      route_init() < 0)
    return 1;
  if (!router_device_attach()) return 1;
  std::thread server(serve, port);
  // The anchor: the transport alone, one read of 30 registers after the other.
  mbtcp_client_t *client = mbtcp_client_create(htonl(0x7F000001), static_cast<uint16_t>(port), 1000, 0, 10000);
  mbmaster_task_t *task = client ? mbmaster_tcp_task_create(client, 1, 1000) : nullptr;
  if (!task) return 1;
  mbmaster_task_set_cb_context(task, anchor_cb, nullptr);
  (void)mbmaster_task_queue(task, 0x601E0000u, nullptr, 0);  // read holding 0, 30 registers
  run_for(0.5);
  g_anchor = 0;
  run_for(seconds);
  const double anchor_rate = g_anchor / seconds;
  g_anchor_stop = true;
  run_for(0.2);
  mbmaster_task_destroy(task);
  mbtcp_client_destroy(client);
  run_for(0.2);
  // The master.
  json_item_t *conf = json_parse(config(port).c_str());
  if (!conf || mbmaster_map_start(conf, nullptr) != 0) return 1;
  run_for(1.0);
  const long served0 = g_served;
  const double cpu0 = cpu_s();
  run_for(seconds);
  const double reads = static_cast<double>(g_served - served0) / seconds;
  const double cpu = cpu_s() - cpu0;
  mbmaster_map_stop();
  json_delete(conf);
  run_for(0.2);
  const double idle_us = routerd_rp(routerd, "");
  const double busy_us = routerd_rp(routerd, config(port));
  const double busy_reads = g_routerd_reads;
  g_stop = true;
  server.detach();
  const double rounds = reads / 32;
  printf("one TCP master, 32 slaves x 30 points, update_ms 1, %.1f s\n", seconds);
  printf("  anchor: transport exchanges per second          %9.0f\n", anchor_rate);
  printf("  master: band reads per second                   %9.0f  (%.2f of the anchor; target at least 0.9)\n",
         reads, anchor_rate > 0 ? reads / anchor_rate : 0);
  printf("  master: poll rounds per second                  %9.1f\n", rounds);
  printf("  loop thread CPU per polled point                %9.2f us\n", reads > 0 ? cpu * 1e6 / (reads * 30 * seconds) : 0);
  printf("routerd (%s): ReadProperty of its own device, median round trip\n", routerd.c_str());
  printf("  idle                                            %9.0f us\n", idle_us);
  printf("  polling the 32 slaves (%6.0f band reads/s)      %9.0f us  (%.2fx idle; target at most 1.2)\n", busy_reads,
         busy_us, idle_us > 0 ? busy_us / idle_us : 0);
  return 0;
}
