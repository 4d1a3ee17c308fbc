// The request/response bus against the simulated adapter line: one table of
// scripted lines and the result each gives, the watchdog, sharing, keeping
// the bus, cancelling in flight and teardown under load; and the parameter
// helpers.
#include "datalink/reqrsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/el.h"
#include "platform/json.h"
#include "usbsim/usbsim_process.h"

// The program links with --wrap=malloc: an allocation of the size set here
// fails once, so the bus can be made to run out of memory where it matters.
std::atomic<size_t> g_fail_malloc{0};
extern "C" void *__real_malloc(size_t n);
extern "C" void *__wrap_malloc(size_t n) {
  size_t size = n;
  if (n != 0 && g_fail_malloc.compare_exchange_strong(size, 0)) return nullptr;
  return __real_malloc(n);
}

namespace {

struct Result {
  int code = 1;
  std::vector<uint8_t> rsp;
};

// What a task's callback saw, waited for from the test thread.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Result> results;
  std::function<void(int)> hook;  // runs inside the callback

  bool wait(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return results.size() >= n; });
  }
};

void on_result(void *u, int result, const uint8_t *rsp, int len) noexcept {
  auto *s = static_cast<Sink *>(u);
  {
    std::lock_guard<std::mutex> l(s->m);
    s->results.push_back({result, std::vector<uint8_t>(rsp, rsp + len)});
  }
  if (s->hook) s->hook(result);
  s->cv.notify_all();
}

reqrsp_spec_t rtu(uint32_t baud = 9600) {
  reqrsp_spec_t s;
  reqrsp_make_spec(&s, baud, 3u << 24 | 2000);
  return s;
}

reqrsp_spec_t framed(const std::string &prefix, const std::string &suffix) {
  reqrsp_spec_t s = rtu();
  memcpy(s.prefix, prefix.data(), prefix.size());
  memcpy(s.suffix, suffix.data(), suffix.size());
  s.spec.mode = static_cast<uint32_t>(prefix.size()) << 24 | static_cast<uint32_t>(suffix.size()) << 28;
  return s;
}

// Read one holding register of slave 1.
const std::vector<uint8_t> k_read = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

class Reqrsp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_fast()), 0);
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=adapter interfaces=2"}));
    ASSERT_EQ(el_start(el_fast(), false), 0);
    ASSERT_EQ(el_start(el_default(), false), 0);
    bus = reqrsp_bus_create(0, 0, 0);
    ASSERT_NE(bus, nullptr);
    // Ready once the line reports.
    for (int i = 0; i < 200 && !bus->ch->ready; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(bus->ch->ready);
  }
  void TearDown() override {
    for (reqrsp_task_t *t : tasks) reqrsp_task_destroy(t);
    if (bus) reqrsp_bus_destroy(bus);
    el_exit(el_default());
    el_exit(el_fast());
  }
  reqrsp_task_t *task(reqrsp_spec_t spec, Sink *sink) {
    reqrsp_task_t *t = reqrsp_task_create(bus, &spec, on_result, sink);
    if (t) tasks.push_back(t);
    return t;
  }
  std::string engine(const std::string &args) { return sim.command("engine A1 0 " + args); }
  bool ready() {
    pthread_mutex_lock(&bus->ch->mutex);
    const bool r = bus->ch->ready;
    pthread_mutex_unlock(&bus->ch->mutex);
    return r;
  }
  // True once the channel is ready again and nothing the other station sent
  // is still to come: the bytes were lost while the adapter restarted, or
  // the host has read the last burst. The host resubmits a read buffer only
  // after decoding what it carried, so two more messages delivered after
  // the one holding the burst mean it was seen.
  bool line_settled(int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      if (!ready() || engine("stats").find(" rx=0") == std::string::npos) continue;
      // The simulator logs a burst, then the message that carries it;
      // messages of one endpoint are delivered in the order they were queued.
      const std::vector<std::string> log = sim.events_any({"rxburst", "in"});
      size_t burst = log.size();
      for (size_t i = 0; i < log.size(); i++)
        if (usbsim_field(log[i], "ev") == "rxburst") burst = i;
      if (burst == log.size()) return true;
      size_t msg = burst + 1;
      while (msg < log.size() && usbsim_field(log[msg], "ev") != "in") msg++;
      if (msg == log.size()) continue;
      const std::string ep = usbsim_field(log[msg], "ep");
      size_t at = 0;  // messages of that endpoint before the burst's
      for (size_t i = 0; i < msg; i++) at += usbsim_field(log[i], "ev") == "in" && usbsim_field(log[i], "ep") == ep;
      size_t delivered = 0;
      for (const std::string &d : sim.events("done"))
        if (usbsim_field(d, "ep") == ep && usbsim_field(d, "actual") != "0") delivered++;
      if (delivered >= at + 3) return true;
    }
    return false;
  }
  // Two tasks queued back to back: the first answered by `first_line`, the
  // second by "0103020002".
  void queue_two(const char *first_line, uint32_t lead_us, uint32_t first_timeout_us, Sink *a, Sink *b) {
    reqrsp_task_t *ta = task(rtu(), a), *tb = task(rtu(), b);
    ASSERT_EQ(engine(first_line), "ok");
    ASSERT_EQ(engine("reply 0103020002"), "ok");
    ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, lead_us, first_timeout_us, 16), 0);
    ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, lead_us, 200000, 16), 0);
  }

  UsbsimProcess sim;
  reqrsp_bus_t *bus = nullptr;
  std::vector<reqrsp_task_t *> tasks;
};

