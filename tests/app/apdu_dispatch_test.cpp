// apdu_handler: one table of APDU x DCC state x broadcast x path known ->
// handler called or not, reply octets and the room the handler saw; the
// maximum-APDU probe gate; apdu_send's refusals; the service table's bits.
#include "app/apdu_receive.h"
#include "app/apdu_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app_layer.h"
#include "app/findmax.h"
#include "app/tsm.h"
#include "platform/el.h"
#include "platform/tw.h"
#include "platform/hex_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string to_hex(const uint8_t *p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}

// What reached the handlers.
struct seen_t {
  int choice = -1;       // confirmed choice, 1000 + unconfirmed
  uint32_t room = 0;     // reply room the handler was given
  bytes data;            // service data
  uint8_t layer_index = 0;
};
std::vector<seen_t> g_seen;
uint32_t g_overrun_by;  // the confirmed handler claims this many octets past its room

void confirmed_ack(app_layer_t *, confirmed_request_t *req, buf_t *reply, const bacnet_address_t *) noexcept {
  const uint32_t room = uint32_t(reply->limit - reply->data);
  g_seen.push_back({req->service_choice, room, bytes(req->service_data, req->service_data + req->service_data_len)});
  if (g_overrun_by) {
    reply->length = room + g_overrun_by;
    return;
  }
  reply->data[0] = 0x20;
  reply->data[1] = req->invoke_id;
  reply->data[2] = req->service_choice;
  reply->length = 3;
}

void who_is(app_layer_t *, std::span<const uint8_t> data, buf_t *reply, const bacnet_address_t *) noexcept {
  g_seen.push_back({1008, uint32_t(reply->limit - reply->data), bytes(data.begin(), data.end())});
  reply->data[0] = 0x10;
  reply->data[1] = 0x00;
  reply->length = 2;
}

void i_am(app_layer_t *, std::span<const uint8_t> data, buf_t *reply, const bacnet_address_t *) noexcept {
  g_seen.push_back({1000, uint32_t(reply->limit - reply->data), bytes(data.begin(), data.end())});
}

class ApduDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_overrun_by = 0;
    layer_ = new app_layer_t{};
    layer_->index = 3;
    for (uint8_t c : {12, 14, 17, 20}) ASSERT_EQ(apdu_set_confirmed_handler(layer_, c, confirmed_ack), 0);
    ASSERT_EQ(apdu_set_unconfirmed_handler(layer_, 8, who_is), 0);
    ASSERT_EQ(apdu_set_unconfirmed_handler(layer_, 0, i_am), 0);
  }
  void TearDown() override {
    delete layer_;
  }

  // Runs one APDU through apdu_handler from an exact-size heap copy; the reply octets.
  std::string deliver(const bytes &in, uint16_t flags, uint32_t room = 480) {
    std::unique_ptr<uint8_t[]> mem(new uint8_t[in.size() + 1]);
    if (!in.empty()) memcpy(mem.get(), in.data(), in.size());
    buf_t apdu{mem.get(), mem.get() + in.size(), uint32_t(in.size())};
    (void)buf_init(&reply_.buf, room);
    apdu_handler(layer_, &apdu, &reply_.buf, &src_, flags);
    EXPECT_LE(reply_.buf.data + reply_.buf.length, reply_.buf.limit);
    return to_hex(reply_.buf.data, reply_.buf.length);
  }

  app_layer_t *layer_ = nullptr;
  buf_space_t<1476> reply_;
  const bacnet_address_t src_{0, 6, {10, 0, 0, 2, 0xBA, 0xC0}};
};

constexpr uint16_t BC = APDU_FLAG_BROADCAST;
constexpr uint16_t KNOWN = APDU_FLAG_PATH_KNOWN;

