// The adapter access against the adapter simulator: each test starts its own
// usbsim, the program loads the libusb stand-in through its run path, and
// the fast loop is driven with el_run_once on the test thread.
#include "datalink/usb_serial.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/el.h"
#include "platform/json.h"
#include "usbsim/usbsim_process.h"

namespace {

// What the owner's callbacks saw.
struct Owner {
  std::vector<std::vector<uint8_t>> reads;
  std::vector<int> writes;
  std::vector<std::string> controls;  // "enable 1", "set 0", ...
  std::vector<int> fails;
  int read_again = 0;
};

int read_cb(void *user, uint8_t *buf, int len) noexcept {
  auto *o = static_cast<Owner *>(user);
  o->reads.emplace_back(buf, buf + len);
  return o->read_again;
}

int write_cb(void *user, uint8_t *, int len) noexcept {
  static_cast<Owner *>(user)->writes.push_back(len);
  return 0;
}

int control_cb(void *user, uint8_t *data, int) noexcept {
  auto *o = static_cast<Owner *>(user);
  int on = 0, is_get = 0;
  if (usb_serial_async_is_enable(data, &on) == 1) {
    o->controls.push_back(on ? "enable" : "disable");
  } else {
    const int id = usb_serial_async_is_getsetpara(data, &is_get);
    uint16_t value = 0;
    const int req = usb_serial_async_control_request_value(data, &value);
    o->controls.push_back(id >= 0 ? (is_get ? "get " : "set ") + std::to_string(id)
                                  : "req " + std::to_string(req));
  }
  return 0;
}

void fail_cb(void *user, int err) noexcept { static_cast<Owner *>(user)->fails.push_back(err); }

class UsbSerial : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(el_init(el_fast()), 0); }
  void TearDown() override {
    if (serial) usb_serial_destroy(serial);
    EXPECT_EQ(el_watch_count(el_fast()), 0u);
    el_exit(el_fast());
  }

  void start(const std::vector<std::string> &devices) { ASSERT_NO_FATAL_FAILURE(sim.start(devices)); }

  usb_serial_t *create(uint8_t index, uint8_t iface, uint8_t protocol) {
    return usb_serial_async_create(index, iface, 0, protocol, el_fast(), read_cb, write_cb,
                                   control_cb, &owner, fail_cb);
  }

  // Runs the fast loop until pred holds (bounded).
  bool pump(const std::function<bool()> &pred) {
    for (int i = 0; i < 500 && !pred(); i++) (void)el_run_once(el_fast(), 20);
    return pred();
  }
  void settle() {
    for (int i = 0; i < 10; i++) (void)el_run_once(el_fast(), 10);
  }

  // Opens interface 0 in protocol 0 and enables it.
  void open_enabled() {
    serial = create(0, 0, 0);
    ASSERT_NE(serial, nullptr);
    ASSERT_EQ(usb_serial_async_enable(serial, true), 0);
    ASSERT_TRUE(pump([&] { return owner.controls.size() == 1; }));
  }

  UsbsimProcess sim;
  Owner owner;
  usb_serial_t *serial = nullptr;
};

TEST_F(UsbSerial, ClaimsTheSettingOfTheProtocolAndReleasesItAtDestroy) {
  struct Case {
    uint8_t iface, protocol;
    const char *alt;
  };
  constexpr Case cases[] = {{0, 0, "0"}, {1, 1, "1"}, {0, 1, "1"}};
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1"}));
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "iface " << int{c.iface} << " protocol " << int{c.protocol});
    serial = create(0, c.iface, c.protocol);
    ASSERT_NE(serial, nullptr);
    std::vector<std::string> claims = sim.events("claim"), alts = sim.events("alt");
    ASSERT_EQ(claims.size(), seen + 1);
    EXPECT_EQ(usbsim_field(claims.back(), "iface"), std::to_string(c.iface));
    EXPECT_EQ(usbsim_field(claims.back(), "status"), "OK");
    EXPECT_EQ(usbsim_field(alts.back(), "alt"), c.alt);
    EXPECT_EQ(el_watch_count(el_fast()), 1u);
    usb_serial_destroy(serial);
    serial = nullptr;
    // Disabled, then released and closed.
    std::vector<std::string> ctrl = sim.events("control");
    ASSERT_FALSE(ctrl.empty());
    EXPECT_EQ(usbsim_field(ctrl.back(), "req"), "1");
    EXPECT_EQ(usbsim_field(ctrl.back(), "value"), "128");
    EXPECT_EQ(usbsim_field(ctrl.back(), "index"), std::to_string(c.iface));
    EXPECT_EQ(sim.events("release").size(), seen + 1);
    EXPECT_EQ(sim.events("close").size(), seen + 1);
    seen++;
  }
}

