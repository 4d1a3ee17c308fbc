// Free-client scripts with real Lua on the thread pool and the driven wheel:
// the script contract, the start task and the run queue, timers and early
// wake-ups by BACnet writes, bus stops, and the library's argument rules
// (checked inside the scripts, which stop their bus with the first mismatch);
// the runner's linger for a fast bus's next completion.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cov.h"
#include "app/obj_value.h"
#include "app/tag.h"
#include "gateway/freeclient.h"
#include "gateway/freeclient_internal.h"
#include "gateway/gateway_fixture.h"
#include "platform/global_lock.h"
#include "platform/json.h"
#include "platform/tcpconn.h"
#include "platform/tp.h"

#if ROUTERD_HAVE_LUA

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Tasks that keep every pool worker until released.
struct pool_blocker_t {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool blocked = false;
  el_task_t tasks[TP_WORKERS];
};
pool_blocker_t g_block;

void _blocked_task(el_task_t *) noexcept {
  pthread_mutex_lock(&g_block.mutex);
  while (g_block.blocked) pthread_cond_wait(&g_block.cond, &g_block.mutex);
  pthread_mutex_unlock(&g_block.mutex);
}

void pool_block(bool on) {
  pthread_mutex_lock(&g_block.mutex);
  g_block.blocked = on;
  pthread_cond_broadcast(&g_block.cond);
  pthread_mutex_unlock(&g_block.mutex);
  if (!on) return;
  for (el_task_t &t : g_block.tasks) {
    t.handler = _blocked_task;
    (void)tp_dispatch_task(tp_default(), &t);
  }
}

// Points of every device: 1 AV writable, 2 AI, 3 BV writable, 4 MV writable
// (3 states), 5 AO.
constexpr const char k_points[] = R"([
  {"name": "w", "instance": 0, "tag": "t1", "object_type": "AV"},
  {"name": "a", "instance": 1, "tag": "t2", "object_type": "AI"},
  {"name": "b", "instance": 2, "tag": "t3", "object_type": "BV"},
  {"name": "m", "instance": 3, "tag": "t4", "object_type": "MV", "state_texts": ["x", "y", "z"]},
  {"name": "o", "instance": 4, "tag": "t5", "object_type": "AO"}])";

// A TCP bus named name (device instance = 1000 * n) on server.
std::string bus_json(const std::string &name, int n, const std::string &script = "s1",
                     const std::string &server = "127.0.0.1:1", const std::string &extra = "") {
  return R"({"name": ")" + name + R"(", "type": 2, "server": ")" + server + R"(", )" + extra + R"("tag": ")" + name +
         R"(", "script": ")" + script + R"(", "fcdevices": [{"name": "d", "instance": )" + std::to_string(1000 * n) +
         R"(, "tag": "dt", "fcpoints": )" + k_points + "}]}";
}

// Each callback counts into point 2, puts its result into point 1 and sends
// again at once, with a time-out of ms.
std::string retry_script(int ms) {
  const std::string call = "orvel.sndrcvtcp(\"q\", 1, 10, " + std::to_string(ms) + ", again)";
  return R"LUA(
    local n = 0
    local function again(bus, result, data)
      n = n + 1
      orvel.updatepoint(1, 2, n)
      orvel.updatepoint(1, 1, result)
      )LUA" + call + R"LUA(
    end
    return 2, function(bus)
      orvel.onoff(1, true)
      )LUA" + call + R"LUA(
    end)LUA";
}

// Runs body (line 3 on) every 100 ms with the device online.
std::string tick_script(const std::string &body) {
  return "\n    local function tick(bus)" + body + R"LUA(
      orvel.timer(nil, 100, tick)
    end
    return 2, function(bus)
      orvel.onoff(1, true)
      orvel.timer(nil, 100, tick)
    end)LUA";
}