TEST_F(ApduDispatch, Table) {
  struct {
    const char *what;
    const char *apdu;
    dcc_state dcc;
    uint16_t flags;
    int called;          // choice seen by a handler, 2000 + PDU type for the TSM, -1 none
    const char *reply;   // reply octets
    uint32_t room;       // room the handler saw (0: not checked)
  } const table[] = {
      {"read property", "00 05 01 0C 0C 00 00 00 01 19 55", dcc_state::enable, KNOWN, 12, "20 01 0C", 480},
      {"read property, path unknown", "00 05 01 0C 0C 00 00 00 01 19 55", dcc_state::enable, 0, 12, "20 01 0C", 480},
      {"broadcast confirmed request dropped", "00 05 01 0C", dcc_state::enable, BC, -1, "", 0},
      {"broadcast flag in any low bit", "00 05 01 0C", dcc_state::enable, 0x0080, -1, "", 0},
      {"max APDU 50 lowers the limit", "00 00 07 0C", dcc_state::enable, KNOWN, 12, "20 07 0C", 50},
      {"max APDU 206", "00 02 07 0C", dcc_state::enable, KNOWN, 12, "20 07 0C", 206},
      {"max APDU 1476 over a 480 path", "00 05 07 0C", dcc_state::enable, KNOWN, 12, "20 07 0C", 480},
      {"max APDU code 15 as 1476", "00 0F 07 0C", dcc_state::enable, KNOWN, 12, "20 07 0C", 480},
      {"disable-initiation answers", "00 05 02 0C", dcc_state::disable_initiation, 0, 12, "20 02 0C", 0},
      {"disable drops read property", "00 05 02 0C", dcc_state::disable, 0, -1, "", 0},
      {"disable passes DCC", "00 05 02 11 09 00", dcc_state::disable, 0, 17, "20 02 11", 0},
      {"disable passes reinitialize", "00 05 02 14 09 00", dcc_state::disable, 0, 20, "20 02 14", 0},
      {"offline drops DCC", "00 05 02 11 09 00", dcc_state::offline, 0, -1, "", 0},
      {"segmented request aborted", "08 05 09 00 04 0C 0C", dcc_state::enable, 0, -1, "71 09 04", 0},
      {"segmented request gated first", "08 05 09 00 04 0C 0C", dcc_state::disable, 0, -1, "", 0},
      {"unknown service 40 rejected", "00 05 0A 28", dcc_state::enable, 0, -1, "60 0A 09", 0},
      {"service 13 without handler rejected", "00 05 0B 0D", dcc_state::enable, 0, -1, "60 0B 09", 0},
      {"service 33 without handler rejected", "00 05 0B 21", dcc_state::enable, 0, -1, "60 0B 09", 0},
      {"confirmed too short", "00 05 01", dcc_state::enable, 0, -1, "", 0},
      {"segmented too short", "08 05 01 00 04", dcc_state::enable, 0, -1, "", 0},
      {"who-is", "10 08", dcc_state::enable, BC, 1008, "10 00", 0},
      {"who-is in disable-initiation", "10 08 09 00 19 0A", dcc_state::disable_initiation, BC, 1008, "10 00", 0},
      {"i-am in disable-initiation ignored", "10 00 C4 02 00 00 01 22 05 C4 91 03 21 07",
       dcc_state::disable_initiation, BC, -1, "", 0},
      {"i-am handled", "10 00 C4 02 00 00 01 22 05 C4 91 03 21 07", dcc_state::enable, BC, 1000, "", 0},
      {"who-is in disable dropped", "10 08", dcc_state::disable, 0, -1, "", 0},
      {"who-is offline dropped", "10 08", dcc_state::offline, 0, -1, "", 0},
      {"unconfirmed too short", "10", dcc_state::enable, 0, -1, "", 0},
      {"unconfirmed 14 without handler", "10 0E", dcc_state::enable, BC, -1, "", 0},
      {"unconfirmed 200", "10 C8", dcc_state::enable, BC, -1, "", 0},
      {"simple ack to the TSM", "20 05 0C", dcc_state::offline, 0, 2002, "", 0},
      {"complex ack to the TSM", "30 05 0C 0C 00 00 00 01 19 55 3E 21 00 3F", dcc_state::enable, 0, 2003, "", 0},
      {"segmented complex ack dropped", "38 05 00 04 0C", dcc_state::enable, 0, -1, "", 0},
      {"error to the TSM", "50 05 0C 91 01 91 1F", dcc_state::disable, 0, 2005, "", 0},
      {"reject to the TSM", "60 05 09", dcc_state::enable, 0, 2006, "", 0},
      {"abort to the TSM", "71 05 04", dcc_state::enable, 0, 2007, "", 0},
      {"segment ack from a client", "40 21 00 04", dcc_state::enable, 0, -1, "71 21 04", 0},
      {"segment ack from a server", "41 21 00 04", dcc_state::enable, 0, -1, "70 21 04", 0},
      {"segment ack of 3 octets", "40 21 00", dcc_state::enable, 0, -1, "", 0},
      {"segment ack of 5 octets", "40 21 00 04 00", dcc_state::enable, 0, -1, "", 0},
      {"type 8", "80 00 00 00", dcc_state::enable, 0, -1, "", 0},
      {"type 15", "F0", dcc_state::enable, 0, -1, "", 0},
      {"empty APDU", "", dcc_state::enable, 0, -1, "", 0},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    g_seen.clear();
    layer_->dcc.state = c.dcc;
    CaptureStdout();
    EXPECT_EQ(deliver(hex(c.apdu), c.flags), c.reply);
    const std::string log = GetCapturedStdout();
    if (c.called >= 2000) {
      // The whole PDU reached the state machine, which knows no such request.
      EXPECT_TRUE(g_seen.empty());
      const bytes in = hex(c.apdu);
      char line[160];
      snprintf(line, sizeof line,
               "[WARN]tsm_apdu_handler: unmatched reply pdu type(%d) len(%zu) invokeID(%d) from "
               "net(0):mac(0X:0A000002BAC0)\r\n",
               c.called - 2000, in.size() - 2, in[1]);
      EXPECT_EQ(log, line);
      continue;
    }
    if (c.called < 0) {
      EXPECT_TRUE(g_seen.empty());
      continue;
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].choice, c.called);
    if (c.room) EXPECT_EQ(g_seen[0].room, c.room);
    const bytes in = hex(c.apdu);
    const size_t header = c.called >= 1000 ? 2 : 4;
    EXPECT_EQ(g_seen[0].data, bytes(in.begin() + long(header), in.end()));  // service data
  }
}