TEST_F(UsbSerial, ControlSequenceReachesTheAdapterInOrder) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1"}));
  serial = create(0, 1, 1);
  ASSERT_NE(serial, nullptr);
  const std::vector<uint8_t> p0 = usbsim_pattern(18, 1), p1 = usbsim_pattern(32, 2);
  ASSERT_EQ(usb_serial_async_enable(serial, false), 0);
  ASSERT_EQ(usb_serial_async_setpara(serial, 0, p0.data(), 18), 0);
  ASSERT_EQ(usb_serial_async_setpara(serial, 1, p1.data(), 32), 0);
  ASSERT_EQ(usb_serial_async_enable(serial, true), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(usb_serial_async_control_write(serial, 3, 0x80, nullptr, 0), -EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]usb_serial_async_control_write: reserved bRequest(3)\r\n");
  ASSERT_TRUE(pump([&] { return owner.controls.size() == 4; }));
  EXPECT_EQ(owner.controls, (std::vector<std::string>{"disable", "set 0", "set 1", "enable"}));
  std::vector<std::string> ctrl = sim.events("control");
  ASSERT_EQ(ctrl.size(), 4u);
  const char *want[][3] = {{"1", "128", "0"}, {"128", "0", "18"}, {"128", "1", "32"}, {"3", "128", "0"}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(usbsim_field(ctrl[i], "type"), "65");
    EXPECT_EQ(usbsim_field(ctrl[i], "req"), want[i][0]);
    EXPECT_EQ(usbsim_field(ctrl[i], "value"), want[i][1]);
    EXPECT_EQ(usbsim_field(ctrl[i], "index"), "1");
    EXPECT_EQ(usbsim_field(ctrl[i], "len"), want[i][2]);
    EXPECT_EQ(usbsim_field(ctrl[i], "status"), "COMPLETED");
  }
  EXPECT_EQ(usbsim_field(ctrl[1], "data"), usbsim_hex(p0));
  EXPECT_EQ(usbsim_field(ctrl[2], "data"), usbsim_hex(p1));
  EXPECT_EQ(usb_serial_async_in_flight(serial), 0);
}

TEST_F(UsbSerial, BulkTransfersRunThroughTheFastLoop) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1 engine=echo"}));
  ASSERT_NO_FATAL_FAILURE(open_enabled());
  owner.read_again = 1;
  std::vector<uint8_t> rx(256);
  ASSERT_EQ(usb_serial_async_read(serial, rx.data(), static_cast<int>(rx.size())), 0);

  // A whole number of packets is closed by a zero-length transfer.
  const std::vector<uint8_t> m64 = usbsim_pattern(64, 3), m65 = usbsim_pattern(65, 4);
  ASSERT_EQ(usb_serial_async_write(serial, m64.data(), 64, true), 0);
  EXPECT_EQ(usb_serial_async_pending_write(serial), 2);
  ASSERT_TRUE(pump([&] { return owner.reads.size() == 1 && owner.writes.size() == 2; }));
  EXPECT_EQ(owner.reads[0], m64);
  EXPECT_EQ(owner.writes, (std::vector<int>{64, 0}));
  EXPECT_EQ(usb_serial_async_pending_write(serial), 0);

  ASSERT_EQ(usb_serial_async_write(serial, m65.data(), 65, true), 0);
  EXPECT_EQ(usb_serial_async_pending_write(serial), 1);
  ASSERT_TRUE(pump([&] { return owner.reads.size() == 2 && owner.writes.size() == 3; }));
  EXPECT_EQ(owner.reads[1], m65);  // into the buffer queued again

  ASSERT_EQ(usb_serial_async_write(serial, nullptr, 0, true), 0);
  EXPECT_EQ(usb_serial_async_pending_write(serial), 1);
  ASSERT_TRUE(pump([&] { return owner.writes.size() == 4; }));

  std::vector<int> out;
  for (const std::string &l : sim.events("done"))
    if (usbsim_field(l, "ep") == "1") out.push_back(std::stoi(usbsim_field(l, "len")));
  EXPECT_EQ(out, (std::vector<int>{64, 0, 65, 0}));
  std::vector<std::string> msgs = sim.events("message");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(usbsim_field(msgs[0], "data"), usbsim_hex(m64));
  EXPECT_EQ(usbsim_field(msgs[1], "data"), usbsim_hex(m65));
  EXPECT_EQ(usb_serial_async_in_flight(serial), 1);  // the read, still queued
}

