// Maximum-APDU discovery against a fake transaction state machine and a
// fake route summary that learns reply classes from answered probes: one
// table of scenarios (what each transaction sends, how it is answered, how
// the request ends), the queueing per network, destroys inside callbacks and
// the probe's exact lengths.
#include "app/findmax.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/object.h"
#include "app/svc.h"
#include "platform/el.h"
#include "platform/log.h"
#include "platform/tw.h"
#include "tsm_fake_test_util.h"
#include "tshark_capture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ---- the fakes ----------------------------------------------------------------------

using tsm_fake::g_refuse;
using tsm_fake::g_tx;
using tsm_fake::tx_t;

tsm_delegate_t *fake_request(app_layer_t *layer, const bacnet_address_t *dst, const buf_t *req, uint8_t priority,
                             tsm_callback_t cb, void *user) noexcept {
  EXPECT_EQ(req, nullptr);  // encoded on demand: discovery holds no copy
  return tsm_fake::request(layer, dst, req, priority, cb, user);
}
void fake_silent(tsm_delegate_t *, bool silent) noexcept { EXPECT_TRUE(silent); }

// The route to network 9 through a next hop on a class-2 port.
struct route_t {
  bool invalid = false;
  uint8_t reply = 0, send = 2;
  bool reply_fresh = true, send_fresh = true;
  bool learns = true;  // answered probes raise the reply class
  int applied = 0;
} g_route;

network_summary_t fake_summary(int) noexcept {
  if (g_route.invalid) return NETWORK_SUMMARY_INVALID;
  return NETWORK_SUMMARY_VIA_HOP | (g_route.reply_fresh ? NETWORK_SUMMARY_REPLY_FRESH : 0) |
         (g_route.send_fresh ? NETWORK_SUMMARY_SEND_FRESH : 0) | uint32_t(g_route.reply) << 12 |
         uint32_t(g_route.send) << 14 | 2u << 16;
}
int fake_apply(int) noexcept {
  ++g_route.applied;
  g_route.send = g_route.reply;
  g_route.send_fresh = true;
  return 0;
}
struct added_t {
  uint32_t instance, max_apdu;
};
std::vector<added_t> g_added;
int fake_add(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *) noexcept {
  g_added.push_back({instance, max_apdu});
  return 0;
}
constexpr findmax_ops_t k_ops = {fake_request, tsm_fake::destroy, fake_silent, tsm_fake::data,
                                 fake_summary, fake_apply,   fake_add};

struct result_t {
  int calls = 0;
  uint32_t size = 0;
  int status = 1;
  bool destroy_inside = false;
  findmax_req_t *req = nullptr;
};
void done(findmax_req_t *req, uint32_t size, int status) noexcept {
  auto *r = static_cast<result_t *>(findmax_get_data(req));
  ++r->calls;
  r->size = size;
  r->status = status;
  if (r->destroy_inside) findmax_destroy(req);
}

// One transaction of a scenario: what it must send ("rp" the read of
// Max_APDU_Length_Accepted, or a probe's length) and its answer: a reply
// type with the octets the state machine hands on, or a failure.
struct step_t {
  const char *sends;
  int status;
  const char *data;
};

// Device 7's Max_APDU_Length_Accepted 1476 / 480, as the ComplexACK's data.
constexpr const char *ACK_1476 = "0C 02 00 00 07 19 3E 3E 22 05 C4 3F";
constexpr const char *ACK_480 = "0C 02 00 00 07 19 3E 3E 22 01 E0 3F";

class FindmaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
    ASSERT_EQ(findmax_init(nullptr), 0);
    findmax_set_ops(&k_ops);
    g_route = {};
    g_refuse = false;
    g_added.clear();
  }
  void TearDown() override {
    findmax_exit();
    findmax_set_ops(nullptr);
    tsm_fake::clear();
    tw_exit(tw_default());
    el_exit(el_default());
  }
  void pump() {
    while (el_run_once(el_default(), 0) > 0) {
    }
  }
  // The running transaction, or none.
  tx_t *running() {
    for (auto it = g_tx.rbegin(); it != g_tx.rend(); ++it)
      if (!(*it)->destroyed) return *it;
    return nullptr;
  }
  // What the running transaction encodes: "rp" or the probe's length.
  std::string encode(tx_t *t, bytes *out) {
    buf_space_t<TSM_ENCODE_ROOM> b;
    (void)buf_init(&b.buf, TSM_ENCODE_ROOM);
    t->cb(reinterpret_cast<tsm_delegate_t *>(t), &b.buf, TSM_ENCODE);
    out->assign(b.buf.data, b.buf.data + b.buf.length);
    if (out->size() >= 4 && (*out)[3] == 12) return "rp";
    if (out->size() >= 4 && (*out)[3] == 18) return std::to_string(out->size());
    return "?";
  }
  // Answers t; an answered probe teaches the route its reply class.
  void answer(tx_t *t, const step_t &s, size_t sent_len, bool probe) {
    if (probe && s.status >= 0 && g_route.learns) {
      const uint8_t c = sent_len + 1 + 5 < 229 ? 0 : sent_len + 1 + 5 < 502 ? 1 : 2;
      if (c >= g_route.reply) {
        g_route.reply = c;
        g_route.reply_fresh = true;
      }
    }
    tsm_fake::finish(t, s.status, s.status < 0 ? bytes() : hex(s.data));
  }
  // Runs a scenario; the sends in order.
  std::vector<std::string> run(const std::vector<step_t> &steps, std::string *log = nullptr) {
    std::vector<std::string> sent;
    CaptureStdout();
    pump();
    size_t i = 0;
    for (tx_t *t; (t = running()) != nullptr && sent.size() < 40;) {
      bytes pdu;
      const std::string what = encode(t, &pdu);
      sent.push_back(what);
      if (i >= steps.size()) break;  // more traffic than the scenario has answers for
      EXPECT_EQ(what, steps[i].sends) << "step " << i;
      answer(t, steps[i], pdu.size(), what != "rp");
      ++i;
      pump();
    }
    const std::string out = GetCapturedStdout();
    if (log) *log = out;
    return sent;
  }
  result_t *request(uint32_t wanted, uint16_t net = 9) {
    auto *r = new result_t;
    results_.emplace_back(r);
    const bacnet_address_t dst{net, 1, {0x21}};
    r->req = findmax_create(&dst, OBJECT_INSTANCE_MAX, wanted, done, r);
    EXPECT_NE(r->req, nullptr);
    return r;
  }
  void destroy(result_t *r) { findmax_destroy(r->req); }

  std::vector<std::unique_ptr<result_t>> results_;
};

