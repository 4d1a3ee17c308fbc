// The application layer's management methods in-process, behind a
// three-port router: change reports are acknowledged only by a reply that
// succeeds, and "read/write object" on fixture point objects (a plain value,
// a commanded one with its priority slots, a read-only input).
#include "app/app_methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/app_layer.h"
#include "app/app_module.h"
#include "app/cov.h"
#include "app/device.h"
#include "app/obj_value.h"
#include "app/tsm.h"
#include "datalink/datalink.h"
#include "network/routing_fixture.h"
#include "platform/json.h"
#include "platform/namechain.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A point whose Present_Value is a REAL, commanded by 16 slots when the class
// has a Priority_Array.
struct point_t : cov_object_t {
  float pv = 0;
  float slot[16] = {};
  bool set[16] = {};
};

int read_pv(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  return prop_result(a, encode_application_real(prop_room(a), static_cast<point_t *>(obj)->pv));
}
int write_pv(object_t *obj, property_access_t *a, list_op_t *) noexcept {
  auto *p = static_cast<point_t *>(obj);
  const std::span<const uint8_t> in{a->data, a->length};
  const bool commanded = object_cls_find_property(obj->cls, PROP_PRIORITY_ARRAY) != nullptr;
  if (a->length == 1 && a->data[0] == 0) {
    if (!commanded) return prop_error(a, error_code::invalid_data_type);
    p->set[a->priority - 1] = false;
    return 0;
  }
  float f = 0;
  if (decode_application_real(in, &f) != a->length) return prop_error(a, error_code::invalid_data_type);
  if (commanded) {
    if (a->priority == 6) return prop_error(a, error_code::write_access_denied);
    p->slot[a->priority - 1] = f;
    p->set[a->priority - 1] = true;
  }
  p->pv = f;
  return 0;
}
int read_slots(object_t *obj, property_access_t *a, read_range_t *) noexcept {
  auto *p = static_cast<point_t *>(obj);
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    const int n = p->set[i] ? encode_application_real(prop_room(a).subspan(at), p->slot[i])
                            : encode_application_null(prop_room(a).subspan(at));
    if (n < 0) return prop_abort(a, abort_reason::segmentation_not_supported);
    at += static_cast<size_t>(n);
  }
  return static_cast<int>(at);
}

object_cls_t *point_class(uint16_t type, bool writable, bool commanded) {
  object_cls_t *c = object_cls_create_cov();
  if (!c) return c;
  c->type = type;
  c->record_size = sizeof(point_t);
  c->place = object_place<point_t>;
  c->unplace = object_unplace<point_t>;
  const property_def_t defs[] = {
      {"PROP_PRESENT_VALUE", PROP_PRESENT_VALUE, prop_group_t::required, 0, read_pv, writable ? write_pv : nullptr},
      {"PROP_PRIORITY_ARRAY", PROP_PRIORITY_ARRAY, prop_group_t::optional, PROP_FLAG_ARRAY, read_slots, nullptr},
  };
  EXPECT_TRUE(object_cls_extend_all(c, {defs, commanded ? 2u : 1u}, "point_class"));
  return c;
}

class AppMethodsTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    start_quiet({{1}, {2}, {3}});
    datalink_cfg_changed_reset();
    dev_.cls = object_cls_get_device();
    ASSERT_NE(dev_.cls, nullptr);
    dev_.id = object_id(OBJECT_DEVICE, 9);
    dev_.owner = &default_app_layer;
    default_app_layer.device = &dev_;
    classes_[0] = point_class(2, true, false);   // AV
    classes_[1] = point_class(1, true, true);    // AO
    classes_[2] = point_class(3, false, false);  // BI
    for (int i = 0; i < 3; ++i) {
      auto *p = static_cast<point_t *>(object_create(classes_[i], 0));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(object_init(p, 1 + static_cast<uint32_t>(i == 0 ? 2 : 0), namechain_new(nullptr, names_[i], false), nullptr), 0);
      ASSERT_EQ(object_attach(&default_app_layer, p), 0);
      points_[i] = p;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(object_detach(points_[i]), 0);
      namechain_free(points_[i]->name);
      object_destroy(points_[i]);
      object_cls_destroy(classes_[i]);
    }
    default_app_layer.device = nullptr;
    for (unsigned i = 0; i < 8; ++i) app_cfg_changed_clear(static_cast<uint8_t>(i));
    datalink_cfg_changed_reset();
    RoutingTest::TearDown();
  }
  // The reply to a request as compact text: the reply object, or the text
  // the method left in the body.
  std::string call(json_item_t *(*method)(connect_info_t *, json_item_t *), const char *request) {
    json_item_t *req = json_parse(request);
    EXPECT_NE(req, nullptr) << request;
    connect_info_t conn;
    CaptureStdout();
    json_item_t *reply = method(&conn, req);
    log_ = GetCapturedStdout();
    json_delete(req);
    char *text = reply ? json_print_buffered(reply, 256, 0) : nullptr;
    std::string out = text ? text : conn.data ? reinterpret_cast<const char *>(conn.data) : "";
    free(text);
    free(conn.data);
    json_delete(reply);
    return out;
  }
  std::string changing(const char *r) { return call(jserv_get_cfg_changing, r); }
  std::string rw(const char *r) { return call(jserv_readwrite_object, r); }

  device_t dev_{};
  object_cls_t *classes_[3] = {};
  point_t *points_[3] = {};
  const char *names_[3] = {"av", "ao", "bi"};
  std::string log_;
};