TEST_F(UsbSerial, CancelledTransfersAreFreedByTheirCompletions) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1 engine=echo"}));
  ASSERT_NO_FATAL_FAILURE(open_enabled());
  owner.read_again = 1;
  // Buffers on the heap, so that a late write into one that was given up shows under ASan.
  auto bufs = std::make_unique<std::vector<uint8_t>[]>(3);
  for (int i = 0; i < 3; i++) bufs[i].resize(64);
  ASSERT_EQ(usb_serial_async_read(serial, bufs[0].data(), 64), 0);
  ASSERT_EQ(usb_serial_async_read(serial, bufs[1].data(), 64), 0);
  usb_serial_cancel_async(serial);
  EXPECT_EQ(usb_serial_async_in_flight(serial), 2);  // not freed before the library returns them
  ASSERT_TRUE(pump([&] { return usb_serial_async_in_flight(serial) == 0; }));

  // Data already waiting in the library when the cancel comes: the completion
  // belongs to the cancelled run and never reaches the owner.
  ASSERT_EQ(usb_serial_async_read(serial, bufs[2].data(), 64), 0);
  ASSERT_EQ(sim.command("send A1 0 0102"), "ok");
  for (int i = 0; i < 200 && sim.events("done").empty(); i++) usleep(1000);
  usleep(5000);
  usb_serial_cancel_async(serial);
  ASSERT_TRUE(pump([&] { return usb_serial_async_in_flight(serial) == 0; }));
  EXPECT_TRUE(owner.reads.empty());

  // Queued again after the cancel: served as usual; then destroyed with a
  // read in flight, which teardown waits for.
  ASSERT_EQ(usb_serial_async_read(serial, bufs[0].data(), 64), 0);
  ASSERT_EQ(sim.command("send A1 0 0304"), "ok");
  ASSERT_TRUE(pump([&] { return owner.reads.size() == 1; }));
  EXPECT_EQ(owner.reads[0], (std::vector<uint8_t>{3, 4}));
  usb_serial_cancel_async(serial);
  usb_serial_destroy(serial);
  serial = nullptr;
  EXPECT_EQ(owner.reads.size(), 1u);
}

TEST_F(UsbSerial, StalledEndpointIsClearedAndTheReadGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1 engine=echo"}));
  ASSERT_NO_FATAL_FAILURE(open_enabled());
  std::vector<uint8_t> rx(64);
  ASSERT_EQ(usb_serial_async_read(serial, rx.data(), 64), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(sim.command("stall A1 129"), "ok");
  ASSERT_TRUE(pump([&] { return !sim.events("clear_halt").empty(); }));
  settle();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ERROR]usb_in_cb: usb(0:0) rx 64 byte(s) stalled, retry\r\n");
  EXPECT_EQ(usbsim_field(sim.events("clear_halt")[0], "ep"), "129");
  ASSERT_EQ(sim.command("send A1 0 0a0b0c"), "ok");
  ASSERT_TRUE(pump([&] { return owner.reads.size() == 1; }));
  EXPECT_EQ(owner.reads[0], (std::vector<uint8_t>{10, 11, 12}));
  EXPECT_TRUE(owner.fails.empty());
}

