// Virtual bus with fake application layers (handler tables that record what
// reaches them) behind a router whose test ports record what leaves: MAC
// assignment and reuse, delivery order, five deliveries a run with socket
// events served in between, replies back to the network or onto the bus,
// and the limits.
#include "datalink/vbus.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_layer.h"
#include "network/network_send.h"
#include "network/npdu.h"
#include "network/routing_fixture.h"
#include "platform/fail_alloc_test_util.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// What the fake layers saw, in order: "<mac>:<service> from <net>/<mac>" or "w" for the socket.
std::vector<std::string> g_seen;
int g_efd = -1;
unsigned g_wake_at = 0;  // after this many deliveries the socket becomes readable

std::string _from(const bacnet_address_t *src) {
  return std::to_string(src->net) + "/" + (src->mac_len ? std::to_string(src->mac[0]) : std::string("-"));
}

void _note(app_layer_t *layer, const char *what, const bacnet_address_t *src) {
  g_seen.push_back(std::to_string(layer->index) + ":" + what + " from " + _from(src));
  if (g_wake_at != 0 && --g_wake_at == 0) {
    const uint64_t one = 1;
    ASSERT_EQ(write(g_efd, &one, sizeof one), 8);
  }
}

// The fake application layer: notes the unconfirmed service it got (Who-Is,
// Who-Has, I-Have; * broadcast, + a further copy of one broadcast) and
// answers a Who-Has with an I-Have (10 01).
void _fake_apdu_handler(app_layer_t *layer, buf_t *apdu, buf_t *reply, const bacnet_address_t *src,
                        uint16_t flags) noexcept {
  EXPECT_TRUE(flags & APDU_FLAG_PATH_KNOWN);
  const uint8_t choice = apdu->length >= 2 ? apdu->data[1] : 0xFF;
  const char *what = choice == 8 ? "who-is" : choice == 7 ? "who-has" : choice == 1 ? "i-have" : "other";
  EXPECT_TRUE(!(flags & APDU_FLAG_REPEAT) || (flags & APDU_FLAG_BROADCAST));
  _note(layer,
        (std::string(what) + ((flags & APDU_FLAG_BROADCAST) ? "*" : "") + ((flags & APDU_FLAG_REPEAT) ? "+" : ""))
            .c_str(),
        src);
  if (choice == 7) {
    reply->data[0] = 0x10;
    reply->data[1] = 0x01;
    reply->length = 2;
  }
}

void _socket(el_watch_t *w, uint32_t) noexcept {
  uint64_t v;
  (void)!read(w->fd, &v, sizeof v);
  g_seen.push_back("w");
}

class VbusTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    g_seen.clear();
    g_wake_at = 0;
    start_quiet({{1}, {2}, {3, 2, 1, dl_type_t::vbus}});
    bus_ = vbus_port_create(nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    bus_->net_num = 3;
    bus_->net_num_quality = ROUTE_Q_CONFIGURED;
    for (app_layer_t &l : layers_) l.index = APP_LAYER_UNREGISTERED;
    const vbus_upper_t up{&default_app_layer, network_decode_npdu2apdu, _fake_apdu_handler, network_vbus_send_pdu,
                          &current_max_apdu};
    vbus_set_upper(&up);
  }
  void TearDown() override {
    for (app_layer_t &l : layers_)
      if (l.index != APP_LAYER_UNREGISTERED) (void)vbus_unregister_app_layer(&l);
    bus_->ops.destroy(bus_);
    EXPECT_EQ(vbus_get_port(), nullptr);
    vbus_set_upper(nullptr);
    RoutingTest::TearDown();
  }
  void register_layers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(vbus_register_app_layer(&layers_[i]), 0);
  }
  // Runs default-loop passes until nothing is left to run; the passes run.
  int drain() {
    int passes = 0;
    while (el_run_once(el_default(), 0) > 0) ++passes;
    return passes;
  }
  // A global Who-Is from station 4 of network 1 as the router relays it to the bus.
  int relay_global(const char *apdu = "10 08") {
    bytes npdu = hex("01 28 FF FF 00 00 01 01 04 FE");
    const bytes a = hex(apdu);
    npdu.insert(npdu.end(), a.begin(), a.end());
    buf_space_t<1600> b;
    (void)buf_init(&b.buf, 1600);
    memcpy(b.buf.data, npdu.data(), npdu.size());
    b.buf.length = static_cast<uint32_t>(npdu.size());
    const int rc = bus_->ops.send_pdu(bus_, nullptr, &b.buf, 0, 0);
    EXPECT_EQ(to_hex(bytes(b.buf.data, b.buf.data + b.buf.length)), to_hex(npdu)) << "the NPDU given back as it came";
    return rc;
  }
  int local(uint8_t src, std::initializer_list<uint8_t> dst, const bytes &apdu) {
    buf_space_t<1600> b;
    (void)buf_init(&b.buf, 1600);
    memcpy(b.buf.data, apdu.data(), apdu.size());
    b.buf.length = static_cast<uint32_t>(apdu.size());
    dl_mac_t m{static_cast<uint8_t>(dst.size()), {}};
    size_t i = 0;
    for (uint8_t x : dst) m.addr[i++] = x;
    return vbus_local_apdu(src, &m, &b.buf, 0);
  }

  datalink_t *bus_ = nullptr;
  app_layer_t layers_[255]{};
};