TEST_F(FindmaxTest, Scenarios) {
  struct {
    const char *what;
    uint32_t wanted;
    route_t route;
    bool refuse;
    std::vector<step_t> steps;
    std::vector<std::string> sends;
    int status;
    uint32_t size;
    int applied;
  } const table[] = {
      {"answered: every class reaches the device", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_ERROR, "91 05 91 2D"},
        {"1476", TSM_REJECT, "09"}},
       {"rp", "12", "480", "1476"}, 0, 1476, 0},
      {"the largest probe is lost: the class below holds", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_SIMPLE_ACK, ""},
        {"1476", -ETIMEDOUT, ""}, {"rp", TSM_COMPLEX_ACK, ACK_1476}},
       {"rp", "12", "480", "1476", "rp"}, 0, 480, 1},
      {"the largest probe is too long to leave", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_SIMPLE_ACK, ""},
        {"1476", -EMSGSIZE, ""}},
       {"rp", "12", "480", "1476"}, 0, 480, 0},
      {"a device of 480 is probed up to 480 only", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_480}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_ABORT, "04"}},
       {"rp", "12", "480"}, 0, 480, 0},
      {"refused: no wildcard instance, the minimal probe is answered", 1476, {}, false,
       {{"rp", TSM_REJECT, "09"}, {"12", TSM_REJECT, "09"}, {"480", -ETIMEDOUT, ""}, {"rp", TSM_REJECT, "09"}},
       {"rp", "12", "480", "rp"}, 0, 206, 1},
      {"refused once as unknown object, then as another answer", 1476, {}, false,
       {{"rp", TSM_ERROR, "91 01 91 1F"}, {"12", TSM_SIMPLE_ACK, ""}, {"480", -ETIMEDOUT, ""},
        {"rp", TSM_REJECT, "09"}},
       {"rp", "12", "480", "rp"}, -EREMCHG, 0, 0},
      {"refused for another reason", 1476, {}, false, {{"rp", TSM_REJECT, "04"}}, {"rp"}, -EPROTO, 0, 0},
      {"an abort of the read", 1476, {}, false, {{"rp", TSM_ABORT, "04"}}, {"rp"}, -EPROTO, 0, 0},
      {"a read answered for another property", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, "0C 02 00 00 07 19 4D 3E 22 05 C4 3F"}}, {"rp"}, -EPROTO, 0, 0},
      {"the second read differs", 1476, {}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_SIMPLE_ACK, ""},
        {"1476", -ETIMEDOUT, ""}, {"rp", TSM_COMPLEX_ACK, ACK_480}},
       {"rp", "12", "480", "1476", "rp"}, -EREMCHG, 0, 0},
      {"no answer to the read", 1476, {}, false, {{"rp", -ETIMEDOUT, ""}}, {"rp"}, -ETIMEDOUT, 0, 0},
      {"the network became invalid under the read", 1476, {}, false, {{"rp", -1, ""}}, {"rp"}, -1, 0, 0},
      {"never started", 1476, {}, true, {}, {}, -1, 0, 0},
      {"a reply class that never turns fresh: capped", 1476, {.reply_fresh = false, .learns = false}, false,
       {{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", TSM_SIMPLE_ACK, ""}, {"480", TSM_SIMPLE_ACK, ""}},
       {"rp", "12", "480"}, -EREMCHG, 0, 0},
      {"small enough for any path", 200, {}, false, {}, {}, 0, 200, 0},
      {"both classes fresh and equal", 1476, {.reply = 1, .send = 1}, false, {}, {}, 0, 480, 0},
      {"invalid network", 1476, {.invalid = true}, false, {}, {}, -1, 0, 0},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    g_route = c.route;
    g_refuse = c.refuse;
    result_t *r = request(c.wanted);
    EXPECT_EQ(r->calls, 0);  // never from inside the request
    EXPECT_EQ(run(c.steps), c.sends);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(g_route.applied, c.applied);
    EXPECT_EQ(running(), nullptr);  // every transaction destroyed
    destroy(r);
  }
  // Only good reads were learned.
  ASSERT_FALSE(g_added.empty());
  EXPECT_EQ(g_added[0].instance, 7u);
  EXPECT_EQ(g_added[0].max_apdu, 1476u);
}

TEST_F(FindmaxTest, LogLinesOfTheEvaluation) {
  std::string log;
  result_t *r = request(1476);
  (void)run({{"rp", TSM_REJECT, "04"}}, &log);
  EXPECT_EQ(log, "find_read_apdu_reply: read max_apdu from Net: 9, Mac(0X): 21 \r\n reject reason: invalid_tag\r\n");
  destroy(r);
  r = request(1476);
  (void)run({{"rp", TSM_COMPLEX_ACK, ACK_1476}, {"12", -EIO, ""}}, &log);
  EXPECT_EQ(log, "find_delegate_handler: private transfer to Net: 9, Mac(0X): 21 \r\n failed(-5)\r\n");
  destroy(r);
}

uint32_t g_log_ms = 0;
uint32_t log_clock() noexcept { return g_log_ms; }