TEST_F(AppMethodsTest, AnErrorReplyAcknowledgesNothing) {
  app_cfg_changed_set(0);
  datalink_cfg_changed_set(1);
  const std::string status = R"({"result":{"app":[1,0,0,0,0,0,0,0],"network":[2,0,0,0,0,0,0,0]}})";
  EXPECT_EQ(call(jserv_get_cfg_status, "{}"), status);
  EXPECT_EQ(changing(R"({"app": [0, 300]})"), R"({"error_code":-3,"reason":"item in app out of range"})");
  EXPECT_EQ(changing(R"({"app": [0], "network": [1, 3]})"), R"({"error_code":-7,"reason":"invalid item in network"})");
  EXPECT_EQ(changing(R"({"app": [0], "network": [1, "x"]})"), R"({"error_code":-6,"reason":"invalid item in network"})");
  EXPECT_EQ(changing(R"({"app": [1]})"), R"({"error_code":-3,"reason":"item in app out of range"})");
  default_app_layer.device = nullptr;
  EXPECT_EQ(changing(R"({"app": [0]})"), R"({"error_code":-4,"reason":"app get cfg changing failed"})");
  EXPECT_NE(log_.find("[ERROR]app_get_cfg_changing: not device on app layer(0)"), std::string::npos) << log_;
  default_app_layer.device = &dev_;
  EXPECT_EQ(call(jserv_get_cfg_status, "{}"), status);
  EXPECT_EQ(changing(R"({"app": [0], "network": [1]})"),
            R"({"result":{"app":[{"instance":9,"restart":false,"tsm":{"apdu_timeout":)" +
                std::to_string(tsm_get_apdu_timeout()) + R"(,"apdu_retries":)" + std::to_string(tsm_get_apdu_retries()) +
                R"(},"device_idx":0}],"network":[{"net_num":2,"port_id":1}]}})");
  EXPECT_EQ(call(jserv_get_cfg_status, "{}"), R"({"result":{"app":[0,0,0,0,0,0,0,0],"network":[0,0,0,0,0,0,0,0]}})");
}

TEST_F(AppMethodsTest, AReplyTooLargeToSendAcknowledgesNothing) {
  app_cfg_changed_set(0);
  datalink_cfg_changed_set(1);
  // Device 0's report prints in some 90 bytes: 800 of them exceed one body,
  // which the socket would drop instead of sending.
  std::string request = R"({"network": [1], "app": [0)";
  for (int i = 0; i < 800; ++i) request += ",0";
  request += "]}";
  EXPECT_GT(changing(request.c_str()).size() + 1, CONNECT_MNG_MAX_BODY);
  EXPECT_NE(log_.find("[ERROR]jserv_get_cfg_changing: reply too large: nothing acknowledged"), std::string::npos)
      << log_;
  EXPECT_EQ(call(jserv_get_cfg_status, "{}"), R"({"result":{"app":[1,0,0,0,0,0,0,0],"network":[2,0,0,0,0,0,0,0]}})");
}