TEST_F(ApduDispatch, ReplyRoomBelowTheRequestersMaximumIsKept) {
  EXPECT_EQ(deliver(hex("00 05 01 0C"), KNOWN, 206), "20 01 0C");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].room, 206u);
}

TEST_F(ApduDispatch, AnswerPastTheLimitBecomesAnAbort) {
  g_overrun_by = 1;
  EXPECT_EQ(deliver(hex("00 00 07 0C"), KNOWN), "71 07 04");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].room, 50u);
}

TEST_F(ApduDispatch, LogLines) {
  struct {
    const char *apdu;
    uint16_t flags;
    const char *line;
  } const table[] = {
      {"00 05 0A 28", 0, "[WARN]apdu_handler: unsupported confirmed service: unknown(40)\r\n"},
      {"00 05 0A 0D", 0, "[WARN]apdu_handler: unsupported confirmed service: read_prop_conditional\r\n"},
      {"10 0E", BC, "[WARN]apdu_handler: unsupported unconfirmed service: you_are\r\n"},
      {"10 06", BC | APDU_FLAG_REPEAT, ""},  // a further copy of one broadcast
      {"08 05 09 00 04 0C", 0, "[WARN]apdu_handler: not support segmented message\r\n"},
      {"41 21 00 04", 0, "[WARN]apdu_handler: unexpected segment ack received, abort\r\n"},
      {"40 21 00", 0,
       "[WARN]apdu_decode_segment_ack: invalid data len(3)\r\n[WARN]apdu_handler: decode segment_ack failed(-1)\r\n"},
      {"00 05 01", 0,
       "[WARN]apdu_decode_confirmed_service_request: too short apdu\r\n"
       "[WARN]apdu_handler: decode confirmed_service_request failed(-1)\r\n"},
      {"10", 0, "[WARN]apdu_handler: invalid unconfirmed request pdu len(1)\r\n"},
      {"38 05 00 04 0C", 0, "[WARN]apdu_handler: receive an unexpected segment complex-ack\r\n"},
      {"90 00", 0, "[WARN]apdu_handler: unknown apdu type(9)\r\n"},
  };
  const int saved = app_log_level;
  app_log_level = 1;
  for (const auto &c : table) {
    SCOPED_TRACE(c.apdu);
    CaptureStdout();
    (void)deliver(hex(c.apdu), c.flags);
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
  app_log_level = saved;
}

TEST_F(ApduDispatch, NullArgumentsAreRefused) {
  buf_t apdu{nullptr, nullptr, 0};
  CaptureStdout();
  apdu_handler(layer_, &apdu, &reply_.buf, &src_, 0);
  apdu_handler(layer_, nullptr, &reply_.buf, &src_, 0);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]apdu_handler: null argument\r\n[ERROR]apdu_handler: null argument\r\n");
}

// ---- the maximum-APDU probe ----

