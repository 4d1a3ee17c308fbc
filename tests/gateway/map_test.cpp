// The object-map framework in-process: start and stop order of the modules
// against "mappings", the registry's refusals, "get mapping mib" replies,
// point and device definitions with and without a virtual bus, point objects
// by the placement rule, labels, and the shared capacity.
#include "gateway/map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/app_module.h"
#include "app/obj_value.h"
#include "gateway/gateway_fixture.h"
#include "platform/json.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Three fake modules registered a, b, c; the trace of their calls.
std::string g_trace;
int g_fail_c;  // start result of c

int start_a(json_item_t *, json_item_t *) noexcept { return g_trace += "start:a ", 0; }
int start_b(json_item_t *, json_item_t *) noexcept { return g_trace += "start:b ", 0; }
int start_c(json_item_t *, json_item_t *) noexcept { return g_trace += "start:c ", g_fail_c; }
void stop_a() noexcept { g_trace += "stop:a "; }
void stop_b() noexcept { g_trace += "stop:b "; }
void stop_c() noexcept { g_trace += "stop:c "; }
json_item_t *mib_a(connect_info_t *, json_item_t *request) noexcept {
  g_trace += json_get_object_item(request, "name") ? "mib:a+name " : "mib:a ";
  return json_parse(R"({"result":"a"})");
}

class MapTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    g_trace.clear();
    g_fail_c = 0;
    for (map_module_t *m : {&a_, &b_, &c_}) ASSERT_EQ(map_register(m), 0);
  }
  void TearDown() override {
    object_map_stop();
    for (map_module_t *m : {&a_, &b_, &c_}) map_unregister(m);
    GatewayTest::TearDown();
  }

  map_module_t a_{.name = "a", .start = start_a, .stop = stop_a, .mib = mib_a};
  map_module_t b_{.name = "b", .start = start_b, .stop = stop_b, .mib = nullptr};
  map_module_t c_{.name = "c", .start = start_c, .stop = stop_c, .mib = nullptr};
};

TEST_F(MapTest, ModulesStartInRegistrationOrderAndStopInReverse) {
  struct row_t {
    const char *mappings;
    int fail_c;
    int result;
    const char *trace;  // start, then object_map_stop
    const char *left;   // "mappings" afterwards
    const char *log;    // a line expected, or ""
  };
  const row_t rows[] = {
      {R"({"c": {}, "a": {}})", 0, 0, "start:a start:c stop:c stop:a ", "{}", ""},
      {R"({"b": {}, "zz": 1})", 0, 0, "start:b stop:b ", R"({"zz":1})", "[WARN]object_map_start: unknown item: zz\r\n"},
      {R"({"c": {}, "a": {}})", -5, -5, "start:a start:c stop:a ", R"({"c":{}})",
       "[ERROR]object_map_start: start up c failed\r\n"},
      {"{}", 0, 0, "", "{}", ""},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.mappings);
    g_trace.clear();
    g_fail_c = r.fail_c;
    json_item_t *m = json_parse(r.mappings);
    int rc = 1;
    const std::string log = logged([&] { rc = object_map_start(m, nullptr); });
    EXPECT_EQ(rc, r.result);
    object_map_stop();
    EXPECT_EQ(g_trace, r.trace);
    char *left = json_print_buffered(m, 64, 0);
    EXPECT_STREQ(left, r.left);
    free(left);
    json_delete(m);
    if (*r.log) EXPECT_NE(log.find(r.log), std::string::npos) << log;
  }
  json_item_t *array = json_parse("[]");
  EXPECT_EQ(logged([&] { EXPECT_EQ(object_map_start(array, nullptr), -EINVAL); }),
            "[ERROR]object_map_start: invalid json type\r\n");
  json_delete(array);
  EXPECT_EQ(logged([&] { EXPECT_EQ(object_map_start(nullptr, nullptr), -EINVAL); }),
            "[ERROR]object_map_start: null argument\r\n");
}

TEST_F(MapTest, RegistryRefusals) {
  map_module_t nameless{};
  EXPECT_EQ(logged([&] { EXPECT_EQ(map_register(nullptr), -EINVAL); }), "[ERROR]map_register: null argument\r\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(map_register(&nameless), -EINVAL); }), "[ERROR]map_register: no name\r\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(map_register(&b_), -1); }), "[ERROR]map_register: map(b) already registered\r\n");
  map_unregister(&b_);
  EXPECT_EQ(logged([&] { map_unregister(&b_); }), "[ERROR]map_unregister: map(b) already unregistered\r\n");
  // An unregistered module no longer starts.
  json_item_t *m = json_parse(R"({"b": {}})");
  (void)logged([&] { EXPECT_EQ(object_map_start(m, nullptr), 0); });
  EXPECT_EQ(g_trace, "");
  json_delete(m);
  ASSERT_EQ(map_register(&b_), 0);
}

