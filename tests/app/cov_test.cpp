// Change-of-value reporting on a driven wheel behind a two-port router whose
// test ports record what leaves: SubscribeCOV through apdu_handler, the
// notification's octets, lifetimes, the notifier's pacing, confirmed
// notifications in flight, status flags and the subscription limit.
#include "app/cov.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/address.h"
#include "app/apdu_receive.h"
#include "app/app_layer.h"
#include "app/device.h"
#include "app/obj_value.h"
#include "app/tsm.h"
#include "device_fixture.h"
#include "network/route.h"
#include "network/routing_fixture.h"
#include "platform/json.h"
#include "platform/namechain.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr uint32_t k_instance = 123;

// A value object of the fixture: an analog value whose Present_Value is a REAL.
struct point_t : cov_object_t {
  float pv = 0;
  float reported = 0;
};

int point_encode(object_t *obj, std::span<uint8_t> out) noexcept {
  const auto *p = static_cast<point_t *>(obj);
  uint8_t v[5];
  if (encode_application_real(v, p->reported) != 5 || out.size() < 9) return -1;
  out[0] = 0x09;  // [0] property 85
  out[1] = 0x55;
  out[2] = 0x2E;  // [2] opening
  memcpy(&out[3], v, 5);
  out[8] = 0x2F;
  return 9;
}
void point_snapshot(object_t *obj) noexcept {
  auto *p = static_cast<point_t *>(obj);
  p->reported = p->pv;
}
constexpr cov_ops_t k_point_ops = {point_encode, point_snapshot};

object_cls_t *point_class() {
  static object_cls_t *cls = [] {
    object_cls_t *c = object_cls_create_cov();
    if (!c) return c;
    c->type = 2;
    c->record_size = sizeof(point_t);
    c->place = object_place<point_t>;
    c->unplace = object_unplace<point_t>;
    c->cov = &k_point_ops;
    return c;
  }();
  return cls;
}

class CovTest : public DeviceLayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceLayerTest::SetUp());
    json_item_t *cfg = json_parse(R"({"apdu_timeout": 2000, "apdu_retries": 2})");
    ASSERT_EQ(tsm_init(cfg), 0);
    json_delete(cfg);
    notify_init("{}");
    ASSERT_NO_FATAL_FAILURE(attach_device(k_instance));
    ASSERT_EQ(apdu_set_confirmed_handler(layer_, 5, handler_subscribeCOV), 0);
  }
  void TearDown() override {
    for (point_t *p : points_) {
      EXPECT_EQ(object_detach(p), 0);
      namechain_free(p->name);
      object_destroy(p);
    }
    EXPECT_EQ(dev_.sub_count, 0);
    // Stopped objects take their transactions with them.
    tsm_stats_t st{};
    tsm_get_stats(&st);
    EXPECT_EQ(st.delegates, 0u);
    pump();
    cov_notify_exit();
    tsm_exit();
    DeviceLayerTest::TearDown();
  }
  void notify_init(const char *conf) {
    json_item_t *cfg = json_parse(conf);
    ASSERT_EQ(cov_notify_init(cfg), 0);
    json_delete(cfg);
  }
  point_t *add_point(uint32_t instance, float pv = 0) {
    auto *p = static_cast<point_t *>(object_create(point_class(), 0));
    EXPECT_NE(p, nullptr);
    const std::string name = "p" + std::to_string(instance);
    p->pv = pv;
    EXPECT_EQ(object_init(p, instance, namechain_new(nullptr, name.c_str(), false), nullptr), 0);
    EXPECT_EQ(object_attach(layer_, p), 0);
    points_.push_back(p);
    return p;
  }
  void pump() {
    while (el_run_once(el_default(), 0) > 0) {
    }
  }
  // Runs what is due now and in the next second (the notifier's pauses).
  void flush(uint32_t ms = 1000) {
    pump();
    advance_ms(ms);
    pump();
  }
  // The reply apdu_handler leaves for a request (hex), "" for none.
  std::string answer(const std::string &request, const bacnet_address_t &src = k_peer) {
    const bytes req = hex(request.c_str());
    buf_space_t<1476> in, out;
    (void)buf_init(&in.buf, 1476);
    (void)buf_init(&out.buf, 1476);
    memcpy(in.buf.data, req.data(), req.size());
    in.buf.length = static_cast<uint32_t>(req.size());
    apdu_handler(layer_, &in.buf, &out.buf, &src, APDU_FLAG_PATH_KNOWN);
    return to_hex(bytes(out.buf.data, out.buf.data + out.buf.length));
  }
  int subscribe(uint32_t pid, uint32_t instance, bool confirmed, uint32_t lifetime,
                const bacnet_address_t &who = k_peer, bool cancel = false) {
    cov_subscribe_req_t rq{pid, object_id(2, instance), cancel, confirmed, lifetime, 0, 0};
    const int r = object_cov_subscribe(layer_, &who, &rq);
    last_code_ = rq.err_code;
    return r;
  }
  // The APDUs sent, each after its two-octet NPCI (the peers sit on directly
  // connected networks), and forgets them.
  std::vector<std::string> sent_apdus() {
    std::vector<std::string> out;
    for (const sent_t &s : take()) {
      EXPECT_GE(s.npdu.size(), 2u);
      out.push_back(to_hex(bytes(s.npdu.begin() + 2, s.npdu.end())));
    }
    return out;
  }

  // Index slot k of the fixture's device.
  cov_subscription_t *_sub(uint32_t k) { return dev_.sub_index[k / DEVICE_SUB_BLOCK_SIZE][k % DEVICE_SUB_BLOCK_SIZE]; }

  static constexpr bacnet_address_t k_peer = {1, 1, {4}};
  std::vector<point_t *> points_;
  uint32_t last_code_ = 0;
};