// A fake transaction state machine under the discovery: counts the
// transactions started and keeps the last one's callback to end it.
int g_creates;
bool g_refuse;
tsm_callback_t g_cb;
void *g_user;
int g_fake_delegate;
tsm_delegate_t *fake_request(app_layer_t *, const bacnet_address_t *, const buf_t *, uint8_t, tsm_callback_t cb,
                             void *user) noexcept {
  ++g_creates;
  if (g_refuse) return nullptr;
  g_cb = cb;
  g_user = user;
  return reinterpret_cast<tsm_delegate_t *>(&g_fake_delegate);
}
void fake_destroy(tsm_delegate_t *) noexcept {}
void fake_silent(tsm_delegate_t *, bool) noexcept {}
void *fake_data(const tsm_delegate_t *) noexcept { return g_user; }
network_summary_t fake_summary(int) noexcept { return 0; }  // nothing known of the path
int fake_apply(int) noexcept { return 0; }
int fake_add(uint32_t, uint32_t, const bacnet_address_t *) noexcept { return 0; }
constexpr findmax_ops_t k_fake_ops = {fake_request, fake_destroy, fake_silent, fake_data,
                                      fake_summary, fake_apply,   fake_add};

class ApduProbe : public ApduDispatch {
 protected:
  void SetUp() override {
    ApduDispatch::SetUp();
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 20 * 100), 0);
    ASSERT_EQ(findmax_init(nullptr), 0);
    findmax_set_ops(&k_fake_ops);
    g_creates = 0;
    g_refuse = false;
  }
  void TearDown() override {
    findmax_exit();
    findmax_set_ops(nullptr);
    tw_exit(tw_default());
    el_exit(el_default());
    ApduDispatch::TearDown();
  }
  void pump() {
    while (el_run_once(el_default(), 0) > 0) {
    }
  }
  // Ends the running probe's transaction with a time-out.
  void time_out() {
    CaptureStdout();
    g_cb(reinterpret_cast<tsm_delegate_t *>(&g_fake_delegate), nullptr, -ETIMEDOUT);
    (void)GetCapturedStdout();
  }
};

TEST_F(ApduProbe, OneProbeAtATimeAndNoneWithinFiveSecondsOfTheLast) {
  const bytes rp = hex("00 05 01 0C 0C 00 00 00 01 19 55");
  (void)deliver(rp, 0);  // 1476 wanted over a 480 path of unknown size
  pump();
  EXPECT_EQ(g_creates, 1);
  EXPECT_TRUE(findmax_probe_running());
  (void)deliver(rp, 0);  // one is running
  pump();
  EXPECT_EQ(g_creates, 1);
  time_out();
  EXPECT_FALSE(findmax_probe_running());
  (void)deliver(rp, 0);  // within 5 s of its end
  (void)deliver(rp, KNOWN);
  (void)deliver(hex("00 03 01 0C"), 0);  // 480 wanted: fits
  pump();
  EXPECT_EQ(g_creates, 1);
  ASSERT_GE(tw_advance(tw_default(), 5 * 20), 0);
  (void)deliver(rp, KNOWN);  // the path is known: none
  pump();
  EXPECT_EQ(g_creates, 1);
  (void)deliver(rp, 0);
  pump();
  EXPECT_EQ(g_creates, 2);
  EXPECT_EQ(g_seen.size(), 7u);  // every request was handled
  time_out();
}

TEST_F(ApduProbe, ProbeWhoseTransactionCannotStartStillEnds) {
  g_refuse = true;
  CaptureStdout();
  (void)deliver(hex("00 05 01 0C"), 0);
  EXPECT_TRUE(findmax_probe_running());
  pump();
  (void)GetCapturedStdout();
  EXPECT_EQ(g_creates, 1);
  EXPECT_FALSE(findmax_probe_running());  // ended through its callback
  EXPECT_NE(findmax_probe_end_time(), 0u);
  // Later probes are not blocked for good.
  g_refuse = false;
  ASSERT_GE(tw_advance(tw_default(), 5 * 20), 0);
  (void)deliver(hex("00 05 01 0C"), 0);
  pump();
  EXPECT_EQ(g_creates, 2);
  time_out();
}