int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FreeClientRuntimeTest : public GatewayTest {
 protected:
  void TearDown() override {
    freeclient_map_stop();
    (void)el_run_once(el_default(), 0);
    tp_stop(tp_default());
    GatewayTest::TearDown();
  }
  // Starts the module with the scripts {name: text} and the buses.
  int start(const std::vector<std::pair<std::string, std::string>> &scripts, const std::vector<std::string> &buses,
            std::string *log = nullptr) {
    std::string text = R"({"script": {}, "fcbus": [)";
    for (size_t i = 0; i < buses.size(); ++i) text += (i ? "," : "") + buses[i];
    text += "]}";
    json_item_t *c = json_parse(text.c_str());
    EXPECT_NE(c, nullptr) << text;
    json_item_t *s = json_get_object_item(c, "script");
    for (const auto &[name, body] : scripts) (void)json_add_item_to_object(s, name.c_str(), json_create_string(body.c_str()));
    int r = 0;
    std::string out = logged([&] {
      r = freeclient_map_start(c, nullptr);
      fc_runtime_wait_idle();
    });
    json_delete(c);
    if (log) *log = out;
    return r;
  }
  // Runs the wheel for ms and lets the scripts finish what came due.
  std::string advance(uint64_t ms) {
    return logged([&] {
      for (uint64_t t = 0; t < ms; t += TW_TICK_MS) {
        app_advance_ms(TW_TICK_MS);
        fc_runtime_wait_idle();
      }
    });
  }
  std::string mib_scripts() {
    json_item_t *req = json_parse(R"({"script": 1})");
    connect_info_t conn{};
    json_item_t *reply = nullptr;
    {
      global_lock_scope lock;
      reply = freeclient_mib(&conn, req);
    }
    char *t = reply ? json_print_buffered(reply, 256, 0) : nullptr;
    std::string out = t ? t : "";
    free(t);
    json_delete(reply);
    json_delete(req);
    return out;
  }
  // Present_Value of point i (1-based) of the device numbered n.
  object_t *obj(int n, int i) {
    static constexpr uint32_t k_types[] = {OBJECT_ANALOG_VALUE, OBJECT_ANALOG_INPUT, OBJECT_BINARY_VALUE,
                                           OBJECT_MULTI_STATE_VALUE, OBJECT_ANALOG_OUTPUT};
    return object_find(&default_app_layer,
                       object_id(k_types[i - 1], 1000 * static_cast<uint32_t>(n) + static_cast<uint32_t>(i - 1)));
  }
  float analog(int n, int i) { return static_cast<analog_object_t *>(obj(n, i))->present; }
  int write_real(object_t *o, float f, uint8_t priority = 16) {
    uint8_t v[8];
    return write(o, PROP_PRESENT_VALUE, v, encode_application_real(v, f), priority);
  }
  int write_out_of_service(object_t *o, bool on) {
    uint8_t v[2];
    return write(o, PROP_OUT_OF_SERVICE, v, encode_application_boolean(v, on), 16);
  }
  int write(object_t *o, uint32_t property, uint8_t *v, int len, uint8_t priority) {
    property_access_t a{};
    a.object_id = o->id;
    a.property = property;
    a.data = v;
    a.length = static_cast<uint16_t>(len);
    a.priority = priority;
    const int lk = global_lock();
    const int r = object_write_property(o->owner, &a, nullptr);
    if (lk == 0) global_unlock();
    return r;
  }
};

TEST_F(FreeClientRuntimeTest, ContractTexts) {
  struct row_t {
    const char *text;
    const char *line;
  };
  const row_t rows[] = {
      {"return function() end", "[ERROR]s1 init: no startup function return\r\n"},
      {"return 'x', function() end", "[ERROR]s1 init: no script type return\r\n"},
      {"return 2", "[ERROR]s1 init: no startup function return\r\n"},
      {"orvel.now() orvel.timer(nil, 1, print) return 2, print", "invalid context"},
      {"return (", "[ERROR]s1 init: s1:1: unexpected symbol near <eof>\r\n"},
      {"\x1bLua", "attempt to load a binary chunk"},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.text);
    std::string log;
    EXPECT_EQ(start({{"s1", r.text}}, {bus_json("b1", 1)}, &log), -1);
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    freeclient_map_stop();
  }
  std::string log;
  EXPECT_EQ(start({{"s1", "return 3, function() end"}, {"s2", "return 1, function() end"}}, {bus_json("b1", 1)}, &log),
            0)
      << log;
  // The unused script went; a startup without continuation stops its bus.
  EXPECT_NE(log.find("s1: neither timer nor communication task queued\r\n"), std::string::npos) << log;
  EXPECT_EQ(mib_scripts().find("\"s2\""), std::string::npos);
  EXPECT_NE(mib_scripts().find(R"("s1":{"b1":{"error":"neither timer nor communication task queued"}})"),
            std::string::npos)
      << mib_scripts();
}

