// The Modbus TCP client on the default loop and a driven timer wheel run by
// the test: the MBAP exchange, header and reply checks, time-outs, the
// silent resend on a connection the server closed, keepalive idle close,
// reconnect pacing, connect time-out, cancel and destroy in every state
// (against a loopback server scripted by the test); then real servers:
// libmodbus (in a thread) and pymodbus (a process), with the loopback
// capture decoded by tshark, and socat as a black hole and as an echo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/mbtcp_internal.h"
#include "gateway/modbus_exchange_cases.h"
#include "platform/tcp_server_test_util.h"
#include "platform/tcpconn.h"

#ifndef ROUTERD_NO_LIBMODBUS
#include "gateway/libmodbus_tcp_server.h"
#endif

extern char **environ;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new MgmtEnv);
const uint32_t k_lo = htonl(INADDR_LOOPBACK);

using bytes = std::vector<uint8_t>;

std::string hex(const void *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    const uint8_t b = static_cast<const uint8_t *>(p)[i];
    s += {d[b >> 4], d[b & 15], ' '};
  }
  if (!s.empty()) s.pop_back();
  return s;
}
std::string hex(const std::string &s) { return hex(s.data(), s.size()); }
std::string hex(const bytes &v) { return hex(v.data(), v.size()); }

// An MBAP frame: transaction, protocol and length as given, then the body
// (unit identifier and PDU).
std::string mbap(uint16_t tid, uint16_t len, const bytes &body, uint16_t pid = 0) {
  std::string s = {static_cast<char>(tid >> 8), static_cast<char>(tid), static_cast<char>(pid >> 8),
                   static_cast<char>(pid), static_cast<char>(len >> 8), static_cast<char>(len)};
  s.append(body.begin(), body.end());
  return s;
}
std::string reply(uint16_t tid, const bytes &body) { return mbap(tid, static_cast<uint16_t>(body.size()), body); }

struct Outcome {
  int calls = 0;
  int result = 1000;
  mbmaster_req_t req = 0;
  bool with_data = false;
  bytes data;
  bool destroy_in_cb = false;
};

void on_done(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data, int len) noexcept {
  auto *o = static_cast<Outcome *>(mbmaster_task_get_context(task));
  o->calls++;
  o->result = result;
  o->req = req;
  o->with_data = data != nullptr;
  o->data.assign(data, data ? data + len : data);
  if (o->destroy_in_cb) mbmaster_task_destroy(task);
}

// Pumps the loop in real time until pred() holds (false after 5 s).
template <class F>
bool pump_until(F pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    (void)el_run_once(el_default(), 10);
  }
  return true;
}

// The server's end of a connection the client has closed or reset.
bool gone(int fd) {
  mgmt_pump();
  char b;
  const ssize_t n = recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

const mbmaster_req_t k_read1 = mbpdu_req_read(true, true, 0, 1);
// The request of k_read1 from unit 5 with transaction identifier tid.
std::string read1_request(uint16_t tid) { return hex(mbap(tid, 6, {5, 3, 0, 0, 0, 1})); }

class Mbtcp : public ::testing::Test {
 protected:
  mbtcp_client_t *client(uint16_t port, uint32_t reconnect_ms = 1000, uint32_t keepalive_ms = 5000,
                         uint32_t connect_ms = 300) {
    client_ = mbtcp_client_create(k_lo, port, connect_ms, reconnect_ms, keepalive_ms);
    return client_;
  }
  mbmaster_task_t *task(Outcome *o, uint8_t unit = 5, uint32_t timeout_ms = 1000) {
    mbmaster_task_t *t = mbmaster_tcp_task_create(client_, unit, timeout_ms);
    mbmaster_task_set_cb_context(t, on_done, o);
    tasks_.push_back(t);
    return t;
  }
  void forget(mbmaster_task_t *t) { std::erase(tasks_, t); }
  void TearDown() override {
    for (mbmaster_task_t *t : tasks_) mbmaster_task_destroy(t);
    if (client_) mbtcp_client_destroy(client_);
    mgmt_pump();
    EXPECT_EQ(el_watch_count(el_default()), 0u);
    EXPECT_EQ(tw_timer_count(tw_default()), 0u);
  }
  // The client's connection and state, for the checks.
  tcpconn_t *conn() const { return client_->conn; }

  Server srv_;
  mbtcp_client_t *client_ = nullptr;
  std::vector<mbmaster_task_t *> tasks_;
  Outcome out_;
};

TEST_F(Mbtcp, ExchangesOnOneConnection) {
  client(srv_.port());
  mbmaster_task_t *t = task(&out_);
  const mbmaster_req_t read3 = mbpdu_req_read(true, true, 0x10, 3);
  ASSERT_EQ(mbmaster_task_queue(t, read3, nullptr, 0), 0);
  const int s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hex(Server::read_some(s)), "00 00 00 00 00 06 05 03 00 10 00 03");
  EXPECT_EQ(out_.calls, 0);
  Server::write(s, reply(0, {5, 3, 6, 0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, 0);
  EXPECT_EQ(out_.req, read3);
  EXPECT_EQ(hex(out_.data), "00 01 00 02 00 03");

  // The next request goes on the same connection, the next identifier.
  const uint8_t v[2] = {0xAB, 0xCD};
  const mbmaster_req_t write1 = mbpdu_req_write(true, 0x20, 0);
  ASSERT_EQ(mbmaster_task_queue(t, write1, v, 2), 0);
  EXPECT_EQ(hex(Server::read_some(s)), "00 01 00 00 00 06 05 06 00 20 ab cd");
  Server::write(s, reply(1, {5, 6, 0, 0x20, 0xAB, 0xCD}));
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, 0);
  EXPECT_EQ(hex(out_.data), "00 20 ab cd");

  // An exception: its code, no data, and the connection stays.
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(2));
  Server::write(s, reply(2, {5, 0x83, 2}));
  EXPECT_EQ(out_.calls, 3);
  EXPECT_EQ(out_.result, 2);
  EXPECT_FALSE(out_.with_data);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(3));
  EXPECT_EQ(srv_.accept_one(), -1);
}