// Unconfirmed notification of AV 1 to process 18: value 21.5, flags as given.
std::string ucov(uint8_t remaining, const char *real = "41 AC 00 00", const char *flags = "00") {
  char t[200];
  snprintf(t, sizeof t, "10 02 09 12 1C 02 00 00 7B 2C 00 80 00 01 39 %02X 4E 09 55 2E 44 %s 2F 09 6F 2E 82 04 %s 2F 4F",
           remaining, real, flags);
  return t;
}

TEST_F(CovTest, SubscribeCovRequestsAndReplies) {
  add_point(1, 21.5f);
  static object_cls_t *plain = [] {
    object_cls_t *c = object_cls_create();
    if (c) c->type = 4;
    return c;
  }();
  object_t *bo = object_create(plain, 0);
  ASSERT_NE(bo, nullptr);
  ASSERT_EQ(object_init(bo, 1, namechain_new(nullptr, "bo", false), nullptr), 0);
  ASSERT_EQ(object_attach(layer_, bo), 0);
  struct case_t {
    const char *request;
    const char *reply;
  } const cases[] = {
      // Unconfirmed, lifetime 60.
      {"00 05 01 05 09 12 1C 00 80 00 01 29 00 39 3C", "20 01 05"},
      // Renewal without lifetime: indefinite.
      {"00 05 02 05 09 12 1C 00 80 00 01 29 00", "20 02 05"},
      // Cancelling one that does not exist succeeds.
      {"00 05 03 05 09 13 1C 00 80 00 01", "20 03 05"},
      {"00 05 04 05", "60 04 05"},                                       // empty service data
      {"00 05 05 05 09 12", "60 05 05"},                                 // runs out
      {"00 05 06 05 0A 12", "60 06 05"},                                 // ends inside the value
      {"00 05 07 05 19 12 1C 00 80 00 01", "60 07 04"},                  // wrong tag
      {"00 05 08 05 09 12 1C 00 80 00 01 39 3C", "60 08 04"},            // lifetime without [2]
      {"00 05 09 05 09 12 1C 00 80 00 01 29 00 39 3C 00", "60 09 07"},   // left over
      {"00 05 0A 05 09 12 1C 00 80 00 01 29 00 49 3C", "60 0A 04"},      // [4] for lifetime
      {"00 05 0B 05 09 12 1C 00 80 00 09 29 00", "50 0B 05 91 01 91 1F"},  // unknown object
      {"00 05 0C 05 09 12 1C 01 00 00 01 29 00", "50 0C 05 91 01 91 2D"},  // a class without COV
  };
  std::vector<std::string> sent;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    CaptureStdout();
    EXPECT_EQ(answer(c.request), c.reply);
    (void)GetCapturedStdout();
    flush();
    for (const std::string &a : sent_apdus()) sent.push_back(a);
  }
  EXPECT_EQ(dev_.sub_count, 1);
  // The subscription and its renewal each got a notification.
  EXPECT_EQ(sent, (std::vector<std::string>{ucov(60), ucov(0)}));
  // Cancellation: only the first two parameters.
  EXPECT_EQ(answer("00 05 0D 05 09 12 1C 00 80 00 01"), "20 0D 05");
  EXPECT_EQ(dev_.sub_count, 0);
  ASSERT_EQ(object_detach(bo), 0);
  namechain_free(bo->name);
  object_destroy(bo);
}