TEST_F(FreeClientRuntimeTest, TimerAndEarlyWakeUpByAWrite) {
  const char *script = R"LUA(
    local n = 0
    local function tick(bus)
      n = n + 1
      local d, p, v = orvel.firstwrite()
      orvel.updatepoint(1, 2, v or -n)
      orvel.timer(100, 5000, tick)
    end
    return orvel.interface_tcp, function(bus)
      orvel.onoff(1, true)
      orvel.timer(100, 5000, tick)
    end)LUA";
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1)}), 0);
  EXPECT_EQ(object_reliability(obj(1, 2)), RELIABILITY_COMMUNICATION_FAILURE);
  (void)advance(1000);
  EXPECT_EQ(object_reliability(obj(1, 2)), RELIABILITY_COMMUNICATION_FAILURE) << "ran before its time";
  ASSERT_EQ(write_real(obj(1, 1), 7.f), 0);
  (void)advance(50);
  EXPECT_EQ(analog(1, 2), 7.f);
  EXPECT_EQ(object_reliability(obj(1, 2)), RELIABILITY_NO_FAULT);
  // Without writes the late time holds.
  (void)advance(4900);
  EXPECT_EQ(analog(1, 2), 7.f);
  (void)advance(100);
  EXPECT_EQ(analog(1, 2), -2.f);
}

TEST_F(FreeClientRuntimeTest, BusesDueTogetherRunInQueueOrder) {
  const char *script = R"LUA(
    local n = 0
    return 2, function(bus)
      orvel.onoff(1, true)
      orvel.timer(nil, 100, function(b)
        n = n + 1
        orvel.updatepoint(1, 2, n)
        orvel.timer(nil, 100000, print)
      end)
    end)LUA";
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1), bus_json("b2", 2), bus_json("b3", 3)}), 0);
  // Every worker busy: all three buses are queued before the runner starts.
  pool_block(true);
  (void)logged([&] { app_advance_ms(100); });
  pool_block(false);
  (void)logged([&] { fc_runtime_wait_idle(); });
  EXPECT_EQ(analog(1, 2), 1.f);
  EXPECT_EQ(analog(2, 2), 2.f);
  EXPECT_EQ(analog(3, 2), 3.f);
}