TEST_F(UsbSerial, RequestStalledForEverIsGivenUpAfterBoundedRetries) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1"}));
  serial = create(0, 0, 0);
  ASSERT_NE(serial, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(usb_serial_async_control_write(serial, 0x90, 7, nullptr, 0), 0);
  ASSERT_TRUE(pump([&] { return !owner.fails.empty(); }));
  settle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]usb_control_cb: usb(0:0) control req(144) value(7) still stalled after 3 "
            "retries\r\n");
  EXPECT_EQ(owner.fails, (std::vector<int>{-EPIPE}));
  EXPECT_TRUE(owner.controls.empty());
  EXPECT_EQ(sim.events("control").size(), 4u);  // the request and three retries
  EXPECT_EQ(usb_serial_async_in_flight(serial), 0);
}

TEST_F(UsbSerial, UnplugFailsThePortOnce) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1 engine=echo"}));
  ASSERT_NO_FATAL_FAILURE(open_enabled());
  owner.read_again = 1;
  std::vector<uint8_t> a(64), b(64);
  ASSERT_EQ(usb_serial_async_read(serial, a.data(), 64), 0);
  ASSERT_EQ(usb_serial_async_read(serial, b.data(), 64), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(sim.command("unplug A1"), "ok");
  ASSERT_TRUE(pump([&] { return !owner.fails.empty(); }));
  EXPECT_EQ(usb_serial_async_write(serial, a.data(), 3, true), -ENODEV);
  EXPECT_EQ(usb_serial_async_read(serial, a.data(), 64), -ENODEV);
  EXPECT_EQ(usb_serial_async_enable(serial, false), -ENODEV);
  settle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]usb_in_cb: usb(0:0) device gone\r\n");
  EXPECT_EQ(owner.fails, (std::vector<int>{-ENODEV}));
  EXPECT_TRUE(owner.reads.empty());
  EXPECT_EQ(usb_serial_async_in_flight(serial), 0);
}

TEST_F(UsbSerial, AGoneAdapterIsSeenBackAtItsPosition) {
  ASSERT_NO_FATAL_FAILURE(start({"adapter A1 engine=echo", "other 1234 5678"}));
  ASSERT_NO_FATAL_FAILURE(open_enabled());
  EXPECT_FALSE(usb_serial_adapter_back(serial));  // still the one it opened
  std::vector<uint8_t> a(64);
  ASSERT_EQ(usb_serial_async_read(serial, a.data(), 64), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(sim.command("unplug A1"), "ok");
  ASSERT_TRUE(pump([&] { return !owner.fails.empty(); }));
  EXPECT_FALSE(usb_serial_adapter_back(serial));
  ASSERT_EQ(sim.command("plug A1"), "ok");
  EXPECT_TRUE(usb_serial_adapter_back(serial));
  settle();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR]usb_in_cb: usb(0:0) device gone\r\n");
  EXPECT_FALSE(usb_serial_adapter_back(nullptr));
}