TEST_F(AppMethodsTest, ReadAndWritePresentValues) {
  struct case_t {
    const char *request;
    const char *reply;
  } const cases[] = {
      {R"({"object": "av3"})", R"({"result":0})"},
      {R"({"object": "AV3", "write": {"value": 2.150000000000000e+01}})", R"({"result":""})"},
      {R"({"object": "aV3"})", R"({"result":2.150000000000000e+01})"},
      {R"({"object": "AO1", "write": {"priority": 8.7, "value": 2.150000000000000e+01}})", R"({"result":""})"},
      {R"({"object": "AO1"})", R"({"result":[null,null,null,null,null,null,null,2.150000000000000e+01,null,null,null,null,null,null,null,null]})"},
      {R"({"object": "AO1", "write": {"priority": 8}})", R"({"result":""})"},
      {R"({"object": "AO1"})", R"({"result":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"},
      {R"({"object": "AO1", "write": {"priority": 6, "value": 1}})", R"({"error_code":-11,"reason":"write failed"})"},
      {R"({"object": "AO1", "write": {"priority": 0, "value": 1}})", R"({"error_code":-8,"reason":"write priority over range"})"},
      {R"({"object": "AO1", "write": {"priority": 17, "value": 1}})", R"({"error_code":-8,"reason":"write priority over range"})"},
      {R"({"object": "AO1", "write": {"priority": "8", "value": 1}})", R"({"error_code":-7,"reason":"invalid write priority"})"},
      {R"({"object": "AO1", "write": 5})", R"({"error_code":-6,"reason":"invalid write"})"},
      {R"({"object": "AO1", "write": {"value": "1"}})", R"({"error_code":-10,"reason":"invalid value"})"},
      // A number beyond the REAL range would be stored as an infinity.
      {R"({"object": "AV3", "write": {"value": 1e39}})", R"({"error_code":-10,"reason":"invalid value"})"},
      {R"({"object": "AV3", "write": {"value": -1e300}})", R"({"error_code":-10,"reason":"invalid value"})"},
      {R"({"object": "AV3", "write": {"value": 3.4028234663852886e38}})", R"({"result":""})"},
      {R"({"object": "AV3"})", R"({"result":3.402823466385289e+38})"},
      {R"({"object": "AV3", "write": {"value": 2.150000000000000e+01}})", R"({"result":""})"},
      {R"({"object": "BI1", "write": {"value": 1}})", R"({"error_code":-9,"reason":"deny write access"})"},
      {R"({"object": "BI1"})", R"({"result":0})"},
      {R"({"object": "AV4"})", R"({"error_code":-5,"reason":"object not found"})"},
      {R"({"object": "AV 3"})", R"({"result":2.150000000000000e+01})"},
      {R"({"object": "AV3 "})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": "AV"})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": "A"})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": ""})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": "AV2147483646"})", R"({"error_code":-4,"reason":"object instance overflow"})"},
      {R"({"object": "AV2147483647"})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": "AV-2147483648"})", R"({"error_code":-4,"reason":"invalid object"})"},
      {R"({"object": "AV4194303"})", R"({"error_code":-5,"reason":"object not found"})"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rw(c.request), c.reply);
  }
}

// The value classes themselves: commanding, the minimum on/off priority and
// an input in service.
TEST_F(AppMethodsTest, ValueClassesKeepTheirWritersRules) {
  const std::pair<object_cls_t *, const char *> made[] = {
      {object_cls_get_ao(), "ao1"}, {object_cls_get_bo(), "bo1"}, {object_cls_get_bi(), "bi1"}};
  std::vector<object_t *> objs;
  for (const auto &[cls, name] : made) {
    ASSERT_NE(cls, nullptr);
    object_t *o = object_create(cls, 0);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(object_init(o, 1, namechain_new(nullptr, name, false), nullptr), 0);
    // AO 1 and BI 1 are taken by the fixture's own points.
    if (cls == object_cls_get_bo()) ASSERT_EQ(object_attach(&default_app_layer, o), 0);
    objs.push_back(o);
  }
  for (int i : {1, 2}) {
    ASSERT_EQ(object_detach(points_[i]), 0);
  }
  ASSERT_EQ(object_attach(&default_app_layer, objs[0]), 0);
  ASSERT_EQ(object_attach(&default_app_layer, objs[2]), 0);
  const std::string nulls16 = "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
  struct case_t {
    const char *request;
    std::string reply;
  } const cases[] = {
      {R"({"object": "ao1"})", R"({"result":[)" + nulls16 + "]}"},
      {R"({"object": "AO1", "write": {"priority": 8, "value": 21.5}})", R"({"result":""})"},
      {R"({"object": "AO1"})",
       R"({"result":[null,null,null,null,null,null,null,2.150000000000000e+01,null,null,null,null,null,null,null,null]})"},
      {R"({"object": "AO1", "write": {"priority": 8}})", R"({"result":""})"},
      {R"({"object": "AO1"})", R"({"result":[)" + nulls16 + "]}"},
      {R"({"object": "BO1", "write": {"priority": 6, "value": 1}})", R"({"error_code":-11,"reason":"write failed"})"},
      {R"({"object": "BO1", "write": {"priority": 7, "value": 1}})", R"({"result":""})"},
      {R"({"object": "BO1", "write": {"value": 2}})", R"({"error_code":-10,"reason":"invalid value"})"},
      {R"({"object": "BI1", "write": {"value": 1}})", R"({"error_code":-11,"reason":"write failed"})"},
      {R"({"object": "BI1"})", R"({"result":0})"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rw(c.request), c.reply);
  }
  object_out_of_service_set(objs[2], true);
  EXPECT_EQ(rw(R"({"object": "BI1", "write": {"value": 1}})"), R"({"result":""})");
  EXPECT_EQ(rw(R"({"object": "BI1"})"), R"({"result":1})");
  for (object_t *o : objs) {
    EXPECT_EQ(object_detach(o), 0);
    namechain_free(o->name);
    object_destroy(o);
  }
  for (int i : {1, 2}) ASSERT_EQ(object_attach(&default_app_layer, points_[i]), 0);
}

}  // namespace
