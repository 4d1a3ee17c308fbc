// The transaction state machine on a driven wheel behind a two-port router
// whose test ports record what leaves: retries and replies as one table,
// invoke-id exhaustion, grace periods, destroys inside callbacks, the copy
// budget and the matching of replies.
#include "app/tsm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/address.h"
#include "app/app_layer.h"
#include "network/routing_fixture.h"
#include "platform/json.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ReadProperty of device 1's object-name: the client's request.
const bytes k_rp = hex("00 00 00 0C 0C 02 00 00 01 19 4D");

// What a client saw; how it behaves.
struct client_t {
  enum class destroy_in : uint8_t { never, first_encode, re_encode, final };
  std::vector<int> statuses;  // every callback's status (TSM_ENCODE for encode calls)
  std::vector<bool> with_buf;
  bytes reply;                // octets of the final reply's buffer
  bytes encoding = k_rp;      // what an encode call writes
  bytes re_encoding;          // for re-sends, when not empty
  destroy_in destroy = destroy_in::never;
  tsm_delegate_t *d = nullptr;
  int encodes = 0;
  bool gone = false;
  int final_status() const { return statuses.empty() || statuses.back() == TSM_ENCODE ? 1 : statuses.back(); }
};

void client_cb(tsm_delegate_t *d, buf_t *buf, int status) noexcept {
  auto *c = static_cast<client_t *>(tsm_delegate_getData(d));
  c->statuses.push_back(status);
  c->with_buf.push_back(buf != nullptr);
  if (status == TSM_ENCODE && buf) {
    const bytes &e = c->encodes++ > 0 && !c->re_encoding.empty() ? c->re_encoding : c->encoding;
    memcpy(buf->data, e.data(), e.size());
    buf->length = uint32_t(e.size());
    if ((c->destroy == client_t::destroy_in::first_encode && c->encodes == 1) ||
        (c->destroy == client_t::destroy_in::re_encode && c->encodes == 2)) {
      tsm_delegate_destroy(d);
      c->gone = true;
    }
    return;
  }
  if (buf) c->reply.assign(buf->data, buf->data + buf->length);
  if (c->destroy == client_t::destroy_in::final) {
    tsm_delegate_destroy(d);
    c->gone = true;
  }
}

class TsmTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    start_quiet({{1}, {2}});
    init(R"({"apdu_timeout": 2000, "apdu_retries": 2})");
  }
  void TearDown() override {
    for (client_t *c : clients_)
      if (c->d && !c->gone) tsm_delegate_destroy(c->d);
    tsm_exit();
    for (client_t *c : clients_) delete c;
    RoutingTest::TearDown();
  }
  void init(const char *conf) {
    tsm_exit();
    json_item_t *cfg = json_parse(conf);
    ASSERT_EQ(tsm_init(cfg), 0);
    json_delete(cfg);
  }

  // Runs the deferred tasks.
  void pump() {
    while (el_run_once(el_default(), 0) > 0) {
    }
  }
  // A request from the router's device; by copy or encoded on demand.
  client_t *request(const bacnet_address_t &dst, bool copy, app_layer_t *layer = &default_app_layer) {
    auto *c = new client_t;
    clients_.push_back(c);
    buf_space_t<1600> b;
    (void)buf_init(&b.buf, 1600);
    memcpy(b.buf.data, c->encoding.data(), c->encoding.size());
    b.buf.length = uint32_t(c->encoding.size());
    c->d = tsm_address_request(layer, &dst, copy ? &b.buf : nullptr, 0, client_cb, c);
    EXPECT_NE(c->d, nullptr);
    return c;
  }
  void reply(const bacnet_address_t &src, const bytes &pdu) {
    buf_space_t<1600> b;
    (void)buf_init(&b.buf, 1600);
    memcpy(b.buf.data, pdu.data(), pdu.size());
    b.buf.length = uint32_t(pdu.size());
    tsm_apdu_handler(0, &src, &b.buf, pdu_type(pdu[0] >> 4));
  }
  // The APDUs sent (the NPCI of a local destination is 2 octets).
  std::vector<bytes> sent_apdus() {
    std::vector<bytes> out;
    for (const sent_t &s : take()) {
      if (s.npdu.size() > 2 && !(s.npdu[1] & 0x80)) out.emplace_back(s.npdu.begin() + 2, s.npdu.end());
    }
    return out;
  }
  tsm_stats_t stats() {
    tsm_stats_t s;
    tsm_get_stats(&s);
    return s;
  }

  const bacnet_address_t peer_{1, 1, {5}};
  std::vector<client_t *> clients_;
};