TEST_F(VbusTest, MacsInRegistrationOrderFreedOnlyFromTheTop) {
  register_layers(3);
  EXPECT_EQ(layers_[0].index, 1);
  EXPECT_EQ(layers_[2].index, 3);
  EXPECT_EQ(vbus_register_app_layer(&layers_[1]), -1) << "already registered";
  EXPECT_EQ(vbus_register_app_layer(&default_app_layer), -EINVAL);
  ASSERT_EQ(vbus_unregister_app_layer(&layers_[1]), 0);
  EXPECT_EQ(layers_[1].index, APP_LAYER_UNREGISTERED);
  EXPECT_EQ(vbus_unregister_app_layer(&layers_[1]), -EINVAL) << "twice";
  EXPECT_EQ(vbus_app_layer_count(), 3u);
  EXPECT_EQ(vbus_get_app_layer(2), nullptr);
  EXPECT_EQ(vbus_get_app_layer(3), &layers_[2]);
  EXPECT_EQ(vbus_get_app_layer(0), &default_app_layer);

  CaptureStdout();
  ASSERT_EQ(relay_global(), 0);
  drain();
  EXPECT_NE(GetCapturedStdout().find("[ERROR]vbus_handle_apdu: unregistered app layer on vbus mac(2)\r\n"),
            std::string::npos);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1:who-is* from 1/4", "3:who-is*+ from 1/4"}));

  ASSERT_EQ(vbus_unregister_app_layer(&layers_[2]), 0);
  EXPECT_EQ(vbus_app_layer_count(), 1u) << "the count drops past the empty slots";
  ASSERT_EQ(vbus_register_app_layer(&layers_[3]), 0);
  EXPECT_EQ(layers_[3].index, 2);

  // Destroying the port with a layer still registered leaves it in place.
  CaptureStdout();
  bus_->ops.destroy(bus_);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]vbus_port_destroy: virtual app layer not clean\r\n");
  EXPECT_EQ(vbus_get_port(), bus_);
}

TEST_F(VbusTest, AtMost254Layers) {
  register_layers(254);
  EXPECT_EQ(layers_[253].index, 254);
  CaptureStdout();
  EXPECT_EQ(vbus_register_app_layer(&layers_[254]), -EINVAL);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]vbus_register_app_layer: too much app layer\r\n");
}

// A broadcast from another network reaches every virtual device in MAC order,
// five a run; a socket that becomes ready meanwhile is served between runs.
TEST_F(VbusTest, BroadcastFiveARunWithSocketsServedBetween) {
  register_layers(12);
  const int efd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(efd, 0);
  g_efd = efd;
  el_watch_t w{};
  w.fd = efd;
  ASSERT_EQ(el_watch_register(el_default(), &w, EPOLLIN, _socket), 0);
  ASSERT_EQ(relay_global(), 0);
  EXPECT_EQ(bus_->tx_all, 1u);
  EXPECT_EQ(bus_->tx_ok, 1u);
  g_wake_at = 3;  // the third delivery makes the socket readable
  EXPECT_EQ(el_run_once(el_default(), 0), 1);
  EXPECT_EQ(g_seen.size(), 5u);
  drain();
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) {
    want.push_back(std::to_string(i) + (i == 1 ? ":who-is* from 1/4" : ":who-is*+ from 1/4"));
    if (i == 5) want.push_back("w");
  }
  EXPECT_EQ(g_seen, want);
  (void)el_watch_unregister(el_default(), &w);
  close(efd);
}