TEST_F(MapTest, GetMappingMibReplies) {
  json_item_t *m = json_parse(R"({"a": {}, "b": {}})");
  ASSERT_EQ(object_map_start(m, nullptr), 0);
  json_delete(m);
  g_trace.clear();
  struct row_t {
    const char *request;
    const char *reply;  // the text left in the body; "" when a reply object comes back
    const char *trace;
  };
  const row_t rows[] = {
      {R"({"name": 5})", R"({"error_code":-1, "reason":"invalid name parameter"})", ""},
      {"{}", R"({"error_code":-1, "reason":"invalid name parameter"})", ""},
      {R"({"name": "b"})", R"({"error_code":-2, "reason":"not support"})", ""},
      {R"({"name": "c"})", R"({"error_code":-3, "reason":"name not found"})", ""},  // registered, not started
      {R"({"name": "A"})", R"({"error_code":-3, "reason":"name not found"})", ""},
      {R"({"name": "a", "x": 1})", "", "mib:a "},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.request);
    g_trace.clear();
    connect_info_t conn;
    json_item_t *req = json_parse(r.request);
    json_item_t *reply = object_map_mib(&conn, req);
    json_delete(req);
    EXPECT_EQ(g_trace, r.trace);
    if (*r.reply) {
      EXPECT_EQ(reply, nullptr);
      ASSERT_NE(conn.data, nullptr);
      EXPECT_EQ(conn.len, strlen(r.reply) + 1);
      EXPECT_STREQ(reinterpret_cast<char *>(conn.data), r.reply);
    } else {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(conn.data, nullptr);
    }
    json_delete(reply);
    free(conn.data);
  }
  json_item_t *req = json_parse(R"({"name": "a"})");
  EXPECT_EQ(logged([&] { EXPECT_EQ(object_map_mib(nullptr, req), nullptr); }), "[ERROR]object_map_mib: no argument\r\n");
  json_delete(req);
}

// ---- definitions ------------------------------------------------------------------

class MapDefTest : public GatewayTest {};

TEST_F(MapDefTest, PointAndDeviceDefinitions) {
  struct row_t {
    bool device;
    bool vbus;
    const char *json;
    uint32_t instance;  // when parsed
    const char *name;   // rendered chain; "" when refused
    const char *left;   // keys not used
    const char *log;    // the line logged
  };
  const std::string long_desc(300, 'x');
  const std::string long_json = R"({"name": "p", "instance": 1, "description": ")" + long_desc + R"("})";
  const std::string long_log = "[ERROR]pnt_def_parse: p create description from " + long_desc + " failed\r\n";
  const row_t rows[] = {
      {false, false, R"({"name": "p", "instance": 999.9, "description": "d", "x": 1})", 999, "dev|p", R"({"x":1})", ""},
      {false, true, R"({"name": "p", "instance": 0})", 0, "p", "{}", ""},
      {false, false, R"({"name": "p", "instance": 1000})", 0, "", "", "[ERROR]pnt_def_parse: invalid instance(1000.000000) in p\r\n"},
      {false, false, R"({"name": "p", "instance": -0.5})", 0, "", "", "[ERROR]pnt_def_parse: invalid instance(-0.500000) in p\r\n"},
      {false, false, R"({"name": "p", "instance": "1"})", 0, "", "", "[ERROR]pnt_def_parse: invalid instance item in p\r\n"},
      {false, false, R"({"instance": 1})", 0, "", "", "[ERROR]pnt_def_parse: invalid name item\r\n"},
      {false, false, R"({"name": "a|b", "instance": 1})", 0, "", "", "[ERROR]pnt_def_parse: create name failed from a|b\r\n"},
      {false, false, R"({"name": "", "instance": 1})", 0, "", "", "[ERROR]pnt_def_parse: create name failed from \r\n"},
      {false, false, R"({"name": "p", "instance": 1, "description": 3})", 0, "", "", "[ERROR]pnt_def_parse: invalid description item in p\r\n"},
      {false, false, long_json.c_str(), 0, "", "", long_log.c_str()},
      {true, false, R"({"name": "s", "instance": 128000})", 128000, "dev|s", "{}", ""},
      {true, false, R"({"name": "s", "instance": 1000.7})", 1000, "dev|s", "{}", ""},
      {true, false, R"({"name": "s", "instance": 1500})", 0, "", "", "[ERROR]devbase_def_parse: invalid instance(1500) in s\r\n"},
      {true, false, R"({"name": "s", "instance": 0})", 0, "", "", "[ERROR]devbase_def_parse: invalid instance(0) in s\r\n"},
      {true, false, R"({"name": "s", "instance": 129000})", 0, "", "", "[ERROR]devbase_def_parse: invalid instance(129000) in s\r\n"},
      {true, true, R"({"name": "s", "instance": 1500})", 1500, "dev|s", "{}", ""},
      {true, true, R"({"name": "s", "instance": 4194303})", 0, "", "", "[ERROR]devbase_def_parse: invalid instance(4194303.000000) in s\r\n"},
      {true, true, R"({"name": "s", "instance": -1})", 0, "", "", "[ERROR]devbase_def_parse: invalid instance(-1.000000) in s\r\n"},
  };
  namechain_t *parent = namechain_new(nullptr, "dev", true);
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.json);
    if (r.vbus && !vbus_get_port()) vbus();
    if (!r.vbus && vbus_get_port()) vbus_get_port()->ops.destroy(vbus_get_port());
    json_item_t *j = json_parse(r.json);
    ASSERT_NE(j, nullptr);
    map_def_t *def = nullptr;
    const std::string log = logged([&] {
      if (r.device)
        def = devbase_def_parse(j, parent);
      else
        def = pnt_def_parse(j, parent);
    });
    EXPECT_EQ(log, r.log);
    if (*r.name) {
      ASSERT_NE(def, nullptr);
      EXPECT_EQ(def->instance, r.instance);
      EXPECT_EQ(namechain_to_text(def->name), std::string(r.name));
      char *left = json_print_buffered(j, 64, 0);
      EXPECT_STREQ(left, r.left);
      free(left);
    } else {
      EXPECT_EQ(def, nullptr);
    }
    if (r.device)
      devbase_def_free(static_cast<devbase_def_t *>(def));
    else
      pnt_def_free(static_cast<pnt_def_t *>(def));
    json_delete(j);
  }
  namechain_free(parent);
}