TEST_F(Reqrsp, ExchangeTable) {
  struct Case {
    const char *name;
    bool ascii;
    const char *prefix;  // for the non-ASCII framed rows
    const char *line;    // the engine's script for the reply
    uint32_t timeout_ms;
    uint32_t rule;
    int want;
    std::string rsp;  // hex
    const char *suffix = "";  // as `prefix`
  } cases[] = {
      {"reply", false, "", "reply 0103020005 delay=2000", 200, 16, 5, "0103020005"},
      {"silence", false, "", "reply none", 50, 16, -2, ""},
      {"timeout 0", false, "", "reply 0103 delay=20000", 0, 16, -2, ""},
      {"byte error", false, "", "reply 0103020005 parity=2", 200, 16, -3, ""},
      {"break", false, "", "reply 0103020005 break=3", 200, 16, -4, ""},
      {"extra bytes", false, "", "reply 01030200050000", 200, 5, -5, ""},
      {"prefix cut short", false, "AB", "reply 41", 200, 16, -6, ""},
      {"pause past the break time", true, "", "reply 3a303103 pause=3:60000", 500, 64, -6, ""},
      {"wrong first character", true, "", "reply 3e30310d0a", 200, 64, -7, ""},
      {"ascii", true, "", "reply 3a303130330d0a", 200, 64, 7, "3a303130330d0a"},
      {"after the delimiter", true, "", "reply 3a30310d0a5858", 200, 64, 5, "3a30310d0a"},
      {"ascii split by a short pause", true, "", "reply 3a30310d0a pause=2:5000", 200, 64, 5, "3a30310d0a"},
      {"whole time", false, "", "reply 0102 then=0304:0", 60, 16 | REQRSP_RULE_TOTAL_RSP, 4, "01020304"},
      {"second burst", false, "", "reply 0102 then=0304:8000", 100, 16 | REQRSP_RULE_TOTAL_RSP, -1, ""},
      {"whole time, none", false, "", "reply none", 40, 16 | REQRSP_RULE_TOTAL_RSP, -2, ""},
      {"delimiter after a partial match", false, "", "reply 41420d0d0d0a", 200, 64, 6, "41420d0d0d0a", "\r\r\n"},
  };
  Sink sink;
  size_t n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    reqrsp_spec_t s = k.ascii ? framed(":", "\r\n") : *k.prefix || *k.suffix ? framed(k.prefix, k.suffix) : rtu();
    reqrsp_task_t *t = task(s, &sink);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(engine(k.line), "ok");
    ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 4000, k.timeout_ms * 1000, k.rule), 0);
    ASSERT_TRUE(sink.wait(++n));
    EXPECT_EQ(sink.results.back().code, k.want) << reqrsp_strerror(sink.results.back().code);
    if (k.want >= 0) EXPECT_EQ(usbsim_hex(sink.results.back().rsp), k.rsp);
    // Every scripted octet has been on the line, and the host has taken in
    // what came after the exchange ended, before the next row's frame.
    for (int i = 0; i < 300 && engine("stats").find("queued=0") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(line_settled()) << engine("stats");
  }
  for (const std::string &tx : sim.events("tx")) EXPECT_EQ(usbsim_field(tx, "ok"), "true") << tx;
}

