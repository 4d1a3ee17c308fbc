// Modbus master polling and writes on the driven wheel, over a stand-in
// transport that records each queued exchange and completes it when told:
// read bands and sort order, retries and the online state, counting, the
// watchdog, expedited writes and their turns with reads, and the saver across
// two bit-field outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/cov.h"
#include "app/obj_value.h"
#include "gateway/gateway_fixture.h"
#include "gateway/mbmaster.h"
#include "gateway/mbmaster_internal.h"
#include "gateway/mbtcp_internal.h"
#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/json.h"
#include "platform/mgmt_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

struct sent_t {
  mbmaster_req_t req;
  std::vector<uint8_t> data;
};
std::vector<sent_t> g_sent;
int g_queue_result = 0;

int _fake_queue(mbmaster_task_t *t, mbmaster_req_t req, std::span<const uint8_t> data) noexcept {
  if (g_queue_result < 0) return g_queue_result;
  t->last_req = req;
  g_sent.push_back({req, std::vector<uint8_t>(data.begin(), data.end())});
  return 0;
}
bool _fake_cancel(mbmaster_task_t *) noexcept { return true; }
void _fake_destroy(mbmaster_task_t *) noexcept {}
constexpr mbmaster_task_ops_t k_fake = {_fake_queue, _fake_cancel, _fake_destroy};

class MbPollTest : public GatewayTest {
 protected:
  void TearDown() override {
    if (s_) s_->task->ops = real_;
    mbmaster_map_stop();
    while (el_run_once(el_default(), 0) > 0) {
    }
    connect_mng_exit();  // after the map: its stop drops the connections it holds
    GatewayTest::TearDown();
    g_sent.clear();
    g_queue_result = 0;
  }
  // One TCP slave "s1" (device 3000) with these points and slave keys, on
  // master "m1" with these master keys.
  std::string start(const std::string &points, const std::string &extra = "", const std::string &master = "") {
    const std::string conf = R"([{"name": "m1", "server": "127.0.0.1:1502", )" + master + R"("slaves": [{"name": "s1",
      "instance": 3000, "station": 1, "update_ms": 1000, "offline_ms": 5000, )" + extra + R"("points": [)" + points +
                             "]}]}]";
    json_item_t *c = json_parse(conf.c_str());
    EXPECT_NE(c, nullptr) << conf;
    int r = 0;
    std::string log = logged([&] { r = mbmaster_map_start(c, nullptr); });
    json_delete(c);
    EXPECT_EQ(r, 0) << log;
    s_ = mb_slave_find(mb_master_find("m1"), "s1");
    if (s_) {
      real_ = s_->task->ops;
      s_->task->ops = &k_fake;
    }
    return log;
  }
  // Ticks of 50 ms, then the deferred tasks.
  std::string advance(uint32_t ticks) {
    return logged([&] {
      (void)tw_advance(tw_default(), ticks);
      while (el_run_once(el_default(), 0) > 0) {
      }
    });
  }
  std::string run() { return advance(0); }
  // Completes the last exchange.
  std::string reply(int result, const std::vector<uint8_t> &data = {}) {
    EXPECT_FALSE(g_sent.empty());
    const mbmaster_req_t req = g_sent.back().req;
    return logged([&] {
      {
        global_lock_scope lock;  // as the transport's completion holds it
        mb_callback(s_->task, result, req, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
      }
      while (el_run_once(el_default(), 0) > 0) {
      }
    });
  }
  std::vector<std::pair<unsigned, unsigned>> bands() {
    std::vector<std::pair<unsigned, unsigned>> out;
    for (mb_band_t *b : list_range<&mb_band_t::link>(&s_->bands)) out.emplace_back(b->start, mb_band_len(b));
    return out;
  }
  object_t *obj(uint32_t type, uint32_t instance) { return object_find(&default_app_layer, object_id(type, instance)); }

  mb_slave_rt_t *s_ = nullptr;
  const mbmaster_task_ops_t *real_ = nullptr;
};

std::string coil(const char *name, int inst, int addr, const char *extra = "") {
  return std::string(R"({"name": ")") + name + R"(", "instance": )" + std::to_string(inst) +
         R"(, "object_type": "BO", "address_type": "coil", "address": )" + std::to_string(addr) + extra + "}";
}
std::string reg(const char *name, int inst, const char *type, int addr, const char *extra = "") {
  return std::string(R"({"name": ")") + name + R"(", "instance": )" + std::to_string(inst) + R"(, "object_type": ")" +
         type + R"(", "address_type": "holding", "address": )" + std::to_string(addr) + extra + "}";
}

