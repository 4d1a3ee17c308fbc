// Device object: exact bytes of Property_List and the two bit strings,
// Object_List, the writers, the announce queue on the driven wheel, the
// configuration items (the password never in a log line) and ReinitializeDevice.
#include "app/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_module.h"
#include "app/tsm.h"
#include "app/svc.h"
#include "app_fixture.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

using bytes = std::vector<uint8_t>;

// Reads one property of the layer's device: the encoded value, or the
// negative result with class and code in *a.
int read_prop(app_layer_t *layer, uint32_t id, uint32_t property, bytes *out, uint32_t index = ARRAY_INDEX_NONE,
              property_access_t *acc = nullptr) {
  uint8_t buf[1476];
  property_access_t a{};
  a.object_id = id;
  a.property = property;
  a.array_index = index;
  a.data = buf;
  a.room = sizeof buf;
  const int rc = object_read_property(layer, &a, nullptr);
  if (rc >= 0) out->assign(buf, buf + rc);
  if (acc) *acc = a;
  return rc;
}

int write_prop(app_layer_t *layer, uint32_t id, uint32_t property, bytes value, property_access_t *acc = nullptr) {
  property_access_t a{};
  a.object_id = id;
  a.property = property;
  a.data = value.data();
  a.length = static_cast<uint16_t>(value.size());
  const int rc = object_write_property(layer, &a, nullptr);
  if (acc) *acc = a;
  return rc;
}

TEST(Device, PropertyListAndBitStringsExactly) {
  TestLayer l;
  device_t *d = l.add_device(77);
  ASSERT_NE(d, nullptr);
  bytes v;
  ASSERT_GT(read_prop(l.get(), d->id, PROP_PROPERTY_LIST, &v), 0);
  const bytes list = {0x91, 112, 0x91, 121, 0x91, 120, 0x91, 70,  0x91, 44,  0x91, 12,  0x91, 98,  0x91, 139,
                      0x91, 97,  0x91, 96,  0x91, 76,  0x91, 62,  0x91, 107, 0x91, 11,  0x91, 73,  0x91, 30,
                      0x91, 155, 0x91, 209, 0x91, 152, 0x91, 28};
  EXPECT_EQ(v, list);

  ASSERT_GT(read_prop(l.get(), d->id, PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, &v), 0);
  EXPECT_EQ(v, (bytes{0x85, 0x08, 0x00, 0xFD, 0x86, 0x58, 0x04, 0x00, 0x06, 0x80}));

  // The service bits follow the layer's handler table.
  ASSERT_EQ(apdu_set_confirmed_handler(l.get(), 12, handler_read_property), 0);
  ASSERT_EQ(apdu_set_confirmed_handler(l.get(), 14, handler_read_property_multiple), 0);
  ASSERT_EQ(apdu_set_confirmed_handler(l.get(), 26, handler_read_range), 0);
  ASSERT_GT(read_prop(l.get(), d->id, PROP_PROTOCOL_SERVICES_SUPPORTED, &v), 0);
  EXPECT_EQ(v, (bytes{0x85, 0x07, 0x07, 0x00, 0x0A, 0x00, 0x00, 0x10, 0x00}));
  apdu_handlers_clear(l.get());

  struct fixed_t {
    uint32_t property;
    bytes value;
  } const fixed[] = {
      {PROP_OBJECT_IDENTIFIER, {0xC4, 0x02, 0x00, 0x00, 77}},
      {PROP_OBJECT_TYPE, {0x91, 8}},
      {PROP_OBJECT_NAME, {0x74, 0x00, 'd', 'e', 'v'}},
      {PROP_VENDOR_IDENTIFIER, {0x22, BACNET_VENDOR_ID >> 8, BACNET_VENDOR_ID & 0xFF}},
      {PROP_FIRMWARE_REVISION, {0x75, 0x05, 0x00, '5', '.', '2', '0'}},
      {PROP_PROTOCOL_VERSION, {0x21, 1}},
      {PROP_PROTOCOL_REVISION, {0x21, 16}},
      {PROP_SEGMENTATION_SUPPORTED, {0x91, 3}},
      {PROP_SYSTEM_STATUS, {0x91, 0}},
      {PROP_DATABASE_REVISION, {0x21, 0}},
      {PROP_DESCRIPTION, {0x71, 0x00}},
      {PROP_STRUCTURED_OBJECT_LIST, {}},
  };
  for (const auto &f : fixed) {
    SCOPED_TRACE(f.property);
    ASSERT_GE(read_prop(l.get(), d->id, f.property, &v), 0);
    EXPECT_EQ(v, f.value);
  }
  property_access_t a{};
  EXPECT_EQ(read_prop(l.get(), d->id, 64 /* Max_Master: only with MS/TP ports */, &v, ARRAY_INDEX_NONE, &a),
            PROP_ERROR);
  EXPECT_EQ(a.err_code, static_cast<uint32_t>(error_code::unknown_property));
}