TEST_F(VbusTest, RepliesGoBackThroughTheNetworkOrOntoTheBus) {
  register_layers(3);
  // A Who-Has from network 1 to virtual device 2: the answer leaves port 0
  // from SNET 3 / SADR 2.
  bytes npdu = hex("01 08 00 01 01 04 10 07");
  buf_space_t<64> b;
  (void)buf_init(&b.buf, 64);
  memcpy(b.buf.data, npdu.data(), npdu.size());
  b.buf.length = static_cast<uint32_t>(npdu.size());
  const dl_mac_t two{1, {2}};
  ASSERT_EQ(bus_->ops.send_pdu(bus_, &two, &b.buf, 0, 0), 0);
  drain();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"2:who-has from 1/4"}));
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 0u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 08 00 03 01 02 10 01");

  // Virtual device 3 asks device 1 on the bus: the answer is queued back to 3.
  g_seen.clear();
  ASSERT_EQ(local(3, {1}, hex("10 07")), 0);
  drain();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1:who-has from 0/3", "3:i-have from 0/1"}));
  EXPECT_TRUE(take().empty());

  // To MAC 0: the router's own device sees the bus's network as the source's.
  g_seen.clear();
  ASSERT_EQ(local(3, {0}, hex("10 08")), 0);
  drain();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"0:who-is from 3/3"}));
}

TEST_F(VbusTest, WhatIsNotQueued) {
  register_layers(2);
  // A broadcast from a device of the bus stays off the bus.
  buf_space_t<1600> b;
  (void)buf_init(&b.buf, 1600);
  b.buf.data[0] = 0x10;
  b.buf.data[1] = 0x08;
  b.buf.length = 2;
  EXPECT_EQ(vbus_local_apdu(1, nullptr, &b.buf, 0), 0);
  EXPECT_EQ(drain(), 0);
  // A DNET other than the global broadcast is not the bus's business.
  bytes npdu = hex("01 20 00 05 00 FF 10 08");
  memcpy(b.buf.data, npdu.data(), npdu.size());
  b.buf.length = static_cast<uint32_t>(npdu.size());
  EXPECT_EQ(bus_->ops.send_pdu(bus_, nullptr, &b.buf, 0, 0), 0);
  EXPECT_EQ(drain(), 0);
  EXPECT_TRUE(g_seen.empty());

  struct case_t {
    uint8_t src;
    int dst;  // -1: none
    uint32_t len;
    int rc;
  } const cases[] = {
      {1, 2, 1476, 0},       {1, 2, 1477, -EMSGSIZE}, {255, 2, 2, -1}, {1, 1, 2, -1},
      {1, 255, 2, -1},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst) + " len " + std::to_string(c.len));
    memset(b.buf.data, 0, c.len);
    b.buf.data[0] = 0x10;
    b.buf.data[1] = 0x08;
    b.buf.length = c.len;
    const dl_mac_t m{1, {static_cast<uint8_t>(c.dst)}};
    EXPECT_EQ(vbus_local_apdu(c.src, &m, &b.buf, 0), c.rc);
  }
  drain();
  EXPECT_EQ(g_seen.size(), 1u) << "only the 1476-octet APDU";
  const dl_mac_t two_octets{2, {1, 2}}, zero{1, {0}}, five{1, {5}};
  EXPECT_EQ(bus_->ops.check_dst(bus_, &two_octets), 0);
  CaptureStdout();
  EXPECT_EQ(bus_->ops.check_dst(bus_, &zero), 0);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]vbus_check_dst: dst mac same as src mac\r\n\r\n");
  EXPECT_EQ(bus_->ops.check_dst(bus_, &five), 1);
  uint8_t mac[8] = {9};
  EXPECT_EQ(bus_->ops.get_local_mac(bus_, mac), 1);
  EXPECT_EQ(mac[0], 0);
  EXPECT_EQ(vbus_port_create(nullptr, nullptr), nullptr) << "one bus only";
}