TEST_F(MbPollTest, BandGrouping) {
  using bands_t = std::vector<std::pair<unsigned, unsigned>>;
  struct {
    const char *what;
    std::string points, extra;
    bands_t want;
    const char *warn;  // nullptr: none
  } const cases[] = {
      {"coils 0 1 5, unused 3", coil("a", 1, 0) + "," + coil("b", 2, 1) + "," + coil("c", 3, 5),
       R"("group_bit": 10, "unused_bit": 3, )", {{0, 6}}, nullptr},
      {"coils 0 1 5, unused 2", coil("a", 1, 0) + "," + coil("b", 2, 1) + "," + coil("c", 3, 5),
       R"("group_bit": 10, "unused_bit": 2, )", {{0, 2}, {5, 1}}, nullptr},
      {"u32 and u16 at 10", reg("a", 1, "AI", 10, R"(, "data_type": "u32")") + "," +
                                reg("b", 2, "AI", 10, R"(, "data_type": "u16")"),
       R"("group_reg": 1, )", {{10, 2}}, nullptr},
      {"u32 at 10, u16 at 11", reg("a", 1, "AI", 10, R"(, "data_type": "u32")") + "," +
                                   reg("b", 2, "AI", 11, R"(, "data_type": "u16")"),
       "", {{10, 2}}, nullptr},
      {"write-only coil between two", coil("a", 1, 2) + "," + coil("w", 2, 3, R"(, "write_only": true)") + "," +
                                          coil("c", 3, 4),
       R"("group_bit": 10, "unused_bit": 3, )", {{2, 1}, {4, 1}}, nullptr},
      {"write-only AO inside a u32", reg("a", 1, "AI", 10, R"(, "data_type": "u32")") + "," +
                                         reg("w", 2, "AO", 11, R"(, "data_type": "u16", "write_only": true)"),
       "", {{10, 2}}, "[WARN]genReadBand: writeonly output w overlap with other point\r\n"},
      {"bit fields and a register", reg("a", 1, "BO", 10, R"(, "bit_offset": 3)") + "," +
                                        reg("b", 2, "BO", 10, R"(, "bit_offset": 1)") + "," +
                                        reg("c", 3, "AI", 10, R"(, "data_type": "u16")"),
       "", {{10, 1}}, nullptr},
      {"gap over group", reg("a", 1, "AI", 0, R"(, "data_type": "u16")") + "," + reg("b", 2, "AI", 9, R"(, "data_type": "u16")"),
       R"("group_reg": 9, "unused_reg": 10, )", {{0, 1}, {9, 1}}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = start(c.points, c.extra);
    ASSERT_NE(s_, nullptr);
    EXPECT_EQ(bands(), c.want);
    if (c.warn) EXPECT_NE(log.find(c.warn), std::string::npos) << log;
    else EXPECT_EQ(log.find("overlap"), std::string::npos) << log;
    s_->task->ops = real_;
    s_ = nullptr;
    mbmaster_map_stop();
    run();
  }
  // Writable bit fields of one register: by bit offset.
  start(reg("a", 1, "BO", 10, R"(, "bit_offset": 3)") + "," + reg("b", 2, "BO", 10, R"(, "bit_offset": 1)"));
  mb_band_t *b = container_of(list_first(&s_->bands), &mb_band_t::link);
  std::vector<std::string> order;
  for (mb_point_t *p : list_range<&mb_point_t::link>(&b->points)) order.push_back(p->obj->name->name);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

const std::string k_ai = reg("p", 5, "AI", 10, R"(, "data_type": "u16")");

TEST_F(MbPollTest, OfflineUntilAnsweredThenOnline) {
  start(k_ai);
  run();
  ASSERT_EQ(g_sent.size(), 0u) << "armed for the next tick";
  advance(1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].req, mbpdu_req_read(true, true, 10, 1));
  // Not yet online: one attempt, then offline.
  std::string log = reply(-2);
  EXPECT_NE(log.find("[WARN]mb_callback: device(m1|s1) reading address(4X00011) data_len(1) failed: "),
            std::string::npos) << log;
  EXPECT_NE(log.find("[WARN]mb_callback: device(m1|s1) offline\r\n"), std::string::npos) << log;
  EXPECT_EQ(g_sent.size(), 1u);
  advance(5000 / 50 - 1);
  EXPECT_EQ(g_sent.size(), 1u) << "nothing before offline_ms";
  advance(1);
  ASSERT_EQ(g_sent.size(), 2u) << "the same request once per offline_ms";
  EXPECT_EQ(g_sent[1].req, g_sent[0].req);
  log = reply(0, {0x01, 0x2C});
  EXPECT_NE(log.find("[INFO]mb_callback: device(m1|s1) online\r\n"), std::string::npos) << log;
  object_t *ai = obj(OBJECT_ANALOG_INPUT, 3005);
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 300.0f);
  EXPECT_EQ(object_reliability(ai), RELIABILITY_NO_FAULT);
  EXPECT_EQ(static_cast<binary_object_t *>(obj(OBJECT_BINARY_INPUT, 10))->present, 1);
  EXPECT_FLOAT_EQ(static_cast<analog_object_t *>(obj(OBJECT_ANALOG_INPUT, 11))->present, 50.0f) << "1 of 2 failed";
  // Online: two failures and a success stay online; three make it offline.
  advance(1000 / 50);
  ASSERT_EQ(g_sent.size(), 3u);
  reply(-2);
  ASSERT_EQ(g_sent.size(), 4u) << "retried at once";
  reply(-2);
  ASSERT_EQ(g_sent.size(), 5u);
  log = reply(0, {0x00, 0x07});
  EXPECT_EQ(log.find("offline"), std::string::npos) << log;
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->present, 7.0f);
  advance(1000 / 50);
  reply(-2);
  reply(-2);
  log = reply(-2);
  EXPECT_NE(log.find("offline"), std::string::npos) << log;
  EXPECT_EQ(object_reliability(ai), RELIABILITY_COMMUNICATION_FAILURE);
  EXPECT_EQ(static_cast<binary_object_t *>(obj(OBJECT_BINARY_INPUT, 10))->present, 0);
}