TEST(Device, ObjectListByIndex) {
  TestLayer l;
  device_t *d = l.add_device(5);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(l.add(test_class(0), 3, "ai3"), nullptr);
  ASSERT_NE(l.add(test_class(0), 1, "ai1"), nullptr);
  bytes v;
  ASSERT_GT(read_prop(l.get(), d->id, PROP_OBJECT_LIST, &v, 0), 0);
  EXPECT_EQ(v, (bytes{0x21, 3}));
  ASSERT_GT(read_prop(l.get(), d->id, PROP_OBJECT_LIST, &v), 0);
  EXPECT_EQ(v, (bytes{0xC4, 0, 0, 0, 1, 0xC4, 0, 0, 0, 3, 0xC4, 0x02, 0, 0, 5}));
  ASSERT_GT(read_prop(l.get(), d->id, PROP_OBJECT_LIST, &v, 2), 0);
  EXPECT_EQ(v, (bytes{0xC4, 0, 0, 0, 3}));
  property_access_t a{};
  EXPECT_EQ(read_prop(l.get(), d->id, PROP_OBJECT_LIST, &v, 4, &a), PROP_ERROR);
  EXPECT_EQ(a.err_code, static_cast<uint32_t>(error_code::invalid_array_index));
}

TEST(Device, WritersCheckTheirValues) {
  TestLayer l;
  device_t *d = l.add_device(5);
  ASSERT_NE(d, nullptr);
  const uint32_t dev5 = object_id(OBJECT_DEVICE, 5);
  app_cfg_changed_clear(0);
  struct case_t {
    const char *name;
    uint32_t property;
    bytes value;
    int rc;
    error_code code;
  } const cases[] = {
      {"own identifier", PROP_OBJECT_IDENTIFIER, {0xC4, 0x02, 0, 0, 5}, 0, error_code::other},
      {"analog input identifier", PROP_OBJECT_IDENTIFIER, {0xC4, 0x00, 0, 0, 5}, -1, error_code::value_out_of_range},
      {"unset instance", PROP_OBJECT_IDENTIFIER, {0xC4, 0x02, 0x3F, 0xFF, 0xFF}, -1, error_code::value_out_of_range},
      {"identifier with trailing octet", PROP_OBJECT_IDENTIFIER, {0xC4, 0x02, 0, 0, 6, 0}, -1,
       error_code::invalid_data_type},
      {"null", PROP_OBJECT_IDENTIFIER, {0x00}, 0, error_code::other},
      {"status 2", PROP_SYSTEM_STATUS, {0x91, 2}, -1, error_code::optional_functionality_not_supported},
      {"status 6", PROP_SYSTEM_STATUS, {0x91, 6}, -1, error_code::value_out_of_range},
      {"status unsigned", PROP_SYSTEM_STATUS, {0x21, 4}, -1, error_code::invalid_data_type},
      {"status 4", PROP_SYSTEM_STATUS, {0x91, 4}, 0, error_code::other},
      {"vendor name read only", PROP_VENDOR_NAME, {0x71, 0}, -1, error_code::write_access_denied},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    property_access_t a{};
    EXPECT_EQ(write_prop(l.get(), dev5, c.property, c.value, &a), c.rc);
    if (c.rc < 0) EXPECT_EQ(a.err_code, static_cast<uint32_t>(c.code));
  }
  bytes v;
  ASSERT_GE(read_prop(l.get(), dev5, PROP_SYSTEM_STATUS, &v), 0);
  EXPECT_EQ(v, (bytes{0x91, 4}));
  EXPECT_EQ(d->database_revision, 0u);
  EXPECT_FALSE(app_cfg_changed_test(0));

  // A new instance: rebound, revision up, configuration marked, announced again.
  ASSERT_EQ(write_prop(l.get(), dev5, PROP_OBJECT_IDENTIFIER, {0xC4, 0x02, 0, 0, 9}), 0);
  EXPECT_EQ(d->id, object_id(OBJECT_DEVICE, 9));
  EXPECT_EQ(object_find(l.get(), object_id(OBJECT_DEVICE, 9)), d);
  EXPECT_EQ(d->database_revision, 1u);
  EXPECT_TRUE(app_cfg_changed_test(0));
  EXPECT_TRUE(device_announce_pending(d));

  // The transaction settings are shared: clamped, and the router's device marked.
  app_cfg_changed_clear(0);
  ASSERT_EQ(write_prop(l.get(), d->id, PROP_APDU_TIMEOUT, {0x22, 0x03, 0xE8}), 0);
  ASSERT_GE(read_prop(l.get(), d->id, PROP_APDU_TIMEOUT, &v), 0);
  EXPECT_EQ(v, (bytes{0x22, 0x07, 0xD0}));
  EXPECT_TRUE(app_cfg_changed_test(0));
  tsm_set_apdu_timeout(6000);
}