TEST_F(FreeClientRuntimeTest, AnErrorStopsItsBusOnly) {
  const std::string script = tick_script(R"LUA(
      if bus.tag == "bad" then error("boom") end
      local v = orvel.pointvalue(1, 2) or 0
      orvel.updatepoint(1, 2, v + 1))LUA");
  ASSERT_EQ(start({{"s1", script}}, {bus_json("bad", 1), bus_json("good", 2)}), 0);
  std::string log = advance(300);
  EXPECT_NE(log.find("s1:3: boom\nstack traceback:"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO]freeclient bus:bad device:d offline\r\n"), std::string::npos) << log;
  EXPECT_EQ(analog(2, 2), 3.f);
  EXPECT_EQ(object_reliability(obj(1, 2)), RELIABILITY_COMMUNICATION_FAILURE);
  const std::string mib = mib_scripts();
  EXPECT_NE(mib.find(R"("bad":{"error":"s1:3: boom)"), std::string::npos) << mib;
  EXPECT_NE(mib.find(R"("good":{})"), std::string::npos) << mib;
  (void)advance(100);
  EXPECT_EQ(analog(2, 2), 4.f);
}

TEST_F(FreeClientRuntimeTest, LibraryArguments) {
  // Each row: a call that must fail with the text, or succeed.
  const char *script = R"LUA(
    local function fails(text, f, ...)
      local ok, e = pcall(f, ...)
      if ok or not string.find(e, text, 1, true) then error("case " .. text .. " got " .. tostring(e), 0) end
    end
    local function same(a, b, what)
      if a ~= b then error(what .. ": " .. tostring(a) .. " ~= " .. tostring(b), 0) end
    end
    local cb = function() end
    return 2, function(bus)
      same(bus.type, 2, "type")
      same(bus.baudrate, 1, "baudrate")
      same(bus.devices[1].points[4].max_value, 3, "max_value")
      same(bus.devices[1].points[2].read_only, true, "read_only")
      same(bus.devices[1].points[5].commandable, true, "commandable")
      same(bus.devices[1].points[1].obj_type, "a", "obj_type")
      bus.mine = 5
      fails("write to read-only table", function() orvel.now = 1 end)
      fails("invalid interface type(2)", orvel.sndrcv485, "x", 0, 0, 1, cb)
      fails("minimum read length should be less than 4096", orvel.sndrcvtcp, nil, 5000, 100, 1000, cb)
      fails("NaN is invalid for analog", orvel.updatepoint, 1, 2, 0/0)
      fails("value(4) out of range of 1~3", orvel.updatepoint, 1, 4, 4)
      fails("reliability(70000) out of range of 0~65535", orvel.updatepoint, 1, 2, nil, 70000)
      same(orvel.rs485_maxlength, 2048, "rs485_maxlength")
      same(orvel.tcperror_connect, -4, "tcperror_connect")
      local v, r = orvel.pointvalue(1, 2)
      same(v, nil, "no value yet")
      same(r, nil, "no reliability yet")
      orvel.updatepoint(1, 2, nil)
      orvel.updatepoint(1, 2, nil, 7)
      v, r = orvel.pointvalue(1, 2)
      same(v, nil, "reliability alone")
      same(r, 7, "reliability")
      orvel.updatepoint(1, 99, 1)
      orvel.updatepoint(1, 3, 0)
      same(orvel.pointvalue(1, 3), true, "0 is true")
      same(orvel.devicestatus(1), false, "offline")
      orvel.onoff(1, true)
      same(orvel.devicestatus(1), true, "queued online")
      orvel.onoff(1, false)
      same(orvel.devicestatus(1), false, "cancelled")
      same(orvel.devicestatus(2), nil, "no device 2")
      orvel.onoff(1, true)
      same(select("#", orvel.firstwrite()), 3, "three results")
      orvel.timer(nil, 100, function(b)
        same(b.mine, 5, "own field kept")
        local d, p, x = orvel.firstwrite()
        same(p, 5, "most recent first")
        same(x, 9, "commanded value")
        d, p, x = orvel.firstwrite()
        same(p, 1, "then the older")
        same(x, 2, "written value")
        same(orvel.getwrite(1, 5), 9, "still commanded")
        same(orvel.getwrite(1, 2), nil, "read-only")
        orvel.updatepoint(1, 2, 1)
        orvel.timer(nil, 100000, print)
      end)
    end)LUA";
  std::string log;
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1)}, &log), 0) << log;
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
  ASSERT_EQ(write_real(obj(1, 1), 2.f), 0);
  ASSERT_EQ(write_real(obj(1, 5), 9.f, 8), 0);
  log = advance(100);
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts() << log;
  EXPECT_EQ(analog(1, 2), 1.f);
}

TEST_F(FreeClientRuntimeTest, ConnectRefusedAtOnceReachesTheCallback) {
  const char *script = R"LUA(
    return 2, function(bus)
      orvel.onoff(1, true)
      orvel.sndrcvtcp("hello", 1, 10, 1000, function(b, result, data)
        orvel.updatepoint(1, 2, result)
        orvel.updatepoint(1, 1, #data)
        orvel.timer(nil, 100000, print)
      end)
    end)LUA";
  std::string log;
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1, "s1", "255.255.255.255:502")}, &log), 0) << log;
  EXPECT_EQ(analog(1, 2), -4.f) << log;
  EXPECT_EQ(analog(1, 1), 0.f);
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
}