TEST_F(Mbtcp, TransactionIdentifierWraps) {
  client(srv_.port());
  client_->tid = 65535;
  mbmaster_task_t *t = task(&out_);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  const int s = srv_.accept_one();
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(65535));
  Server::write(s, reply(65535, {5, 3, 2, 0, 7}));
  EXPECT_EQ(out_.result, 0);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(0));
  Server::write(s, reply(0, {5, 3, 2, 0, 8}));
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, 0);
  EXPECT_EQ(hex(out_.data), "00 08");
}

TEST_F(Mbtcp, RepliesThatFailTheirChecks) {
  struct Case {
    const char *name;
    std::string reply;
    int want;
    const char *log;  // "" for none
    bool reset;
  } cases[] = {
      {"protocol identifier 1", mbap(0, 5, {5, 3, 2, 0, 1}, 1), -100,
       "[WARN]mbtcp_callback: protocol identifier not 0\r\n", true},
      {"another transaction", mbap(7, 5, {5, 3, 2, 0, 1}), -99,
       "[WARN]mbtcp_callback: transaction identifier not matched\r\n", true},
      {"length 0", mbap(0, 0, {}), -101, "[WARN]mbtcp_callback: length(0) invalid\r\n", true},
      {"length 255", mbap(0, 255, {5, 3, 2, 0, 1}), -101, "[WARN]mbtcp_callback: length(255) invalid\r\n", true},
      {"longer than its length", mbap(0, 5, {5, 3, 2, 0, 1, 0xEE}), -102,
       "[WARN]mbtcp_callback: too long message for length(5)\r\n", true},
      {"another unit", reply(0, {6, 3, 2, 0, 1}), -130, "[WARN]mbtcp_callback: check response protocol error\r\n",
       true},
      {"byte count", reply(0, {5, 3, 4, 0, 1}), -135, "[WARN]mbtcp_callback: check response protocol error\r\n",
       true},
      {"short", reply(0, {5, 3, 2, 0}), -131, "[WARN]mbtcp_callback: check response protocol error\r\n", true},
      {"exception 0", reply(0, {5, 0x83, 0}), 256, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    client(srv_.port());
    mbmaster_task_t *t = task(&o);
    ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
    const int s = srv_.accept_one();
    ASSERT_GE(s, 0);
    EXPECT_EQ(hex(Server::read_some(s)), read1_request(0));
    testing::internal::CaptureStdout();
    Server::write(s, c.reply);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, c.want);
    EXPECT_FALSE(o.with_data);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(gone(s), c.reset);
    EXPECT_EQ(tcpconn_is_closed(conn()), c.reset);
    mbmaster_task_destroy(t);
    forget(t);
    mbtcp_client_destroy(client_);
    client_ = nullptr;
    srv_.close_conn(s);
  }
}