TEST_F(Reqrsp, ForeignTrafficWhileTheRequestIsHandedOverFailsIt) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  // 200 ms of leading quiet: the frame goes to the adapter ahead of time and
  // waits there; a burst begins as it arrives, however late the host is.
  ASSERT_EQ(engine("burst 0a0b0c0d0e0f on=frame"), "ok");
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 200000, 100000, 16), 0);
  ASSERT_TRUE(sink.wait(1));
  EXPECT_EQ(sink.results[0].code, -1);
  EXPECT_TRUE(sim.events("tx").empty());
}

TEST_F(Reqrsp, ResponseThatCannotBeKeptEndsWithOther) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  ASSERT_EQ(engine("reply 0103020005"), "ok");
  ASSERT_EQ(engine("reply 0103020006"), "ok");
  testing::internal::CaptureStdout();
  constexpr uint32_t k_room = 1237;  // the response buffer's size, met nowhere else
  g_fail_malloc = k_room;
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 200000, k_room), 0);
  ASSERT_TRUE(sink.wait(1));
  // The reply of the failed exchange is skipped; the next one gets its own.
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(sink.wait(2));
  const std::string out = testing::internal::GetCapturedStdout();
  g_fail_malloc = 0;
  EXPECT_EQ(sink.results[0].code, REQRSP_OTHER);
  EXPECT_TRUE(sink.results[0].rsp.empty());
  EXPECT_NE(out.find("not enough memory"), std::string::npos) << out;
  EXPECT_EQ(sink.results[1].code, 5);
  EXPECT_EQ(usbsim_hex(sink.results[1].rsp), "0103020006");
}

TEST_F(Reqrsp, ResponseTimeAndFlash) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  ASSERT_EQ(engine("reply 01030200ff delay=3000"), "ok");
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 100000, 16), 0);
  ASSERT_TRUE(sink.wait(1));
  ASSERT_EQ(sink.results[0].code, 5);
  EXPECT_NEAR(reqrsp_task_rsp_us(t), 3000 - 1042, 15);  // less one character time
  ASSERT_TRUE([&] {
    for (int i = 0; i < 50 && sim.events("flash").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !sim.events("flash").empty();
  }());
  EXPECT_EQ(usbsim_field(sim.events("flash")[0], "value"), "77");  // 5 / 2 + 75
}

TEST_F(Reqrsp, NextRequestFollowsTheEndOfTheReplyWithoutWaitingForAQuietReport) {
  // Quiet reports only every 2 s: the next request must not wait for one.
  ASSERT_EQ(engine("quiet_every 2000"), "ok");
  Sink a, b;
  ASSERT_NO_FATAL_FAILURE(queue_two("reply 0103020001", 4000, 200000, &a, &b));
  ASSERT_TRUE(b.wait(1, 1500));
  EXPECT_EQ(b.results[0].code, 5);
  const std::vector<std::string> tx = sim.events("tx");
  ASSERT_EQ(tx.size(), 2u);
  // Quiet before the second request, in ticks: its leading delay, give or take the host.
  EXPECT_EQ(usbsim_field(tx[1], "mode"), "800");
  EXPECT_LT(std::stoi(usbsim_field(tx[1], "quiet")), 800 + 200 * 1000) << tx[1];
}