TEST_F(CovTest, LifetimeEndsTheSubscriptionAndTimeRemainingFollowsIt) {
  point_t *p = add_point(1, 21.5f);
  ASSERT_EQ(subscribe(18, 1, false, 60), 0);
  pump();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{ucov(60)});
  advance(30);
  ASSERT_EQ(dev_.sub_count, 1);
  EXPECT_EQ(cov_subscription_remaining(_sub(0)), 30u);
  advance(30);
  EXPECT_EQ(dev_.sub_count, 0);
  p->pv = 3;
  object_cov_changed(p);
  pump();
  EXPECT_TRUE(take().empty());

  // The largest wire lifetime: milliseconds in 64 bits, clamped to what the
  // wheel holds, and the time remaining counts down from the clamped value.
  ASSERT_EQ(subscribe(18, 1, false, 0xFFFFFFFF), 0);
  const uint32_t first = cov_subscription_remaining(_sub(0));
  EXPECT_EQ(first, uint32_t(uint64_t{INT32_MAX} * TW_TICK_MS / 1000));
  advance(86400);
  EXPECT_EQ(cov_subscription_remaining(_sub(0)), first - 86400);
  // 4294968 s overflows 32-bit milliseconds: still about 49.7 days left.
  ASSERT_EQ(subscribe(18, 1, false, 4294968), 0);
  EXPECT_EQ(cov_subscription_remaining(_sub(0)), 4294968u);
  ASSERT_EQ(subscribe(18, 1, false, 0, k_peer, true), 0);
  pump();
  (void)take();
}

TEST_F(CovTest, NotifierPacesFiftyObjectsByTheBucket) {
  cov_notify_stats_t st{};
  cov_notify_get_stats(&st);
  EXPECT_EQ(st.drain, 1000u);
  EXPECT_EQ(st.capacity, 100000u);
  EXPECT_EQ(st.work_cap, 4u);
  for (uint32_t i = 1; i <= 50; ++i) {
    add_point(i);
    ASSERT_EQ(subscribe(i, i, false, 0), 0);
  }
  std::vector<uint32_t> ticks;
  const uint32_t t0 = tw_get_tick(tw_default());
  for (int step = 0; step < 2000 && ticks.size() < 50; ++step) {
    pump();
    for (size_t n = take().size(); n > 0; --n) ticks.push_back(tw_get_tick(tw_default()) - t0);
    (void)tw_advance(tw_default(), 1);
  }
  ASSERT_EQ(ticks.size(), 50u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ticks[i] - ticks[i - 1], i < 12 ? 1u : 10u);
  }
}

