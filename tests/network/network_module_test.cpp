// The module "network": start-up from network.conf and update.conf, its
// configuration errors with their lines, and the four management methods.
#include "network/network.h"
#include "network/network_relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "network_module_fixture.h"
#include "platform/json.h"
#include "platform/tw.h"

namespace {

std::string _print(const json_item_t *j) {
  char *t = json_print_buffered(j, 256, 0);
  std::string s = t != nullptr ? t : "";
  free(t);
  return s;
}

class NetworkModuleTest : public NetworkModuleFixture {
 protected:
  // Writes network.conf and starts the module with update.conf's tree (or
  // none); the start's output is kept in out_.
  int start(const std::string &network, const char *update = nullptr) {
    write_network_conf(network);
    json_item_t *up = update != nullptr ? json_parse(update) : nullptr;
    testing::internal::CaptureStdout();
    const int rv = network_startup(up);
    out_ = testing::internal::GetCapturedStdout();
    if (up != nullptr) update_left_ = _print(up);
    json_delete(up);
    return rv;
  }
  bool logged(const std::string &line) const { return out_.find(line + "\r\n") != std::string::npos; }

  // A method's reply, printed compactly.
  std::string call(json_item_t *(*method)(connect_info_t *, json_item_t *), const char *request) {
    json_item_t *req = json_parse(request);
    connect_info_t conn;
    json_item_t *reply = method(&conn, req);
    json_delete(req);
    std::string s;
    if (reply != nullptr) s = _print(reply);
    else if (conn.data != nullptr) s.assign(reinterpret_cast<char *>(conn.data), conn.len);
    json_delete(reply);
    free(conn.data);
    conn.data = nullptr;
    return s;
  }

  std::string out_, update_left_;
};

constexpr const char *k_two_ports =
    R"({"port": [{"enable": true, "net_num": 1, "dl_type": "DUMMY"},
                 {"enable": true, "net_num": 2, "dl_type": "DUMMY"}]})";