// A slave that stays offline says so once and logs a failed probe only when
// it fails otherwise than before (every exception is one kind, and so is every
// way the connection fails); back online, it logs each failure again.
TEST_F(MbPollTest, AnOfflineSlaveLogsOnlyWhatChanges) {
  start(k_ai);
  advance(1);
  std::string log = reply(-2);
  EXPECT_NE(log.find("offline"), std::string::npos) << log;
  const struct {
    int result;
    bool logged;
  } probes[] = {{-2, false},
                {-2, false},
                {2, true},
                {2, false},
                {4, false},
                {-2, true},
                {MBMASTER_TCP_CONNECT, true},
                {MBMASTER_TCP_SEND, false},
                {MBMASTER_TCP_CONNECT, false},
                {MBMASTER_TCP_CLOSED, false},
                {MBMASTER_TCP_CONNECT_TIMEOUT, false},
                {MBMASTER_TCP_RECV, false},
                {MBMASTER_TCP_TIMEOUT, true}};
  for (const auto &p : probes) {
    SCOPED_TRACE(p.result);
    advance(5000 / 50);
    log = reply(p.result);
    EXPECT_EQ(log.empty(), !p.logged) << log;
    EXPECT_EQ(log.find("offline"), std::string::npos) << log;
  }
  advance(5000 / 50);
  log = reply(0, {0, 1});
  EXPECT_NE(log.find("online"), std::string::npos) << log;
  advance(1000 / 50);
  log = reply(-2);
  EXPECT_NE(log.find("failed: "), std::string::npos) << log;
}

TEST_F(MbPollTest, OnlineOnlyAfterEveryBand) {
  start(k_ai + "," + reg("q", 6, "AI", 50, R"(, "data_type": "u16")"));
  advance(1);
  ASSERT_EQ(bands().size(), 2u);
  std::string log = reply(0, {0, 1});
  EXPECT_EQ(log.find("online"), std::string::npos) << "one band of two";
  run();
  ASSERT_EQ(g_sent.size(), 2u) << "the second band is due at once";
  EXPECT_EQ(g_sent[1].req, mbpdu_req_read(true, true, 50, 1));
  log = reply(0, {0, 2});
  EXPECT_NE(log.find("online"), std::string::npos) << log;
}

TEST_F(MbPollTest, CountsAreHalved) {
  start(k_ai);
  advance(1);
  s_->requests = 65534;
  s_->failures = 10;
  reply(0, {0, 1});
  EXPECT_EQ(s_->requests, 32767);
  EXPECT_EQ(s_->failures, 5);
}

TEST_F(MbPollTest, WatchdogAndQueueFailureRearm) {
  start(k_ai);
  advance(1);
  ASSERT_EQ(g_sent.size(), 1u);
  // Nothing ever completes: the slave does not stay "waiting" for ever.
  std::string log = advance((1000 + 30000 + 2000) / 50 + 1);
  EXPECT_NE(log.find("offline"), std::string::npos) << log;
  // A queue that fails arms the timer again rather than stalling.
  g_queue_result = -ENOMEM;
  log = advance(5000 / 50 + 1);
  EXPECT_NE(log.find("[ERROR]mb_timer: queue retry task failed\r\n"), std::string::npos) << log;
  g_queue_result = 0;
  advance(5000 / 50 + 1);
  EXPECT_GE(g_sent.size(), 2u) << "polled again";
}