struct announced_t {
  app_layer_t *layer;
  uint32_t tick;
};
std::vector<announced_t> g_announced;
void record_announce(app_layer_t *layer) noexcept { g_announced.push_back({layer, tw_get_tick(tw_default())}); }

TEST(Device, DevicesStartedTogetherAnnounceThreeSecondsApart) {
  // Let an announce timer armed by earlier tests lapse first.
  app_advance_ms(10000);
  g_announced.clear();
  device_set_announce(record_announce);
  const uint32_t t0 = tw_get_tick(tw_default());
  TestLayer a(0), b(1), c(2);
  ASSERT_NE(a.add_device(1, "a"), nullptr);
  ASSERT_NE(b.add_device(2, "b"), nullptr);
  c.get()->dcc.state = dcc_state::disable;
  ASSERT_NE(c.add_device(3, "c"), nullptr);
  app_advance_ms(450);
  EXPECT_TRUE(g_announced.empty());
  app_advance_ms(10000);
  ASSERT_EQ(g_announced.size(), 2u);
  EXPECT_EQ(g_announced[0].layer, a.get());
  EXPECT_EQ(g_announced[0].tick - t0, 500 / TW_TICK_MS);
  EXPECT_EQ(g_announced[1].layer, b.get());
  EXPECT_EQ(g_announced[1].tick - g_announced[0].tick, 3000 / TW_TICK_MS);
  // A device that stops while queued is not announced.
  TestLayer e(4);
  device_t *d = e.add_device(4, "e");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(device_announce_pending(d));
  e.remove(d);
  app_advance_ms(10000);
  EXPECT_EQ(g_announced.size(), 2u);
  device_set_announce(nullptr);
}

