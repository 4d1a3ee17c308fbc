// Free-client map in-process: the configuration faults with their exact
// lines, the objects and their numbers with and without a virtual bus, and
// the point hooks and the apply step driven as the script runtime drives
// them (fc_point_store, fc_device_want_online, fc_bus_apply_pending).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/cov.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "app/tag.h"
#include "gateway/freeclient.h"
#include "gateway/freeclient_internal.h"
#include "gateway/gateway_fixture.h"
#include "gateway/map.h"
#include "platform/global_lock.h"
#include "platform/json.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// One TCP bus "b1" with device "d1" (instance 3000) holding the points.
std::string conf_with(const std::string &points, const std::string &bus_extra = "",
                      const std::string &more_buses = "") {
  return R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "127.0.0.1:502", "tag": "bt",)" +
         bus_extra + R"( "script": "s1", "fcdevices": [{"name": "d1", "instance": 3000, "tag": "dt", "fcpoints": [)" +
         points + "]}]}" + more_buses + "]}";
}
// The same bus with a bare address for its server.
std::string without_port(std::string conf) {
  const std::string with = "\"127.0.0.1:502\"";
  return conf.replace(conf.find(with), with.size(), "\"127.0.0.1\"");
}
std::string point(const std::string &fields, int instance = 0, const char *name = "p") {
  return R"({"name": ")" + std::string(name) + R"(", "instance": )" + std::to_string(instance) +
         R"(, "tag": "pt", )" + fields + "}";
}

class FreeClientTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_NE(fc_script_register("s1", 3), nullptr);
    ASSERT_NE(fc_script_register("rs", 1), nullptr);
  }
  void TearDown() override {
    stop();
    EXPECT_EQ(map_capacity_count(map_counter_t::points), 0u);
    EXPECT_EQ(map_capacity_count(map_counter_t::devices), 0u);
    EXPECT_EQ(map_capacity_count(map_counter_t::masters), 0u);
    GatewayTest::TearDown();
  }
  // Off the loop thread the connections go on the loop: run it.
  void stop() {
    freeclient_map_stop();
    (void)el_run_once(el_default(), 0);
  }
  int start(const std::string &conf, std::string *log = nullptr) {
    json_item_t *c = json_parse(conf.c_str());
    EXPECT_NE(c, nullptr) << conf;
    int r = 0;
    std::string out = logged([&] { r = freeclient_map_start(c, nullptr); });
    json_delete(c);
    if (log) *log = out;
    return r;
  }
  object_t *find(uint32_t type, uint32_t instance, app_layer_t *layer = &default_app_layer) {
    return object_find(layer, object_id(type, instance));
  }
  fc_device_rt_t *dev(const char *bus = "b1", const char *name = "d1") {
    fc_bus_rt_t *b = fc_bus_find(bus);
    return b ? fc_device_find(b, name) : nullptr;
  }
  fc_point_rt_t *pt(unsigned i, const char *bus = "b1", const char *name = "d1") {
    fc_device_rt_t *d = dev(bus, name);
    return d && i < d->point_count ? d->points[i] : nullptr;
  }
  // What the runtime does after a script call that went online and gave values.
  void online(bool on, const char *bus = "b1", const char *name = "d1") {
    fc_device_want_online(dev(bus, name), on);
    apply(fc_bus_find(bus));
  }
  void update(fc_point_rt_t *p, uint32_t v) {
    fc_point_store(p, true, v, false, 0);
    apply(p->device->bus);
  }
  // The runtime applies with the process-wide lock held.
  void apply(fc_bus_rt_t *bus) {
    global_lock_scope lock;
    fc_bus_apply_pending(bus, "s1");
  }
  int write_pv(object_t *o, const uint8_t *v, size_t n, uint8_t priority = 16) {
    property_access_t a{};
    a.object_id = o->id;
    a.property = PROP_PRESENT_VALUE;
    a.data = const_cast<uint8_t *>(v);
    a.length = static_cast<uint16_t>(n);
    a.priority = priority;
    return object_write_property(o->owner, &a, nullptr);
  }
  int write_real(object_t *o, float f, uint8_t priority = 16) {
    uint8_t v[8];
    const int n = encode_application_real(v, f);
    return write_pv(o, v, static_cast<size_t>(n), priority);
  }
  int write_enum(object_t *o, uint32_t e, uint8_t priority = 16) {
    uint8_t v[8];
    const int n = encode_application_enumerated(v, e);
    return write_pv(o, v, static_cast<size_t>(n), priority);
  }
  int relinquish(object_t *o, uint8_t priority) {
    const uint8_t null[1] = {0};
    return write_pv(o, null, 1, priority);
  }
  bool queued(fc_point_rt_t *p) { return list_linked(&p->write); }
};