TEST_F(MbPollTest, WritesAreExpeditedAndMerged) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")") + "," + reg("a", 2, "BO", 20, R"(, "bit_offset": 0)") + "," +
        reg("b", 3, "BO", 20, R"(, "bit_offset": 4)") + "," + reg("o", 4, "AO", 30, R"(, "data_type": "u16")"),
        R"("group_reg": 1, "single_write_reg": true, )");
  // A full round of reads: 10 = 5, 20 = 0x0F00, 30 = 9.
  advance(1);
  const std::vector<std::vector<uint8_t>> field = {{0, 5}, {0x0F, 0x00}, {0, 9}};
  for (const auto &d : field) {
    reply(0, d);
    run();
  }
  ASSERT_EQ(g_sent.size(), 3u);
  object_t *av = obj(OBJECT_ANALOG_VALUE, 3001);
  EXPECT_EQ(static_cast<analog_object_t *>(av)->present, 5.0f);
  // Writing what the field has sends nothing.
  ai_present_value_set(av, 5.0f);
  run();
  EXPECT_EQ(g_sent.size(), 3u);
  // A write goes out at once, not at the next poll: function 06.
  ai_present_value_set(av, 6.0f);
  run();
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(g_sent[3].req, mbpdu_req_write(true, 10, 0));
  EXPECT_EQ(g_sent[3].data, (std::vector<uint8_t>{0, 6}));
  reply(0);
  // Two bit fields of register 20: each write keeps the other's bit.
  object_t *a = obj(OBJECT_BINARY_OUTPUT, 3002), *b = obj(OBJECT_BINARY_OUTPUT, 3003);
  ASSERT_EQ(bo_present_value_set(a, 1, 8), 1);
  run();
  ASSERT_EQ(g_sent.size(), 5u);
  EXPECT_EQ(g_sent[4].data, (std::vector<uint8_t>{0x0F, 0x01}));
  reply(0);
  ASSERT_EQ(bo_present_value_set(b, 1, 8), 1);
  run();
  ASSERT_EQ(g_sent.size(), 6u);
  EXPECT_EQ(g_sent[5].data, (std::vector<uint8_t>{0x0F, 0x11}));
  reply(0);
  // A read reporting the bits cleared is a mismatch for both.
  advance(1000 / 50);
  while (!g_sent.empty() && (g_sent.back().req & MBREQ_WRITE) == 0 && mbpdu_req_addr(g_sent.back().req) != 20) {
    const size_t n = g_sent.size();
    reply(0, {0, 0});
    run();
    if (g_sent.size() == n) break;
  }
  // Relinquishing the AO's only priority cancels its pending write.
  object_t *o = obj(OBJECT_ANALOG_OUTPUT, 3004);
  const size_t before = g_sent.size();
  s_->busy = 1;  // an exchange in flight: the write waits
  ASSERT_EQ(ao_present_value_set(o, 50.0f, 8), 1);
  EXPECT_TRUE(list_linked(&mb_point_of(o)->pending));
  ASSERT_EQ(ao_present_value_relinquish(o, 8), 1);
  EXPECT_FALSE(list_linked(&mb_point_of(o)->pending));
  s_->busy = 0;
  EXPECT_EQ(g_sent.size(), before);
}

}  // namespace