// A peer answering every read wrongly: ten evaluations a second with their
// details, the rest held back and counted, heads and details together.
TEST_F(FindmaxTest, LogLinesOfTheEvaluationAreHeldBackTogether) {
  log_limit_set(true, log_clock);
  std::string all;
  for (int i = 0; i < 14; ++i) {
    if (i == 13) g_log_ms += LOG_SITE_WINDOW_MS;
    std::string log;
    result_t *r = request(1476);
    (void)run({{"rp", TSM_REJECT, "04"}}, &log);
    all += log;
    destroy(r);
  }
  log_limit_set(false);
  const std::string pair = "find_read_apdu_reply: read max_apdu from Net: 9, Mac(0X): 21 \r\n reject reason: invalid_tag\r\n";
  std::string want;
  for (int i = 0; i < 10; ++i) want += pair;
  want += "find_read_apdu_reply: held back 3 more lines like \"%s Net: %d, Mac(0X): %s\"\r\n" + pair;
  EXPECT_EQ(all, want);
}

TEST_F(FindmaxTest, OneNetworkAtATimeOthersInParallel) {
  result_t *a = request(1476);
  result_t *b = request(1476);
  result_t *other = request(1476, 10);
  CaptureStdout();
  pump();
  // The oldest of network 9 and the one of network 10 are running.
  ASSERT_EQ(g_tx.size(), 2u);
  tx_t *ta = g_tx[0], *tother = g_tx[1];
  ta->cb(reinterpret_cast<tsm_delegate_t *>(ta), nullptr, -ETIMEDOUT);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 0);
  pump();
  ASSERT_EQ(g_tx.size(), 3u);  // now the second of network 9
  EXPECT_EQ(tsm_fake::data(tsm_fake::delegate(g_tx[2])), b->req);
  tother->cb(reinterpret_cast<tsm_delegate_t *>(tother), nullptr, -ETIMEDOUT);
  g_tx[2]->cb(reinterpret_cast<tsm_delegate_t *>(g_tx[2]), nullptr, -ETIMEDOUT);
  (void)GetCapturedStdout();
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(other->calls, 1);
  destroy(a);
  destroy(b);
  destroy(other);
}

TEST_F(FindmaxTest, DestroyedInsideItsCallbackOrWhileRunning) {
  result_t *a = request(1476);
  a->destroy_inside = true;
  result_t *b = request(1476);
  CaptureStdout();
  pump();
  g_tx[0]->cb(reinterpret_cast<tsm_delegate_t *>(g_tx[0]), nullptr, -ETIMEDOUT);
  EXPECT_EQ(a->calls, 1);  // freed once, after its callback (ASan)
  pump();
  ASSERT_EQ(g_tx.size(), 2u);
  destroy(b);  // while running: its transaction goes, no callback
  (void)GetCapturedStdout();
  EXPECT_TRUE(g_tx[1]->destroyed);
  EXPECT_EQ(b->calls, 0);
  result_t *c = request(200);
  pump();
  EXPECT_EQ(c->calls, 1);  // the group was freed and made again
  destroy(c);
}

TEST_F(FindmaxTest, RefusedRequests) {
  const bacnet_address_t bcast{9, 0, {}};
  const bacnet_address_t ok{9, 1, {1}};
  CaptureStdout();
  EXPECT_EQ(findmax_create(&bcast, OBJECT_INSTANCE_MAX, 1476, done, nullptr), nullptr);
  EXPECT_EQ(findmax_create(&ok, OBJECT_INSTANCE_MAX + 1, 1476, done, nullptr), nullptr);
  EXPECT_EQ(findmax_create(&ok, 1, 1476, nullptr, nullptr), nullptr);
  findmax_destroy(nullptr);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]findmax_create: broadcast address is not allowed\r\n"
            "[ERROR]findmax_create: invalid instance(4194304)\r\n"
            "[ERROR]findmax_create: null argument\r\n"
            "[ERROR]findmax_destroy: null argument\r\n");
}