// A server that answers every request with the same bad reply logs it once,
// until it answers well; reads and writes apart, so that good reads between
// writes with a wrong echo do not log every write. Every reply that fails the
// PDU check is one kind.
TEST_F(Mbtcp, TheSameBadReplyIsLoggedOnceUntilAGoodOne) {
  client(srv_.port(), 0);
  Outcome o;
  mbmaster_task_t *t = task(&o);
  enum kind_t { good_read, bad_pid, good_write, other_address, other_function };
  const struct {
    kind_t reply;
    bool logged;
  } steps[] = {{bad_pid, true},        {bad_pid, false},       {good_read, false},     {bad_pid, true},
               {other_address, true},  {good_read, false},     {other_function, false}, {other_address, false},
               {good_write, false},    {other_function, true}};
  const uint8_t v[2] = {0xAB, 0xCD};
  const mbmaster_req_t write1 = mbpdu_req_write(true, 0x20, 0);
  uint16_t tid = 0;
  int s = -1;
  for (const auto &step : steps) {
    SCOPED_TRACE(&step - steps);
    const int calls = o.calls;
    const bool read = step.reply == good_read || step.reply == bad_pid;
    ASSERT_EQ(read ? mbmaster_task_queue(t, k_read1, nullptr, 0) : mbmaster_task_queue(t, write1, v, 2), 0);
    if (s < 0) s = srv_.accept_one();
    ASSERT_GE(s, 0);
    (void)Server::read_some(s);
    const std::string answers[] = {reply(tid, {5, 3, 2, 0, 1}), mbap(tid, 5, {5, 3, 2, 0, 1}, 1),
                                   reply(tid, {5, 6, 0, 0x20, 0xAB, 0xCD}), reply(tid, {5, 6, 0, 0x21, 0xAB, 0xCD}),
                                   reply(tid, {5, 5, 0, 0x20, 0xAB, 0xCD})};
    testing::internal::CaptureStdout();
    Server::write(s, answers[step.reply]);
    const std::string log = testing::internal::GetCapturedStdout();
    ++tid;
    EXPECT_EQ(o.calls, calls + 1);
    const bool good = step.reply == good_read || step.reply == good_write;
    EXPECT_EQ(o.result == 0, good) << o.result;
    EXPECT_EQ(log.empty(), !step.logged) << log;
    if (!good) {
      srv_.close_conn(s);
      s = -1;
    }
  }
}

TEST_F(Mbtcp, LongestReplyFitsAndOneOctetMoreFails) {
  // A raw request's reply may fill the whole MBAP length of 254 (unit and
  // 253 octets of PDU); the buffer holds one more, which tells an overlong one.
  const mbmaster_req_t raw = mbpdu_req_raw(0x41, 0);
  bytes body = {5, 0x41};
  for (int i = 0; i < 252; i++) body.push_back(static_cast<uint8_t>(i));
  for (bool longer : {false, true}) {
    SCOPED_TRACE(longer);
    Outcome o;
    client(srv_.port());
    mbmaster_task_t *t = task(&o);
    ASSERT_EQ(mbmaster_task_queue(t, raw, nullptr, 0), 0);
    const int s = srv_.accept_one();
    EXPECT_EQ(hex(Server::read_some(s)), "00 00 00 00 00 02 05 41");
    std::string r = mbap(0, 254, body);
    if (longer) r += '\x99';
    testing::internal::CaptureStdout();
    Server::write(s, r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              longer ? "[WARN]mbtcp_callback: too long message for length(254)\r\n" : "");
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, longer ? -102 : 0);
    EXPECT_EQ(o.data.size(), longer ? 0u : 252u);
    if (!longer) EXPECT_EQ(o.data.back(), 251);
    mbmaster_task_destroy(t);
    forget(t);
    mbtcp_client_destroy(client_);
    client_ = nullptr;
    srv_.close_conn(s);
  }
}

TEST_F(Mbtcp, SilenceTimesOutAndResets) {
  client(srv_.port());
  mbmaster_task_t *t = task(&out_, 5, 1000);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  int s = srv_.accept_one();
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(0));
  mgmt_advance_ms(950);
  EXPECT_EQ(out_.calls, 0);
  mgmt_advance_ms(50);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, -98);
  EXPECT_TRUE(gone(s));
  // The header alone, then silence: the time-out counts from the send.
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);  // the reconnect interval is over
  s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(1));
  mgmt_advance_ms(500);
  Server::write(s, mbap(1, 5, {5}));
  mgmt_advance_ms(450);
  EXPECT_EQ(out_.calls, 1);
  mgmt_advance_ms(50);
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, -98);
}

TEST_F(Mbtcp, ServerClosedWhileIdleGetsTheRequestAgain) {
  client(srv_.port());
  mbmaster_task_t *t = task(&out_);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  const int s1 = srv_.accept_one();
  EXPECT_EQ(hex(Server::read_some(s1)), read1_request(0));
  Server::write(s1, reply(0, {5, 3, 2, 0, 1}));
  ASSERT_EQ(out_.calls, 1);
  // The server takes the next request and closes.
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_EQ(hex(Server::read_some(s1)), read1_request(1));
  srv_.close_conn(s1);
  EXPECT_EQ(out_.calls, 1);
  mgmt_advance_ms(1000);  // no sooner than the reconnect interval
  const int s2 = srv_.accept_one();
  ASSERT_GE(s2, 0);
  EXPECT_EQ(hex(Server::read_some(s2)), read1_request(1));
  Server::write(s2, reply(1, {5, 3, 2, 0, 2}));
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, 0);
  EXPECT_EQ(hex(out_.data), "00 02");
}