TEST_F(TsmTest, RetriesAndRepliesTable) {
  struct {
    const char *what;
    uint32_t retries;
    uint32_t reply_at_ms;   // 0: none
    const char *reply;      // invoke id written at octet 1
    int sends;
    int status;
    bool reserved;          // the id is still held after the final report
    const char *rest;       // the final buffer's octets
  } const table[] = {
      {"no reply, no retries", 0, 0, "", 1, -ETIMEDOUT, true, ""},
      {"no reply, three retries", 3, 0, "", 4, -ETIMEDOUT, true, ""},
      {"simple ack to the first send", 2, 500, "20 00 0C", 1, TSM_SIMPLE_ACK, false, ""},
      {"complex ack to the second send", 2, 2500, "30 00 0C 0C 02 00 00 01 19 4D 3E 75 02 00 41 3F", 2,
       TSM_COMPLEX_ACK, true, "0C 02 00 00 01 19 4D 3E 75 02 00 41 3F"},
      {"error after the last send", 2, 4500, "50 00 0C 91 01 91 1F", 3, TSM_ERROR, true, "91 01 91 1F"},
      {"reject", 1, 100, "60 00 09", 1, TSM_REJECT, false, "09"},
      {"abort from the server", 1, 100, "71 00 04", 1, TSM_ABORT, false, "04"},
      {"abort from a client is not ours", 1, 100, "70 00 04", 2, -ETIMEDOUT, true, ""},
      {"simple ack for another service", 1, 100, "20 00 0F", 1, -EPROTO, false, ""},
      {"complex ack without its service choice", 1, 100, "30 00", 2, -ETIMEDOUT, true, ""},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    tsm_set_apdu_retries(c.retries);
    (void)take();
    client_t *cl = request(peer_, c.what[0] == 'n');  // copies for some, encodes for the others
    pump();
    std::vector<bytes> sends = sent_apdus();
    ASSERT_EQ(sends.size(), 1u);
    const uint8_t id = sends[0][2];
    uint32_t t = 0;
    while (cl->final_status() == 1 && t < 60000) {
      if (c.reply_at_ms && t == c.reply_at_ms) {
        bytes r = hex(c.reply);
        r[1] = id;
        CaptureStdout();
        reply(peer_, r);
        (void)GetCapturedStdout();
      }
      advance_ms(50);
      t += 50;
      for (bytes &b : sent_apdus()) sends.push_back(b);
    }
    EXPECT_EQ(int(sends.size()), c.sends);
    for (const bytes &s : sends) EXPECT_EQ(s, sends[0]);  // identical re-sends
    EXPECT_EQ(sends[0][1], 0x05);                          // a direct class-2 network: 1476
    EXPECT_EQ(sends[0][3], 0x0C);
    EXPECT_EQ(cl->final_status(), c.status);
    EXPECT_FALSE(cl->with_buf.back() && cl->statuses.back() < 0);
    EXPECT_EQ(to_hex(cl->reply), c.rest);
    EXPECT_EQ(stats().invokers, c.reserved ? 1u : 0u);
    if (c.status == -ETIMEDOUT) EXPECT_EQ(t, 2000u * (c.retries + 1));
    tsm_delegate_destroy(cl->d);
    cl->gone = true;
    advance_ms(tsm_get_grace_ms());
    EXPECT_EQ(stats().invokers, 0u);
    EXPECT_EQ(stats().peers, 0u);
    EXPECT_EQ(stats().delegates, 0u);
  }
}