// ---- configuration faults ---------------------------------------------------------

struct conf_case_t {
  const char *what;
  std::string conf;
  int result;
  std::string line;  // a line the log must hold ("" none asked)
};

TEST_F(FreeClientTest, ConfigurationTable) {
  char big[512];
  snprintf(big, sizeof big, "[ERROR]parsePoint: cov_increment(%lf) in p out of range of float\r\n", 1e39);
  const conf_case_t cases[] = {
      {"av value_type 2", conf_with(point(R"("object_type": "av", "value_type": 2)")), 0, ""},
      {"AI value_type warned", conf_with(point(R"("object_type": "AI", "value_type": 0)")), 0,
       "[WARN]parsePoint: p unknown item: value_type\r\n"},
      {"BX", conf_with(point(R"("object_type": "BX")")), -1,
       "[ERROR]parsePoint: unrecognized object_type(BX) in p\r\n"},
      {"BIN", conf_with(point(R"("object_type": "BIN")")), -1,
       "[ERROR]parsePoint: unrecognized object_type(BIN) in p\r\n"},
      {"mo", conf_with(point(R"("object_type": "mo", "state_texts": ["a", "b", "c"])")), 0, ""},
      {"binary one text", conf_with(point(R"("object_type": "BI", "state_texts": ["a"])")), -1,
       "[ERROR]parsePoint: invalid state_texts item in p\r\n"},
      {"binary three texts", conf_with(point(R"("object_type": "BI", "state_texts": ["a", "b", "c"])")), -1,
       "[ERROR]parsePoint: invalid state_texts item in p\r\n"},
      {"multistate no texts", conf_with(point(R"("object_type": "MI")")), -1,
       "[ERROR]parsePoint: no state_texts in p\r\n"},
      {"multistate empty texts", conf_with(point(R"("object_type": "MI", "state_texts": [])")), -1,
       "[ERROR]parsePoint: failed to create text array from state_texts in p\r\n"},
      {"cov 1e39", conf_with(point(R"("object_type": "AI", "cov_increment": 1e39)")), -1, big},
      {"cov negative", conf_with(point(R"("object_type": "AI", "cov_increment": -1)")), -1,
       "[ERROR]parsePoint: negative cov_increment(-1.000000) in p\r\n"},
      {"unit 95.7", conf_with(point(R"("object_type": "AI", "unit": 95.7)")), 0, ""},
      {"unit -1", conf_with(point(R"("object_type": "AI", "unit": -1)")), -1,
       "[ERROR]parsePoint: invalid unit(-1.000000) in p\r\n"},
      {"value_type 3", conf_with(point(R"("object_type": "AV", "value_type": 3)")), -1,
       "[ERROR]parsePoint: invalid value_type(3.000000) in p\r\n"},
      {"no object_type", conf_with(point(R"("x": 1)")), -1, "[ERROR]parsePoint: invalid object_type item in p\r\n"},
      {"point instance 1000", conf_with(point(R"("object_type": "AI")", 1000)), -1,
       "[ERROR]pnt_def_parse: invalid instance(1000.000000) in p\r\n"},
      {"no enabled point", conf_with(R"({"enable": false})"), -1, "[ERROR]parseDevice: no active point in d1\r\n"},
      {"point failure context", conf_with(point(R"("object_type": "BX")")), -1,
       "[ERROR]parseDevice: parsing failed for 0 points item in d1\r\n"},
      {"reconnect_interval 50", conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": 50,)"), 0,
       "[WARN]parseBus: too small reconnect_interval(50.000000) in b1, use 100\r\n"},
      {"reconnect_interval 70000", conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": 70000,)"), 0,
       "[WARN]parseBus: too large reconnect_interval(70000.000000) in b1, use 60000\r\n"},
      {"reconnect_interval text", conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": "1",)"), -1,
       "[ERROR]parseBus: invalid reconnect_interval item in b1\r\n"},
      {"server without port: 502", without_port(conf_with(point(R"("object_type": "AI")"))), 0, ""},
      {"server port 0",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "127.0.0.1:0", "tag": "t", "script": "s1", "fcdevices": []}]})",
       -1, "[ERROR]parseBus: invalid server(127.0.0.1:0)\r\n"},
      {"type 3",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": 3}]})", -1, "[ERROR]parseBus: b1 unsupported type: 3\r\n"},
      {"type text",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": "x"}]})", -1,
       "[ERROR]parseBus: b1 parse type failed: invalid value string\r\n"},
      {"script unknown",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": "2", "server": "1.2.3.4:5", "tag": "t", "script": "zz"}]})",
       -1, "[ERROR]parseBus: b1 script not found: zz\r\n"},
      {"script of another type",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "1.2.3.4:5", "tag": "t", "script": "rs"}]})",
       -1, "[ERROR]parseBus: b1 unsupported script : rs\r\n"},
      {"script member not a string", R"({"script": {"x": 1}, "fcbus": []})", -1,
       "[ERROR]freeclient_map_start: invalid script item: x\r\n"},
      {"no fcbus", R"({"script": {}})", -1, "[ERROR]freeclient_map_start: invalid buses item\r\n"},
      {"bus failure context", R"({"script": {}, "fcbus": [{"enable": false}, 5]})", -1,
       "[ERROR]freeclient_map_start: parse 1 buses failed\r\n"},
      {"devices all disabled",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "1.2.3.4:5", "tag": "t", "script": "s1", "fcdevices": [{"enable": false}]}], "zz": 1})",
       0, "[INFO]freeclient_map_start: b1 no device defined, discard it\r\n"},
      {"duplicate bus name", conf_with(point(R"("object_type": "AI")"), "", R"(, {"name": "b1", "type": 2, "server": "127.0.0.1:503", "tag": "bt", "script": "s1", "fcdevices": [{"name": "d2", "instance": 4000, "tag": "dt", "fcpoints": [)" + point(R"("object_type": "AI")") + "]}]}"),
       -1, "[ERROR]freeclient_map_start: duplicated bus name b1\r\n"},
      {"same device name on two buses", conf_with(point(R"("object_type": "AI")"), "", R"(, {"name": "b2", "type": 2, "server": "127.0.0.1:503", "tag": "bt", "script": "s1", "fcdevices": [{"name": "d1", "instance": 4000, "tag": "dt", "fcpoints": [)" + point(R"("object_type": "AI")") + "]}]}"),
       0, ""},
      {"duplicate device name",
       R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "1.2.3.4:5", "tag": "t", "script": "s1", "fcdevices": [)"
       R"({"name": "d1", "instance": 3000, "tag": "dt", "fcpoints": [)" + point(R"("object_type": "AI")") + R"(]},)"
       R"({"name": "d1", "instance": 4000, "tag": "dt", "fcpoints": [)" + point(R"("object_type": "AI")") + "]}]}]}",
       -1, "[ERROR]bus_rt_init: duplicated slave name\r\n"},
      {"device instance 1500", R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "1.2.3.4:5", "tag": "t", "script": "s1", "fcdevices": [{"name": "d1", "instance": 1500}]}]})",
       -1, "[ERROR]devbase_def_parse: invalid instance(1500) in d1\r\n"},
  };
  for (const conf_case_t &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(fc_script_find("s1"), nullptr);
    std::string log;
    EXPECT_EQ(start(c.conf, &log), c.result);
    if (!c.line.empty()) EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.result < 0) EXPECT_EQ(object_count(&default_app_layer), 1u) << "objects left behind";
    stop();
    EXPECT_EQ(object_count(&default_app_layer), 1u);
    EXPECT_EQ(map_capacity_count(map_counter_t::points), 0u);
    (void)fc_script_register("s1", 3);
    (void)fc_script_register("rs", 1);
  }
}