TEST(Device, ConfigurationItemsAndPasswordKeptOutOfLogs) {
  struct case_t {
    const char *json;
    int rc;
    const char *line;  // expected in the output
  } const cases[] = {
      {R"({"instance": 1, "name": "d", "model": "m", "application": "a", "password": "pw"})", 0, nullptr},
      {R"({"instance": 1, "name": "d", "model": "0123456789012345678901234567890123"})", -1,
       "[ERROR]device_json_init: set model(0123456789012345678901234567890123) overflow\r\n"},
      {R"({"instance": 1, "name": "d", "model": 5})", -1, "[ERROR]device_json_init: get model item failed\r\n"},
      {R"({"instance": 1, "name": "d", "password": "secret-secret-secret-1"})", -1,
       "[ERROR]device_json_init: set password overflow\r\n"},
      {R"({"name": "d"})", -1, "[ERROR]device_json_init: object init failed\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    auto *d = static_cast<device_t *>(object_create(object_cls_get_device(), 0));
    json_item_t *conf = json_parse(c.json);
    testing::internal::CaptureStdout();
    EXPECT_EQ(device_json_init(d, conf), c.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.line) EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos);
    if (c.rc == 0) {
      EXPECT_EQ(text_view(&d->model.text), "m");
      EXPECT_EQ(text_view(&d->application.text), "a");
      EXPECT_EQ(json_child_count(conf), 0u);
    }
    json_delete(conf);
    object_release_names(d);
    object_destroy(d);
  }
}

TEST(Device, ReinitializeChecksThePassword) {
  TestLayer l(3);
  device_t *d = l.add_device(8);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(text_set(&d->password.text, "pw", DEVICE_PASSWORD_MAX));
  device_reinit_t rq{};
  rq.state = 1;
  rq.password = charstring_t{"px", 2, 0};
  EXPECT_EQ(device_reinitialize(d, &rq), 0);
  EXPECT_EQ(rq.err_class, static_cast<uint32_t>(error_class::security));
  EXPECT_EQ(rq.err_code, static_cast<uint32_t>(error_code::password_failure));
  rq.password = charstring_t{"pw", 2, 4};  // another character set is another password
  EXPECT_EQ(device_reinitialize(d, &rq), 0);
  // A virtual device restarted comes back into service.
  l.get()->dcc.state = dcc_state::offline;
  d->system_status = 4;
  rq.password = charstring_t{"pw", 2, 0};
  EXPECT_EQ(device_reinitialize(d, &rq), 1);
  EXPECT_EQ(l.get()->dcc.state, dcc_state::enable);
  EXPECT_EQ(d->system_status, 0u);
  EXPECT_FALSE(device_restart_flag());
  rq.state = 2;  // startbackup: accepted, nothing done
  EXPECT_EQ(device_reinitialize(d, &rq), 1);
}

TEST(Device, RestartOfTheRoutersOwnDeviceIsOnlyReported) {
  auto *d = static_cast<device_t *>(object_create(object_cls_get_primary_device(), 0));
  json_item_t *conf = json_parse(R"({"instance": 31, "name": "own", "password": "pw"})");
  ASSERT_EQ(device_json_init(d, conf), 0);
  json_delete(conf);
  ASSERT_EQ(object_attach(&default_app_layer, d), 0);
  app_cfg_changed_clear(0);
  device_reinit_t rq{};
  rq.state = 0;  // coldstart
  rq.password = charstring_t{"pw", 2, 0};
  EXPECT_EQ(device_reinitialize(d, &rq), 1);
  EXPECT_TRUE(device_restart_flag());
  EXPECT_TRUE(app_cfg_changed_test(0));
  EXPECT_EQ(default_app_layer.device, d);  // it keeps running
  json_item_t *cfg = device_get_cfg_changing(d);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(json_get_int(json_get_object_item(cfg, "instance")), 31);
  EXPECT_TRUE(json_is_true(json_get_object_item(cfg, "restart")));
  EXPECT_TRUE(json_is_object(json_get_object_item(cfg, "tsm")));
  json_delete(cfg);
  ASSERT_EQ(object_detach(d), 0);
  object_release_names(d);
  object_destroy(d);
  app_cfg_changed_clear(0);
}

}  // namespace