TEST_F(TsmTest, LateRepliesWithinTheGraceAreSilentAfterItUnmatched) {
  tsm_set_apdu_retries(1);
  client_t *c = request(peer_, true);
  pump();
  advance_ms(4000);  // two sends, then -ETIMEDOUT
  ASSERT_EQ(c->final_status(), -ETIMEDOUT);
  std::vector<bytes> s = sent_apdus();
  ASSERT_EQ(s.size(), 2u);
  const uint8_t id = s[0][2];
  tsm_delegate_destroy(c->d);
  c->gone = true;
  // The first late answer is consumed silently; the id stays taken for the second send.
  CaptureStdout();
  reply(peer_, {0x20, id, 0x0C});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(stats().invokers, 1u);
  // The next request to the peer takes the next id downward.
  client_t *n = request(peer_, true);
  pump();
  s = sent_apdus();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][2], uint8_t(id - 1));
  reply(peer_, {0x20, uint8_t(id - 1), 0x0C});
  EXPECT_EQ(n->final_status(), TSM_SIMPLE_ACK);
  // The grace runs from the last send (2 s before the timeout report).
  advance_ms(tsm_get_grace_ms() - 2000 - 50);
  EXPECT_EQ(stats().invokers, 1u);
  advance_ms(50);
  EXPECT_EQ(stats().invokers, 0u);
  CaptureStdout();
  reply(peer_, {0x20, id, 0x0C});
  EXPECT_EQ(GetCapturedStdout(), "[WARN]tsm_apdu_handler: unmatched reply pdu type(2) len(1) invokeID(" +
                                     std::to_string(id) + ") from net(1):mac(0X:05)\r\n");
}

TEST_F(TsmTest, AnsweringEverySendFreesTheIdAtOnce) {
  tsm_set_apdu_retries(1);
  client_t *c = request(peer_, false);
  pump();
  advance_ms(2000);  // re-sent
  std::vector<bytes> s = sent_apdus();
  ASSERT_EQ(s.size(), 2u);
  reply(peer_, {0x20, s[0][2], 0x0C});
  EXPECT_EQ(c->final_status(), TSM_SIMPLE_ACK);
  EXPECT_EQ(stats().invokers, 1u);  // one send unanswered
  reply(peer_, {0x20, s[0][2], 0x0C});
  EXPECT_EQ(stats().invokers, 0u);
}

TEST_F(TsmTest, AllIdsOfAPeerInUseGiveBusy) {
  tsm_set_apdu_retries(0);
  std::vector<client_t *> cs;
  for (int i = 0; i < 256; ++i) cs.push_back(request(peer_, false));
  pump();
  std::vector<bytes> s = sent_apdus();
  ASSERT_EQ(s.size(), 256u);
  std::vector<bool> seen(256);
  for (const bytes &b : s) {
    EXPECT_FALSE(seen[b[2]]);
    seen[b[2]] = true;
  }
  for (int i = 1; i < 256; ++i) EXPECT_EQ(uint8_t(s[i][2]), uint8_t(s[i - 1][2] - 1));
  CaptureStdout();
  client_t *c = request(peer_, false);
  pump();
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(c->final_status(), -EBUSY);
  EXPECT_NE(log.find("[WARN]tsm_alloc_invokeID: no free invokeID slot for net(1) mac(0x:05)\r\n"), std::string::npos);
  EXPECT_NE(log.find("alloc invokeID failed"), std::string::npos);
  EXPECT_TRUE(sent_apdus().empty());
  // Another peer is not affected.
  client_t *o = request({1, 1, {6}}, false);
  pump();
  EXPECT_EQ(sent_apdus().size(), 1u);
  EXPECT_EQ(o->final_status(), 1);
}

TEST_F(TsmTest, GracePeriodFollowsTheTimeout) {
  struct {
    uint32_t timeout, grace;
    uint8_t class_period;
  } const table[] = {
      {2000, 20000, 20},  {9000, 20000, 20},  {10000, 20000, 20}, {10001, 20002, 20},
      {15000, 30000, 30}, {29999, 59998, 59}, {30000, 60000, 60}, {60000, 60000, 60},
      {1, 20000, 20},     {90000, 60000, 60},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.timeout);
    tsm_set_apdu_timeout(c.timeout);
    EXPECT_EQ(tsm_get_grace_ms(), c.grace);
    EXPECT_EQ(route_get_class_period(), c.class_period);
  }
  tsm_set_apdu_retries(20);
  EXPECT_EQ(tsm_get_apdu_retries(), 10u);
}