TEST_F(Mbtcp, ServerThatAlwaysClosesGetsEachRequestTwice) {
  client(srv_.port());
  mbmaster_task_t *t = task(&out_);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  const int s1 = srv_.accept_one();
  EXPECT_EQ(hex(Server::read_some(s1)), read1_request(0));
  Server::write(s1, reply(0, {5, 3, 2, 0, 1}));
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_EQ(hex(Server::read_some(s1)), read1_request(1));
  srv_.close_conn(s1);
  mgmt_advance_ms(1000);
  const int s2 = srv_.accept_one();
  ASSERT_GE(s2, 0);
  EXPECT_EQ(hex(Server::read_some(s2)), read1_request(1));
  srv_.close_conn(s2);
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, -103);
  mgmt_advance_ms(5000);
  EXPECT_EQ(srv_.accept_one(), -1);
}

TEST_F(Mbtcp, IdleConnectionClosesAfterKeepalive) {
  for (uint32_t keepalive : {1000u, 0u}) {
    SCOPED_TRACE(keepalive);
    Outcome o;
    client(srv_.port(), 1000, keepalive);
    mbmaster_task_t *t = task(&o);
    ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
    const int s = srv_.accept_one();
    EXPECT_EQ(hex(Server::read_some(s)), read1_request(0));
    Server::write(s, reply(0, {5, 3, 2, 0, 1}));
    EXPECT_EQ(o.calls, 1);
    if (keepalive) {
      mgmt_advance_ms(950);
      EXPECT_FALSE(gone(s));
      mgmt_advance_ms(50);
    }
    EXPECT_TRUE(gone(s));
    EXPECT_TRUE(tcpconn_is_closed(conn()));
    // The next request connects at once: the last attempt lies far enough back.
    mgmt_advance_ms(1000);
    ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
    const int s2 = srv_.accept_one();
    ASSERT_GE(s2, 0);
    EXPECT_EQ(hex(Server::read_some(s2)), read1_request(1));
    mbmaster_task_destroy(t);
    forget(t);
    mbtcp_client_destroy(client_);
    client_ = nullptr;
  }
}

TEST_F(Mbtcp, ReconnectsNoSoonerThanTheInterval) {
  uint16_t port;
  {
    Server gone_server;
    port = gone_server.port();
  }
  client(port, 2000);
  mbmaster_task_t *t = task(&out_);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, -96);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  mgmt_advance_ms(1950);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_TRUE(tcpconn_is_closed(conn()));
  mgmt_advance_ms(50);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, -96);
  // Cancelled while the interval runs: no attempt is made for it.
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_TRUE(mbmaster_task_cancel(t));
  mgmt_advance_ms(4000);
  EXPECT_EQ(out_.calls, 2);
  EXPECT_TRUE(tcpconn_is_closed(conn()));
}

TEST_F(Mbtcp, TimesAreClamped) {
  const struct {
    uint32_t given, used;
  } keepalive[] = {{0, 0}, {1, 300}, {299, 300}, {300, 300}, {600000, 600000}, {600001, 600000}};
  for (const auto &k : keepalive) {
    SCOPED_TRACE(k.given);
    mbtcp_client_t *c = mbtcp_client_create(k_lo, srv_.port(), 0, 1000, k.given);
    EXPECT_EQ(c->keepalive_ms, k.used);
    EXPECT_EQ(c->connect_timeout_ms, 300u);
    // TCP keep-alive probes of 15 s on a connection kept open.
    EXPECT_EQ(tcpconn_get_keepalive(c->conn), k.used ? 15u : 0u);
    mbmaster_task_t *t = mbmaster_tcp_task_create(c, 1, 299);
    EXPECT_EQ(reinterpret_cast<mbtcp_task_t *>(t)->timeout_ms, 300u);
    EXPECT_EQ(mbmaster_task_get_type(t), 0);
    mbmaster_task_destroy(t);
    mbtcp_client_destroy(c);
  }
}

TEST_F(Mbtcp, ConnectTimeoutIsItsOwn) {
  Server hole(0);
  hole.connect_filler();
  client(hole.port(), 1000, 5000, 100);  // raised to 300
  mbmaster_task_t *t = task(&out_, 5, 5000);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  mgmt_advance_ms(250);
  EXPECT_EQ(out_.calls, 0);
  mgmt_advance_ms(50);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, -105);
  EXPECT_TRUE(tcpconn_is_closed(conn()));
}