// The line of each bad key, word for word: the whole log of a start that
// succeeds, the first line of one that fails.
TEST_F(FreeClientTest, KeyTexts) {
  const struct {
    std::string conf;
    int result;
    std::string line;
  } rows[] = {
      {conf_with(point(R"("object_type": "BI", "polarity": 1)")), -1, "[ERROR]parsePoint: invalid polarity item in p\r\n"},
      {conf_with(point(R"("object_type": "AI", "cov_increment": "1")")), -1,
       "[ERROR]parsePoint: invalid cov_increment item in p\r\n"},
      {conf_with(point(R"("object_type": "AI", "unit": 65535.5)")), -1,
       "[ERROR]parsePoint: invalid unit(65535.500000) in p\r\n"},
      {conf_with(point(R"("object_type": "AI", "unit": null)")), -1, "[ERROR]parsePoint: invalid unit item in p\r\n"},
      {conf_with(point(R"("object_type": "MV", "value_type": 2.5, "state_texts": ["a"])")), -1,
       "[ERROR]parsePoint: invalid value_type(2.500000) in p\r\n"},
      {conf_with(point(R"("object_type": "BV", "value_type": true)")), -1,
       "[ERROR]parsePoint: invalid value_type item in p\r\n"},
      {conf_with(R"({"name": "p", "instance": 0, "object_type": "AI", "x": 1})"), -1,
       "[ERROR]parsePoint: invalid tag item in p\r\n"},
      {conf_with(point(R"("object_type": "AI", "unit": 62.5, "cov_increment": 0, "x": 1)")), 0,
       "[WARN]parsePoint: p unknown item: x\r\n"},
      {R"({"script": {}, "fcbus": [{"name": "b1", "type": 2, "server": "127.0.0.1:502", "tag": "bt", "script": "s1",
          "fcdevices": [{"name": "d1", "instance": 3000, "tag": "dt", "x": 1, "fcpoints": [)" +
           point(R"("object_type": "AI")") + "]}], \"y\": 1}], \"z\": 1}",
       0,
       "[WARN]parseDevice: d1 unknown item: x\r\n[WARN]parseBus: unknown item: y\r\n"
       "[WARN]freeclient_map_start: unknown item: z\r\n"},
      {conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": 99.9,)"), 0,
       "[WARN]parseBus: too small reconnect_interval(99.900000) in b1, use 100\r\n"},
      {conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": 1e9,)"), 0,
       "[WARN]parseBus: too large reconnect_interval(1000000000.000000) in b1, use 60000\r\n"},
      {conf_with(point(R"("object_type": "AI")"), R"( "reconnect_interval": "1",)"), -1,
       "[ERROR]parseBus: invalid reconnect_interval item in b1\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.conf);
    std::string log;
    EXPECT_EQ(start(r.conf, &log), r.result);
    if (r.result == 0) EXPECT_EQ(log, r.line);
    else EXPECT_EQ(log.substr(0, r.line.size()), r.line) << log;
    stop();
    (void)fc_script_register("s1", 3);  // a stop unloads the scripts
  }
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AV", "unit": 62.9, "value_type": 1.9)"))), 0);
  EXPECT_EQ(static_cast<analog_object_t *>(find(OBJECT_ANALOG_VALUE, 3000))->units, 62u);
  EXPECT_EQ(pt(0)->vtype, fc_vtype_t::read_only) << "value_type 1.9 is 1";
}