TEST_F(FreeClientRuntimeTest, ARetryFromTheCallbackWaitsOutTheReconnectInterval) {
  // The server's address is refused by the connect itself.
  const std::string script = retry_script(1000);
  const auto attempts = [](const std::string &log) { return occurrences(log, "connect failed("); };
  std::string log;
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1, "s1", "255.255.255.255:502", R"("reconnect_interval": 1000, )")},
                  &log),
            0);
  EXPECT_EQ(attempts(log), 1) << log;
  EXPECT_EQ(analog(1, 2), 1.f) << "the retry did not wait";
  log = advance(950);
  EXPECT_EQ(analog(1, 2), 1.f);
  EXPECT_EQ(attempts(log), 0) << log;
  // The interval is over: the waiting exchange fails as a connect, and its
  // retry is the next attempt.
  log = advance(50);
  EXPECT_EQ(analog(1, 2), 3.f);
  EXPECT_EQ(analog(1, 1), -4.f);
  EXPECT_EQ(attempts(log), 1) << log;
  log = advance(3000);
  EXPECT_EQ(analog(1, 2), 9.f);
  EXPECT_EQ(attempts(log), 3) << log;
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
}

// The log limiter's clock in the flapping test.
uint32_t g_log_ms = 0;
uint32_t _log_clock() noexcept { return g_log_ms; }

TEST_F(FreeClientRuntimeTest, AFlappingDeviceIsHeldBackAloneInTheLog) {
  // b1's device flips at every tick; b2's comes online once, meanwhile.
  const char *script = R"LUA(
    local function flip(bus)
      bus.on = not bus.on
      orvel.onoff(1, bus.on)
      orvel.timer(nil, 50, flip)
    end
    return 2, function(bus)
      if bus.tag == "b2" then
        orvel.timer(nil, 500, function() orvel.onoff(1, true) orvel.timer(nil, 100000, print) end)
      else
        orvel.timer(nil, 50, flip)
      end
    end)LUA";
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1), bus_json("b2", 2)}), 0);
  log_limit_set(true, _log_clock);
  const std::string log = advance(1000);
  g_log_ms += LOG_SITE_WINDOW_MS;
  const std::string later = advance(TW_TICK_MS);
  log_limit_set(false);
  EXPECT_EQ(occurrences(log, "[INFO]freeclient bus:b1 device:d "), static_cast<int>(LOG_SITE_BURST)) << log;
  EXPECT_EQ(occurrences(log, "[INFO]freeclient bus:b2 device:d online\r\n"), 1) << log;
  EXPECT_EQ(later, "[INFO]freeclient: held back 10 more lines like \"bus:%s device:%s %s\"\r\n"
                   "[INFO]freeclient bus:b1 device:d online\r\n");
}

TEST_F(FreeClientRuntimeTest, OutOfServiceRelinquishesTheCommandInTheField) {
  // The script hands what it fetches for point 5 (AO) to point 2: the
  // written value, or -1 for a write without value.
  const std::string script = tick_script(R"LUA(
      local d, p, v = orvel.firstwrite()
      if p == 5 then orvel.updatepoint(1, 2, v or -1) end)LUA");
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1)}), 0);
  ASSERT_EQ(write_real(obj(1, 5), 9.f, 8), 0);
  (void)advance(100);
  EXPECT_EQ(analog(1, 2), 9.f);
  ASSERT_EQ(write_out_of_service(obj(1, 5), true), 0);
  (void)advance(100);
  EXPECT_EQ(analog(1, 2), -1.f) << "the script was not told";
  // Back in service the active priority commands the field again.
  ASSERT_EQ(write_out_of_service(obj(1, 5), false), 0);
  (void)advance(100);
  EXPECT_EQ(analog(1, 2), 9.f);
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
}