TEST_F(Mbtcp, CancelTheHeadWhileConnecting) {
  {
    Server hole(0);
    hole.connect_filler();
    client(hole.port());
    Outcome oa, ob;
    mbmaster_task_t *a = task(&oa), *b = task(&ob);
    ASSERT_EQ(mbmaster_task_queue(a, k_read1, nullptr, 0), 0);
    ASSERT_EQ(mbmaster_task_queue(b, k_read1, nullptr, 0), 0);
    // Another is queued: the connect goes on for it.
    EXPECT_TRUE(mbmaster_task_cancel(a));
    EXPECT_TRUE(tcpconn_is_connecting(conn()));
    // None is left: the connect is given up.
    EXPECT_TRUE(mbmaster_task_cancel(b));
    EXPECT_TRUE(tcpconn_is_closed(conn()));
    EXPECT_FALSE(mbmaster_task_cancel(b));
    mgmt_advance_ms(2000);
    EXPECT_EQ(oa.calls + ob.calls, 0);
    for (mbmaster_task_t *t : {a, b}) {
      mbmaster_task_destroy(t);
      forget(t);
    }
    mbtcp_client_destroy(client_);
    client_ = nullptr;
  }
  // The connect that goes on serves the next task.
  client(srv_.port());
  Outcome oa;
  mbmaster_task_t *a = task(&oa), *b = task(&out_);
  ASSERT_EQ(mbmaster_task_queue(a, k_read1, nullptr, 0), 0);
  ASSERT_EQ(mbmaster_task_queue(b, k_read1, nullptr, 0), 0);
  EXPECT_TRUE(mbmaster_task_cancel(a));
  const int s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(1));
  Server::write(s, reply(1, {5, 3, 2, 0, 9}));
  EXPECT_EQ(oa.calls, 0);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, 0);
}

TEST_F(Mbtcp, CancelAndDestroyWhileExchanging) {
  client(srv_.port());
  Outcome oa, oc;
  mbmaster_task_t *a = task(&oa), *b = task(&out_), *c = task(&oc);
  ASSERT_EQ(mbmaster_task_queue(a, k_read1, nullptr, 0), 0);
  int s = srv_.accept_one();
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(0));
  testing::internal::CaptureStdout();
  EXPECT_EQ(mbmaster_task_queue(a, k_read1, nullptr, 0), -EBUSY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]mbtcp_task_queue: task can not be re-queued\r\n");
  ASSERT_EQ(mbmaster_task_queue(b, k_read1, nullptr, 0), 0);
  // The head's exchange is abandoned with its connection; the next goes on a new one.
  EXPECT_TRUE(mbmaster_task_cancel(a));
  EXPECT_TRUE(gone(s));
  mgmt_advance_ms(1000);
  s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(1));
  // Destroyed while exchanging, too.
  ASSERT_EQ(mbmaster_task_queue(c, k_read1, nullptr, 0), 0);
  mbmaster_task_destroy(b);
  forget(b);
  EXPECT_TRUE(gone(s));
  mgmt_advance_ms(1000);
  s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(hex(Server::read_some(s)), read1_request(2));
  // Destroyed inside its own callback.
  oc.destroy_in_cb = true;
  Server::write(s, reply(2, {5, 3, 2, 0, 3}));
  forget(c);
  EXPECT_EQ(oc.calls, 1);
  EXPECT_EQ(oa.calls + out_.calls, 0);
  EXPECT_FALSE(mbmaster_task_cancel(a));
}

TEST_F(Mbtcp, ClientDestroyedWithItsTasks) {
  Server hole(0);
  hole.connect_filler();
  client(hole.port());
  Outcome o;
  mbmaster_task_t *a = task(&o), *b = task(&o);
  ASSERT_EQ(mbmaster_task_queue(a, k_read1, nullptr, 0), 0);
  testing::internal::CaptureStdout();
  mbtcp_client_destroy(client_);
  client_ = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]mbtcp_client_destroy: queued task\r\n[ERROR]mbtcp_client_destroy: free task exists\r\n");
  // The tasks outlive it and go quietly.
  EXPECT_EQ(mbmaster_task_queue(b, k_read1, nullptr, 0), -EINVAL);
  mgmt_advance_ms(1000);
  EXPECT_EQ(o.calls, 0);
  EXPECT_EQ(mbmaster_tcp_task_create(nullptr, 1, 1000), nullptr);
  EXPECT_EQ(mbtcp_client_create(k_lo, 0, 300, 1000, 0), nullptr);
  EXPECT_EQ(mbmaster_serial_task_get_reply_us(a), 0u);
}

