// ReinitializeDevice with and without password, Who-Has by identifier and by
// full name, I-Have checks, received COV notifications (the confirmed one
// answered with unknown-subscription, the record's value limit) and the
// notification head the notifier sends with.
#include <gtest/gtest.h>

#include "app/cov.h"
#include "app/svc.h"
#include "app/svc_device.h"
#include "app_fixture.h"
#include "platform/namechain.h"
#include "svc_fixture.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

class OtherServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = l_.add_device(260, "dev");
    ASSERT_NE(dev_, nullptr);
    ASSERT_NE(l_.add(test_class(0), 0, "ai0"), nullptr);
  }
  TestLayer l_;
  device_t *dev_ = nullptr;
};

TEST_F(OtherServices, ReinitializeDevice) {
  struct case_t {
    const char *name;
    const char *password;  // the device's
    const char *request;
    const char *reply;
  } const cases[] = {
      {"warm start, no password anywhere", "", "0901", "200114"},
      {"state 7", "", "0907", "600108"},
      {"empty", "", "", "600105"},
      {"password of the wrong tag", "", "0900 2C00616263", "600104"},
      {"password truncated", "", "0900 1C0061", "600105"},
      {"octet after the password", "", "0900 1C00616263 00", "600107"},
      {"bad state tag", "", "1900", "600104"},
      {"no password to a device with one", "abc", "0900", "500114 9104 911A"},
      {"wrong password", "abc", "0900 1C00616264", "500114 9104 911A"},
      {"right password", "abc", "0900 1C00616263", "200114"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(text_set(&dev_->password.text, c.password, DEVICE_PASSWORD_MAX));
    EXPECT_EQ(to_hex(call(handler_reinitialize_device, l_.get(), 20, hex(c.request))), to_hex(hex(c.reply)));
  }
}

TEST_F(OtherServices, WhoHasDecoder) {
  struct case_t {
    const char *request;
    int rc;
  } const cases[] = {
      {"", 4},                       // neither identifier nor name, checked before any tag
      {"2C00000000", SVC_DECODE_OK},
      {"3C00616930", SVC_DECODE_OK},
      {"090A 1905 2C00000000", 2},   // high below low
      {"0901 2C00000000", 4},                   // no high limit
      {"0B400000 1B3FFFFF 2C00000000", 6},  // low out of range
      {"0901 1B400000 2C00000000", 6},
      {"0901 1902", 5},              // limits leave nothing for the object
      {"2C00000000 00", 7},
      {"2C000000", 5},
      {"3C006169", 5},
      {"4C00000000", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    whohas_request_t rq{};
    const bytes in = hex(c.request);
    EXPECT_EQ(whohas_decode_service_request(in, &rq), c.rc);
  }
}

TEST_F(OtherServices, WhoHasAnswers) {
  // An object with a two-segment name: its full name joined by the delimiter.
  namechain_t *parent = namechain_new(nullptr, "view", false);
  namechain_t *leaf = namechain_new(parent, "pt", false);
  object_t *o = object_create(test_class(0), 0);
  ASSERT_EQ(object_init(o, 5, leaf, nullptr), 0);
  ASSERT_EQ(object_attach(l_.get(), o), 0);
  const std::string full = std::string("view") + namechain_separator() + "pt";
  bytes full_hex(full.begin(), full.end());
  const std::string full_text = to_hex(full_hex);

  struct case_t {
    const char *name;
    std::string request;
    std::string reply;
  } const cases[] = {
      {"by identifier", "2C00000005", "1001 C402000104 C400000005 7508 00" + full_text},
      {"by full name", "3D08 00" + full_text, "1001 C402000104 C400000005 7508 00" + full_text},
      {"by name, limits around the device", "0A0104 1A0104 3C00616930", "1001 C402000104 C400000000 7400616930"},
      {"device by identifier", "2C02000104", "1001 C402000104 C402000104 7400646576"},
      {"limits exclude the device", "0901 1902 3C00616930", ""},
      {"character set 4", "3C04616930", ""},
      {"leaf name alone", "3B 00 7074", ""},
      {"unknown object", "2C00000009", ""},
      {"high below low", "090A 1905 2C00000000", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(call_unconfirmed(handler_who_has, l_.get(), hex(c.request))), to_hex(hex(c.reply)));
  }
  // A room too small for the name: no answer.
  EXPECT_TRUE(call_unconfirmed(handler_who_has, l_.get(), hex("2C00000005"), 16).empty());

  ASSERT_EQ(object_detach(o), 0);
  object_destroy(o);
  namechain_free(leaf);
  namechain_free(parent);
}

TEST(IHave, EncoderAndDecoder) {
  const charstring_t name{"ai0", 3, 0};
  const ihave_data_t ih{260, 0, &name, nullptr};
  const bytes want = hex("1001 C402000104 C400000000 7400616930");
  for (size_t room = 0; room <= want.size(); ++room) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[room ? room : 1]);
    const int n = ihave_encode_apdu({b.get(), room}, &ih);
    if (room < want.size()) {
      EXPECT_EQ(n, -EMSGSIZE) << room;
    } else {
      ASSERT_EQ(n, static_cast<int>(want.size()));
      EXPECT_EQ(bytes(b.get(), b.get() + n), want);
    }
  }
  struct case_t {
    const char *data;
    int rc;
  } const cases[] = {
      {"C402000104 C400000000 7400616930", SVC_DECODE_OK},
      {"", 5},
      {"C400000001 C400000000 7400616930", 4},  // not a device
      {"C402000104 C400000000 7400616930 00", 7},
      {"C402000104 C400000000 74006169", 5},
      {"C402000104 7400616930", 4},
      {"C402000104 C400000000 2100", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    uint32_t d = 0, o = 0;
    charstring_t s{};
    EXPECT_EQ(ihave_decode_service_request(hex(c.data), &d, &o, &s), c.rc);
  }
}

// A notification of n values of Present_Value, each four octets.
bytes notification(size_t n, const char *value = "2E2F") {
  bytes rq = hex("0901 1C02000104 2C00000000 3900 4E");
  for (size_t i = 0; i < n; ++i) {
    for (uint8_t b : hex("0955")) rq.push_back(b);
    for (uint8_t b : hex(value)) rq.push_back(b);
  }
  rq.push_back(0x4F);
  return rq;
}

TEST_F(OtherServices, ReceivedNotifications) {
  struct case_t {
    const char *name;
    std::string request;
    const char *reply;
  } const cases[] = {
      {"one value", "0901 1C02000104 2C00000000 3900 4E 0955 2E 4400000000 2F 4F", "500101 9105 914F"},
      {"with an index", "0901 1C02000104 2C00000000 3900 4E 0955 1901 2E 2101 2F 4F", "500101 9105 914F"},
      {"last octet not closing [4]", "0901 1C02000104 2C00000000 3900 4E 0955 2E 4400000000 2F", "600104"},
      {"empty", "", "600105"},
      {"nothing after the opening tag", "0901 1C02000104 2C00000000 3900 4E", "600105"},
      {"initiating object not a device", "0901 1C00000001 2C00000000 3900 4E 0955 2E 2101 2F 4F", "600104"},
      {"index 0xFFFFFFFF", "0901 1C02000104 2C00000000 3900 4E 0955 1CFFFFFFFF 2E 2101 2F 4F", "600106"},
      {"property without value", "0901 1C02000104 2C00000000 3900 4E 0955 4F", "600105"},
      {"value past the end", "0901 1C02000104 2C00000000 3900 4E 0955 2E 2101 4F", "600105"},
      {"bad property tag", "0901 1C02000104 2C00000000 3900 4E 1955 2E 2101 2F 4F", "600104"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(call(handler_ccov_notification, l_.get(), 1, hex(c.request))), to_hex(hex(c.reply)));
    // The unconfirmed one answers nothing, however malformed.
    EXPECT_TRUE(call_unconfirmed(handler_ucov_notification, l_.get(), hex(c.request)).empty());
  }
  // The record holds 364 values, the most 1472 octets of service data carry.
  const bytes most = notification(364);
  ASSERT_LE(most.size(), 1472u);
  EXPECT_EQ(call(handler_ccov_notification, l_.get(), 1, most), hex("500101 9105 914F"));
  const bytes more = notification(365);
  ASSERT_LE(more.size(), 1493u);
  EXPECT_EQ(call(handler_ccov_notification, l_.get(), 1, more), hex("600101"));

  cov_notify_data_t *r = new cov_notify_data_t;
  const bytes two = hex("0907 1C02000104 2C00400003 3A012C 4E 0955 2E 9101 2F 096F 1903 2E 8203 00 2F 4F");
  ASSERT_EQ(cov_notify_decode_service_request(two, r), SVC_DECODE_OK);
  EXPECT_EQ(r->process_id, 7u);
  EXPECT_EQ(r->device_instance, 260u);
  EXPECT_EQ(r->monitored_id, object_id(1, 3));
  EXPECT_EQ(r->time_remaining, 300u);
  ASSERT_EQ(r->count, 2u);
  EXPECT_EQ(bytes(two.begin() + r->values[0].offset, two.begin() + r->values[0].offset + r->values[0].length),
            hex("9101"));
  EXPECT_EQ(r->values[0].array_index, ARRAY_INDEX_NONE);
  EXPECT_EQ(r->values[1].property, 111u);
  EXPECT_EQ(r->values[1].array_index, 3u);
  EXPECT_EQ(r->values[1].length, 3u);
  delete r;
}

// Data ending inside a field is named a missing argument; an empty unconfirmed
// notification is an invalid argument, before any decoding.
TEST_F(OtherServices, RefusalLines) {
  struct case_t {
    const char *request;
    const char *reply;
    const char *log;
  } const cases[] = {
      {"09", "600105",
       "[WARN]subscribe_cov_decode_service_request: missing argument\r\n"
       "[WARN]handler_subscribeCOV: decode service request failed(5)\r\n"},
      {"0912 1C0080", "600105",
       "[WARN]subscribe_cov_decode_service_request: missing argument\r\n"
       "[WARN]handler_subscribeCOV: decode service request failed(5)\r\n"},
      {"0912 1C00800001 3900", "600104",
       "[WARN]subscribe_cov_decode_service_request: decode Issue Confirmed Notifications failed(-1)\r\n"
       "[WARN]handler_subscribeCOV: decode service request failed(4)\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    testing::internal::CaptureStdout();
    EXPECT_EQ(to_hex(call(handler_subscribeCOV, l_.get(), 5, hex(c.request))), to_hex(hex(c.reply)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(call_unconfirmed(handler_ucov_notification, l_.get(), {}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]handler_ucov_notification: invalid argument\r\n");
}

TEST_F(OtherServices, NotificationHeadAndTail) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    const bytes want = confirmed ? hex("00 0000 01 0907 1C02000104 2C00000000 3A012C 4E 4F")
                                 : hex("1002 0907 1C02000104 2C00000000 3A012C 4E 4F");
    for (size_t room = 0; room <= want.size(); ++room) {
      std::unique_ptr<uint8_t[]> mem(new uint8_t[room ? room : 1]);
      buf_t b{mem.get(), mem.get() + room, 0};
      bool ok = cov_notify_encode_init(dev_, &b, confirmed, 7, 300, object_id(0, 0));
      ok = ok && cov_notify_encode_end(&b);
      EXPECT_LE(b.length, room);
      EXPECT_EQ(ok, room == want.size()) << room;
      if (ok) EXPECT_EQ(bytes(mem.get(), mem.get() + b.length), want);
    }
  }
}

}  // namespace