TEST_F(FreeClientRuntimeTest, StopDuringAStartupWaitsForIt) {
  const char *script = R"LUA(
    return 2, function(bus)
      local x = 0
      for i = 1, 100000 do x = x + i end
      orvel.timer(nil, 100, print)
    end)LUA";
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1), bus_json("b2", 2)}), 0);
  // Restart and stop at once, while the first startup still counts.
  freeclient_map_stop();
  json_item_t *c = json_parse(("{\"script\": {}, \"fcbus\": [" + bus_json("b1", 1) + "]}").c_str());
  (void)json_add_item_to_object(json_get_object_item(c, "script"), "s1", json_create_string(script));
  ASSERT_EQ(freeclient_map_start(c, nullptr), 0);
  json_delete(c);
  freeclient_map_stop();
  EXPECT_EQ(object_count(&default_app_layer), 1u);
}

TEST_F(FreeClientRuntimeTest, KeptErrorTextIsBounded) {
  const char *script = R"LUA(
    return 2, function(bus)
      orvel.timer(nil, 100, print)
      error(string.rep("x", 4e5))
    end)LUA";
  ASSERT_EQ(start({{"s1", script}}, {bus_json("b1", 1)}), 0);
  fc_bus_rt_t *b = fc_bus_find("b1");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->error, nullptr);
  EXPECT_LE(strlen(b->error), 1024u);
  EXPECT_EQ(b->table, FC_NOREF);
}

TEST_F(FreeClientRuntimeTest, BusTablesLieOutsideTheScriptBudget) {
  // 1000 points with long tags: their tables alone would fill the budget.
  const std::string tag(200, 't');
  std::vector<std::string> buses;
  for (int b = 0; b < 10; ++b) {
    std::string points;
    for (int i = 0; i < 100; ++i)
      points += std::string(i ? "," : "") + R"({"name": "p)" + std::to_string(i) + R"(", "instance": )" +
                std::to_string(i) + R"(, "tag": ")" + tag + R"(", "object_type": "AI"})";
    buses.push_back(R"({"name": "b)" + std::to_string(b) + R"(", "type": 2, "server": "127.0.0.1:1", "tag": "x", )"
                    R"("script": "s1", "fcdevices": [{"name": "d", "instance": )" + std::to_string(1000 * (b + 1)) +
                    R"(, "tag": "dt", "fcpoints": [)" + points + "]}]}");
  }
  const char *script = R"LUA(
    return 2, function(bus)
      orvel.onoff(1, true)
      orvel.updatepoint(1, 100, #bus.devices[1].points[100].tag)
      orvel.timer(nil, 100000, print)
    end)LUA";
  std::string log;
  ASSERT_EQ(start({{"s1", script}}, buses, &log), 0) << log;
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
  EXPECT_GT(fc_script_mem_limit(), FC_SCRIPT_BUDGET);
  for (int b = 0; b < 10; ++b)
    EXPECT_EQ(static_cast<analog_object_t *>(
                  object_find(&default_app_layer, object_id(OBJECT_ANALOG_INPUT, 1000 * (b + 1) + 99)))
                  ->present,
              200.f);
}

// ---- the runner's linger --------------------------------------------------------

// The runner's clock in the linger tests: it moves only when a test moves it.
std::atomic<uint64_t> g_clock{1000000000};
uint64_t _test_clock() noexcept { return g_clock.load(); }

// Twice the runner's longest linger, so a gap this long is slow.
constexpr uint64_t k_slow_ns = 400000;

// Accepts connections into its backlog and never answers: an exchange ends
// only by its time-out on the driven wheel.
struct silent_server_t {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  silent_server_t() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 64) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~silent_server_t() { close(fd); }
};

// Every exchange times out after 100 ms.
const std::string k_exchanges = retry_script(100);

// Runs f; should it not return within 10 s, releases the pool and moves the
// clock past the linger's bound, so that it can. True: f returned in time.
template <class F>
bool within(F &&f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false, fired = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return done; })) {
      fired = true;
      pool_block(false);
      g_clock += k_slow_ns;
    }
  });
  f();
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return !fired;
}