TEST_F(Reqrsp, NextRequestLeavesBeforeTheFlashOfTheLastReply) {
  // Nothing the bus owes the finished exchange (its callback, the flash
  // command) stands between the reply's end and the next request.
  Sink a, b;
  ASSERT_NO_FATAL_FAILURE(queue_two("reply 0103020001", 0, 200000, &a, &b));
  ASSERT_TRUE(a.wait(1));
  ASSERT_TRUE(b.wait(1));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && sim.events("flash").size() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sim.events("flash").size() == 2;
  }());
  std::vector<std::string> order;  // what reached the adapter: "frame" or "flash"
  for (const std::string &m : sim.events("message")) {
    const std::string d = usbsim_field(m, "data");
    if (d.size() == 6 && d.compare(0, 2, "00") == 0) order.push_back("flash");
    else if (d.find(usbsim_hex(k_read)) != std::string::npos) order.push_back("frame");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"frame", "frame", "flash", "flash"}));
}

TEST_F(Reqrsp, QueuedRequestWaitsAtTheAdapterForTheTimeOutOfASilentSlave) {
  Sink a, b;
  ASSERT_NO_FATAL_FAILURE(queue_two("reply none", 0, 100000, &a, &b));
  ASSERT_TRUE(a.wait(1));
  ASSERT_TRUE(b.wait(1));
  EXPECT_EQ(a.results[0].code, -2);
  EXPECT_EQ(b.results[0].code, 5);
  // The second frame went to the adapter ahead of time and left exactly when
  // the first exchange's 100 ms (20000 ticks) of silence were over.
  const std::vector<std::string> tx = sim.events("tx");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(usbsim_field(tx[1], "mode"), "20000");
  EXPECT_EQ(usbsim_field(tx[1], "quiet"), "20000");
}

TEST_F(Reqrsp, WatchdogEndsTheExchangeAndRestartsTheChannel) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  ASSERT_EQ(engine("reply 0103020005"), "ok");
  ASSERT_EQ(engine("mute on"), "ok");
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 50000, 16), 0);
  ASSERT_TRUE(sink.wait(1, 5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sink.results[0].code, -2);
  EXPECT_GE(ms, 50 + REQRSP_WATCHDOG_MARGIN_MS - 20);
  EXPECT_EQ(bus->watchdog_fired, 1u);
  EXPECT_NE(out.find("exchange not finished in time, restarting the channel"), std::string::npos);
  // The channel started again; with the adapter back the bus works.
  ASSERT_EQ(engine("mute off"), "ok");
  ASSERT_EQ(engine("reply 0103020007"), "ok");
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(sink.wait(2, 5000));
  EXPECT_EQ(sink.results[1].code, 5);
  size_t enables = 0;
  for (const std::string &c : sim.events("control")) enables += usbsim_field(c, "req") == "3";
  EXPECT_EQ(enables, 2u);
}

TEST_F(Reqrsp, WatchdogAlsoEndsTheRequestSentAhead) {
  Sink a, b;
  reqrsp_task_t *ta = task(rtu(), &a), *tb = task(rtu(), &b);
  // The adapter falls silent; the reports it would have given are played here.
  ASSERT_EQ(engine("mute on"), "ok");
  testing::internal::CaptureStdout();
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 1000000, 16), 0);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  pthread_mutex_lock(&bus->ch->mutex);
  const bool handed = bus->trying == ta;
  if (handed) {
    cmpak_reqrsp_cb(bus, CMPAK_KIND_SEND, 0, 1, nullptr, 0);
    bus->ch->busy = 0;  // as the transmission report clears it
    cmpak_reqrsp_cb(bus, CMPAK_KIND_QUIET, 190000, 0, nullptr, 0);
  }
  const bool ahead = bus->cur == ta && bus->trying == tb;
  pthread_mutex_unlock(&bus->ch->mutex);
  ASSERT_TRUE(handed);
  ASSERT_TRUE(ahead);
  ASSERT_TRUE(a.wait(1, 5000));
  ASSERT_TRUE(b.wait(1, 2000));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.results[0].code, -2);
  EXPECT_EQ(b.results[0].code, -1) << "the frame sent ahead held the bus until a second watchdog";
  EXPECT_EQ(bus->watchdog_fired, 1u);
  EXPECT_EQ(bus->trying, nullptr);
}