// A peer renewing before every run of the notifier, on the changed object
// or on another one, delays the five other subscribers of the change by at
// most one notification each: objects take turns, a renewal waits behind.
TEST_F(CovTest, AnEagerRenewalStarvesNobody) {
  // One notification per run and a bucket that drains as fast as it fills.
  notify_init(R"({"cov_notify_max_average": 20, "cov_notify_max_burst": 20})");
  for (const uint32_t renewed : {1u, 2u}) {
    SCOPED_TRACE(renewed);
    point_t *p = add_point(renewed == 1 ? 1 : 3);
    if (renewed == 2) add_point(2);
    const uint32_t changed = p->id & 0x3FFFFF;
    const uint32_t other = renewed == 1 ? changed : 2;
    for (uint8_t m = 10; m < 15; ++m) ASSERT_EQ(subscribe(m, changed, false, 0, {1, 1, {m}}), 0);
    ASSERT_EQ(subscribe(9, other, false, 60, {1, 1, {9}}), 0);
    flush();
    (void)take();
    // Each renewal comes before the notifier's run, the first one before the
    // change, so the renewed object is ahead in the queue.
    unsigned heard = 0;
    for (int tick = 0; tick < 12 && heard < 5; ++tick) {
      ASSERT_EQ(subscribe(9, other, false, 60, {1, 1, {9}}), 0);
      if (tick == 0) {
        p->pv = 7;
        object_cov_changed(p);
      } else {
        (void)tw_advance(tw_default(), 1);
      }
      pump();
      for (const sent_t &s : take()) heard += s.mac != bytes{9};
    }
    EXPECT_EQ(heard, 5u);
    ASSERT_EQ(subscribe(9, other, false, 0, {1, 1, {9}}, true), 0);
    flush();
    (void)take();
  }
}

TEST_F(CovTest, NotifierSettings) {
  struct case_t {
    const char *conf;
    uint32_t drain, capacity, work_cap;
    const char *log;
  } const cases[] = {
      {R"({"cov_notify_max_average": 2.0, "cov_notify_max_burst": 1})", 1000, 20000, 1,
       "cov_notify_max_burst(1.000000) too small, use 2.000000 instead"},
      {R"({"cov_notify_max_average": 100})", 25000, 2500000, 100, "cov_notify_max_average(100.000000) too large, use 50.000000"},
      {R"({"cov_notify_max_average": 0.1, "cov_notify_max_burst": 900})", 100, 2500000, 100, "too large use 250.000000 in stead"},
      {"{}", 1000, 100000, 4, "no cov_notify_max_burst defined, use 10.000000"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.conf);
    CaptureStdout();
    notify_init(c.conf);
    const std::string log = GetCapturedStdout();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    cov_notify_stats_t st{};
    cov_notify_get_stats(&st);
    EXPECT_EQ(st.drain, c.drain);
    EXPECT_EQ(st.capacity, c.capacity);
    EXPECT_EQ(st.work_cap, c.work_cap);
  }
  json_item_t *bad = json_parse(R"({"cov_notify_max_average": "x"})");
  CaptureStdout();
  EXPECT_EQ(cov_notify_init(bad), -EINVAL);
  EXPECT_NE(GetCapturedStdout().find("cov_notify_max_average should be number"), std::string::npos);
  json_delete(bad);
  EXPECT_EQ(cov_notify_init(nullptr), -EINVAL);
}

TEST_F(CovTest, ConfirmedChangesInFlightGiveOneFurtherNotification) {
  point_t *p = add_point(1, 1);
  ASSERT_EQ(subscribe(18, 1, true, 0), 0);
  flush(100);
  std::vector<std::string> s = sent_apdus();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].substr(0, 2), "00");
  const std::string id = s[0].substr(6, 2);
  for (float v : {2.0f, 3.0f}) {
    p->pv = v;
    object_cov_changed(p);
    flush(100);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(answer("20 " + id + " 01"), "");
  flush(100);
  s = sent_apdus();
  ASSERT_EQ(s.size(), 1u);
  // The latest value, 3.0.
  EXPECT_NE(s[0].find("2E 44 40 40 00 00 2F"), std::string::npos) << s[0];
}

