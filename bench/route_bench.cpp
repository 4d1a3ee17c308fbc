// Cost of the per-packet route work: the lookup of the relay and send paths
// (index read, entry check), the route summary, a learned-route refresh, and
// a forwarding-rule evaluation, over a table holding every network number.
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "datalink/datalink.h"
#include "network/expr.h"
#include "network/fwrule.h"
#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/tw.h"

namespace {

uint64_t _ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t g_sink;  // printed at the end so the work is not optimised away

template <class F>
void _run(const char *what, unsigned n, F f) {
  const uint64_t t0 = _ns();
  for (unsigned i = 0; i < n; ++i) f(i);
  const uint64_t t1 = _ns();
  printf("%-44s %8.1f ns\n", what, static_cast<double>(t1 - t0) / n);
}

}  // namespace

int main() {
  network_set_log_level(0);
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 || route_init() < 0)
    return 1;
  datalink_t *ports[2];
  for (unsigned i = 0; i < 2; ++i) {
    ports[i] = new datalink_t{};
    datalink_port_init(ports[i]);
    ports[i]->port_id = static_cast<uint8_t>(i);
  }
  route_set_ports(ports, 2);
  constexpr unsigned k_nets = 65534;
  for (unsigned net = 1; net <= k_nets; ++net) {
    const dl_mac_t mac{1, {static_cast<uint8_t>(net)}};
    if (route_update_dynamic_entry(static_cast<int>(net), route_state_t::reachable, ports[net & 1], &mac, 0) < 0)
      return 1;
  }
  printf("table: %u networks, %u pages of %u entries (%zu bytes each)\n", k_nets,
         page_pool_pages(&route_table_state()->entries), ROUTE_PER_PAGE,
         sizeof(route_entry_t));

  constexpr unsigned k_rounds = 2000000;
  // A spread of networks so that the lookups do not stay in one cache line.
  auto net_of = [](unsigned i) { return static_cast<int>((i * 40503u) % k_nets + 1); };
  _run("route_try_find_entry_nolock (lock held)", k_rounds, [&](unsigned i) {
    route_table_lock();
    g_sink += route_try_find_entry_nolock(net_of(i), nullptr)->slot;
    route_table_unlock();
  });
  _run("network_get_summary", k_rounds, [&](unsigned i) { g_sink += network_get_summary(net_of(i)); });
  _run("route_update_dynamic_entry (refresh, state 4)", k_rounds, [&](unsigned i) {
    const int net = net_of(i);
    const dl_mac_t mac{1, {static_cast<uint8_t>(net)}};
    g_sink += static_cast<unsigned>(route_update_dynamic_entry(net, route_state_t::reverse_reachable,
                                                               ports[net & 1], &mac, 1 | 3u << 8 | 300u << 16));
  });

  expr_node_t *rule = expr_compile("(svc == 12 || svc == 14) && dnet == 5 && smac != 0x10", fwrule_relay_names,
                                   FWRULE_RELAY_VARS, true);
  if (rule == nullptr) return 1;
  int64_t values[FWRULE_RELAY_VARS] = {0, 1, 12, 2, 1, 16, 5, 6, 0xC0A80102BAC0};
  _run("relay rule evaluation (expr_eval)", k_rounds, [&](unsigned i) {
    values[2] = 12 + (i & 3);
    g_sink += static_cast<uint64_t>(expr_eval(rule, values, FWRULE_MAX_DEPTH));
  });
  expr_free(rule);

  printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
  route_deinit();
  for (datalink_t *p : ports) p->ops.destroy(p);
  tw_exit(tw_default());
  el_exit(el_default());
  return 0;
}