TEST_F(TsmTest, DestroyInsideEachKindOfCallback) {
  struct {
    const char *what;
    client_t::destroy_in when;
    bool copy;
    uint32_t reply_at_ms;
    int sends;
    uint32_t reserved;
  } const table[] = {
      {"first encode", client_t::destroy_in::first_encode, false, 0, 0, 0},
      {"re-encode at a timeout", client_t::destroy_in::re_encode, false, 0, 1, 1},
      {"final reply", client_t::destroy_in::final, true, 100, 1, 0},
      {"final timeout", client_t::destroy_in::final, false, 0, 3, 1},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    (void)take();
    auto *cl = new client_t;
    clients_.push_back(cl);
    cl->destroy = c.when;
    buf_space_t<64> b;
    (void)buf_init(&b.buf, 64);
    memcpy(b.buf.data, k_rp.data(), k_rp.size());
    b.buf.length = uint32_t(k_rp.size());
    cl->d = tsm_address_request(&default_app_layer, &peer_, c.copy ? &b.buf : nullptr, 0, client_cb, cl);
    pump();
    std::vector<bytes> s = sent_apdus();
    for (uint32_t t = 0; t < 8000; t += 50) {
      if (c.reply_at_ms && c.reply_at_ms == t && !s.empty()) reply(peer_, {0x20, s[0][2], 0x0C});
      advance_ms(50);
      for (bytes &x : sent_apdus()) s.push_back(x);
    }
    EXPECT_TRUE(cl->gone);
    EXPECT_EQ(int(s.size()), c.sends);
    EXPECT_EQ(stats().delegates, 0u);
    EXPECT_EQ(stats().invokers, c.reserved);
    const size_t calls = cl->statuses.size();
    advance_ms(tsm_get_grace_ms());
    EXPECT_EQ(cl->statuses.size(), calls);  // nothing after the destroy
    EXPECT_EQ(stats().invokers, 0u);
  }
}

TEST_F(TsmTest, CopyBudget) {
  init(R"({"apdu_timeout": 2000, "apdu_retries": 0, "tsm_max_buf_size": 14760})");
  bytes big(1476, 0);
  big[3] = 0x12;
  std::vector<client_t *> cs;
  for (int i = 0; i < 11; ++i) {
    auto *c = new client_t;
    clients_.push_back(c);
    c->encoding = big;
    buf_space_t<1600> b;
    (void)buf_init(&b.buf, 1600);
    memcpy(b.buf.data, big.data(), big.size());
    b.buf.length = uint32_t(big.size());
    if (i == 10) CaptureStdout();
    c->d = tsm_address_request(&default_app_layer, &peer_, &b.buf, 0, client_cb, c);
    if (i == 10) EXPECT_EQ(GetCapturedStdout(), "[WARN]tsm_address_request: too many apdu\r\n");
    ASSERT_NE(c->d, nullptr);
    EXPECT_TRUE(c->statuses.empty());  // never from inside the request
    cs.push_back(c);
  }
  EXPECT_EQ(stats().buf_bytes, 14760u);
  pump();
  EXPECT_EQ(cs[10]->final_status(), -EBUSY);
  EXPECT_FALSE(cs[10]->with_buf.back());
  EXPECT_EQ(sent_apdus().size(), 10u);
  // A released copy makes room again; a request encoded on demand holds none.
  tsm_delegate_destroy(cs[0]->d);
  cs[0]->gone = true;
  EXPECT_EQ(stats().buf_bytes, 13284u);
  client_t *e = request(peer_, false);
  pump();
  EXPECT_EQ(stats().buf_bytes, 13284u);
  EXPECT_EQ(e->final_status(), 1);
}

TEST_F(TsmTest, RepliesRefusedByTypeOrLengthLeaveTheRequestRunning) {
  client_t *c = request(peer_, true);
  pump();
  std::vector<bytes> s = sent_apdus();
  ASSERT_EQ(s.size(), 1u);
  const uint8_t id = s[0][2];
  struct {
    const char *pdu;  // invoke id written at octet 1
    const char *line;
  } const table[] = {
      {"30 00", "[WARN]tsm_apdu_handler: pdu type(3) too short(2)\r\n"},
      {"20 00 0C 00", "[WARN]tsm_apdu_handler: pdu type(2) invalid len(4)\r\n"},
      {"71 00", "[WARN]tsm_apdu_handler: pdu type(7) invalid len(2)\r\n"},
      {"00 00 0C", "[WARN]tsm_apdu_handler: invalid apdu_type(0)\r\n"},
      {"41 00 00 04", "[WARN]tsm_apdu_handler: invalid apdu_type(4)\r\n"},
      {"90 00 0C", "[WARN]tsm_apdu_handler: invalid apdu_type(9)\r\n"},
      {"F0 00 0C", "[WARN]tsm_apdu_handler: invalid apdu_type(15)\r\n"},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.pdu);
    bytes r = hex(t.pdu);
    if (r.size() > 1) r[1] = id;
    CaptureStdout();
    reply(peer_, r);
    EXPECT_EQ(GetCapturedStdout(), t.line);
    EXPECT_TRUE(c->statuses.empty());
  }
  reply(peer_, {0x20, id, 0x0C});
  EXPECT_EQ(c->final_status(), TSM_SIMPLE_ACK);
}