// An APDU that could not be copied is not reported as sent.
TEST_F(VbusTest, FailedCopyIsNoSuccess) {
  register_layers(2);
  g_fail_nothrow_new = true;
  CaptureStdout();
  const int relayed = relay_global();
  const int local_rc = local(1, {2}, hex("10 08"));
  g_fail_nothrow_new = false;
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(relayed, -ENOMEM);
  EXPECT_EQ(local_rc, -ENOMEM);
  EXPECT_EQ(bus_->tx_all, 1u);
  EXPECT_EQ(bus_->tx_ok, 0u);
  EXPECT_NE(log.find("[ERROR]vbus_send_pdu: save apdu failed"), std::string::npos) << log;
  EXPECT_EQ(drain(), 0) << "nothing was queued";
  EXPECT_TRUE(g_seen.empty());
}

// Without a network number yet, APDUs between devices of the bus (network
// 0) are still delivered.
TEST_F(VbusTest, BusWithoutNetworkNumberStillCarries) {
  register_layers(2);
  bus_->net_num = 0;
  bus_->net_num_quality = ROUTE_Q_NOT_CONFIGURED;
  ASSERT_EQ(local(1, {2}, hex("10 08")), 0);
  drain();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"2:who-is from 0/1"}));
}

// Stopping the bus drops what is queued and withdraws the task.
TEST_F(VbusTest, StopDropsTheQueue) {
  register_layers(8);
  ASSERT_EQ(relay_global(), 0);
  EXPECT_EQ(el_run_once(el_default(), 0), 1);
  bus_->ops.stop(bus_);
  EXPECT_EQ(drain(), 0);
  EXPECT_EQ(g_seen.size(), 5u);
}

// With the real wheel (its timerfd on the default loop), a timer due while a
// long broadcast is delivered runs between two runs of the delivery task.
std::vector<int> g_order;  // delivery number, or -1 for the timer
void _slow_handler(app_layer_t *, buf_t *, buf_t *, const bacnet_address_t *, uint16_t) noexcept {
  g_order.push_back(static_cast<int>(g_order.size()));
  usleep(1000);
}
void _timer_fired(tw_timer_t *) noexcept { g_order.push_back(-1); }

TEST(VbusWheel, BroadcastYieldsToTheTimerWheel) {
  ASSERT_EQ(el_init(el_default()), 0);
  ASSERT_EQ(tw_init(tw_default(), el_default()), 0);
  datalink_t *bus = vbus_port_create(nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  bus->net_num = 3;
  const vbus_upper_t up{&default_app_layer, network_decode_npdu2apdu, _slow_handler, nullptr, nullptr};
  vbus_set_upper(&up);
  static app_layer_t layers[254]{};
  for (app_layer_t &l : layers) ASSERT_EQ(vbus_register_app_layer(&l), 0);
  g_order.clear();
  bytes n = hex("01 28 FF FF 00 00 01 01 04 FE 10 08");
  buf_space_t<64> b;
  (void)buf_init(&b.buf, 64);
  memcpy(b.buf.data, n.data(), n.size());
  b.buf.length = static_cast<uint32_t>(n.size());
  ASSERT_EQ(bus->ops.send_pdu(bus, nullptr, &b.buf, 0, 0), 0);
  tw_timer_t timer;
  ASSERT_EQ(tw_timer_register(tw_default(), &timer, 20, _timer_fired), 0);
  // 254 deliveries of at least 1 ms each; the timer is due after 20 ms.
  for (int i = 0; i < 200 && g_order.size() < 255; ++i) (void)el_run_once(el_default(), 100);
  ASSERT_EQ(g_order.size(), 255u);
  size_t at = 0;
  while (g_order[at] != -1) ++at;
  EXPECT_LT(at, 254u) << "the timer ran before the broadcast was done";
  EXPECT_EQ(at % VBUS_DELIVERIES_PER_RUN, 0u) << "and between two runs, at " << at;
  for (app_layer_t &l : layers) ASSERT_EQ(vbus_unregister_app_layer(&l), 0);
  vbus_set_upper(nullptr);
  bus->ops.destroy(bus);
  tw_exit(tw_default());
  el_exit(el_default());
}

}  // namespace