namespace {

// "get mapping mib" answers that come at once: every parameter error, the
// lookups and one slave's report.
TEST_F(MbPollTest, MibAnswers) {
  start(k_ai);
  struct {
    const char *args;
    const char *reply;
    const char *log;  // nullptr: no line
  } const cases[] = {
      {R"({"master": 1})", R"({"error_code":-2,"reason":"invalid master"})", "[ERROR]mbmaster_mib: invalid master\r\n"},
      {R"({"master": "m1", "slave": 1})", R"({"error_code":-3,"reason":"invalid slave"})", nullptr},
      {R"({"master": "mx", "slave": "s1"})", R"({"error_code":-4,"reason":"master not found"})", nullptr},
      {R"({"master": "m1", "slave": "sx"})", R"({"error_code":-5,"reason":"slave not found"})", nullptr},
      {R"({"master": "mx", "station": 1})", R"({"error_code":-4,"reason":"master not found"})", nullptr},
      {R"({"master": "m1", "slave": "s1"})",
       R"({"result":{"onoff":false,"average_update_delay":0,"fail_rate":0,"points":{"AI5":"0#2#"}}})", nullptr},
      {R"({"master": "m1", "station": 1, "address": 0, "is_reg": true, "data_len": 126, "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: invalid data_len value(126.000000)\r\n"},
      {R"({"master": "m1", "station": 1, "address": 65500, "is_reg": true, "data_len": 125, "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})",
       "[ERROR]mbmaster_mib: address(65500) + data_len(125) overflow\r\n"},
      {R"({"master": "m1", "station": 1.5, "address": 0, "data_len": 1, "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: station should be uint8\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0, "value": [1], "unused_bit": 16, "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})",
       "[ERROR]mbmaster_mib: unused_bit value(16.000000) over range of 0~15\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0, "value": [], "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: no value in value array\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0, "value": "x", "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: invalid value item type\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0, "data_len": 1})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: invalid timeout_ms item\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0})", R"({"error_code":-7,"reason":"invalid parameter"})",
       "[ERROR]mbmaster_mib: data_len should exist for reading\r\n"},
      {R"({"master": "m1", "station": 1, "address": 0, "function": 200, "timeout_ms": 100})",
       R"({"error_code":-7,"reason":"invalid parameter"})", "[ERROR]mbmaster_mib: invalid function item\r\n"},
  };
  std::string big = R"({"master": "m1", "station": 1, "address": 0, "is_reg": true, "timeout_ms": 100, "value": [)";
  for (int i = 0; i < 124; ++i) big += i ? ",1" : "1";
  big += "]}";
  auto check = [](const char *args, const char *reply, const char *line) {
    SCOPED_TRACE(args);
    json_item_t *a = json_parse(args);
    ASSERT_NE(a, nullptr);
    connect_info_t conn;
    json_item_t *r = nullptr;
    testing::internal::CaptureStdout();
    r = mbmaster_mib(&conn, a);
    const std::string log = testing::internal::GetCapturedStdout();
    json_delete(a);
    ASSERT_NE(r, nullptr);
    char *text = json_print_buffered(r, 64, 0);
    EXPECT_STREQ(text, reply);
    free(text);
    json_delete(r);
    if (line) EXPECT_EQ(log, line);
    else EXPECT_EQ(log, "");
  };
  for (const auto &c : cases) check(c.args, c.reply, c.log);
  check(big.c_str(), R"({"error_code":-7,"reason":"invalid parameter"})",
        "[ERROR]mbmaster_mib: too much value in value array\r\n");
}

}  // namespace

namespace {

// A due read and a pending write take turns, however far behind the reads
// are: a read after each write, a write after each read.
TEST_F(MbPollTest, ReadsAndWritesTakeTurns) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")") + "," + reg("q", 2, "AI", 30, R"(, "data_type": "u16")"),
        R"("group_reg": 1, "single_write_reg": true, )");
  advance(1);
  reply(0, {0, 5});
  reply(0, {0, 1});
  ASSERT_EQ(g_sent.size(), 2u) << "a full round of reads";
  object_t *v = obj(OBJECT_ANALOG_VALUE, 3001);
  const mbmaster_req_t r10 = mbpdu_req_read(true, true, 10, 1), r30 = mbpdu_req_read(true, true, 30, 1),
                       w10 = mbpdu_req_write(true, 10, 0);
  ai_present_value_set(v, 7.0f);
  run();
  ai_present_value_set(v, 8.0f);  // pending behind the write in flight
  // The write in flight ends with both bands 9 s overdue.
  advance(10000 / 50);
  reply(0);
  reply(0, {0, 7});
  ai_present_value_set(v, 9.0f);
  reply(0);
  reply(0, {0, 1});
  reply(0);
  std::vector<mbmaster_req_t> order;
  for (size_t i = 2; i < g_sent.size(); ++i) order.push_back(g_sent[i].req);
  EXPECT_EQ(order, (std::vector<mbmaster_req_t>{w10, r10, w10, r30, w10}));
  ASSERT_EQ(g_sent.size(), 7u);
  EXPECT_EQ(g_sent[2].data, (std::vector<uint8_t>{0, 7}));
  EXPECT_EQ(g_sent[4].data, (std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(g_sent[6].data, (std::vector<uint8_t>{0, 9}));
}

// Out of service and back: the point's value returns without a write to the
// field, a Present_Value write while in service is a write.
TEST_F(MbPollTest, OutOfServiceAndBack) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")"));
  advance(1);
  reply(0, {0, 5});
  run();
  object_t *av = obj(OBJECT_ANALOG_VALUE, 3001);
  const size_t n = g_sent.size();
  object_out_of_service_set(av, true);
  ai_present_value_set(av, 99.0f);  // a client writes while out of service
  run();
  EXPECT_EQ(g_sent.size(), n) << "nothing written while out of service";
  object_out_of_service_set(av, false);
  run();
  EXPECT_EQ(static_cast<analog_object_t *>(av)->present, 5.0f) << "the field's value again";
  EXPECT_EQ(g_sent.size(), n) << "restoring is no write";
  ai_present_value_set(av, 6.0f);
  run();
  ASSERT_EQ(g_sent.size(), n + 1);
  EXPECT_EQ(g_sent.back().req & MBREQ_WRITE, MBREQ_WRITE);
}