// A renewed confirmed subscription still waiting for its answer holds the
// object's queue; when it ends instead (cancelled, or its lifetime over),
// the subscriptions queued behind it are still notified.
TEST_F(CovTest, EndingASubscriptionInFlightReleasesTheOnesBehindIt) {
  const bacnet_address_t other = {1, 1, {5}};
  for (bool by_lifetime : {false, true}) {
    SCOPED_TRACE(by_lifetime ? "lifetime" : "cancelled");
    const uint32_t inst = by_lifetime ? 2 : 1;
    point_t *p = add_point(inst, 1);
    const uint32_t lifetime = by_lifetime ? 1 : 0;
    ASSERT_EQ(subscribe(18, inst, true, lifetime), 0);
    flush(100);
    ASSERT_EQ(take().size(), 1u);  // in flight, never answered
    ASSERT_EQ(subscribe(19, inst, false, 0, other), 0);
    flush(100);
    ASSERT_EQ(take().size(), 1u);
    ASSERT_EQ(subscribe(18, inst, true, lifetime), 0);  // renewed while in flight
    p->pv = 5;
    object_cov_changed(p);
    flush(100);
    EXPECT_TRUE(take().empty());
    if (by_lifetime)
      advance(1);
    else
      ASSERT_EQ(subscribe(18, inst, true, 0, k_peer, true), 0);
    EXPECT_EQ(dev_.sub_count, 1);
    flush(100);
    const std::vector<sent_t> s = take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].mac, bytes{5});
    ASSERT_EQ(subscribe(19, inst, false, 0, other, true), 0);
  }
}

TEST_F(CovTest, ConfirmedToSilentPeerIsSentThreeTimesThenDropped) {
  add_point(1, 1);
  ASSERT_EQ(subscribe(18, 1, true, 0), 0);
  pump();
  std::vector<std::string> all = sent_apdus();
  for (int i = 0; i < 2; ++i) {
    advance(2);
    pump();
    for (const std::string &a : sent_apdus()) all.push_back(a);
  }
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], all[0]);
  EXPECT_EQ(all[2], all[0]);
  CaptureStdout();
  advance(2);
  pump();
  EXPECT_NE(GetCapturedStdout().find("request failed"), std::string::npos);
  EXPECT_TRUE(take().empty());
  // The subscription stays and the next change is sent.
  EXPECT_EQ(dev_.sub_count, 1);
  object_cov_changed(points_[0]);
  pump();
  EXPECT_EQ(take().size(), 1u);
  ASSERT_EQ(subscribe(18, 1, true, 0, k_peer, true), 0);
}

TEST_F(CovTest, StatusFlagsOutOfServiceAndReliability) {
  point_t *p = add_point(1, 21.5f);
  ASSERT_EQ(subscribe(18, 1, false, 0), 0);
  flush();
  (void)take();
  auto write = [&](uint32_t prop, const char *value) {
    const bytes v = hex(value);
    bytes data = v;
    property_access_t a{};
    a.object_id = p->id;
    a.property = prop;
    a.data = data.data();
    a.length = static_cast<uint16_t>(data.size());
    const int r = object_write_property(layer_, &a, nullptr);
    return r == 0 ? 0u : a.err_code;
  };
  // Reliability only while out of service.
  EXPECT_EQ(write(PROP_RELIABILITY, "91 0C"), 40u);
  EXPECT_EQ(write(PROP_OUT_OF_SERVICE, "11"), 0u);
  flush();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{ucov(0, "41 AC 00 00", "10")});
  EXPECT_EQ(write(PROP_RELIABILITY, "91 0C"), 0u);
  flush();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{ucov(0, "41 AC 00 00", "50")});
  EXPECT_EQ(write(PROP_RELIABILITY, "91 07"), 0u);  // still a fault: nothing
  EXPECT_EQ(write(PROP_RELIABILITY, "00"), 0u);     // NULL changes nothing
  EXPECT_EQ(write(PROP_RELIABILITY, "93 01 00 00"), 37u);
  EXPECT_EQ(write(PROP_OUT_OF_SERVICE, "91 01"), 9u);
  flush();
  EXPECT_TRUE(take().empty());
  // Back in service: Reliability clears with the flag.
  EXPECT_EQ(write(PROP_OUT_OF_SERVICE, "10"), 0u);
  flush();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{ucov(0)});
  EXPECT_EQ(object_reliability(p), 0);
}