TEST_F(TsmTest, RepliesMatchByNetworkMacLengthAndSignificantOctets) {
  // Stale octets behind the MAC length of the request's destination.
  const bacnet_address_t dst{1, 1, {5, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  struct {
    const char *what;
    bacnet_address_t src;
    bool matched;
  } const table[] = {
      {"other octets past the length", {1, 1, {5, 1, 2, 3, 4, 5, 6}}, true},
      {"another MAC", {1, 1, {6, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}, false},
      {"a longer MAC", {1, 2, {5, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}, false},
      {"another network", {2, 1, {5, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}, false},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    client_t *cl = request(dst, true);
    pump();
    std::vector<bytes> s = sent_apdus();
    ASSERT_EQ(s.size(), 1u);
    CaptureStdout();
    reply(c.src, {0x20, s[0][2], 0x0C});
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(cl->final_status() == TSM_SIMPLE_ACK, c.matched);
    EXPECT_EQ(log.find("unmatched") != std::string::npos, !c.matched);
    tsm_delegate_destroy(cl->d);
    cl->gone = true;
    advance_ms(tsm_get_grace_ms());
  }
}

TEST_F(TsmTest, RouteOutcomesBeforeTheFirstSend) {
  // Busy route: learned through port 1's router 9 with Router-Busy.
  ASSERT_GE(learn(30, 1, 9, route_state_t::busy), 0);
  client_t *busy = request({30, 1, {7}}, true);
  // Invalid network: a virtual device's network 0 on a router without a virtual bus.
  app_layer_t vlayer{};
  vlayer.index = 4;
  client_t *inval = request({0, 1, {7}}, false, &vlayer);
  // Unknown network: re-checked every 2 s, unreachable after the 10th.
  client_t *unknown = request({40, 1, {7}}, false);
  CaptureStdout();
  pump();
  (void)GetCapturedStdout();
  EXPECT_EQ(busy->final_status(), -EBUSY);
  EXPECT_EQ(inval->statuses, std::vector<int>{TSM_ENCODE});
  EXPECT_EQ(inval->with_buf, std::vector<bool>{false});
  EXPECT_TRUE(unknown->statuses.empty());
  advance_ms(19950);
  EXPECT_TRUE(unknown->statuses.empty());
  advance_ms(50);
  EXPECT_EQ(unknown->final_status(), -ENETUNREACH);
  EXPECT_TRUE(sent_apdus().empty());
}

TEST_F(TsmTest, BadEncodingsAndRefusedRequests) {
  client_t *short_pdu = new client_t;
  clients_.push_back(short_pdu);
  short_pdu->encoding = hex("00 05 01");
  short_pdu->d = tsm_address_request(&default_app_layer, &peer_, nullptr, 0, client_cb, short_pdu);
  client_t *changed = new client_t;
  clients_.push_back(changed);
  changed->re_encoding = hex("00 05 01 0C 0C 02 00 00 01 19 4C 00");
  changed->d = tsm_address_request(&default_app_layer, &peer_, nullptr, 0, client_cb, changed);
  CaptureStdout();
  pump();
  advance_ms(2000);
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(short_pdu->final_status(), -EBADMSG);
  EXPECT_EQ(changed->final_status(), -EBADMSG);
  EXPECT_NE(log.find("[ERROR]_build: apdu len(3) too short\r\n"), std::string::npos);
  EXPECT_NE(log.find("apdu len is changed from 11 to 12"), std::string::npos);

  // An encoding longer than any port carries is too big, not an invalid network.
  const uint16_t saved_largest = max_apdu_largest;
  max_apdu_largest = 480;
  (void)take();
  client_t *long_pdu = new client_t;
  clients_.push_back(long_pdu);
  long_pdu->encoding = bytes(600, 0);
  long_pdu->encoding[3] = 0x12;
  long_pdu->d = tsm_address_request(&default_app_layer, &peer_, nullptr, 0, client_cb, long_pdu);
  CaptureStdout();
  pump();
  max_apdu_largest = saved_largest;
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]tsm_send_apdu: invalid apdu data len(600)\r\n");
  EXPECT_EQ(long_pdu->final_status(), -EMSGSIZE);
  EXPECT_TRUE(sent_apdus().empty());

  // Refusals at request time: no delegate, no callback.
  buf_space_t<64> b;
  (void)buf_init(&b.buf, 64);
  b.buf.length = 3;
  const bacnet_address_t bcast{1, 0, {}};
  const bacnet_address_t local{0, 1, {5}};
  CaptureStdout();
  EXPECT_EQ(tsm_address_request(&default_app_layer, &bcast, nullptr, 0, client_cb, nullptr), nullptr);
  EXPECT_EQ(tsm_address_request(&default_app_layer, &local, nullptr, 0, client_cb, nullptr), nullptr);
  EXPECT_EQ(tsm_address_request(&default_app_layer, &peer_, nullptr, 4, client_cb, nullptr), nullptr);
  EXPECT_EQ(tsm_address_request(&default_app_layer, &peer_, &b.buf, 0, client_cb, nullptr), nullptr);
  b.buf.length = 4;
  b.buf.data[0] = 0x10;
  EXPECT_EQ(tsm_address_request(&default_app_layer, &peer_, &b.buf, 0, client_cb, nullptr), nullptr);
  EXPECT_EQ(tsm_address_request(&default_app_layer, &peer_, nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]tsm_address_request: broadcast address is not allowed\r\n"
            "[ERROR]tsm_address_request: invalid dnet 0\r\n"
            "[ERROR]tsm_address_request: invalid prio(4)\r\n"
            "[ERROR]tsm_address_request: invalid apdu data len(3)\r\n"
            "[ERROR]tsm_address_request: not a confirmed request pdu\r\n"
            "[ERROR]tsm_address_request: null argument\r\n");
}

TEST_F(TsmTest, AnsweredLongRequestConfirmsTheReplyClass) {
  ASSERT_GE(learn(30, 1, 9), 0);
  bytes big(600, 0);
  big[3] = 0x12;
  auto *c = new client_t;
  clients_.push_back(c);
  c->encoding = big;
  const bacnet_address_t dst{30, 1, {7}};
  c->d = tsm_address_request(&default_app_layer, &dst, nullptr, 0, client_cb, c);
  pump();
  std::vector<sent_t> s = take();
  ASSERT_EQ(s.size(), 1u);
  const uint8_t id = s[0].npdu[s[0].npdu.size() - 600 + 2];
  EXPECT_EQ(s[0].npdu[s[0].npdu.size() - 600 + 1], 0x02);  // reply class 0 not yet fresh: 206
  EXPECT_EQ(network_summary_reply_class(network_get_summary(30)), 0);
  reply(dst, {0x20, id, 0x12});
  EXPECT_EQ(c->final_status(), TSM_SIMPLE_ACK);
  const network_summary_t sum = network_get_summary(30);
  EXPECT_EQ(network_summary_reply_class(sum), 2);
  EXPECT_TRUE(sum & NETWORK_SUMMARY_REPLY_FRESH);
}

TEST_F(TsmTest, ConfigurationKeys) {
  tsm_exit();
  json_item_t *cfg = json_parse(R"({"apdu_timeout": 100, "apdu_retries": -1, "tsm_max_peer": 100, "x": 1})");
  CaptureStdout();
  ASSERT_EQ(tsm_init(cfg), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]tsm_init: too small apdu_timeout(100), use 2000\r\n"
            "[WARN]tsm_init: too small apdu_retries(-1), use 0\r\n"
            "[INFO]tsm_init: no tsm_max_invoker defined, use 200\r\n"
            "[INFO]tsm_init: no tsm_max_buf_size defined, use 262144\r\n");
  EXPECT_NE(json_get_object_item(cfg, "x"), nullptr);  // left for the module to report
  EXPECT_EQ(json_get_object_item(cfg, "apdu_timeout"), nullptr);
  json_delete(cfg);
  json_item_t *j = tsm_get_cfg();
  char *text = json_print_buffered(j, 64, 0);
  EXPECT_STREQ(text, R"({"apdu_timeout":2000,"apdu_retries":0})");
  free(text);
  json_delete(j);
  tsm_exit();
  cfg = json_parse(R"({"tsm_max_invoker": "many"})");
  CaptureStdout();
  EXPECT_EQ(tsm_init(cfg), -1);
  EXPECT_NE(GetCapturedStdout().find("[ERROR]tsm_init: invalid tsm_max_invoker item type\r\n"), std::string::npos);
  json_delete(cfg);
  init("{}");
}

}  // namespace