TEST_F(NetworkModuleTest, ConfigurationErrorsFailTheStartWithTheirLines) {
  const std::string p1 = R"({"enable": true, "net_num": 1, "dl_type": "DUMMY"})";
  const std::string p2 = R"({"enable": true, "net_num": 2, "dl_type": "DUMMY"})";
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string(R"({"enable": true, "net_num": 0, "dl_type": "DUMMY"})");
  struct {
    std::string conf;
    int rv;
    std::vector<std::string> lines;
  } const cases[] = {
      {R"({})", -1, {"[ERROR]route_port_create: get port item failed",
                     "[ERROR]network_startup: route port init failed(-1)"}},
      {R"({"port": {}})", -1, {"[ERROR]route_port_create: get port item failed"}},
      {R"({"port": [1]})", -1, {"[ERROR]route_port_create: invalid port_array[0] item"}},
      {R"({"port": [{"enable": false}, {"net_num": 1}]})", -1,
       {"[ERROR]route_port_create: port_array[1] invalid enable item"}},
      {R"({"port": [{"enable": true, "dl_type": "DUMMY"}]})", -1,
       {"[ERROR]route_port_create: get port_array[0] net_num failed"}},
      {R"({"port": [{"enable": true, "net_num": "1", "dl_type": "DUMMY"}]})", -1,
       {"[ERROR]route_port_create: get port_array[0] net_num failed"}},
      {R"({"port": [{"enable": true, "net_num": 65535, "dl_type": "DUMMY"}]})", -1,
       {"[ERROR]route_port_create: invalid port_array[0] net_num(65535)"}},
      {R"({"port": [{"enable": true, "net_num": -1, "dl_type": "DUMMY"}]})", -1,
       {"[ERROR]route_port_create: invalid port_array[0] net_num(-1)"}},
      {"{\"port\": [" + p1 + "," + p1 + "]}", -1,
       {"[ERROR]route_port_create: port_array[1] net_num(1) is already present"}},
      {"{\"port\": [" + seventeen + "]}", -1, {"[ERROR]route_port_create: too much datalink port"}},
      {R"({"port": [{"enable": false}]})", -1, {"[ERROR]route_port_create: no port is initialized"}},
      {R"({"port": [{"enable": true, "net_num": 1, "dl_type": "dummy"}]})", -1,
       {"[ERROR]route_port_create: port_array[0] datalink_create failed"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"max_routable_cache_time\": \"60\"}", -1,
       {"[ERROR]route_startup: max_routable_cache_time should be number",
        "[ERROR]network_startup: route startup failed(-1)"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"route_table\": [{\"dnet\": 9, \"out_port\": 2, \"next_hop\": \"5\"}]}",
       -1,
       {"[ERROR]route_table_config: get entry[0] invalid out_port(2)",
        "[ERROR]route_table_config: invalid out_port(2)", "[ERROR]network_startup: route config failed(-1)"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"relayfwrule\": 5}", -1,
       {"[ERROR]network_startup: relayfwrule should be string"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"relayfwrule\": \"dnet == 5 &&\"}", -1,
       {"[ERROR]network_startup: compile relayfwrule failed: Error at line 1, column 13: Expected expression"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"gbfwrule\": \"" + std::string(100, '~') + "inport\"}", -1,
       {"[ERROR]network_startup: gbfwrule too deep expression"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"gbfwrule\": [\"inport\"]}", -1,
       {"[ERROR]network_startup: gbfwrule should be string"}},
      {"{\"port\": [" + p1 + "," + p2 + "], \"relayfwrule\": \"dmac > 2\", \"gbfwrule\": \"outport\"}", -1,
       {"[ERROR]network_startup: compile gbfwrule failed: Error at line 1, column 1: Unknown variable: outport"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(start(c.conf), c.rv);
    for (const std::string &line : c.lines) EXPECT_TRUE(logged(line)) << out_;
    // Nothing is left behind: no port, no route, no rule.
    EXPECT_EQ(network_get_port_count(), 0);
    EXPECT_EQ(route_table_state()->count, 0u);
    EXPECT_EQ(network_relay_rule(), nullptr);
    EXPECT_FALSE(network_is_started());
  }
}

TEST_F(NetworkModuleTest, OnePortMakesANonRouterWhateverItsNumber) {
  ASSERT_EQ(start(R"({"port": [{"enable": true, "net_num": 5, "dl_type": "DUMMY"}]})"), 0);
  EXPECT_TRUE(logged("[WARN]route_port_create: net_num(5) is ignored while only one port is present"));
  ASSERT_EQ(network_get_port_count(), 1);
  EXPECT_EQ(network_get_port(0)->net_num, 0);
  EXPECT_EQ(network_get_port(0)->net_num_quality, ROUTE_Q_CONFIGURED);
  EXPECT_EQ(route_table_state()->count, 0u);  // no direct entry in a non-router
  EXPECT_TRUE(network_is_started());
}

TEST_F(NetworkModuleTest, UnnumberedPortsStartUnconfigured) {
  ASSERT_EQ(start(R"({"port": [{"enable": true, "net_num": 0, "dl_type": "DUMMY"},
                               {"enable": true, "net_num": 0, "dl_type": "DUMMY"}]})"),
            0);
  EXPECT_TRUE(logged("[INFO]route_port_create: port(0) network number isn't configured yet"));
  EXPECT_TRUE(logged("[INFO]route_port_create: port(1) network number isn't configured yet"));
  EXPECT_EQ(network_get_port(0)->net_num_quality, ROUTE_Q_NOT_CONFIGURED);
  EXPECT_EQ(network_get_port(1)->net_num_quality, ROUTE_Q_NOT_CONFIGURED);
  EXPECT_EQ(route_get_port_record(0)->whatis_time, static_cast<uint32_t>(-30));  // asks at once
}

TEST_F(NetworkModuleTest, DisabledPortsTakeNoIdAndNoSavedElement) {
  ASSERT_EQ(start(R"({"port": [{"enable": true, "net_num": 1, "dl_type": "DUMMY"},
                               {"enable": false, "net_num": 99, "dl_type": "NONE"},
                               {"enable": true, "net_num": 3, "dl_type": "DUMMY"}],
                      "foo": 1})",
                  R"({"network": [{"net_num": 7}, {"net_num": 8}], "app": {}})"),
            0);
  ASSERT_EQ(network_get_port_count(), 2);
  EXPECT_EQ(network_get_port(0)->net_num, 7);
  EXPECT_EQ(network_get_port(1)->net_num, 8);
  EXPECT_EQ(network_get_port(1)->port_id, 1);
  EXPECT_TRUE(logged("[WARN]network_startup: unknown config item: foo"));
  EXPECT_EQ(update_left_, R"({"app":{}})");  // "network" is used up
  EXPECT_EQ(route_table_state()->count, 2u);
  EXPECT_EQ(route_table_state()->announce_now, 0b11u);
  EXPECT_EQ(route_table_state()->timer.handler, Network_Number_Is_Who_Is_Router);
}

TEST_F(NetworkModuleTest, CacheTimeIsClampedWithInformationLines) {
  struct {
    const char *value;
    uint16_t expect;
    const char *line;
  } const cases[] = {
      {"100", 180, "[INFO]route_startup: too small max_routable_cache_time(100) use 180"},
      {"5000", 4095, "[INFO]route_startup: too large max_routable_cache_time(5000) use 4095"},
      {"4095", 4095, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    std::string conf = k_two_ports;
    conf.insert(conf.size() - 1, std::string(", \"max_routable_cache_time\": ") + c.value);
    ASSERT_EQ(start(conf), 0);
    EXPECT_EQ(route_get_cache_time(), c.expect);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line)) << out_;
    }
    network_stop();
  }
}

TEST_F(NetworkModuleTest, StopUndoesTheStart) {
  ASSERT_EQ(start(k_two_ports), 0);
  network_stop();
  EXPECT_FALSE(network_is_started());
  EXPECT_EQ(network_get_port_count(), 0);
  EXPECT_EQ(route_table_state()->count, 0u);
  EXPECT_EQ(tw_timer_count(tw_default()), 0u);
  ASSERT_EQ(start(k_two_ports), 0);  // and it starts again
}

// ---- methods -----------------------------------------------------------------------

TEST_F(NetworkModuleTest, GetPortMib) {
  ASSERT_EQ(start(k_two_ports), 0);
  network_get_port(1)->tx_all = 4;
  EXPECT_EQ(call(network_get_port_mib, R"({"port_id": 1, "clear": false})"),
            R"({"result":{"tx_all":4,"tx_ok":0,"rx_all":0,"rx_ok":0,"net_num":2,"net_num_quality":3}})");
  EXPECT_EQ(call(network_get_port_mib, R"({"port_id": 1, "clear": true})"),
            R"({"result":{"tx_all":0,"tx_ok":0,"rx_all":0,"rx_ok":0,"net_num":2,"net_num_quality":3}})");
  for (const char *bad : {R"({"clear": true})", R"({"port_id": 2, "clear": true})",
                          R"({"port_id": -1, "clear": true})", R"({"port_id": "0", "clear": true})"})
    EXPECT_EQ(call(network_get_port_mib, bad), R"({"error_code":-1,"reason":"invalid port id"})") << bad;
  EXPECT_EQ(call(network_get_port_mib, R"({"port_id": 0, "clear": 1})"),
            R"({"error_code":-2,"reason":"invalid clear"})");
}

TEST_F(NetworkModuleTest, GetFwMib) {
  std::string conf = k_two_ports;
  conf.insert(conf.size() - 1, R"(, "relayfwrule": "svc == 12 && dnet == 5", "gbfwrule": "0xFF")");
  ASSERT_EQ(start(conf), 0);
  ASSERT_NE(network_relay_rule(), nullptr);
  ASSERT_NE(network_gb_rule(), nullptr);
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "gb", "clear": true})"),
            R"({"result":{"log_count":0,"log":[]}})");
  const bacnet_address_t src{2, 1, {9}}, dst{5, 6, {192, 168, 1, 2, 0xBA, 0xC0}};
  tw_advance(tw_default(), 3 * 20);
  const uint32_t now = tw_get_second(tw_default());
  ASSERT_EQ(fwrule_relay_check(network_relay_rule(), 1, 0, &src, &dst, 12, now - 2), 0);  // dropped, logged
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "relay", "clear": false})"),
            R"({"result":{"log_count":1,"log":[{"past_sec":2,"in_port":1,"out_port":0,"service":12,)"
            R"("snet":2,"smac":[9],"dnet":5,"dmac":[192,168,1,2,186,192]}]}})");
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "relay", "clear": true})"),
            R"({"result":{"log_count":0,"log":[]}})");
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "relay"})"), R"({"error_code":-1,"reason":"invalid clear"})");
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": 1, "clear": true})"),
            R"({"error_code":-2,"reason":"invalid choice"})");
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "all", "clear": true})"),
            R"({"error_code":-3,"reason":"unknown choice"})");
}