// A stop of the discovery while a probe runs frees it (no callback comes):
// the next start probes again at once.
TEST_F(ApduProbe, ProbeRunningAtStopIsFreedAndTheNextStartProbes) {
  const bytes rp = hex("00 05 01 0C 0C 00 00 00 01 19 55");
  (void)deliver(rp, 0);
  pump();
  ASSERT_TRUE(findmax_probe_running());
  findmax_exit();
  EXPECT_FALSE(findmax_probe_running());
  ASSERT_EQ(findmax_init(nullptr), 0);
  (void)deliver(rp, 0);
  pump();
  EXPECT_EQ(g_creates, 2);
  EXPECT_TRUE(findmax_probe_running());
  time_out();
}

// ---- send path and service table ----

TEST_F(ApduDispatch, SendRefusals) {
  buf_space_t<64> b;
  ASSERT_EQ(buf_init(&b.buf, 64), 0);
  b.buf.length = 2;
  const bacnet_address_t dst{0, 1, {5}};
  CaptureStdout();
  EXPECT_EQ(apdu_send(layer_, nullptr, &b.buf, 0, false), -EINVAL);
  EXPECT_EQ(apdu_send(layer_, &dst, nullptr, 0, false), -EINVAL);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]apdu_send: invalid argument\r\n[ERROR]apdu_send: invalid argument\r\n");
  const int saved = app_log_level;
  app_log_level = 3;
  for (dcc_state s : {dcc_state::disable, dcc_state::disable_initiation, dcc_state::offline}) {
    layer_->dcc.state = s;
    CaptureStdout();
    EXPECT_EQ(apdu_send(layer_, &dst, &b.buf, 0, false), -EBUSY);
    EXPECT_EQ(GetCapturedStdout(), "[DEBUG]apdu_send: dcc communication disabled\r\n");
  }
  app_log_level = saved;
}

TEST(AppLayer, ServiceBitsFollowTheTables) {
  app_layer_t layer{};
  bitstring_t bits;
  apdu_services_supported(&layer, &bits);
  EXPECT_EQ(bitstring_bits_used(&bits), 41u);
  // confirmed 0..25 as bits 0..25, 26..29 as 35, 37, 38, 39; unconfirmed 0..10 as 26..34, 36, 40.
  const struct {
    bool confirmed;
    uint8_t choice;
    int bit;
  } table[] = {
      {true, 0, 0}, {true, 12, 12}, {true, 25, 25}, {true, 26, 35}, {true, 27, 37}, {true, 28, 38},
      {true, 29, 39}, {false, 0, 26}, {false, 8, 34}, {false, 9, 36}, {false, 10, 40},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.bit);
    const int rc = c.confirmed ? apdu_set_confirmed_handler(&layer, c.choice, confirmed_ack)
                               : apdu_set_unconfirmed_handler(&layer, c.choice, who_is);
    ASSERT_EQ(rc, 0);
    for (int b = 0; b < 41; ++b) EXPECT_EQ(bitstring_bit(&bits, uint32_t(b)), b == c.bit) << b;
    EXPECT_EQ(c.confirmed ? apdu_set_confirmed_handler(&layer, c.choice, nullptr)
                          : apdu_set_unconfirmed_handler(&layer, c.choice, nullptr),
              0);
    for (int b = 0; b < 41; ++b) EXPECT_FALSE(bitstring_bit(&bits, uint32_t(b)));
  }
  // Choices without a bit take no handler; out of range ones nothing.
  EXPECT_EQ(apdu_set_confirmed_handler(&layer, 30, confirmed_ack), -EINVAL);
  EXPECT_EQ(apdu_set_unconfirmed_handler(&layer, 11, who_is), -EINVAL);
  EXPECT_EQ(apdu_set_confirmed_handler(&layer, 34, nullptr), -EINVAL);
  EXPECT_EQ(apdu_set_unconfirmed_handler(&layer, 15, nullptr), -EINVAL);
  EXPECT_EQ(apdu_set_confirmed_handler(nullptr, 12, confirmed_ack), -EINVAL);
  ASSERT_EQ(apdu_set_confirmed_handler(&layer, 12, confirmed_ack), 0);
  ASSERT_EQ(apdu_set_unconfirmed_handler(&layer, 8, who_is), 0);
  apdu_handlers_clear(&layer);
  for (int b = 0; b < 41; ++b) EXPECT_FALSE(bitstring_bit(&bits, uint32_t(b)));
  EXPECT_EQ(layer.confirmed[12], nullptr);
  EXPECT_EQ(layer.unconfirmed[8], nullptr);
}

}  // namespace
