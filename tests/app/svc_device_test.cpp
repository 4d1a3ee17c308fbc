// Who-Is, I-Am and DeviceCommunicationControl through apdu_handler with
// {request, reply} tables, the DCC timer on the driven wheel, and the
// senders behind a two-port router whose test ports record what leaves.
#include "app/svc_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/address.h"
#include "app/apdu_receive.h"
#include "app/device.h"
#include "network/route.h"
#include "network/routing_fixture.h"
#include "platform/json.h"
#include "device_fixture.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr uint32_t k_instance = 123;
// I-Am of instance 123 with the given maximum APDU (two octets), no
// segmentation, vendor 1441.
constexpr const char *k_iam_1476 = "10 00 C4 02 00 00 7B 22 05 C4 91 03 22 05 A1";
constexpr const char *k_iam_480 = "10 00 C4 02 00 00 7B 22 01 E0 91 03 22 05 A1";

class DeviceServicesTest : public DeviceLayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceLayerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(attach_device(k_instance));
    ASSERT_EQ(apdu_set_unconfirmed_handler(layer_, 8, handler_who_is), 0);
    ASSERT_EQ(apdu_set_unconfirmed_handler(layer_, 0, handler_i_am), 0);
    ASSERT_EQ(apdu_set_confirmed_handler(layer_, 17, handler_device_communication_control), 0);
  }
  void TearDown() override {
    dcc_timer_cancel(&layer_->dcc);
    layer_->dcc.state = dcc_state::enable;
    DeviceLayerTest::TearDown();
  }
  void set_password(const char *pw) {
    dev_.password.text.length = static_cast<uint8_t>(strlen(pw));
    memcpy(dev_.password.room, pw, strlen(pw));
  }
  // The reply apdu_handler leaves for a request (hex), "" for none.
  std::string answer(const char *request, const bacnet_address_t &src = {1, 1, {4}}, bool bcast = false) {
    const bytes req = hex(request);
    buf_space_t<1476> in, out;
    (void)buf_init(&in.buf, 1476);
    (void)buf_init(&out.buf, 1476);
    memcpy(in.buf.data, req.data(), req.size());
    in.buf.length = static_cast<uint32_t>(req.size());
    apdu_handler(layer_, &in.buf, &out.buf, &src,
                 static_cast<uint16_t>(APDU_FLAG_PATH_KNOWN | (bcast ? APDU_FLAG_BROADCAST : 0)));
    return to_hex(bytes(out.buf.data, out.buf.data + out.buf.length));
  }
  void advance_minutes(uint32_t m) { (void)tw_advance(tw_default(), m * (60000 / TW_TICK_MS)); }

};