// ---- Real servers ------------------------------------------------------------

// Captures loopback traffic of one port with dumpcap; decode() gives tshark's
// Modbus/TCP fields: transaction, function code, expert messages, one line
// per Modbus frame.
class LoopCapture {
 public:
  explicit LoopCapture(uint16_t port) : port_(port) {
    char tmpl[] = "/tmp/mbtcp_cap.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    file_ = tmpl;
    const std::string filter = "tcp port " + std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/dumpcap", "-q", "-i", "lo", "-f", filter, "-w", file_};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    // dumpcap names its file once the filter is in place.
    std::string text;
    char ch;
    while (pid_ > 0 && text.find("File:") == std::string::npos && read(err[0], &ch, 1) == 1) text += ch;
    err_ = err[0];  // kept open: dumpcap reports again when it ends
    ready_ = text.find("File:") != std::string::npos;
  }
  ~LoopCapture() {
    stop();
    if (!getenv("MBTCP_KEEP_CAPTURE")) unlink(file_.c_str());
  }
  bool ready() const { return ready_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    close(err_);
  }
  // tshark's lines for the capture once it holds `frames` Modbus frames
  // (dumpcap writes what it caught in blocks, some time after), or what it
  // holds after 10 s.
  std::string decode(size_t frames) {
    const std::string cmd = "tshark -r " + file_ + " -o mbtcp.tcp.port:" + std::to_string(port_) +
                            " -Y mbtcp -T fields -e mbtcp.trans_id -e modbus.func_code"
                            " -e _ws.expert.message 2>/dev/null";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string out;
    for (;;) {
      out.clear();
      FILE *p = popen(cmd.c_str(), "r");
      if (!p) return out;
      char buf[512];
      size_t lines = 0;
      while (fgets(buf, sizeof buf, p)) out += buf, lines++;
      pclose(p);
      if (lines >= frames || std::chrono::steady_clock::now() > end) break;
    }
    stop();
    return out;
  }


 private:
  uint16_t port_;
  std::string file_;
  pid_t pid_ = -1;
  int err_ = -1;
  bool ready_ = false;
};

// A program in its own process, ended with the object. With `until`, the
// constructor reads the output of fd `from` (1 or 2) up to the first line
// holding that text; the pipe stays open, so later lines do not break it.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const char *until = nullptr, int from = 1) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], from);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    char ch;
    while (until && pid_ > 0 && read(out_, &ch, 1) == 1) {
      if (ch != '\n') {
        line_ += ch;
      } else if (line_.find(until) != std::string::npos) {
        break;
      } else {
        line_.clear();
      }
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }
  const std::string &line() const { return line_; }
  // The port of a line ending in "address:port".
  uint16_t port() const { return static_cast<uint16_t>(atoi(line_.c_str() + line_.rfind(':') + 1)); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

// socat listening on a loopback port the system picks, with the given
// address on the other side.
std::unique_ptr<Child> socat(const std::vector<std::string> &opts, const std::string &other) {
  std::vector<std::string> args = {"/usr/bin/socat", "-d", "-d"};
  args.insert(args.end(), opts.begin(), opts.end());
  args.insert(args.end(), {"TCP-LISTEN:0,bind=127.0.0.1,fork", other});
  return std::make_unique<Child>(args, "listening on", 2);
}

enum class TcpPeer { Libmodbus, Pymodbus };

class MbtcpServers : public ::testing::TestWithParam<TcpPeer> {
 protected:
  void SetUp() override {
#ifndef ROUTERD_NO_LIBMODBUS
    if (GetParam() == TcpPeer::Libmodbus) {
      lib_ = std::make_unique<LibmodbusTcpServer>();
      ASSERT_TRUE(lib_->ok());
      port_ = lib_->port();
    }
#endif
    if (GetParam() == TcpPeer::Pymodbus) {
      const char *src = getenv("ROUTERD_SRC");
      ASSERT_NE(src, nullptr);
      py_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/python3", std::string(src) + "/tests/datalink/pymodbus_slave.py",
                                   "tcp", "0"},
          "ready");
      ASSERT_EQ(py_->line().substr(0, 6), "ready ") << py_->line();
      port_ = static_cast<uint16_t>(std::stoi(py_->line().substr(6)));
    }
  }
  void TearDown() override {
    if (task_) mbmaster_task_destroy(task_);
    if (client_) mbtcp_client_destroy(client_);
    mgmt_pump();
  }
  int exchange(mbmaster_req_t req, const bytes &data = {}) {
    const int before = out_.calls;
    EXPECT_EQ(mbmaster_task_queue(task_, req, data.data(), static_cast<uint32_t>(data.size())), 0);
    EXPECT_TRUE(pump_until([&] { return out_.calls > before; }));
    EXPECT_EQ(out_.req, req);
    EXPECT_EQ(out_.with_data, out_.result == 0);
    return out_.result;
  }