TEST_F(NetworkModuleTest, GetFwMibWithoutRules) {
  ASSERT_EQ(start(k_two_ports), 0);
  EXPECT_EQ(call(network_get_fw_mib, R"({"choice": "relay", "clear": false})"),
            R"({"result":{"log_count":0,"log":[]}})");
}

TEST_F(NetworkModuleTest, QueryRoute) {
  std::string conf = k_two_ports;
  conf.insert(conf.size() - 1, R"(, "route_table": [{"dnet": 7, "out_port": 1, "next_hop": "5"}])");
  ASSERT_EQ(start(conf), 0);
  EXPECT_EQ(call(network_query_route, R"({"net": 9})"), R"({"result":{}})");
  route_table_lock();
  EXPECT_EQ(route_get_entry_nolock(9)->kind(), route_kind_t::whois);  // a search started
  route_table_unlock();
  EXPECT_EQ(call(network_query_route, R"({"net": 2})"), R"({"result":{"port_id":1,"net_num_quality":3}})");
  EXPECT_EQ(call(network_query_route, R"({"net": 7})"),
            R"({"result":{"port_id":1,"next_hop":"5","busy":false,"protect":true,"ttl":255}})");
  tw_advance(tw_default(), 61 * 20);
  EXPECT_EQ(call(network_query_route, R"({"net": 7})"),
            R"({"result":{"port_id":1,"next_hop":"5","busy":false,"protect":false,"ttl":255}})");
  for (const char *bad : {R"({})", R"({"net": 0})", R"({"net": 65535})", R"({"net": "7"})"})
    EXPECT_EQ(call(network_query_route, bad),
              R"({"error_code":-1,"reason":"parse network number failed"})") << bad;
}