TEST_F(DeviceServicesTest, WhoIsAnsweredWithinItsLimits) {
  struct case_t {
    const char *request;
    const char *reply;
    const char *log;  // a line the request logs, or none
  } const cases[] = {
      {"10 08", k_iam_1476, nullptr},
      {"10 08 09 00 1B 3F FF FF", k_iam_1476, nullptr},
      {"10 08 09 7B 19 7B", k_iam_1476, nullptr},
      {"10 08 09 7C 19 7D", "", nullptr},
      {"10 08 09 05 19 03", "", "low limit(5) > high limit(3)"},
      {"10 08 09 05", "", "decode service request failed(4)"},
      {"10 08 09 05 19 FF 00", "", "decode service request failed(7)"},
      {"10 08 09 05 1A 00", "", "decode service request failed(5)"},
      {"10 08 09 00 1B 40 00 00", "", "too large high limit(4194304)"},
      {"10 08 0A 00", "", "invalid low limit"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    CaptureStdout();
    EXPECT_EQ(answer(c.request, {1, 1, {4}}, true), c.reply);
    const std::string log = GetCapturedStdout();
    if (c.log != nullptr) EXPECT_NE(log.find(c.log), std::string::npos) << c.request << ": " << log;
  }
  // The maximum APDU is the class of the port the Who-Is came through.
  current_max_apdu = 480;
  EXPECT_EQ(answer("10 08", {1, 1, {4}}, true), k_iam_480);
  current_max_apdu = 1476;
}

TEST_F(DeviceServicesTest, IAmIsLearnedOrRefused) {
  struct case_t {
    const char *request;
    uint32_t instance;
    bool learned;
    const char *log;
  } const cases[] = {
      {"10 00 C4 02 00 00 64 22 05 C4 91 03 22 05 A1", 100, true, nullptr},
      {"10 00 C4 00 80 00 65 22 05 C4 91 03 22 05 A1", 101, false, "invalid object type(2)"},
      {"10 00 C4 02 00 00 66 22 05 C4 91 03 22 05 A1 00", 102, false, "decode service request failed(7)"},
      {"10 00 C4 02 00 00 67 22 05 C4 91 03 22 05", 103, false, "decode service request failed(5)"},
      {"10 00 C4 02 00 00 68 21 28 91 03 22 05 A1", 104, false, "too small max apdu(40)"},
      {"10 00 C4 02 00 00 69 91 03 22 05 A1", 105, false, "invalid maxAPDU"},
      {"10 00", 0, false, "decode service request failed(5)"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    CaptureStdout();
    EXPECT_EQ(answer(c.request, {1, 1, {9}}, true), "");
    const std::string log = GetCapturedStdout();
    if (c.log != nullptr) EXPECT_NE(log.find(c.log), std::string::npos) << log;
    bacnet_address_t got{};
    uint16_t max = 0;
    EXPECT_EQ(query_address_from_device(ADDRESS_CALLER_PEEK, c.instance, &max, &got) > 0, c.learned);
    if (c.learned) {
      EXPECT_EQ(max, 1476);
      EXPECT_EQ(got.net, 1);
      EXPECT_EQ(got.mac[0], 9);
    }
  }
}

TEST_F(DeviceServicesTest, DeviceCommunicationControl) {
  struct case_t {
    const char *password;  // the device's
    const char *request;
    const char *reply;
    dcc_state after;
  } const cases[] = {
      {"", "00 05 01 11 19 01", "20 01 11", dcc_state::disable},
      {"", "00 05 02 11 19 00", "20 02 11", dcc_state::enable},
      {"", "00 05 03 11 19 02", "20 03 11", dcc_state::disable_initiation},
      {"", "00 05 04 11 09 00 19 01", "20 04 11", dcc_state::enable},  // duration 0 enables
      {"", "00 05 05 11 19 03", "60 05 06", dcc_state::enable},
      {"", "00 05 06 11 09 05", "60 06 05", dcc_state::enable},
      {"", "00 05 07 11", "60 07 05", dcc_state::enable},
      {"", "00 05 08 11 0B 01 00 00 19 01", "60 08 06", dcc_state::enable},  // 65536 minutes
      {"", "00 05 09 11 19 01 00", "60 09 07", dcc_state::enable},
      {"", "00 05 0A 11 18", "60 0A 04", dcc_state::enable},
      {"", "00 05 0B 11 19 01 2D 07 00 73", "60 0B 05", dcc_state::enable},
      {"", "00 05 0C 11 19 01 2D 07 00 73 65 63 72 65 74", "20 0C 11", dcc_state::disable},
      {"secret", "00 05 0D 11 19 00", "50 0D 11 91 04 91 1A", dcc_state::disable},
      {"secret", "00 05 0E 11 19 00 2D 07 00 73 65 63 72 65 75", "50 0E 11 91 04 91 1A", dcc_state::disable},
      {"secret", "00 05 0F 11 19 00 2D 07 00 73 65 63 72 65 74", "20 0F 11", dcc_state::enable},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.request);
    set_password(c.password);
    CaptureStdout();
    EXPECT_EQ(answer(c.request), c.reply);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(log.find("secret"), std::string::npos) << "the password never reaches the log";
    EXPECT_EQ(layer_->dcc.state, c.after);
  }
}

TEST_F(DeviceServicesTest, DisabledDeviceAnswersOnlyDccAndComesBackByTimer) {
  EXPECT_EQ(answer("00 05 01 11 09 05 19 01"), "20 01 11");  // disable for 5 minutes
  EXPECT_EQ(layer_->dcc.state, dcc_state::disable);
  EXPECT_EQ(answer("10 08", {1, 1, {4}}, true), "") << "a Who-Is is dropped";
  EXPECT_EQ(answer("10 00 C4 02 00 00 64 22 05 C4 91 03 22 05 A1", {1, 1, {9}}, true), "");
  EXPECT_EQ(query_address_from_device(ADDRESS_CALLER_PEEK, 100, nullptr, nullptr), 0) << "and so is an I-Am";
  advance_minutes(4);
  EXPECT_EQ(layer_->dcc.state, dcc_state::disable);
  advance_minutes(1);
  EXPECT_EQ(layer_->dcc.state, dcc_state::enable);
  EXPECT_EQ(answer("10 08", {1, 1, {4}}, true), k_iam_1476);

  // The longest duration, 65535 minutes, is past 2^31 ms.
  EXPECT_EQ(answer("00 05 02 11 0A FF FF 19 02"), "20 02 11");
  EXPECT_EQ(answer("10 08", {1, 1, {4}}, true), k_iam_1476) << "disable-initiation still answers Who-Is";
  advance_minutes(65534);
  EXPECT_EQ(layer_->dcc.state, dcc_state::disable_initiation);
  advance_minutes(1);
  EXPECT_EQ(layer_->dcc.state, dcc_state::enable);

  // Indefinitely, until a DCC enable.
  EXPECT_EQ(answer("00 05 03 11 19 01"), "20 03 11");
  advance_minutes(100000);
  EXPECT_EQ(layer_->dcc.state, dcc_state::disable);
  EXPECT_EQ(answer("00 05 04 11 19 00"), "20 04 11");
  EXPECT_EQ(layer_->dcc.state, dcc_state::enable);
  EXPECT_EQ(tw_timer_count(tw_default()), 0u);
}

TEST_F(DeviceServicesTest, SendersBuildTheirPdus) {
  const bacnet_address_t global{BACNET_NET_GLOBAL_BCAST, 0, {}};
  EXPECT_EQ(Send_WhoIs(layer_, &global, 10, 5), 0);
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 20 FF FF 00 FF 10 08") << "no limits when high < low";
  EXPECT_EQ(Send_WhoIs_Remote(layer_, 2, 0, 4194303), 0);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(to_hex(got[0].npdu), "01 00 10 08 09 00 1B 3F FF FF");
  for (auto [low, high] : {std::pair{5, 3}, {-2, 5}, {0, 4194304}, {-1, 0}})
    EXPECT_EQ(Send_WhoIs_Remote(layer_, 2, low, high), -EINVAL) << low << " " << high;
  Send_I_Am(layer_, nullptr);
  got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_hex(got[1].npdu), std::string("01 20 FF FF 00 FF ") + k_iam_1476);
  layer_->dcc.state = dcc_state::disable_initiation;
  CaptureStdout();
  Send_I_Am(layer_, nullptr);
  EXPECT_NE(GetCapturedStdout().find("[WARN]Send_I_Am: inner send failed"), std::string::npos);
  EXPECT_TRUE(take().empty()) << "no initiation while disabled";
  layer_->dcc.state = dcc_state::enable;
  buf_space_t<8> small;
  (void)buf_init(&small.buf, 8);
  EXPECT_EQ(Build_I_Am_Service(&small.buf, 1, 1476, 1441, 3), -EMSGSIZE);
  EXPECT_EQ(Build_I_Am_Service(&small.buf, 4194304, 1476, 1441, 3), -EINVAL);
}

}  // namespace