TEST(FindmaxProbe, ExactLengths) {
  struct {
    uint32_t len;
    int rc;
    const char *bytes;  // "" when refused
  } const table[] = {
      {12, 0, "00 00 00 12 09 00 19 00 2E 61 00 2F"},
      {11, 0, "00 00 00 12 09 00 19 00 2E 60 2F"},
      {10, -EINVAL, ""},
      {15, 0, "00 00 00 12 09 00 19 00 2E 64 00 00 00 00 2F"},
      {16, -EINVAL, ""},  // 5 octets need the one-byte length form, which leaves 4
      {17, 0, "00 00 00 12 09 00 19 00 2E 65 05 00 00 00 00 00 2F"},
      {265, 0, nullptr},
      {266, -EOVERFLOW, ""},
      {267, -EOVERFLOW, ""},
      {268, 0, nullptr},
      {1476, 0, nullptr},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.len);
    buf_space_t<1476> b;
    (void)buf_init(&b.buf, 1476);
    CaptureStdout();
    EXPECT_EQ(encode_pt_apdu(&b.buf, c.len), c.rc);
    (void)GetCapturedStdout();
    if (c.rc < 0) {
      EXPECT_EQ(b.buf.length, 0u);
      continue;
    }
    EXPECT_EQ(b.buf.length, c.len);
    if (c.bytes) EXPECT_EQ(bytes(b.buf.data, b.buf.data + b.buf.length), hex(c.bytes));
    EXPECT_EQ(b.buf.data[b.buf.length - 1], 0x2F);
  }
  buf_space_t<20> small;
  (void)buf_init(&small.buf, 20);
  CaptureStdout();
  EXPECT_EQ(encode_pt_apdu(&small.buf, 21), -EOVERFLOW);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]encode_pt_apdu: apdu no enough room\r\n");
}

}  // namespace

// ---- the probes as an independent dissector reads them --------------------------------

namespace {

TEST(FindmaxProbe, TsharkDecodesTheReadAndTheProbes) {
  if (system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") != 0) GTEST_SKIP() << "no tshark";
  std::vector<tshark_test::bytes> pkts;
  auto wrap = [&](buf_t *b, uint8_t invoke) {
    b->data[1] = 0x05;
    b->data[2] = invoke;
    tshark_test::bytes pkt = {0x81, 0x0A, 0, 0, 0x01, 0x04};
    pkt.insert(pkt.end(), b->data, b->data + b->length);
    pkt[2] = uint8_t(pkt.size() >> 8);
    pkt[3] = uint8_t(pkt.size());
    pkts.push_back(pkt);
  };
  buf_space_t<1476> b;
  (void)buf_init(&b.buf, 1476);
  const int n = rp_encode_apdu({b.buf.data, 1476}, object_id(OBJECT_DEVICE, OBJECT_INSTANCE_MAX),
                               PROP_MAX_APDU_LENGTH_ACCEPTED, ARRAY_INDEX_NONE);
  ASSERT_GT(n, 0);
  b.buf.length = uint32_t(n);
  wrap(&b.buf, 1);
  const uint32_t lens[] = {12, 206, 480, 1476};
  for (uint32_t len : lens) {
    (void)buf_init(&b.buf, 1476);
    ASSERT_EQ(encode_pt_apdu(&b.buf, len), 0);
    wrap(&b.buf, uint8_t(len));
  }
  tshark_test::capture cap(pkts);
  EXPECT_EQ(tshark_test::run("tshark -r " + cap.pcap + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null"),
            "");
  EXPECT_EQ(tshark_test::run("tshark -r " + cap.pcap +
                             " -T fields -E separator=';' -e udp.length -e bacapp.invoke_id "
                             "-e bacapp.confirmed_service -e bacapp.vendor_identifier -e bacapp.instance_number "
                             "-e bacapp.property_identifier 2>/dev/null"),
            // UDP header, BVLC and NPCI: 14 octets before the APDU.
            "25;1;12;;4194303;62\n"
            "26;12;18;0;;\n"
            "220;206;18;0;;\n"
            "494;224;18;0;;\n"
            "1490;196;18;0;;\n");
}

}  // namespace