TEST_F(Reqrsp, BrokenReportStreamFailsTheExchangeAndRestarts) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  ASSERT_EQ(engine("reply 0103020005 delay=20000"), "ok");
  // The stream breaks in the report of the request's transmission.
  ASSERT_EQ(engine("malformed on=tx"), "ok");
  testing::internal::CaptureStdout();
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(sink.wait(1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sink.results[0].code, -1);
  EXPECT_NE(out.find("channel report stream broken, exchange failed"), std::string::npos);
  // The slave's late reply passes before the next request: lost while the
  // adapter restarted, or taken in by the restarted channel.
  ASSERT_TRUE(line_settled()) << "the late reply neither lost nor taken in";
  ASSERT_EQ(engine("reply 0103020006"), "ok");
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(sink.wait(2));
  EXPECT_EQ(sink.results[1].code, 5);
}

TEST_F(Reqrsp, UsersOfOneInterfaceShareOneBus) {
  reqrsp_bus_t *again = reqrsp_bus_create(0, 0, 7);
  EXPECT_EQ(again, bus);
  EXPECT_EQ(bus->refs, 2);
  reqrsp_bus_t *other = reqrsp_bus_create(0, 1, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, bus);
  Sink a, b;
  reqrsp_spec_t sb = rtu();
  reqrsp_task_t *ta = task(rtu(), &a), *tb = reqrsp_task_create(again, &sb, on_result, &b);
  ASSERT_NE(tb, nullptr);
  tasks.push_back(tb);
  ASSERT_EQ(engine("reply 0103020001"), "ok");
  ASSERT_EQ(engine("reply 0103020002"), "ok");
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  EXPECT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), -EBUSY);
  ASSERT_TRUE(a.wait(1));
  ASSERT_TRUE(b.wait(1));
  EXPECT_EQ(a.results[0].rsp.back(), 1);
  EXPECT_EQ(b.results[0].rsp.back(), 2);
  // The second creator's option byte changed nothing: one parameter block, option 0.
  size_t params = 0;
  for (const std::string &c : sim.events("control"))
    if (usbsim_field(c, "req") == "128" && usbsim_field(c, "index") == "0") {
      params++;
      EXPECT_EQ(usbsim_field(c, "data").substr(22, 2), "00");
    }
  EXPECT_EQ(params, 1u);
  reqrsp_bus_destroy(again);
  EXPECT_EQ(bus->refs, 1);
  reqrsp_bus_destroy(other);
  // No such adapter: no bus, and nothing left in the set of buses.
  testing::internal::CaptureStdout();
  EXPECT_EQ(reqrsp_bus_create(3, 0, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR]reqrsp_bus_create: create usb cmpak failed"),
            std::string::npos);
}

TEST_F(Reqrsp, KeepingTheBusSendsTheOwnersNextRequestFirst) {
  Sink a, b;
  reqrsp_task_t *ta = task(rtu(), &a), *tb = task(rtu(), &b);
  const std::vector<uint8_t> second = {0x01, 0x03, 0x00, 0x09, 0x00, 0x01, 0x55, 0xC8};
  a.hook = [&](int result) {
    if (a.results.size() == 1 && result >= 0)
      (void)reqrsp_task_queue(ta, second.data(), 8, 0, 200000, 16);
  };
  for (int i = 0; i < 3; i++) ASSERT_EQ(engine("reply 0103020001"), "ok");
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 200000, 16 | REQRSP_RULE_KEEP_BUS), 0);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(a.wait(2));
  ASSERT_TRUE(b.wait(1));
  std::vector<std::string> tx = sim.events("tx");
  ASSERT_EQ(tx.size(), 3u);
  EXPECT_EQ(usbsim_field(tx[1], "data"), usbsim_hex(second)) << "the owner's second request goes first";
}