TEST_F(FreeClientTest, ReconnectIntervalOfATcpBus) {
  const std::pair<const char *, uint32_t> cases[] = {
      {"", 10000}, {R"( "reconnect_interval": 2500.7,)", 2500}, {R"( "reconnect_interval": -1,)", 100},
      {R"( "reconnect_interval": 1e9,)", 60000}};
  for (const auto &[extra, ms] : cases) {
    SCOPED_TRACE(extra);
    std::string log;
    ASSERT_EQ(start(conf_with(point(R"("object_type": "AI")"), extra), &log), 0) << log;
    EXPECT_EQ(log.find("unknown item"), std::string::npos) << log;
    ASSERT_NE(fc_bus_find("b1"), nullptr);
    EXPECT_EQ(fc_bus_find("b1")->reconnect_ms, ms);
    stop();
    (void)fc_script_register("s1", 3);
    (void)fc_script_register("rs", 1);
  }
}

TEST_F(FreeClientTest, KindsAndValueTypesPickTheirClasses) {
  std::string log;
  ASSERT_EQ(start(conf_with(point(R"("object_type": "av", "value_type": 2)", 0, "a") + "," +
                            point(R"("object_type": "AI", "value_type": 0, "unit": 95.7, "cov_increment": 0.5)", 1, "b") + "," +
                            point(R"("object_type": "mo", "state_texts": ["x", "y", "z"])", 2, "c") + "," +
                            point(R"("object_type": "Bv", "value_type": 1, "polarity": true, "state_texts": ["off", "on"])", 3, "d")),
                  &log),
            0)
      << log;
  object_t *av = find(OBJECT_ANALOG_VALUE, 3000);
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av->cls, object_cls_get_av_commandable());
  EXPECT_EQ(pt(0)->vtype, fc_vtype_t::commandable);
  auto *ai = static_cast<analog_object_t *>(find(OBJECT_ANALOG_INPUT, 3001));
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(ai->units, 95u);
  EXPECT_EQ(ai->cov_increment, 0.5f);
  EXPECT_EQ(pt(1)->vtype, fc_vtype_t::read_only);
  auto *mo = static_cast<multistate_object_t *>(find(OBJECT_MULTI_STATE_OUTPUT, 3002));
  ASSERT_NE(mo, nullptr);
  EXPECT_EQ(mo->states, 3u);
  auto *bv = static_cast<binary_object_t *>(find(OBJECT_BINARY_VALUE, 3003));
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(bv->cls, object_cls_get_bv());
  EXPECT_EQ(bv->polarity, 1);
  EXPECT_EQ(text_array_at(bv->texts.texts, 2, 1), "on");
  EXPECT_EQ(object_name(bv), "b1|d1|d");
  for (object_t *o : {av, static_cast<object_t *>(ai), static_cast<object_t *>(mo), static_cast<object_t *>(bv)})
    EXPECT_EQ(object_reliability(o), RELIABILITY_COMMUNICATION_FAILURE);
}