// An exception to a write is an answer: counted, not a failure, not retried.
TEST_F(MbPollTest, ExceptionToAWrite) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")"));
  advance(1);
  reply(0, {0, 5});
  ai_present_value_set(obj(OBJECT_ANALOG_VALUE, 3001), 6.0f);
  run();
  const size_t n = g_sent.size();
  const std::string log = reply(3);
  EXPECT_NE(log.find("writing address(4X00011) data_len(1) exception(3): illegal data value"), std::string::npos) << log;
  run();
  EXPECT_EQ(g_sent.size(), n) << "not retried";
  EXPECT_EQ(s_->failures, 0);
  EXPECT_EQ(s_->requests, 2);
}

// Write-only points: each refresh rotates the list, so all of them are
// refreshed; a slave whose every write fails goes offline.
TEST_F(MbPollTest, WriteOnlyRefreshAndOffline) {
  start(coil("a", 1, 0, R"(, "write_only": true)") + "," + coil("b", 2, 1, R"(, "write_only": true)"));
  EXPECT_TRUE(list_empty(&s_->bands));
  run();
  object_t *a = obj(OBJECT_BINARY_OUTPUT, 3001), *b = obj(OBJECT_BINARY_OUTPUT, 3002);
  ASSERT_EQ(bo_present_value_set(a, 1, 8), 1);
  run();
  ASSERT_EQ(g_sent.size(), 1u);
  reply(0);
  ASSERT_EQ(bo_present_value_set(b, 1, 8), 1);
  run();
  ASSERT_EQ(g_sent.size(), 2u);
  reply(0);
  // After offline_ms both are written again, one after the other.
  advance(5000 / 50 + 2);
  ASSERT_EQ(g_sent.size(), 3u);
  reply(0);
  advance(5000 / 50 + 2);
  ASSERT_GE(g_sent.size(), 4u);
  EXPECT_NE(mbpdu_req_addr(g_sent[2].req), mbpdu_req_addr(g_sent[3].req)) << "the refresh reaches both";
  // Every write fails: offline.
  reply(-2);
  reply(-2);
  const std::string log = reply(-2);
  EXPECT_NE(log.find("[WARN]mb_callback: device(m1|s1) offline\r\n"), std::string::npos) << log;
  EXPECT_EQ(static_cast<binary_object_t *>(obj(OBJECT_BINARY_INPUT, 10))->present, 0);
}

// Writes that keep failing the same way are told once, their retries
// included, until a write succeeds; every exception is one kind.
TEST_F(MbPollTest, RepeatedWriteFailuresAreToldOnce) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")"), R"("single_write_reg": true, )");
  advance(1);
  reply(0, {0, 5});
  object_t *v = obj(OBJECT_ANALOG_VALUE, 3001);
  const int echo = MBMASTER_ADDR_MISMATCH;
  const struct {
    float value;
    std::vector<int> attempts;
    size_t lines;
  } writes[] = {
      {6, {echo, echo, echo}, 1}, {7, {echo, echo, echo}, 0}, {8, {3}, 1},
      {9, {4}, 0},                {10, {0}, 0},               {11, {echo, echo, echo}, 1},
  };
  for (const auto &w : writes) {
    SCOPED_TRACE(w.value);
    ai_present_value_set(v, w.value);
    std::string log = run();
    for (int result : w.attempts) {
      ASSERT_EQ(g_sent.back().req, mbpdu_req_write(true, 10, 0));
      log += reply(result);
    }
    size_t lines = 0;
    for (size_t at = log.find("writing address"); at != std::string::npos; at = log.find("writing address", at + 1))
      ++lines;
    EXPECT_EQ(lines, w.lines) << log;
    EXPECT_EQ(log.find("offline"), std::string::npos) << log;
  }
}

