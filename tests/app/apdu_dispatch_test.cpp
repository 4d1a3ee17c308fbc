// apdu_handler: one table of APDU x DCC state x broadcast x path known ->
// handler called or not, reply octets and the room the handler saw; the
// maximum-APDU probe gate; apdu_send's refusals; the service table's bits.
#include "app/apdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app_layer.h"
#include "app/findmax_stand_in.h"
#include "app/slave_proxy_stand_in.h"
#include "app/tsm_stand_in.h"
#include "platform/el.h"
#include "platform/tw.h"

namespace {

using bytes = std::vector<uint8_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

bytes hex(const char *s) {
  bytes out;
  for (unsigned v; *s;) {
    if (*s == ' ') {
      ++s;
      continue;
    }
    sscanf(s, "%2x", &v);
    out.push_back(uint8_t(v));
    s += 2;
  }
  return out;
}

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
  int choice = -1;       // confirmed choice, 1000 + unconfirmed, 2000 + PDU type for the TSM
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

void tsm_hook(uint8_t index, const bacnet_address_t *, buf_t *apdu, pdu_type type) noexcept {
  g_seen.push_back({2000 + int(type), 0, bytes(apdu->data, apdu->data + apdu->length), index});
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
    tsm_stand_in_hook = tsm_hook;
  }
  void TearDown() override {
    tsm_stand_in_hook = nullptr;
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
    int called;          // choice seen by a handler, -1 none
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
    EXPECT_EQ(deliver(hex(c.apdu), c.flags), c.reply);
    if (c.called < 0) {
      EXPECT_TRUE(g_seen.empty());
      continue;
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].choice, c.called);
    if (c.room) EXPECT_EQ(g_seen[0].room, c.room);
    const bytes in = hex(c.apdu);
    if (c.called >= 2000) {
      EXPECT_EQ(g_seen[0].data, in);  // the whole PDU
      EXPECT_EQ(g_seen[0].layer_index, 3);
    } else {
      const size_t header = c.called >= 1000 ? 2 : 4;
      EXPECT_EQ(g_seen[0].data, bytes(in.begin() + long(header), in.end()));  // service data
    }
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

int g_creates;
findmax_cb_t g_done;
findmax_req_t *fake_create(const bacnet_address_t *, uint32_t instance, uint32_t wanted, findmax_cb_t cb,
                           void *) noexcept {
  ++g_creates;
  EXPECT_EQ(instance, OBJECT_INSTANCE_MAX);
  EXPECT_EQ(wanted, 1476u);
  g_done = cb;
  return reinterpret_cast<findmax_req_t *>(&g_creates);
}
int g_destroys;
void fake_destroy(findmax_req_t *) noexcept { ++g_destroys; }

TEST_F(ApduDispatch, OneProbeAtATimeAndNoneWithinFiveSecondsOfTheLast) {
  ASSERT_EQ(el_init(el_default()), 0);
  ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 20 * 100), 0);
  findmax_stand_in_hooks = {fake_create, fake_destroy};
  g_creates = g_destroys = 0;
  const bytes rp = hex("00 05 01 0C 0C 00 00 00 01 19 55");

  (void)deliver(rp, 0);  // 1476 wanted over a 480 path of unknown size
  EXPECT_EQ(g_creates, 1);
  (void)deliver(rp, 0);  // one is running
  EXPECT_EQ(g_creates, 1);
  g_done(apdu_findmax_req, 480, 0);
  EXPECT_EQ(g_destroys, 1);
  EXPECT_EQ(apdu_findmax_req, nullptr);
  (void)deliver(rp, 0);  // within 5 s of its end
  (void)deliver(rp, KNOWN);
  (void)deliver(hex("00 03 01 0C"), 0);  // 480 wanted: fits
  EXPECT_EQ(g_creates, 1);
  ASSERT_GE(tw_advance(tw_default(), 5 * 20), 0);
  (void)deliver(rp, KNOWN);  // the path is known: none
  EXPECT_EQ(g_creates, 1);
  (void)deliver(rp, 0);
  EXPECT_EQ(g_creates, 2);
  EXPECT_EQ(g_seen.size(), 7u);  // every request was handled
  g_done(apdu_findmax_req, 0, -1);

  findmax_stand_in_hooks = {};
  apdu_findmax_end_time = 0;
  tw_exit(tw_default());
  el_exit(el_default());
}

findmax_req_t *ending_create(const bacnet_address_t *, uint32_t, uint32_t, findmax_cb_t cb, void *) noexcept {
  ++g_creates;
  auto *req = reinterpret_cast<findmax_req_t *>(&g_destroys);
  cb(req, 0, -1);  // fails at once, before create returns
  return req;
}

TEST_F(ApduDispatch, ProbeEndingInsideItsCreationIsNotKept) {
  ASSERT_EQ(el_init(el_default()), 0);
  ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 20 * 100), 0);
  findmax_stand_in_hooks = {ending_create, fake_destroy};
  g_creates = g_destroys = 0;
  (void)deliver(hex("00 05 01 0C"), 0);
  EXPECT_EQ(g_creates, 1);
  EXPECT_EQ(g_destroys, 1);
  EXPECT_EQ(apdu_findmax_req, nullptr);  // not a destroyed handle
  findmax_stand_in_hooks = {};
  apdu_findmax_end_time = 0;
  tw_exit(tw_default());
  el_exit(el_default());
}

// ---- Who-Is overheard on an MS/TP line ----

struct proxied_t {
  uint8_t dst_mac;
  uint32_t low, high;
};
std::vector<proxied_t> g_proxied;
void proxy_hook(datalink_t *, uint8_t dst_mac, const bacnet_address_t *, uint32_t low, uint32_t high) noexcept {
  g_proxied.push_back({dst_mac, low, high});
}

TEST(ApduMstpProxy, OnlyWhoIsWithDecodableLimitsReachesTheProxy) {
  struct {
    const char *apdu;
    uint8_t dst_mac;
    bool passed;
    uint32_t low, high;
  } const table[] = {
      {"10 08", 255, true, 0, 4194303},
      {"10 08 09 05 1A 01 00", 7, true, 5, 256},
      {"10 08 09 05", 255, false, 0, 0},        // low limit without high
      {"10 08 0A 00 05 19 06", 255, false, 0, 0},  // not minimal
      {"10 00 C4 02 00 00 01", 255, false, 0, 0},  // I-Am
      {"00 05 01 08", 255, false, 0, 0},           // confirmed
      {"10", 255, false, 0, 0},
  };
  slave_proxy_stand_in_hook = proxy_hook;
  const int saved = app_log_level;
  app_log_level = 0;
  datalink_t *port = reinterpret_cast<datalink_t *>(&g_proxied);  // passed through only
  const bacnet_address_t src{0, 1, {9}};
  for (const auto &c : table) {
    SCOPED_TRACE(c.apdu);
    g_proxied.clear();
    bytes in = hex(c.apdu);
    buf_t apdu{in.data(), in.data() + in.size(), uint32_t(in.size())};
    apdu_mstp_proxy_handler(port, &apdu, c.dst_mac, &src);
    ASSERT_EQ(g_proxied.size(), c.passed ? 1u : 0u);
    if (!c.passed) continue;
    EXPECT_EQ(g_proxied[0].dst_mac, c.dst_mac);
    EXPECT_EQ(g_proxied[0].low, c.low);
    EXPECT_EQ(g_proxied[0].high, c.high);
  }
  app_log_level = saved;
  slave_proxy_stand_in_hook = nullptr;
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