// ---- objects and numbers ------------------------------------------------------------

TEST_F(FreeClientTest, WithoutVirtualBusDevicesAreViews) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AI")", 0) + "," + point(R"("object_type": "BO")", 7, "q"))), 0);
  auto *view = static_cast<structured_view_t *>(find(OBJECT_STRUCTURED_VIEW, 3000));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(object_name(view), "b1|d1|");
  EXPECT_EQ(view->node_type, MAP_NODE_DEVICE);
  EXPECT_EQ(view->count, 2);
  EXPECT_NE(find(OBJECT_ANALOG_INPUT, 3000), nullptr);
  EXPECT_NE(find(OBJECT_BINARY_OUTPUT, 3007), nullptr);
  object_t *status = find(OBJECT_BINARY_INPUT, 10);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(object_name(status), "b1|d1|comm|online");
  EXPECT_EQ(text_view(status->description), "Online/offline status");
  EXPECT_EQ(static_cast<binary_object_t *>(status)->present, 0);
  // The module's own view lists the status objects.
  structured_view_t *fc = nullptr;
  for (uint32_t i = 0; i < 4 && !fc; ++i) {
    auto *v = static_cast<structured_view_t *>(find(OBJECT_STRUCTURED_VIEW, i));
    if (v && object_name(v) == "freeClient") fc = v;
  }
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->node_type, MAP_NODE_COLLECTION);
  EXPECT_EQ(text_view(fc->description), "freeclient device's communication status");
  ASSERT_EQ(fc->count, 1);
  EXPECT_EQ(fc->members[0].id, status->id);
  EXPECT_EQ(map_capacity_count(map_counter_t::points), 2u);
  EXPECT_EQ(map_capacity_count(map_counter_t::devices), 1u);
  EXPECT_EQ(map_capacity_count(map_counter_t::masters), 1u);
  std::string log;
  EXPECT_EQ(start(conf_with(point(R"("object_type": "AI")")), &log), -1);
  EXPECT_EQ(log, "[ERROR]freeclient_map_start: already started\r\n");
}

TEST_F(FreeClientTest, WithVirtualBusDevicesAreVirtualDevices) {
  vbus();
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AV")", 4))), 0);
  fc_device_rt_t *d = dev();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->layer, nullptr);
  EXPECT_EQ(d->layer->index, 1);
  EXPECT_EQ(device_instance(d->layer), 3000u);
  object_t *av = find(OBJECT_ANALOG_VALUE, 4, d->layer);
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(object_name(av), "p");
  object_t *status = find(OBJECT_BINARY_INPUT, 0);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(object_name(status), "b1|d1|comm|online");
  // Offline from the start: the virtual device does not answer.
  EXPECT_EQ(d->layer->dcc.state, dcc_state::offline);
  online(true);
  EXPECT_EQ(d->layer->dcc.state, dcc_state::enable);
  EXPECT_EQ(static_cast<binary_object_t *>(status)->present, 1);
  online(false);
  EXPECT_EQ(d->layer->dcc.state, dcc_state::offline);
}

TEST_F(FreeClientTest, AVirtualDeviceThatFailsIsUndoneAndNamed) {
  vbus();
  std::string log;
  // Two points of one name: the second cannot join the virtual device.
  EXPECT_EQ(start(conf_with(point(R"("object_type": "AI")", 0) + "," + point(R"("object_type": "AV")", 1)), &log), -1);
  EXPECT_NE(log.find("[ERROR]bus_rt_init: init device(d1) runtime failed\r\n"), std::string::npos) << log;
  EXPECT_EQ(object_count(&default_app_layer), 1u);
}

