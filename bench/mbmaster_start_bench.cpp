// Modbus master start-up figures: 128 slaves with 1000 points in all (one TCP
// master, the four point classes mixed), the time of the start and the
// resident memory it adds, against an anchor measured in the same run: the
// time to parse the configuration text itself. Then the stop and the memory
// left after it. Nothing is polled (the wheel is never advanced).
//   mbmaster_start_bench [rounds]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/object.h"
#include "gateway/map.h"
#include "gateway/mbmaster.h"
#include "network/route.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/tw.h"
#include "tests/gateway/router_device.h"

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &v) == 1) break;
  fclose(f);
  return v;
}

std::string config() {
  static const char *k_points[] = {
      R"({"name": "t%d", "instance": %d, "object_type": "AI", "address_type": "holding", "address": %d, "data_type": "s16", "scale": 0.1})",
      R"({"name": "f%d", "instance": %d, "object_type": "AO", "address_type": "holding", "address": %d, "data_type": "float"})",
      R"({"name": "b%d", "instance": %d, "object_type": "BO", "address_type": "holding", "address": %d, "bit_offset": 3})",
      R"({"name": "m%d", "instance": %d, "object_type": "MV", "address_type": "holding", "address": %d, "state_values": [0, 1, 2], "state_texts": ["a", "b", "c"]})",
  };
  std::string s = R"([{"name": "m", "server": "127.0.0.1:1", "slaves": [)";
  int left = 1000;
  char buf[512];
  for (int i = 0; i < 128; ++i) {
    const int n = left / (128 - i);
    left -= n;
    snprintf(buf, sizeof buf, R"(%s{"name": "s%d", "instance": %d, "station": %d, "update_ms": 1000, "group_reg": 40, "unused_reg": 10, "points": [)",
             i ? "," : "", i, (i + 1) * 1000, i % 255);
    s += buf;
    for (int k = 0; k < n; ++k) {
      if (k) s += ",";
      snprintf(buf, sizeof buf, k_points[k % 4], k, k, 3 * k);
      s += buf;
    }
    s += "]}";
  }
  return s + "]}]";
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 5;
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 ||
      object_types_supported_init() < 0 || route_init() < 0)
    return 1;
  if (!router_device_attach()) return 1;
  const std::string text = config();
  double parse = 1e9, start = 1e9, stop = 1e9;
  long added = 0, left = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now_ms();
    json_item_t *conf = json_parse(text.c_str());
    double t1 = now_ms();
    if (!conf) return 1;
    parse = std::min(parse, t1 - t0);
    const long before = rss_kib();
    t0 = now_ms();
    const int res = mbmaster_map_start(conf, nullptr);
    t1 = now_ms();
    const long after = rss_kib();
    if (res != 0 || map_capacity_count(map_counter_t::points) != 1000 ||
        map_capacity_count(map_counter_t::devices) != 128) {
      fprintf(stderr, "start failed (%d)\n", res);
      return 1;
    }
    start = std::min(start, t1 - t0);
    if (r == 0) added = after - before;
    t0 = now_ms();
    mbmaster_map_stop();
    stop = std::min(stop, now_ms() - t0);
    json_delete(conf);
    left = rss_kib() - before;
  }
  printf("128 slaves, 1000 points, %zu bytes of configuration, best of %d\n", text.size(), rounds);
  printf("  anchor: parse of the configuration text  %8.2f ms\n", parse);
  printf("  start (parse to objects, runtimes)       %8.2f ms  (%.1fx the anchor)\n", start, start / parse);
  printf("  stop                                     %8.2f ms\n", stop);
  printf("  resident memory added by the first start %8ld KiB (target: at most 2048)\n", added);
  printf("  resident memory left after the last stop %8ld KiB\n", left);
  return 0;
}