TEST_F(CovTest, RecipientsMatchOnTheirSignificantOctets) {
  add_point(1);
  bacnet_address_t a{1, 1, {4, 0xAA}};
  bacnet_address_t b{1, 1, {4, 0x55}};  // same station, other octets behind the length
  ASSERT_EQ(subscribe(18, 1, false, 0, a), 0);
  ASSERT_EQ(subscribe(18, 1, false, 0, b), 0);
  EXPECT_EQ(dev_.sub_count, 1);
  const bacnet_address_t others[] = {{2, 1, {4}}, {1, 2, {4, 0}}, {1, 1, {5}}};
  for (const bacnet_address_t &o : others) ASSERT_EQ(subscribe(18, 1, false, 0, o), 0);
  EXPECT_EQ(dev_.sub_count, 4);
}

TEST_F(CovTest, SubscriptionLimitIndexAndActiveSubscriptions) {
  add_point(1);
  add_point(2);
  CaptureStdout();
  for (uint32_t i = 0; i < COV_SUBSCRIPTIONS_MAX; ++i) ASSERT_EQ(subscribe(i, 1 + i % 2, false, i % 3 == 0 ? 0 : 600), 0);
  EXPECT_EQ(subscribe(5000, 1, false, 0), -1);
  EXPECT_EQ(last_code_, 19u);
  // Removing from the middle keeps the index dense (ASan checks the blocks).
  for (uint32_t i = 0; i < COV_SUBSCRIPTIONS_MAX; i += 2) ASSERT_EQ(subscribe(i, 1, false, 0, k_peer, true), 0);
  EXPECT_EQ(dev_.sub_count, COV_SUBSCRIPTIONS_MAX / 2);
  for (uint32_t k = 0; k < dev_.sub_count; ++k) ASSERT_EQ(_sub(k)->index, k);
  pump();
  (void)GetCapturedStdout();
  (void)take();
  // Cancel all but one; read the list.
  for (uint32_t i = 3; i < COV_SUBSCRIPTIONS_MAX; i += 2) ASSERT_EQ(subscribe(i, 2, false, 0, k_peer, true), 0);
  ASSERT_EQ(dev_.sub_count, 1);
  uint8_t room[64];
  property_access_t a{};
  a.object_id = dev_.id;
  a.property = PROP_ACTIVE_COV_SUBSCRIPTIONS;
  a.data = room;
  a.room = sizeof room;
  const int n = object_read_active_cov_subscriptions_RR(&dev_, &a, nullptr);
  ASSERT_GT(n, 0);
  EXPECT_EQ(to_hex(bytes(room, room + n)),
            "0E 0E 1E 21 01 61 04 1F 0F 19 01 0F 1E 0C 00 80 00 02 19 55 1F 29 00 3A 02 58");
}

// An analog input of the value classes: Out_Of_Service reaches its
// subscribers with the out-of-service bit, a value change with the value.
TEST_F(CovTest, AnalogInputReportsOutOfServiceAndValue) {
  object_t *ai = object_create(object_cls_get_ai(), 0);
  ASSERT_NE(ai, nullptr);
  ASSERT_EQ(object_init(ai, 1, namechain_new(nullptr, "ai1", false), nullptr), 0);
  ASSERT_EQ(object_attach(layer_, ai), 0);
  cov_subscribe_req_t rq{18, object_id(0, 1), 0, 0, 0, 0, 0};
  ASSERT_EQ(object_cov_subscribe(layer_, &k_peer, &rq), 0);
  flush();
  const std::string head = "10 02 09 12 1C 02 00 00 7B 2C 00 00 00 01 39 00 4E 09 55 2E 44 ";
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{head + "00 00 00 00 2F 09 6F 2E 82 04 00 2F 4F"});
  object_out_of_service_set(ai, true);
  flush();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{head + "00 00 00 00 2F 09 6F 2E 82 04 10 2F 4F"});
  ai_present_value_set(ai, 21.5f);
  flush();
  EXPECT_EQ(sent_apdus(), std::vector<std::string>{head + "41 AC 00 00 2F 09 6F 2E 82 04 10 2F 4F"});
  EXPECT_EQ(object_detach(ai), 0);
  EXPECT_EQ(dev_.sub_count, 0);
  namechain_free(ai->name);
  object_destroy(ai);
}

}  // namespace