class FreeClientLingerTest : public FreeClientRuntimeTest {
 protected:
  void TearDown() override {
    pool_block(false);
    EXPECT_TRUE(within([this] { FreeClientRuntimeTest::TearDown(); })) << "the stop waited for the linger's bound";
    fc_runtime_linger_seam(0, nullptr);
  }
  void start_exchanges(int cpus, const std::string &reconnect = "100") {
    fc_runtime_linger_seam(cpus, _test_clock);
    ASSERT_NE(server_.port, 0);
    std::string log;
    // The driven wheel runs no socket I/O, so no connect completes and each
    // time-out is a failed attempt: by default an interval within the time-out.
    ASSERT_EQ(start({{"s1", k_exchanges}},
                    {bus_json("b1", 1, "s1", "127.0.0.1:" + std::to_string(server_.port),
                              R"("reconnect_interval": )" + reconnect + ", ")},
                    &log),
              0)
        << log;
    // The first gap (none moves the clock) is fast.
    (void)advance(100);
    ASSERT_EQ(analog(1, 2), 1.f);
  }
  bool settle() {
    return within([] { fc_runtime_wait_idle(); });
  }
  // The next completion (callback n), with every worker but a lingering one
  // taken: by_runner, the lingering runner runs it; else it waits for a worker.
  void next_completion(int n, bool by_runner) {
    SCOPED_TRACE(n);
    EXPECT_EQ(fc_runtime_lingering(), by_runner);
    pool_block(true);
    (void)logged([] { app_advance_ms(100); });
    if (!by_runner) EXPECT_EQ(analog(1, 2), static_cast<float>(n - 1)) << "ran with every worker taken";
    if (by_runner) EXPECT_TRUE(settle());
    pool_block(false);
    EXPECT_TRUE(settle());
    EXPECT_EQ(analog(1, 2), static_cast<float>(n));
  }
  silent_server_t server_;
};

TEST_F(FreeClientLingerTest, TheLingeringRunnerRunsTheNextCompletion) {
  start_exchanges(2);
  next_completion(2, true);
  next_completion(3, true);
  EXPECT_EQ(mib_scripts().find("error"), std::string::npos) << mib_scripts();
}

TEST_F(FreeClientLingerTest, NoLingerWhileTheBusWaitsOutItsReconnectInterval) {
  // The first time-out failed the attempt: its retry waits 900 ms more.
  start_exchanges(2, "1000");
  EXPECT_FALSE(fc_runtime_lingering());
  (void)advance(850);
  EXPECT_EQ(analog(1, 2), 1.f);
  (void)advance(50);
  EXPECT_EQ(analog(1, 2), 2.f);
  EXPECT_EQ(analog(1, 1), static_cast<float>(TCPCONN_CONNECT_ERROR));
}

TEST_F(FreeClientLingerTest, NoLingerOnOneCpu) {
  // Told one CPU; or counting its own, started from a thread pinned to one.
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned);
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    if (pinned) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    start_exchanges(pinned ? 0 : 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
    next_completion(2, false);
    next_completion(3, false);
    freeclient_map_stop();
  }
}

TEST_F(FreeClientLingerTest, ASlowCompletionEndsTheLingerAFastOneBringsItBack) {
  start_exchanges(2);
  EXPECT_TRUE(fc_runtime_lingering());
  // The linger ends by its bound; the completion comes later still.
  g_clock += k_slow_ns;
  (void)advance(100);
  EXPECT_EQ(analog(1, 2), 2.f);
  next_completion(3, false);
  next_completion(4, true);
}

TEST_F(FreeClientLingerTest, AStopEndsTheLingerAtOnce) {
  start_exchanges(2);
  ASSERT_TRUE(fc_runtime_lingering());
  // The clock stands still: only the stop can end the linger.
  EXPECT_TRUE(within([] { fc_runtime_stop(); })) << "the stop waited for the linger's bound";
  EXPECT_FALSE(fc_runtime_lingering());
  // No script code runs after the stop.
  (void)advance(300);
  EXPECT_EQ(analog(1, 2), 1.f);
}

}  // namespace

#endif