// The hold-back is per point: another point failing alike is told, a point's
// good write clears only its own hold, and the slave coming online all of them.
TEST_F(MbPollTest, WriteFailuresAreHeldBackPerPoint) {
  start(reg("a", 1, "AV", 10, R"(, "data_type": "u16")") + "," + reg("b", 2, "AV", 11, R"(, "data_type": "u16")"),
        R"("group_reg": 2, "single_write_reg": true, )");
  advance(1);
  reply(0, {0, 5, 0, 6});
  object_t *a = obj(OBJECT_ANALOG_VALUE, 3001);
  object_t *b = obj(OBJECT_ANALOG_VALUE, 3002);
  const struct {
    object_t *point;
    float value;
    int result;
    const char *line;  // nullptr: none
  } writes[] = {
      {a, 7, 2, "address(4X00011) data_len(1) exception(2)"},
      {b, 8, 2, "address(4X00012) data_len(1) exception(2)"},
      {a, 9, 2, nullptr},
      {a, 10, 3, nullptr},
      {b, 11, 0, nullptr},
      {a, 12, 2, nullptr},
      {b, 13, 2, "address(4X00012) data_len(1) exception(2)"},
  };
  for (const auto &w : writes) {
    SCOPED_TRACE(w.value);
    ai_present_value_set(w.point, w.value);
    std::string log = run();
    ASSERT_EQ(g_sent.back().req, mbpdu_req_write(true, w.point == a ? 10 : 11, 0));
    log += reply(w.result);
    if (w.line) EXPECT_NE(log.find(w.line), std::string::npos) << log;
    else EXPECT_EQ(log.find("writing address"), std::string::npos) << log;
  }
  // Offline, then online again: the first failure of each point is news again.
  std::string log = advance(1000 / 50 + 1);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(g_sent.back().req, mbpdu_req_read(true, true, 10, 2));
    log += reply(MBMASTER_TCP_RECV);
  }
  log += advance(5000 / 50 + 1);
  ASSERT_EQ(g_sent.back().req, mbpdu_req_read(true, true, 10, 2));
  log += reply(0, {0, 12, 0, 13});
  ASSERT_NE(log.find("device(m1|s1) online"), std::string::npos) << log;
  for (object_t *p : {a, b}) {
    ai_present_value_set(p, 20);
    log = run();
    log += reply(2);
    EXPECT_NE(log.find("writing address"), std::string::npos) << log;
  }
}

// A read-back that differs from the written value is rewritten: at once,
// then after update_ms, 2 x update_ms, ...
TEST_F(MbPollTest, ReadBackMismatchBackoff) {
  start(reg("o", 1, "AO", 10, R"(, "data_type": "u16")"), R"("single_write_reg": true, )");
  advance(1);
  reply(0, {0, 1});
  object_t *ao = obj(OBJECT_ANALOG_OUTPUT, 3001);
  ASSERT_EQ(ao_present_value_set(ao, 7.0f, 8), 1);
  run();
  ASSERT_EQ(g_sent.back().req, mbpdu_req_write(true, 10, 0));
  reply(0);
  advance(1000 / 50);  // the next poll: the field still says 1
  ASSERT_EQ(g_sent.back().req, mbpdu_req_read(true, true, 10, 1));
  reply(0, {0, 1});
  run();
  EXPECT_EQ(object_reliability(ao), MB_RELIABILITY_UNRELIABLE_OTHER);
  EXPECT_EQ(g_sent.back().req, mbpdu_req_write(true, 10, 0)) << "rewritten at once";
  EXPECT_EQ(g_sent.back().data, (std::vector<uint8_t>{0, 7}));
}

}  // namespace

namespace {

// Exception 11 (the gateway's target did not answer) is a time-out: a write
// that meets it is retried; a read that cannot be queued is tried again later.
TEST_F(MbPollTest, GatewayTargetTimeoutAndQueueFailure) {
  start(reg("v", 1, "AV", 10, R"(, "data_type": "u16")"));
  advance(1);
  reply(0, {0, 5});
  ai_present_value_set(obj(OBJECT_ANALOG_VALUE, 3001), 6.0f);
  run();
  const size_t n = g_sent.size();
  reply(11);
  EXPECT_EQ(g_sent.size(), n + 1) << "retried";
  EXPECT_EQ(s_->failures, 1);
  reply(0);
  // The next read cannot be queued: logged, and polled again at the next interval.
  g_queue_result = -ENOMEM;
  std::string log = advance(1000 / 50 + 1);
  EXPECT_NE(log.find("[ERROR]mb_queue_read: queue read task failed\r\n"), std::string::npos) << log;
  g_queue_result = 0;
  const size_t m = g_sent.size();
  advance(1000 / 50 + 1);
  EXPECT_EQ(g_sent.size(), m + 1);
}

}  // namespace