TEST_F(FreeClientTest, ClashWithAnotherModulesNameIsRefusedAtParse) {
  // An object named as the Modbus master names its status objects.
  auto *other = object_create(object_cls_get_bi(), 0);
  namechain_t *a = namechain_new(nullptr, "b1", true);
  namechain_t *b = namechain_new(a, "d1", true);
  namechain_t *c = namechain_new(b, "comm|online", false);
  ASSERT_EQ(object_init(other, 77, c, nullptr), 0);
  ASSERT_EQ(object_attach(&default_app_layer, other), 0);
  std::string log;
  EXPECT_EQ(start(conf_with(point(R"("object_type": "AI")")), &log), -1);
  EXPECT_NE(log.find("[ERROR]parseDevice: object name b1|d1|comm|online in d1 already in use\r\n"), std::string::npos)
      << log;
  ASSERT_EQ(object_detach(other), 0);
  object_destroy(other);
  namechain_free(c);
  namechain_free(b);
  namechain_free(a);
}

// ---- values, hooks and device state ---------------------------------------------------

TEST_F(FreeClientTest, ApplyOnlyWhatTheScriptGave) {
  std::string log;
  ASSERT_EQ(start(conf_with(point(R"("object_type": "MO", "state_texts": ["a", "b"])", 0) + "," +
                            point(R"("object_type": "AI")", 1, "q")),
                  &log),
            0);
  object_t *mo = find(OBJECT_MULTI_STATE_OUTPUT, 3000);
  object_t *ai = find(OBJECT_ANALOG_INPUT, 3001);
  // Online without values: no value written, no refused default, still
  // communication failure until the script speaks.
  log = logged([&] { online(true); });
  EXPECT_EQ(log, "[INFO]freeclient bus:b1 device:d1 online\r\n");
  EXPECT_EQ(static_cast<multistate_object_t *>(mo)->present, 1u);
  EXPECT_EQ(object_reliability(mo), RELIABILITY_COMMUNICATION_FAILURE);
  EXPECT_EQ(object_reliability(ai), RELIABILITY_COMMUNICATION_FAILURE);
  EXPECT_EQ(static_cast<binary_object_t *>(find(OBJECT_BINARY_INPUT, 10))->present, 1);
  update(pt(1), point_float_bits(21.5f));
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 21.5f);
  EXPECT_EQ(object_reliability(ai), RELIABILITY_NO_FAULT);
  fc_point_store(pt(1), false, 0, true, 7);
  apply(dev()->bus);
  EXPECT_EQ(object_reliability(ai), 7u);
  // Offline: every in-service point shows communication failure; online
  // again: the values and reliabilities come back.
  log = logged([&] { online(false); });
  EXPECT_EQ(log, "[INFO]freeclient bus:b1 device:d1 offline\r\n");
  EXPECT_EQ(object_reliability(ai), RELIABILITY_COMMUNICATION_FAILURE);
  EXPECT_EQ(static_cast<binary_object_t *>(find(OBJECT_BINARY_INPUT, 10))->present, 0);
  // Offline and no virtual bus: stored, not queued.
  fc_point_store(pt(1), true, point_float_bits(30.f), true, 0);
  EXPECT_FALSE(list_linked(&pt(1)->update));
  (void)logged([&] { online(true); });
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 30.f);
  EXPECT_EQ(object_reliability(ai), RELIABILITY_NO_FAULT);
}

TEST_F(FreeClientTest, WriteThenUpdateIsNotOverwritten) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AV")", 0))), 0);
  (void)logged([&] { online(true); });
  object_t *av = find(OBJECT_ANALOG_VALUE, 3000);
  fc_point_rt_t *p = pt(0);
  ASSERT_EQ(write_real(av, 5.f), 0);
  EXPECT_TRUE(queued(p));
  EXPECT_EQ(point_value_float(p->written), 5.f);
  update(p, point_float_bits(7.f));
  EXPECT_EQ(static_cast<analog_object_t *>(av)->present, 5.f);
  // Fetched by the script: the next update lands.
  list_remove(&p->write);
  update(p, point_float_bits(8.f));
  EXPECT_EQ(static_cast<analog_object_t *>(av)->present, 8.f);
  EXPECT_FALSE(queued(p));
}