#ifndef ROUTERD_NO_LIBMODBUS
  std::unique_ptr<LibmodbusTcpServer> lib_;
#endif
  std::unique_ptr<Child> py_;
  uint16_t port_ = 0;
  mbtcp_client_t *client_ = nullptr;
  mbmaster_task_t *task_ = nullptr;
  Outcome out_;
};

TEST_P(MbtcpServers, ReadsAndWritesEveryTable) {
  LoopCapture cap(port_);
  ASSERT_TRUE(cap.ready());
  client_ = mbtcp_client_create(k_lo, port_, 1000, 1000, 5000);
  task_ = mbmaster_tcp_task_create(client_, 17, 2000);
  mbmaster_task_set_cb_context(task_, on_done, &out_);
  const auto cases = modbus_exchange_cases();
  for (const modbus_exchange_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.req, c.data), c.want);
    EXPECT_EQ(hex(out_.data), c.reply);
  }
  // One connection served them all.
  EXPECT_EQ(client_->exchanges, std::size(cases));
  // tshark decodes every request and reply as Modbus/TCP.
  mbmaster_task_destroy(task_);
  task_ = nullptr;
  mbtcp_client_destroy(client_);
  client_ = nullptr;
  mgmt_pump();
  const std::string out = cap.decode(2 * std::size(cases));
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 2 * std::size(cases)) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  for (const char *fc : {"\t1\t", "\t2\t", "\t3\t", "\t4\t", "\t5\t", "\t6\t", "\t15\t", "\t16\t"})
    EXPECT_NE(out.find(fc), std::string::npos) << fc << out;
  EXPECT_NE(out.find("11\t3\t"), std::string::npos) << out;  // transaction 11, the exception
}

INSTANTIATE_TEST_SUITE_P(Servers, MbtcpServers,
#ifndef ROUTERD_NO_LIBMODBUS
                         ::testing::Values(TcpPeer::Libmodbus, TcpPeer::Pymodbus),
#else
                         ::testing::Values(TcpPeer::Pymodbus),
#endif
                         [](const ::testing::TestParamInfo<TcpPeer> &i) {
                           return i.param == TcpPeer::Libmodbus ? std::string("Libmodbus") : std::string("Pymodbus");
                         });

#ifndef ROUTERD_NO_LIBMODBUS
// Sixteen slaves of one server share its connection. Each mostly queues again
// from its callback; callbacks cancel other slaves' tasks that wait behind the head
// or for their callback (as the slaves' watchdogs do), and those are queued
// again later. Every exchange is answered on the one connection: no slave
// ever sees a connect error or any other failure. Cancelling the task in
// flight, while exchanging or connecting, costs a new connection and no
// failure either.
struct poller_t {
  mbmaster_task_t *task = nullptr;
  int answered = 0, failed = 0, last = 0;
  bool idle = true;
};
constexpr int k_pollers = 16;
poller_t g_pollers[k_pollers];
mbtcp_client_t *g_shared = nullptr;
int g_left = 0, g_cancelled = 0;
bool g_cancel_head = false;
uint32_t g_seed = 1;

uint32_t _next_rand() {
  g_seed = g_seed * 1103515245u + 12345u;
  return g_seed >> 16;
}

// Off the wire: queued behind the head, or answered with its callback pending.
bool _off_the_wire(const mbmaster_task_t *task) {
  const auto *t = reinterpret_cast<const mbtcp_task_t *>(task);
  return t->on == mbtcp_list::waiting || (t->on == mbtcp_list::queued && list_first(&g_shared->queued) != &t->link);
}

void _poll_done(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *, int) noexcept {
  auto *p = static_cast<poller_t *>(mbmaster_task_get_context(task));
  if (result == 0) {
    ++p->answered;
  } else {
    ++p->failed;
    p->last = result;
  }
  p->idle = true;
  const uint32_t r = _next_rand();
  poller_t &other = g_pollers[r % k_pollers];
  const bool may = _off_the_wire(other.task) || (g_cancel_head && (r >> 4) % 64 == 0);
  if (&other != p && !other.idle && may && mbmaster_task_cancel(other.task)) {
    other.idle = true;
    ++g_cancelled;
  }
  // Some wait for the test's loop, which finds the connection idle at times.
  if (g_left > 0 && (r >> 10) % 2 != 0 && mbmaster_task_queue(task, req, nullptr, 0) == 0) {
    --g_left;
    p->idle = false;
  }
}