TEST_F(Reqrsp, OwnerDestroyedInsideItsCallbackFreesTheBus) {
  Sink a, b;
  reqrsp_task_t *ta = task(rtu(), &a), *tb = task(rtu(), &b);
  // The owner goes away in its own callback instead of queueing again.
  a.hook = [&](int) {
    reqrsp_task_destroy(ta);
    tasks.erase(tasks.begin());
  };
  ASSERT_EQ(engine("reply 0103020001"), "ok");
  ASSERT_EQ(engine("reply 0103020002"), "ok");
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 200000, 16 | REQRSP_RULE_KEEP_BUS), 0);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(a.wait(1));
  ASSERT_TRUE(b.wait(1)) << "the bus stayed with a task that is gone";
  EXPECT_EQ(b.results[0].code, 5);
  EXPECT_EQ(bus->owner, nullptr);
}

TEST_F(Reqrsp, BusDestroyedInsideACallbackWhileAnotherExchangeEndedIsFreedOnce) {
  Sink a, b;
  reqrsp_task_t *ta = task(rtu(), &a), *tb = task(rtu(), &b);
  tasks.clear();
  bool other_ended = false;
  a.hook = [&](int) {
    // The second exchange ends while this callback runs, so the callback
    // task is queued again; then its user drops everything.
    for (int i = 0; i < 1500 && !other_ended; i++) {
      pthread_mutex_lock(&bus->ch->mutex);
      other_ended = !list_empty(&bus->finished);
      pthread_mutex_unlock(&bus->ch->mutex);
      if (!other_ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reqrsp_task_destroy(ta);
    reqrsp_task_destroy(tb);
    reqrsp_bus_destroy(bus);
    bus = nullptr;
  };
  ASSERT_EQ(engine("reply 0103020001"), "ok");
  ASSERT_EQ(engine("reply 0103020002"), "ok");
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(a.wait(1));
  // Once the default loop has run a task queued after the callback, the
  // callback task is over (and a second run of it would have come first).
  el_task_t probe{};
  std::atomic<bool> probed{false};
  static std::atomic<bool> *s_probed;
  s_probed = &probed;
  ASSERT_EQ(el_defer_task(el_default(), &probe, [](el_task_t *) noexcept { *s_probed = true; }), 0);
  for (int i = 0; i < 1500 && !probed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(probed);
  EXPECT_TRUE(other_ended);
  EXPECT_TRUE(b.results.empty()) << "a destroyed task gets no callback";
}

TEST_F(Reqrsp, CancelInFlightSkipsTheReplyAndRunsNoCallback) {
  Sink a, b;
  reqrsp_task_t *ta = task(rtu(), &a), *tb = task(rtu(), &b);
  EXPECT_EQ(reqrsp_task_cancel(ta), 0) << "idle";
  ASSERT_EQ(engine("reply 0103020001 delay=30000"), "ok");
  ASSERT_EQ(engine("reply 0103020002"), "ok");
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 0, 200000, 16), 0);
  for (int i = 0; i < 100 && sim.events("tx").empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(reqrsp_task_cancel(ta), 1);
  ASSERT_EQ(reqrsp_task_queue(tb, k_read.data(), 8, 0, 200000, 16), 0);
  ASSERT_TRUE(b.wait(1));
  EXPECT_EQ(b.results[0].code, 5);
  EXPECT_EQ(b.results[0].rsp.back(), 2) << "the cancelled exchange's reply is not taken";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(a.results.empty());
  // A pending (handed-over) task cancelled and destroyed: nothing reaches it.
  ASSERT_EQ(reqrsp_task_queue(ta, k_read.data(), 8, 50000, 200000, 16), 0);
  reqrsp_task_destroy(ta);
  tasks.erase(tasks.begin());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(bus->trying, nullptr);
  EXPECT_EQ(bus->cur, nullptr);
}

TEST_F(Reqrsp, BusDestroyedWithATaskInExchangeLetsGoOfIt) {
  Sink sink;
  reqrsp_task_t *t = task(rtu(), &sink);
  ASSERT_EQ(engine("reply none"), "ok");
  ASSERT_EQ(reqrsp_task_queue(t, k_read.data(), 8, 0, 2000000, 16), 0);
  bool in_exchange = false;
  for (int i = 0; i < 1000 && !in_exchange; i++) {
    pthread_mutex_lock(&bus->ch->mutex);
    in_exchange = bus->cur == t;
    pthread_mutex_unlock(&bus->ch->mutex);
    if (!in_exchange) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(in_exchange);
  reqrsp_bus_destroy(bus);
  bus = nullptr;
  // The task outlives its bus: cancelling and destroying it touch nothing freed.
  EXPECT_EQ(reqrsp_task_cancel(t), 0);
  EXPECT_TRUE(sink.results.empty());
}

TEST_F(Reqrsp, DestroyUnderLoad) {
  // Two threads keep queueing; the tasks and the bus go while exchanges run.
  std::atomic<bool> stop{false};
  Sink sink;
  reqrsp_task_t *t1 = task(rtu(115200), &sink), *t2 = task(rtu(115200), &sink);
  auto worker = [&](reqrsp_task_t *t) {
    while (!stop) {
      (void)engine("reply 0103020001");
      (void)reqrsp_task_queue(t, k_read.data(), 8, 0, 20000, 16);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread w1(worker, t1);
  std::thread w2(worker, t2);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  (void)sink.wait(1);  // a loaded machine may need longer for the first one
  stop = true;
  w1.join();
  w2.join();
  reqrsp_task_destroy(t1);
  reqrsp_task_destroy(t2);
  tasks.clear();
  reqrsp_bus_destroy(bus);
  bus = nullptr;
  EXPECT_FALSE(sink.results.empty());
}

TEST_F(Reqrsp, TaskAndQueueArguments) {
  testing::internal::CaptureStdout();
  reqrsp_spec_t five = rtu();
  five.spec.mode = 5u << 24;
  EXPECT_EQ(reqrsp_task_create(bus, &five, on_result, nullptr), nullptr);
  reqrsp_spec_t crlf = framed("", "\r\n");
  Sink sink;
  reqrsp_task_t *t = task(crlf, &sink);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->spec.spec.t1, 624);
  EXPECT_EQ(t->spec.spec.t2, 624);
  EXPECT_GE(t->spec.spec.mode & 0xFFFFFF, 8191u);
  std::vector<uint8_t> big(2049, 1);
  EXPECT_EQ(reqrsp_task_queue(t, big.data(), 2049, 0, 1000, 16), -EINVAL);
  reqrsp_task_t *plain = task(rtu(), &sink);
  EXPECT_EQ(reqrsp_task_queue(plain, k_read.data(), 8, 0, 1000, 0), -EINVAL);
  ASSERT_EQ(reqrsp_task_queue(t, big.data(), 2048, 0, 1000, REQRSP_RULE_TOTAL_RSP), 0);
  EXPECT_FALSE(t->total_rsp);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid prefix_len(5) or subfix_len(0)"), std::string::npos);
  EXPECT_NE(out.find("invalid data_len(2049)"), std::string::npos);
  EXPECT_NE(out.find("max_reply_len shall not be zeor"), std::string::npos);
  EXPECT_NE(out.find("[WARN]reqrsp_task_queue: total_rsp is disallowd when suffix delimiter is enabled"),
            std::string::npos);
  // Two seconds on the line at 9600 baud: withdrawn while the adapter has it.
  EXPECT_EQ(reqrsp_task_cancel(t), 1);
}

TEST(ReqrspPara, ParseTable) {
  struct Case {
    const char *json;
    int ok;
    uint32_t baud, para, lead, tmo;
  } cases[] = {
      {R"({"baudrate":9600.7,"frame_ms":4,"bit7":false,"parity":"NONE","leading_ms":5,"timeout_ms":0})",
       1, 9600, 4000, 5000, 1000},
      {R"({"baudrate":19200,"frame_ms":-1,"bit7":true,"parity":"even","leading_ms":2000,"timeout_ms":20000})",
       1, 19200, REQRSP_PARA_BIT7 | 1u << 24, 1000000, 10000000},
      {R"({"baudrate":115200,"frame_ms":99,"bit7":false,"parity":"None1","leading_ms":-3,"timeout_ms":1.9})",
       1, 115200, 80000 | 3u << 24, 0, 1000},
      {R"({"baudrate":749,"frame_ms":4,"bit7":false,"parity":"odd","leading_ms":1,"timeout_ms":1})", 0, 0, 0, 0, 0},
      {R"({"baudrate":9600,"bit7":false,"parity":"odd","leading_ms":1,"timeout_ms":1})", 0, 0, 0, 0, 0},
      {R"({"baudrate":9600,"frame_ms":1,"bit7":0,"parity":"odd","leading_ms":1,"timeout_ms":1})", 0, 0, 0, 0, 0},
      {R"({"baudrate":9600,"frame_ms":1,"bit7":false,"parity":"mark","leading_ms":1,"timeout_ms":1})", 0, 0, 0, 0, 0},
      {R"({"baudrate":9600,"frame_ms":1,"bit7":false,"parity":"odd","timeout_ms":1})", 0, 0, 0, 0, 0},
      {R"({"baudrate":"9600","frame_ms":1,"bit7":false,"parity":"odd","leading_ms":1,"timeout_ms":1})", 0, 0, 0, 0, 0},
  };
  testing::internal::CaptureStdout();
  for (const Case &k : cases) {
    json_item_t *o = json_parse(k.json);
    ASSERT_NE(o, nullptr);
    reqrsp_para_t p;
    uint32_t lead = 7, tmo = 7;
    EXPECT_EQ(reqrsp_parse_para(o, &p, &lead, &tmo, "test"), k.ok) << k.json;
    if (k.ok) {
      EXPECT_EQ(p.baud, k.baud) << k.json;
      EXPECT_EQ(p.para, k.para) << k.json;
      EXPECT_EQ(lead, k.lead) << k.json;
      EXPECT_EQ(tmo, k.tmo) << k.json;
      EXPECT_FALSE(json_has_children(o)) << "the keys are taken out";
    }
    json_delete(o);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("baudrate(749.000000) out of range in test"), std::string::npos) << out;
  EXPECT_NE(out.find("invalid frame_ms item in test"), std::string::npos);
  EXPECT_NE(out.find("unknown parity(mark) in test"), std::string::npos);
  // Without the optional keys, and with the default context name.
  json_item_t *o = json_parse(R"({"baudrate":9600,"frame_ms":1,"bit7":false,"parity":"odd"})");
  reqrsp_para_t p;
  EXPECT_EQ(reqrsp_parse_para(o, &p, nullptr, nullptr, nullptr), 1);
  json_delete(o);
}

TEST(ReqrspPara, MakeSpecAndTexts) {
  reqrsp_spec_t s;
  reqrsp_make_spec(&s, 9600, 0 | 4000);  // "none": two stop bits
  EXPECT_EQ(s.spec.brr, 853333u);
  EXPECT_EQ(s.spec.two_stop, 1);
  EXPECT_EQ(s.spec.parity, 0);
  EXPECT_EQ(s.spec.t1, 800);
  reqrsp_make_spec(&s, 19200, 3u << 24 | REQRSP_PARA_BIT7);
  EXPECT_EQ(s.spec.two_stop, 0);
  EXPECT_EQ(s.spec.seven_bit, 1);
  reqrsp_make_spec(&s, 19200, 2u << 24);
  EXPECT_EQ(s.spec.parity, 2);
  const std::pair<int, const char *> texts[] = {
      {-1, "bus mess"}, {-2, "timeout"}, {-3, "byte error"}, {-4, "break between 2 bytes"},
      {-5, "overflow max packet length"}, {-6, "abort but not finished"},
      {-7, "starting character incorrect"}, {-8, "other"}, {-9, "unknown"}};
  for (const auto &[code, text] : texts) EXPECT_STREQ(reqrsp_strerror(code), text);
}

}  // namespace