TEST_F(FreeClientTest, CommandablePriorities) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AO")", 0))), 0);
  (void)logged([&] { online(true); });
  object_t *ao = find(OBJECT_ANALOG_OUTPUT, 3000);
  fc_point_rt_t *p = pt(0);
  update(p, point_float_bits(3.f));
  EXPECT_EQ(static_cast<analog_output_t *>(ao)->cmd.relinquish_default, 3.f);
  EXPECT_EQ(static_cast<analog_object_t *>(ao)->present, 3.f);
  EXPECT_FALSE(queued(p));
  ASSERT_EQ(write_real(ao, 9.f, 8), 0);
  EXPECT_TRUE(queued(p));
  EXPECT_TRUE(p->flags & FC_PT_COMMANDED);
  EXPECT_EQ(point_value_float(p->written), 9.f);
  list_remove(&p->write);
  // Relinquishing the last priority queues a write without value.
  ASSERT_EQ(relinquish(ao, 8), 0);
  EXPECT_TRUE(queued(p));
  EXPECT_FALSE(p->flags & FC_PT_COMMANDED);
  EXPECT_EQ(static_cast<analog_object_t *>(ao)->present, 3.f);
  list_remove(&p->write);
  // Out of service with a command: a value-less write (the field drops the
  // command), not taken back by writes meanwhile; back in service the
  // command is passed on again.
  ASSERT_EQ(write_real(ao, 4.f, 8), 0);
  list_remove(&p->write);
  object_out_of_service_set(ao, true);
  EXPECT_TRUE(queued(p));
  EXPECT_FALSE(p->flags & FC_PT_COMMANDED);
  ASSERT_EQ(write_real(ao, 6.f, 8), 0);
  EXPECT_TRUE(queued(p));
  EXPECT_FALSE(p->flags & FC_PT_COMMANDED);
  object_out_of_service_set(ao, false);
  EXPECT_TRUE(queued(p));
  EXPECT_TRUE(p->flags & FC_PT_COMMANDED);
  EXPECT_EQ(point_value_float(p->written), 6.f);
  EXPECT_EQ(object_reliability(ao), RELIABILITY_NO_FAULT);
}

TEST_F(FreeClientTest, OutOfServiceRoundTripRestoresThePoint) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AI")", 0) + "," + point(R"("object_type": "AV")", 1, "w"))),
            0);
  (void)logged([&] { online(true); });
  object_t *ai = find(OBJECT_ANALOG_INPUT, 3000);
  object_t *av = find(OBJECT_ANALOG_VALUE, 3001);
  update(pt(0), point_float_bits(3.f));
  fc_point_store(pt(0), false, 0, true, 7);
  update(pt(1), point_float_bits(1.f));
  for (object_t *o : {ai, av}) {
    object_out_of_service_set(o, true);
    ASSERT_EQ(write_real(o, 42.f), 0);
    EXPECT_EQ(static_cast<analog_object_t *>(o)->present, 42.f);
  }
  EXPECT_FALSE(queued(pt(1)));
  // Field values while out of service do not reach the objects.
  update(pt(0), point_float_bits(4.f));
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 42.f);
  for (object_t *o : {ai, av}) object_out_of_service_set(o, false);
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 4.f);
  EXPECT_EQ(object_reliability(ai), 7u);
  EXPECT_EQ(static_cast<analog_object_t *>(av)->present, 1.f);
  EXPECT_FALSE(queued(pt(1)));
}

// Back in service a point is restored once: the BACnet write that follows
// goes to the script in each family.
TEST_F(FreeClientTest, AWriteRightAfterReturnToServiceIsQueued) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AV")", 0) + "," +
                            point(R"("object_type": "BV", "polarity": true)", 1, "b") + "," +
                            point(R"("object_type": "MV", "state_texts": ["a", "b", "c"])", 2, "m"))),
            0);
  (void)logged([&] { online(true); });
  object_t *av = find(OBJECT_ANALOG_VALUE, 3000);
  object_t *bv = find(OBJECT_BINARY_VALUE, 3001);
  object_t *mv = find(OBJECT_MULTI_STATE_VALUE, 3002);
  update(pt(0), point_float_bits(1.f));
  update(pt(1), 0);
  update(pt(2), 1);
  for (object_t *o : {av, bv, mv}) {
    object_out_of_service_set(o, true);
    object_out_of_service_set(o, false);
  }
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(queued(pt(i))) << i;
  ASSERT_EQ(write_real(av, 5.f), 0);
  ASSERT_EQ(write_enum(bv, 0), 0);
  uint8_t v[8];
  ASSERT_EQ(write_pv(mv, v, static_cast<size_t>(encode_application_unsigned(v, 3))), 0);
  for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(queued(pt(i))) << i;
  EXPECT_EQ(point_value_float(pt(0)->written), 5.f);
  EXPECT_EQ(pt(1)->written, 1u);
  EXPECT_EQ(pt(2)->written, 3u);
}