TEST_F(UsbSerial, DescriptorFaultsRefuseTheInterface) {
  struct Case {
    const char *device;
    uint8_t index, iface, protocol;
    const char *line;
  };
  const Case cases[] = {
      {"adapter A1", 1, 0, 0, "usb device not found"},
      {"adapter A1 interfaces=2", 0, 2, 0, "usb device hasn't that interface"},
      {"adapter A1 protocols=0", 0, 0, 1, "protocol(1) not found"},
      {"adapter A1 fault=class", 0, 0, 0, "interface class(2) subclass(0) not match desired: 255, 0"},
      {"adapter A1 fault=subclass_first", 0, 0, 0,
       "interface class(255) subclass(7) not match desired: 255, 0"},
      {"adapter A1 fault=endpoints3", 0, 0, 0, "num of endpoints(3) isn't 2"},
      {"adapter A1 fault=two_in", 0, 0, 0, "endpoints should be 1 in 1 out"},
      {"adapter A1 fault=interrupt", 0, 0, 0, "endpoints(129) isn't bulk with 64 max packet size"},
      {"adapter A1 fault=packet32", 0, 0, 0, "endpoints(1) isn't bulk with 64 max packet size"},
      {"adapter A1 fault=bad_config", 0, 0, 0, "get usb config descriptor failed: Input/Output Error"},
      {"adapter A1 fault=open", 0, 0, 0, "open failed: Access denied (insufficient permissions)"},
      {"adapter A1 fault=claim", 0, 0, 0, "claim interface failed: Resource busy"},
      {"adapter A1 fault=altsetting", 0, 0, 1, "set alternate setting(1) failed: Other error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    UsbsimProcess s;
    // Devices of another vendor do not count.
    ASSERT_NO_FATAL_FAILURE(s.start({"other 0x1d6b 0x0002", c.device}));
    testing::internal::CaptureStdout();
    usb_serial_t *r = create(c.index, c.iface, c.protocol);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("[ERROR]_usb_under_init: ") + c.line +
                  "\r\n[ERROR]usb_serial_async_create: _usb_under_init failed\r\n");
    EXPECT_EQ(r, nullptr);
    if (r) usb_serial_destroy(r);
    // Whatever was taken was given back.
    size_t claimed = 0, opened = 0;
    for (const std::string &l : s.events("claim")) claimed += usbsim_field(l, "status") == "OK";
    for (const std::string &l : s.events("open")) opened += usbsim_field(l, "status") == "OK";
    EXPECT_EQ(s.events("release").size(), claimed);
    EXPECT_EQ(s.events("close").size(), opened);
  }
}

TEST(UsbSerialNames, IfnameIsTwoDecimalNumbersBelow256) {
  struct Case {
    const char *text;
    bool ok;
    uint8_t index, iface;
  };
  constexpr Case cases[] = {
      {"0:1", true, 0, 1},   {"255:255", true, 255, 255}, {"007:08", true, 7, 8},
      {"0:", false, 0, 0},   {":1", false, 0, 0},         {"256:0", false, 0, 0},
      {"0:256", false, 0, 0}, {"0:1x", false, 0, 0},      {"a:1", false, 0, 0},
      {"+1:2", false, 0, 0},  {" 1:2", false, 0, 0},      {"1:-2", false, 0, 0},
      {"1::2", false, 0, 0},  {"1:2:3", false, 0, 0},     {"", false, 0, 0},
      {"99999999999999999999:1", false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t index = 0xAA, iface = 0xBB;
    EXPECT_EQ(usb_parse_ifname(c.text, &index, &iface), c.ok);
    EXPECT_EQ(index, c.ok ? c.index : 0xAA);
    EXPECT_EQ(iface, c.ok ? c.iface : 0xBB);
  }
}

TEST(UsbSerialNames, ResourceSearchTakesOnlyUsbResources) {
  json_item_t *tree = json_parse(
      "{\"RS485-1\": {\"type\": \"USB\", \"ifname\": \"1:2\"},"
      " \"ETH0\": {\"type\": \"ETH\", \"ifname\": \"eth0\"},"
      " \"RS485-2\": {\"type\": \"USB\"},"
      " \"RS485-3\": {\"type\": \"USB\", \"ifname\": \"1: 2\"}}");
  ASSERT_NE(tree, nullptr);
  struct Case {
    const char *name;
    bool ok;
    const char *out;
  };
  const Case cases[] = {
      {"RS485-1", true, ""},
      {"ETH0", false, "[ERROR]usb_resource_search: not USB resource: ETH0\r\n"},
      {"RS485-2", false,
       "[ERROR]get_ifname_by_resource_name: resource RS485-2 invalid ifname\r\n"
       "[ERROR]usb_resource_search: get ifname by resource name:RS485-2 failed\r\n"},
      {"RS485-3", false, "[ERROR]usb_resource_search: invalid ifname: 1: 2\r\n"},
      {"RS485-9", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t index = 0, iface = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(usb_resource_search(tree, c.name, &index, &iface), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (c.ok) {
      EXPECT_EQ(index, 1);
      EXPECT_EQ(iface, 2);
    }
  }
  json_delete(tree);
}

}  // namespace