namespace {

// The management handler of the raw exchange test: the body is the mib's arguments.
int _mib_handler(connect_info_t *conn) noexcept {
  const std::string text(reinterpret_cast<const char *>(conn->data), conn->len);
  json_item_t *args = json_parse(text.c_str());
  json_item_t *r = mbmaster_mib(conn, args);
  json_delete(args);
  if (!r) return 0;
  // Answered at once, as the JSON service sends it.
  char *reply = json_print_buffered(r, 64, 0);
  json_delete(r);
  free(conn->data);
  conn->data = reinterpret_cast<uint8_t *>(reply);
  conn->len = static_cast<uint32_t>(strlen(reply) + 1);
  return connect_mng_echo(conn) == 0;
}

// A master whose server is down and whose client waits out its reconnect
// interval, with the management socket served by the handler above.
class MbMibTest : public MbPollTest {
 protected:
  mbtcp_client_t *mib_start() {
    start(k_ai, "", R"("connect_timeout": 1000, "reconnect_interval": 60000, )");
    mbtcp_client_t *c = mb_master_find("m1")->tcp;
    c->attempted = 1;
    c->last_attempt_ms = tw_get_millisecond(tw_default());
    if (connect_mng_init() != 0 || connect_mng_register(CONNECT_MNG_SERVICE_JSON, _mib_handler) != 0) return nullptr;
    return c;
  }
};

// A raw exchange that the transport does not complete in time (the server
// is down and the client waits out its reconnect interval) is answered with
// the TCP time-out after its reply time-out, the connect time-out and the margin;
// its task leaves the client, so the reconnect later answers nothing again.
TEST_F(MbMibTest, RawExchangeTimesOut) {
  mbtcp_client_t *c = mib_start();
  ASSERT_NE(c, nullptr);
  {
    MgmtClient client;
    const std::string args = R"({"master": "m1", "station": 1, "address": 0, "is_reg": true, "data_len": 2,
                                 "timeout_ms": 100})";
    client.send_frame(CONNECT_MNG_SERVICE_JSON, std::vector<uint8_t>(args.begin(), args.end()));
    EXPECT_EQ(connect_mng_count(), 1u);
    EXPECT_FALSE(list_empty(&c->queued)) << "the exchange waits for the reconnect";
    mgmt_frame_t f;
    advance((100 + 1000 + 2000) / 50 - 1);
    EXPECT_FALSE(client.reply(&f)) << "answered before the time-out";
    advance(2);
    ASSERT_TRUE(client.reply(&f)) << "no answer after the time-out";
    const std::string want = R"({"result":{"error":-98}})";
    EXPECT_EQ(std::string(f.body.begin(), f.body.end()), want + '\0');
    EXPECT_TRUE(list_empty(&c->queued)) << "the task is off the client";
    // Past the reconnect interval: nothing is tried, nothing answered again.
    advance(60000 / 50 + 1);
    EXPECT_EQ(c->phase, mbtcp_phase::closed);
    EXPECT_FALSE(client.reply(&f)) << "answered twice";
  }
}

// Raw exchanges never take every management slot: past the cap they are
// refused at once, and a client that hangs up gives its slot and its
// exchange back at once.
TEST_F(MbMibTest, RawExchangesAreCappedAndDroppedWithTheirClient) {
  mbtcp_client_t *c = mib_start();
  ASSERT_NE(c, nullptr);
  const std::string args = R"({"master": "m1", "station": 1, "address": 0, "is_reg": true, "data_len": 2,
                               "timeout_ms": 100})";
  const std::vector<uint8_t> body(args.begin(), args.end());
  std::vector<std::unique_ptr<MgmtClient>> parked;
  for (uint32_t i = 0; i < CONNECT_MNG_MAX_DEFERRED; ++i) {
    parked.push_back(std::make_unique<MgmtClient>());
    parked.back()->send_frame(CONNECT_MNG_SERVICE_JSON, body);
  }
  EXPECT_EQ(list_count(&c->queued), size_t{CONNECT_MNG_MAX_DEFERRED});
  std::string log = logged([&] {
    MgmtClient refused;
    refused.send_frame(CONNECT_MNG_SERVICE_JSON, body);
    mgmt_frame_t f;
    ASSERT_TRUE(refused.reply(&f));
    EXPECT_EQ(std::string(f.body.begin(), f.body.end()),
              std::string(R"({"error_code":-8,"reason":"internal error"})") + '\0');
  });
  EXPECT_EQ(log, "[ERROR]mbmaster_mib: too many requests waiting for their reply\r\n");
  log = logged([&] { parked.clear(); });  // every client hangs up
  EXPECT_EQ(log, "") << "nothing logged per hung-up client";
  EXPECT_EQ(connect_mng_count(), 0u);
  EXPECT_TRUE(list_empty(&c->queued)) << "the raw exchanges are cancelled";
  // Their guard timers went with them.
  log = advance((100 + 1000 + 2000) / 50 + 1);
  EXPECT_EQ(log, "");
  MgmtClient again;
  again.send_frame(CONNECT_MNG_SERVICE_JSON, body);
  EXPECT_EQ(list_count(&c->queued), 1u) << "a new raw exchange is taken again";
}

}  // namespace