TEST(MbtcpShared, SixteenSlavesOnOneConnectionUnderCancels) {
  for (const bool heads : {false, true}) {
    SCOPED_TRACE(heads ? "heads cancelled too" : "only tasks off the wire cancelled");
    LibmodbusTcpServer srv;
    ASSERT_TRUE(srv.ok());
    g_shared = mbtcp_client_create(k_lo, srv.port(), 1000, heads ? 0 : 60000, 5000);
    ASSERT_NE(g_shared, nullptr);
    g_cancel_head = heads;
    const mbmaster_req_t read = mbpdu_req_read(true, true, 0, 1);
    for (int i = 0; i < k_pollers; ++i) {
      g_pollers[i] = {};
      g_pollers[i].task = mbmaster_tcp_task_create(g_shared, static_cast<uint8_t>(i + 1), 1000);
      mbmaster_task_set_cb_context(g_pollers[i].task, _poll_done, &g_pollers[i]);
    }
    constexpr int k_total = 6000;
    g_left = k_total;
    g_cancelled = 0;
    // Bounded generously: an emulated target is slow.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // One at a time, mostly once the queue ran dry: the connection is idle then.
      bool all_idle = true, queued = !list_empty(&g_shared->queued) && _next_rand() % 8 != 0;
      for (poller_t &p : g_pollers) {
        if (!queued && p.idle && g_left > 0 && mbmaster_task_queue(p.task, read, nullptr, 0) == 0) {
          --g_left;
          p.idle = false;
          queued = true;
        }
        all_idle = all_idle && p.idle;
      }
      if ((g_left == 0 && all_idle) || std::chrono::steady_clock::now() > end) break;
      (void)el_run_once(el_default(), 10);
    }
    EXPECT_EQ(g_left, 0);
    int answered = 0;
    for (const poller_t &p : g_pollers) {
      EXPECT_EQ(p.failed, 0) << "last failure " << p.last;
      answered += p.answered;
    }
    EXPECT_EQ(answered + g_cancelled, k_total);
    EXPECT_GT(answered, k_total / 4);
    if (heads)
      EXPECT_LT(g_shared->exchanges, static_cast<uint32_t>(answered)) << "connected again";
    else
      EXPECT_EQ(g_shared->exchanges, static_cast<uint32_t>(answered)) << "all on one connection";
    for (poller_t &p : g_pollers) mbmaster_task_destroy(p.task);
    mbtcp_client_destroy(g_shared);
    g_shared = nullptr;
    mgmt_pump();
  }
}
#endif

TEST(MbtcpSocat, BlackHoleAndEcho) {
  // The black hole reads and never writes; the echo sends everything back.
  const std::unique_ptr<Child> hole = socat({"-u"}, "OPEN:/dev/null"), echo = socat({}, "PIPE");
  const uint16_t hole_port = hole->port(), echo_port = echo->port();
  ASSERT_NE(hole_port, 0) << hole->line();
  ASSERT_NE(echo_port, 0) << echo->line();
  Outcome o;
  // The black hole takes the request and never answers.
  mbtcp_client_t *c = mbtcp_client_create(k_lo, hole_port, 1000, 1000, 5000);
  mbmaster_task_t *t = mbmaster_tcp_task_create(c, 5, 1000);
  mbmaster_task_set_cb_context(t, on_done, &o);
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  ASSERT_TRUE(pump_until([&] { return c->phase == mbtcp_phase::header && tcpconn_get_tx_done(c->conn) == 12; }));
  mgmt_advance_ms(1000);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result, -98);
  mbmaster_task_destroy(t);
  mbtcp_client_destroy(c);

  // The echo's reply to a read fails the response check; to a single write it is the right answer.
  c = mbtcp_client_create(k_lo, echo_port, 1000, 0, 5000);
  t = mbmaster_tcp_task_create(c, 5, 1000);
  mbmaster_task_set_cb_context(t, on_done, &o);
  testing::internal::CaptureStdout();
  ASSERT_EQ(mbmaster_task_queue(t, k_read1, nullptr, 0), 0);
  EXPECT_TRUE(pump_until([&] { return o.calls == 2; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARN]mbtcp_callback: check response protocol error\r\n");
  EXPECT_EQ(o.result, -131);
  const uint8_t v[2] = {0x12, 0x34};
  ASSERT_EQ(mbmaster_task_queue(t, mbpdu_req_write(true, 9, 0), v, 2), 0);
  EXPECT_TRUE(pump_until([&] { return o.calls == 3; }));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(hex(o.data), "00 09 12 34");
  mbmaster_task_destroy(t);
  mbtcp_client_destroy(c);
  mgmt_pump();
}

}  // namespace