TEST_F(NetworkModuleTest, ReadRouteTable) {
  ASSERT_EQ(start(k_two_ports), 0);
  EXPECT_EQ(call(network_read_route_table, "{}"), std::string("[2,[1,3],[2,3]]") + '\0');
  dl_mac_t m{1, {5}};
  ASSERT_GE(route_update_dynamic_entry(7, route_state_t::busy, network_get_port(1), &m, 0), 0);
  ASSERT_GE(route_update_dynamic_entry(8, route_state_t::reverse_reachable, network_get_port(1), &m,
                                       1 | 4u << 8 | 100u << 16),
            0);
  // busy 1 + protected 2 + 4 x ttl + 1024 x source MAC length
  const std::string full = "[4,[1,3],[2,3,[5,[7,1023],[8,1042]]]]";
  EXPECT_EQ(call(network_read_route_table, "{}"), full + '\0');

  // Any size keeps the text well formed: brackets closed, NUL inside.
  for (size_t size = 0; size <= full.size() + 1; ++size) {
    SCOPED_TRACE(size);
    char out[64];
    memset(out, 'x', sizeof out);
    const int n = route_read_table(out, size);
    if (size < 8) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GE(n, 0);
    ASSERT_LT(static_cast<size_t>(n), size);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[size], 'x');
    int depth = 0;
    for (int i = 0; i < n; ++i) depth += out[i] == '[' ? 1 : out[i] == ']' ? -1 : 0;
    EXPECT_EQ(depth, 0) << out;
  }
  EXPECT_EQ(route_read_table(nullptr, 0), 0);
  EXPECT_EQ(route_read_table(nullptr, 10), -EINVAL);
}

TEST_F(NetworkModuleTest, CfgChangingSavesOnlyConfiguredNumbers) {
  ASSERT_EQ(start(R"({"port": [{"enable": true, "net_num": 1, "dl_type": "DUMMY"},
                               {"enable": true, "net_num": 0, "dl_type": "DUMMY"}]})"),
            0);
  ASSERT_EQ(route_update_direct_entry(6, network_get_port(1), ROUTE_Q_LEARNED_CONFIGURED), 0);
  json_item_t *c = network_get_cfg_changing(1);
  EXPECT_EQ(_print(c), R"({"net_num":0})");
  json_delete(c);
  c = network_get_cfg_changing(0);
  EXPECT_EQ(_print(c), R"({"net_num":1})");
  json_delete(c);
  EXPECT_EQ(network_get_cfg_changing(2), nullptr);
}

}  // namespace