TEST_F(MapDefTest, DeviceInstancesKeptInUpdateConfGoToVirtualDevicesInOrder) {
  json_item_t *devices = json_parse(R"([{"instance": 77}, {"name": "no instance"}])");
  json_item_t *d1 = json_parse(R"({"name": "s1", "instance": 5})");
  json_item_t *d2 = json_parse(R"({"name": "s2", "instance": 6})");
  map_device_instance_take(devices, d1);  // without a virtual bus: not used
  EXPECT_EQ(json_child_count(devices), 2u);
  vbus();
  map_device_instance_take(devices, d1);
  map_device_instance_take(devices, d2);
  EXPECT_EQ(json_get_object_item(d1, "instance")->number, 77);
  EXPECT_EQ(json_get_object_item(d2, "instance")->number, 6) << "an entry without instance keeps the device's own";
  EXPECT_EQ(json_child_count(devices), 0u);
  map_device_instance_take(devices, d2);  // none left: nothing
  EXPECT_EQ(json_get_object_item(d2, "instance")->number, 6);
  for (json_item_t *j : {devices, d1, d2}) json_delete(j);
}

// ---- point objects ----------------------------------------------------------------

int g_hooks;
void count_hook(object_t *) noexcept { ++g_hooks; }

// A virtual device: its own layer on the bus with its Device object.
class TestDevice {
 public:
  TestDevice() {
    layer_ = app_layer_create();
    EXPECT_NE(layer_, nullptr);
    auto *d = static_cast<device_t *>(object_create(object_cls_get_device(), 0));
    EXPECT_EQ(object_init(d, 100, namechain_new(nullptr, "vdev", true), nullptr), 0);
    EXPECT_EQ(object_attach(layer_, d), 0);
  }
  ~TestDevice() { app_layer_destroy(layer_); }  // with the Device object and its name
  TestDevice(const TestDevice &) = delete;
  TestDevice &operator=(const TestDevice &) = delete;
  app_layer_t *layer() { return layer_; }
  object_t *device() { return layer_->device; }

 private:
  app_layer_t *layer_ = nullptr;
};

struct point_rec_t {
  uint32_t marker;
};