TEST_F(FreeClientTest, Polarity) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "BI", "polarity": true)", 0) + "," +
                            point(R"("object_type": "BV", "polarity": true)", 1, "w"))),
            0);
  (void)logged([&] { online(true); });
  update(pt(0), 1);
  EXPECT_EQ(static_cast<binary_object_t *>(find(OBJECT_BINARY_INPUT, 3000))->present, 0);
  object_t *bv = find(OBJECT_BINARY_VALUE, 3001);
  ASSERT_EQ(write_enum(bv, 1), 0);
  ASSERT_EQ(write_enum(bv, 0), 0);
  EXPECT_TRUE(queued(pt(1)));
  EXPECT_EQ(pt(1)->written, 1u);
}

TEST_F(FreeClientTest, StatusObjectBackInServiceShowsTheDevice) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AI")", 0))), 0);
  object_t *status = find(OBJECT_BINARY_INPUT, 10);
  object_out_of_service_set(status, true);
  (void)logged([&] { online(true); });
  EXPECT_EQ(static_cast<binary_object_t *>(status)->present, 0);
  object_out_of_service_set(status, false);
  EXPECT_EQ(static_cast<binary_object_t *>(status)->present, 1);
}

// ---- management ---------------------------------------------------------------

TEST_F(FreeClientTest, Mib) {
  ASSERT_EQ(start(conf_with(point(R"("object_type": "AI")", 0) + "," +
                            point(R"("object_type": "BV", "polarity": true)", 1, "w") + "," +
                            point(R"("object_type": "MO", "state_texts": ["a", "b"])", 2, "m"))),
            0);
  auto mib = [&](const char *req) {
    json_item_t *r = json_parse(req);
    connect_info_t conn{};
    json_item_t *reply = nullptr;
    std::string log = logged([&] {
      global_lock_scope lock;  // as the management connection holds it
      reply = freeclient_mib(&conn, r);
    });
    char *text = reply ? json_print_buffered(reply, 256, 0) : nullptr;
    std::string out = text ? text : "";
    free(text);
    json_delete(reply);
    json_delete(r);
    return out + log;
  };
  EXPECT_EQ(mib(R"({"bus": "b1"})"), R"({"error_code":-3,"reason":"invalid slave"})"
                                      "[ERROR]freeclient_mib: invalid slave\r\n");
  EXPECT_EQ(mib(R"({"bus": 1})"), R"({"error_code":-2,"reason":"invalid bus"})"
                                   "[ERROR]freeclient_mib: invalid master\r\n");
  EXPECT_EQ(mib(R"({"bus": "zz", "device": "d1"})"), R"({"error_code":-4,"reason":"bus not found"})"
                                                      "[ERROR]device_mib: bus not found:zz\r\n");
  EXPECT_EQ(mib(R"({"bus": "b1", "device": "zz"})"), R"({"error_code":-5,"reason":"device not found"})"
                                                      "[ERROR]device_mib: device not found:zz\r\n");
  EXPECT_EQ(mib(R"({"bus": "b1", "device": "d1"})"),
            R"({"result":{"onoff":false,"points":{"AI0":"0#2#","BV1":"0#6#","MO2":"1#6#"}}})");
  (void)logged([&] { online(true); });
  update(pt(0), point_float_bits(2.5f));
  update(pt(1), 1);
  object_out_of_service_set(find(OBJECT_ANALOG_INPUT, 3000), true);
  EXPECT_EQ(mib(R"({"bus": "b1", "device": "d1"})"),
            R"({"result":{"onoff":true,"points":{"AI0":"2.5000000e+00#1#2.5000000e+00","BV1":"0#4#0","MO2":"1#6#"}}})");
  EXPECT_EQ(mib(R"({"script": 1})"), R"({"result":{"total_mem":524288,"used_mem":0,"scripts":{"s1":{"b1":{}}}}})");
}

}  // namespace