TEST_F(MapDefTest, PointObjectsFollowThePlacementRule) {
  namechain_t *slave = namechain_new(nullptr, "slave", true);
  structured_view_t *view = map_view_create(slave, 5000, nullptr, MAP_NODE_DEVICE);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(namechain_to_text(view->name), std::string("slave|"));
  ASSERT_EQ(object_attach(&default_app_layer, view), 0);
  object_cls_t *cls = object_cls_get_av_writable();
  const size_t total = cls->record_size + sizeof(point_rec_t);

  json_item_t *j = json_parse(R"({"name": "p", "instance": 7, "description": "d"})");
  pnt_def_t *def = pnt_def_parse(j, slave);
  ASSERT_NE(def, nullptr);
  object_t *o = map_create_object(cls, total, count_hook, def, view);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->id, object_id(OBJECT_ANALOG_VALUE, 5007)) << "device instance + point instance";
  EXPECT_EQ(object_name(o), "slave|p");
  EXPECT_EQ(text_view(o->description), "d");
  EXPECT_EQ(def->name, nullptr) << "the object took the name";
  ASSERT_EQ(view->count, 1);
  EXPECT_EQ(view->members[0].id, o->id);
  g_hooks = 0;
  ai_present_value_set(o, 3.0f);
  EXPECT_EQ(g_hooks, 1);
  pnt_def_free(def);

  // A second point of the same name cannot attach: nothing is left behind and
  // the definition keeps its name.
  json_item_t *j2 = json_parse(R"({"name": "p", "instance": 8})");
  def = pnt_def_parse(j2, slave);
  ASSERT_NE(def, nullptr);
  const uint32_t before = object_count(&default_app_layer);
  object_t *dup = nullptr;
  const std::string log = logged([&] { dup = map_create_object(cls, total, nullptr, def, view); });
  EXPECT_EQ(dup, nullptr);
  EXPECT_NE(log.find("[ERROR]map_create_object: attach object(slave|p) failed\r\n"), std::string::npos) << log;
  EXPECT_EQ(object_count(&default_app_layer), before);
  EXPECT_NE(def->name, nullptr);
  pnt_def_free(def);

  map_destroy_object(o, false);
  map_view_destroy(view);
  namechain_free(slave);
  json_delete(j);
  json_delete(j2);

  // With a virtual bus the point is numbered and named in its own device.
  vbus();
  TestDevice vdev;
  json_item_t *j3 = json_parse(R"({"name": "q", "instance": 7})");
  namechain_t *ignored = namechain_new(nullptr, "ignored", true);
  def = pnt_def_parse(j3, ignored);
  ASSERT_NE(def, nullptr);
  o = map_create_object(cls, total, nullptr, def, vdev.device());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->id, object_id(OBJECT_ANALOG_VALUE, 7));
  EXPECT_EQ(object_name(o), "q");
  EXPECT_EQ(o->owner, vdev.layer());
  map_destroy_object(o, false);
  pnt_def_free(def);
  namechain_free(ignored);
  json_delete(j3);
}

TEST(MapLabelTest, LabelsDropTheViewsTrailingSeparator) {
  namechain_t *master = namechain_new(nullptr, "m", true);
  namechain_t *slave = namechain_new(master, "s", true);
  namechain_t *view = namechain_new(slave, "", false);
  namechain_t *point = namechain_new(slave, "p", true);
  EXPECT_STREQ(map_device_label(view), "device(m|s)");
  EXPECT_STREQ(map_device_label(slave), "device(m|s)");
  EXPECT_STREQ(map_device_point_label(slave, point), "device(m|s) p");
  const std::string seg(250, 'y');
  namechain_t *long1 = namechain_new(slave, seg.c_str(), true);
  namechain_t *long2 = namechain_new(long1, "z", false);
  const std::string label = map_device_point_label(long2, point);
  EXPECT_EQ(label.size(), 255u) << "at most 256 bytes with the NUL";
  EXPECT_EQ(label.rfind("device(m|s|yy", 0), 0u);
  // A device chain of the longest strict name: its view's name is one longer.
  namechain_t *full = namechain_new(master, std::string(254, 'x').c_str(), true);
  ASSERT_NE(full, nullptr);
  namechain_t *full_view = namechain_new(full, "", false);
  const std::string full_label = map_device_label(full_view);
  EXPECT_EQ(full_label.size(), 255u);
  EXPECT_EQ(full_label.rfind("device(m|xx", 0), 0u);
  for (namechain_t *n : {full_view, full, long2, long1, point, view, slave, master}) namechain_free(n);
}

TEST(MapCapacityTest, LimitsHoldAcrossModules) {
  EXPECT_TRUE(map_capacity_fits(128, 128, 1000));
  EXPECT_FALSE(map_capacity_fits(129, 0, 0));
  EXPECT_FALSE(map_capacity_fits(0, 0, 1001));
  map_capacity_add(map_counter_t::devices, 127);
  map_capacity_add(map_counter_t::points, 999);
  EXPECT_TRUE(map_capacity_fits(0, 1, 1));
  EXPECT_FALSE(map_capacity_fits(0, 2, 0));
  EXPECT_FALSE(map_capacity_fits(0, 0, 2));
  EXPECT_FALSE(map_capacity_fits(0, 0, UINT32_MAX)) << "no wrap-around";
  map_capacity_sub(map_counter_t::devices, 127);
  map_capacity_sub(map_counter_t::points, 2000);
  EXPECT_EQ(map_capacity_count(map_counter_t::devices), 0u);
  EXPECT_EQ(map_capacity_count(map_counter_t::points), 0u) << "never below 0";
}

}  // namespace
