// The adapter simulator and the libusb stand-in, driven through the libusb API
// as the daemon and the tools drive it. The program links Debian's libusb and
// loads the stand-in through its run path; each test starts its own simulator.
#include <libusb.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usbsim/usbsim_process.h"

namespace {

constexpr uint8_t k_vendor_iface_out = 0x41;
constexpr uint8_t k_vendor_iface_in = 0xC1;
constexpr uint8_t k_vendor_device_out = 0x40;

class UsbSim : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &devices) {
    ASSERT_NO_FATAL_FAILURE(sim.start(devices, {"--reenum-ms", "30"}));
    ASSERT_STREQ(libusb_get_version()->describe, "usbsim stand-in") << "not the stand-in";
    ASSERT_EQ(libusb_init(&ctx), 0);
  }
  void TearDown() override {
    if (h) libusb_close(h);
    if (ctx) libusb_exit(ctx);
  }

  // The devices in list order, with their descriptors.
  std::vector<libusb_device_descriptor> list(std::vector<libusb_device *> *devs = nullptr) {
    libusb_device **l = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &l);
    std::vector<libusb_device_descriptor> out;
    for (ssize_t i = 0; i < n; i++) {
      libusb_device_descriptor d;
      EXPECT_EQ(libusb_get_device_descriptor(l[i], &d), 0);
      out.push_back(d);
      if (devs) devs->push_back(libusb_ref_device(l[i]));
    }
    if (n >= 0) libusb_free_device_list(l, 1);
    return out;
  }

  // Opens the n-th device of the list into h.
  void open(size_t n) {
    std::vector<libusb_device *> devs;
    list(&devs);
    ASSERT_LT(n, devs.size());
    ASSERT_EQ(libusb_open(devs[n], &h), 0);
    for (libusb_device *d : devs) libusb_unref_device(d);
  }

  void open_claim(size_t n, int iface, int alt) {
    ASSERT_NO_FATAL_FAILURE(open(n));
    ASSERT_EQ(libusb_claim_interface(h, iface), 0);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, iface, alt), 0);
  }

  int ctrl(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
           std::vector<uint8_t> data = {}) {
    return libusb_control_transfer(h, type, req, value, index, data.data(),
                                   static_cast<uint16_t>(data.size()), 1000);
  }

  int enable(int iface) { return ctrl(k_vendor_iface_out, 3, 0x80, static_cast<uint16_t>(iface)); }

  int bulk(uint8_t ep, std::vector<uint8_t> &data, unsigned timeout = 2000) {
    int n = -1;
    int r = libusb_bulk_transfer(h, ep, data.data(), static_cast<int>(data.size()), &n, timeout);
    if (r == 0 || r == LIBUSB_ERROR_OVERFLOW) data.resize(static_cast<size_t>(n));
    return r;
  }

  int write(uint8_t ep, std::vector<uint8_t> data) { return bulk(ep, data); }

  // A round trip: the simulator has handled everything sent before.
  void sync() { list(); }

  // Waits until the n-th device in the list is in boot mode (or normal).
  bool wait_mode(size_t n, bool boot) {
    for (int i = 0; i < 300; i++) {
      std::vector<libusb_device_descriptor> l = list();
      if (l.size() > n && l[n].bcdDevice == (boot ? 0x0001 : 0x0100)) return true;
      usleep(10000);
    }
    return false;
  }

  UsbsimProcess sim;
  libusb_context *ctx = nullptr;
  libusb_device_handle *h = nullptr;
};

TEST_F(UsbSim, ListsDevicesWithTheirDescriptorsAndSerials) {
  start({"adapter A1", "other 0x1d6b 0x0002", "adapter B2 subclasses=0,2 protocols=0"});
  std::vector<libusb_device *> devs;
  std::vector<libusb_device_descriptor> l = list(&devs);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].idVendor, 0xF055);
  EXPECT_EQ(l[0].idProduct, 0xC52B);
  EXPECT_EQ(l[1].idVendor, 0x1d6b);
  EXPECT_EQ(l[1].iSerialNumber, 0);
  EXPECT_EQ(l[2].idProduct, 0xC52B);

  libusb_config_descriptor *cfg = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(devs[0], 0, &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 2);
  for (int i = 0; i < 2; i++) {
    const libusb_interface &itf = cfg->interface[i];
    ASSERT_EQ(itf.num_altsetting, 2);
    for (int a = 0; a < 2; a++) {
      const libusb_interface_descriptor &d = itf.altsetting[a];
      EXPECT_EQ(d.bInterfaceNumber, i);
      EXPECT_EQ(d.bInterfaceClass, 255);
      EXPECT_EQ(d.bInterfaceSubClass, 0);
      EXPECT_EQ(d.bInterfaceProtocol, a);
      ASSERT_EQ(d.bNumEndpoints, 2);
      EXPECT_EQ(d.endpoint[0].bEndpointAddress, 0x01 + i);
      EXPECT_EQ(d.endpoint[1].bEndpointAddress, 0x81 + i);
      for (int e = 0; e < 2; e++) {
        EXPECT_EQ(d.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(d.endpoint[e].wMaxPacketSize, 64);
      }
    }
  }
  libusb_free_config_descriptor(cfg);
  ASSERT_EQ(libusb_get_config_descriptor(devs[2], 0, &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 2);
  EXPECT_EQ(cfg->interface[1].num_altsetting, 1);
  EXPECT_EQ(cfg->interface[1].altsetting[0].bInterfaceSubClass, 2);
  libusb_free_config_descriptor(cfg);

  for (size_t i : {0u, 2u}) {
    libusb_device_handle *dh = nullptr;
    ASSERT_EQ(libusb_open(devs[i], &dh), 0);
    unsigned char s[64];
    int n = libusb_get_string_descriptor_ascii(dh, l[i].iSerialNumber, s, sizeof s);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s), static_cast<size_t>(n > 0 ? n : 0)),
              i == 0 ? "A1" : "B2");
    libusb_close(dh);
  }
  for (libusb_device *d : devs) libusb_unref_device(d);
}

// Each descriptor fault as the daemon's and the tools' checks meet it.
TEST_F(UsbSim, DescriptorFaults) {
  struct Case {
    const char *line;
    int config_rc;
    int interfaces, alts, cls, subclass, protocol, endpoints;
    uint8_t ep0;
    uint8_t ep1_type;
    uint16_t mps;
  };
  static constexpr Case k_cases[] = {
      {"adapter F0", 0, 2, 2, 255, 0, 0, 2, 0x01, 2, 64},
      {"adapter F1 fault=class", 0, 2, 2, 2, 0, 0, 2, 0x01, 2, 64},
      {"adapter F2 fault=subclass_first", 0, 2, 3, 255, 7, 0, 2, 0x01, 2, 64},
      {"adapter F3 fault=endpoints3", 0, 2, 2, 255, 0, 0, 3, 0x01, 2, 64},
      {"adapter F4 fault=two_in", 0, 2, 2, 255, 0, 0, 2, 0x86, 2, 64},
      {"adapter F5 fault=interrupt", 0, 2, 2, 255, 0, 0, 2, 0x01, 3, 64},
      {"adapter F6 fault=packet32", 0, 2, 2, 255, 0, 0, 2, 0x01, 2, 32},
      {"adapter F7 interfaces=1 protocols=1", 0, 1, 1, 255, 0, 1, 2, 0x01, 2, 64},
      {"adapter F8 mode=boot", 0, 1, 1, 255, 3, 4, 2, 0x01, 2, 64},
      {"adapter F9 fault=bad_config", LIBUSB_ERROR_IO, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"adapter FA interfaces=0", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  std::vector<std::string> lines;
  for (const Case &c : k_cases) lines.push_back(c.line);
  start(lines);
  std::vector<libusb_device *> devs;
  ASSERT_EQ(list(&devs).size(), std::size(k_cases));
  for (size_t i = 0; i < std::size(k_cases); i++) {
    const Case &c = k_cases[i];
    SCOPED_TRACE(c.line);
    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(devs[i], 0, &cfg), c.config_rc);
    if (c.config_rc != 0) continue;
    EXPECT_EQ(cfg->bNumInterfaces, c.interfaces);
    if (c.interfaces > 0) {
      const libusb_interface &itf = cfg->interface[0];
      EXPECT_EQ(itf.num_altsetting, c.alts);
      const libusb_interface_descriptor &d = itf.altsetting[0];
      EXPECT_EQ(d.bInterfaceClass, c.cls);
      EXPECT_EQ(d.bInterfaceSubClass, c.subclass);
      EXPECT_EQ(d.bInterfaceProtocol, c.protocol);
      EXPECT_EQ(d.bNumEndpoints, c.endpoints);
      EXPECT_EQ(d.endpoint[0].bEndpointAddress, c.ep0);
      EXPECT_EQ(d.endpoint[1].bmAttributes, c.ep1_type);
      EXPECT_EQ(d.endpoint[1].wMaxPacketSize, c.mps);
    }
    libusb_free_config_descriptor(cfg);
  }
  for (libusb_device *d : devs) libusb_unref_device(d);
}

TEST_F(UsbSim, RuntimeFaults) {
  start({"adapter R1 fault=open", "adapter R2 fault=claim:1", "adapter R3 fault=altsetting",
         "adapter R4 fault=no_serial"});
  std::vector<libusb_device *> devs;
  std::vector<libusb_device_descriptor> l = list(&devs);
  ASSERT_EQ(devs.size(), 4u);
  libusb_device_handle *dh = nullptr;
  EXPECT_EQ(libusb_open(devs[0], &dh), LIBUSB_ERROR_ACCESS);
  ASSERT_EQ(libusb_open(devs[1], &dh), 0);
  EXPECT_EQ(libusb_claim_interface(dh, 0), 0);
  EXPECT_EQ(libusb_claim_interface(dh, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(dh, 2), LIBUSB_ERROR_NOT_FOUND);
  libusb_close(dh);
  ASSERT_EQ(libusb_open(devs[2], &dh), 0);
  ASSERT_EQ(libusb_claim_interface(dh, 0), 0);
  EXPECT_EQ(libusb_set_interface_alt_setting(dh, 0, 1), LIBUSB_ERROR_OTHER);
  libusb_close(dh);
  EXPECT_EQ(l[3].iSerialNumber, 0);
  ASSERT_EQ(libusb_open(devs[3], &dh), 0);
  unsigned char s[64];
  EXPECT_EQ(libusb_get_string_descriptor_ascii(dh, 0, s, sizeof s), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(libusb_get_string_descriptor_ascii(dh, 3, s, sizeof s), LIBUSB_ERROR_PIPE);
  libusb_close(dh);
  for (libusb_device *d : devs) libusb_unref_device(d);
}

TEST_F(UsbSim, InterfaceRequestsAreLoggedInOrder) {
  start({"adapter A1"});
  ASSERT_NO_FATAL_FAILURE(open_claim(0, 1, 1));
  std::vector<uint8_t> p0 = usbsim_pattern(18, 1), p1 = usbsim_pattern(32, 2);
  EXPECT_EQ(ctrl(k_vendor_iface_out, 1, 0x80, 1), 0);
  EXPECT_EQ(ctrl(k_vendor_iface_out, 0x80, 0, 1, p0), 18);
  EXPECT_EQ(ctrl(k_vendor_iface_out, 0x80, 1, 1, p1), 32);
  EXPECT_EQ(enable(1), 0);
  std::vector<uint8_t> back(64);
  EXPECT_EQ(libusb_control_transfer(h, k_vendor_iface_in, 0x81, 1, 1, back.data(), 64, 1000), 32);
  back.resize(32);
  EXPECT_EQ(back, p1);
  EXPECT_EQ(ctrl(k_vendor_iface_out, 5, 0x80, 1), LIBUSB_ERROR_PIPE);  // no such request
  EXPECT_EQ(ctrl(k_vendor_iface_out, 3, 0x80, 0), LIBUSB_ERROR_IO);    // interface 0 not claimed

  // Claims are exclusive across programs.
  libusb_context *other = nullptr;
  ASSERT_EQ(libusb_init(&other), 0);
  libusb_device **l = nullptr;
  ASSERT_EQ(libusb_get_device_list(other, &l), 1);
  libusb_device_handle *oh = nullptr;
  ASSERT_EQ(libusb_open(l[0], &oh), 0);
  EXPECT_EQ(libusb_claim_interface(oh, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(oh, 0), 0);
  libusb_close(oh);
  libusb_free_device_list(l, 1);
  libusb_exit(other);

  std::vector<std::string> c = sim.events("control");
  ASSERT_EQ(c.size(), 6u);
  struct Want {
    const char *req, *value, *len, *data, *status;
  };
  const std::string h0 = usbsim_hex(p0), h1 = usbsim_hex(p1);
  const Want want[] = {{"1", "128", "0", "", "COMPLETED"},
                       {"128", "0", "18", h0.c_str(), "COMPLETED"},
                       {"128", "1", "32", h1.c_str(), "COMPLETED"},
                       {"3", "128", "0", "", "COMPLETED"},
                       {"129", "1", "64", h1.c_str(), "COMPLETED"},
                       {"5", "128", "0", "", "STALL"}};
  for (size_t i = 0; i < c.size(); i++) {
    SCOPED_TRACE(c[i]);
    EXPECT_EQ(usbsim_field(c[i], "index"), "1");
    EXPECT_EQ(usbsim_field(c[i], "req"), want[i].req);
    EXPECT_EQ(usbsim_field(c[i], "value"), want[i].value);
    EXPECT_EQ(usbsim_field(c[i], "len"), want[i].len);
    EXPECT_EQ(usbsim_field(c[i], "data"), want[i].data);
    EXPECT_EQ(usbsim_field(c[i], "status"), want[i].status);
  }
}

// OUT messages end at a short or zero-length packet; IN transfers end at a
// short packet or a full buffer.
TEST_F(UsbSim, BulkPacketBoundaries) {
  start({"adapter A1"});
  ASSERT_NO_FATAL_FAILURE(open_claim(0, 0, 0));
  ASSERT_EQ(enable(0), 0);
  struct Case {
    std::vector<int> writes;  // lengths; -64 = 64 with LIBUSB_TRANSFER_ADD_ZERO_PACKET
    size_t message;
  };
  const Case cases[] = {{{64, 0}, 64}, {{65}, 65}, {{-64}, 64}, {{128, 3}, 131}, {{0}, 0}};
  size_t seed = 0;
  for (const Case &c : cases) {
    std::vector<uint8_t> all;
    for (int w : c.writes) {
      std::vector<uint8_t> d = usbsim_pattern(static_cast<size_t>(w < 0 ? -w : w), static_cast<uint8_t>(seed++));
      all.insert(all.end(), d.begin(), d.end());
      if (w >= 0) {
        ASSERT_EQ(write(0x01, d), 0);
        continue;
      }
      libusb_transfer *t = libusb_alloc_transfer(0);
      int done = 0;
      libusb_fill_bulk_transfer(
          t, h, 0x01, d.data(), static_cast<int>(d.size()),
          [](libusb_transfer *x) { *static_cast<int *>(x->user_data) = 1; }, &done, 1000);
      t->flags = LIBUSB_TRANSFER_ADD_ZERO_PACKET;
      ASSERT_EQ(libusb_submit_transfer(t), 0);
      while (!done) libusb_handle_events_completed(ctx, &done);
      EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
      libusb_free_transfer(t);
    }
    ASSERT_EQ(all.size(), c.message);
    // The echo comes back whole; one ending on a full packet is closed by a
    // zero-length packet, which a buffer of exactly its size leaves behind.
    std::vector<uint8_t> in(c.message == 0 ? 64 : c.message);
    ASSERT_EQ(bulk(0x81, in), 0);
    EXPECT_EQ(in, all);
    if (c.message > 0 && c.message % 64 == 0) {
      std::vector<uint8_t> zlp(64);
      ASSERT_EQ(bulk(0x81, zlp), 0);
      EXPECT_TRUE(zlp.empty());
    }
  }
  sync();
  std::vector<std::string> m = sim.events("message");
  ASSERT_EQ(m.size(), std::size(cases));
  for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(usbsim_field(m[i], "len"), std::to_string(cases[i].message));

  // A packet larger than the room left overflows the transfer.
  ASSERT_EQ(write(0x01, usbsim_pattern(100, 9)), 0);
  std::vector<uint8_t> small(70);
  EXPECT_EQ(bulk(0x81, small), LIBUSB_ERROR_OVERFLOW);
  EXPECT_EQ(small.size(), 64u);
  // A disabled interface echoes nothing.
  ASSERT_EQ(ctrl(k_vendor_iface_out, 1, 0x80, 0), 0);
  ASSERT_EQ(write(0x01, usbsim_pattern(5, 1)), 0);
  std::vector<uint8_t> none(64);
  EXPECT_EQ(bulk(0x81, none, 100), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(write(0x03, usbsim_pattern(5, 1)), LIBUSB_ERROR_IO);  // no such endpoint
}

struct Seen {
  int calls = 0;
  int status = -1;
  int actual = -1;
};

void LIBUSB_CALL record_and_free(libusb_transfer *t) {
  auto *s = static_cast<Seen *>(t->user_data);
  s->calls++;
  s->status = t->status;
  s->actual = t->actual_length;
  libusb_free_transfer(t);  // the library must not touch it afterwards
}

std::vector<std::pair<int, short>> g_added;
std::vector<int> g_removed;

class UsbSimAsync : public UsbSim {
 protected:
  void SetUp() override {
    g_added.clear();
    g_removed.clear();
    start({"adapter A1"});
    libusb_set_pollfd_notifiers(
        ctx, [](int fd, short ev, void *) { g_added.push_back({fd, ev}); },
        [](int fd, void *) { g_removed.push_back(fd); }, nullptr);
    ASSERT_NO_FATAL_FAILURE(open_claim(0, 0, 0));
    ASSERT_EQ(enable(0), 0);
    ASSERT_EQ(g_added.size(), 1u);
    fd = g_added[0].first;
  }

  libusb_transfer *submit_in(Seen *seen) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    libusb_fill_bulk_transfer(t, h, 0x81, static_cast<unsigned char *>(malloc(2048)), 2048,
                              record_and_free, seen, 0);
    EXPECT_EQ(libusb_submit_transfer(t), 0);
    return t;
  }

  bool readable(int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  // The status of an IN transfer that is in flight while `trigger` runs.
  template <class F>
  int status_after(F trigger) {
    Seen seen;
    submit_in(&seen);
    trigger();
    EXPECT_TRUE(readable(5000));
    handle_now();
    EXPECT_EQ(seen.calls, 1);
    return seen.status;
  }

  // Handles events with a zero timeout, as the fast loop does on readiness.
  void handle_now() {
    timeval zero = {0, 0};
    EXPECT_EQ(libusb_handle_events_timeout(ctx, &zero), 0);
  }

  int fd = -1;
};

TEST_F(UsbSimAsync, DescriptorIsReadableWhileCompletionsWait) {
  EXPECT_EQ(g_added[0].second, POLLIN);
  const libusb_pollfd **pfds = libusb_get_pollfds(ctx);
  ASSERT_NE(pfds, nullptr);
  ASSERT_NE(pfds[0], nullptr);
  EXPECT_EQ(pfds[0]->fd, fd);
  EXPECT_EQ(pfds[1], nullptr);
  libusb_free_pollfds(pfds);

  Seen seen;
  submit_in(&seen);
  EXPECT_FALSE(readable(0));
  // Sent by the adapter on its own: no event handling of ours meanwhile.
  ASSERT_EQ(sim.command("send A1 0 0102030405"), "ok");
  ASSERT_TRUE(readable(5000));
  EXPECT_EQ(seen.calls, 0);  // completions run only inside event handling
  handle_now();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(seen.actual, 5);
  EXPECT_FALSE(readable(0));
  libusb_close(h);
  h = nullptr;
  EXPECT_EQ(g_removed, std::vector<int>{fd});
}

TEST_F(UsbSimAsync, CancelledTransferCompletesLater) {
  Seen seen;
  libusb_transfer *t = submit_in(&seen);
  EXPECT_EQ(libusb_cancel_transfer(t), 0);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);  // already being cancelled
  EXPECT_EQ(seen.calls, 0);
  ASSERT_TRUE(readable(5000));
  handle_now();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(seen.actual, 0);

  // A transfer whose callback has run is not found any more.
  libusb_transfer *t2 = libusb_alloc_transfer(0);
  std::vector<uint8_t> buf(64);
  int done = 0;
  libusb_fill_bulk_transfer(
      t2, h, 0x01, buf.data(), 5, [](libusb_transfer *x) { *static_cast<int *>(x->user_data) = 1; },
      &done, 0);
  ASSERT_EQ(libusb_submit_transfer(t2), 0);
  while (!done) libusb_handle_events_completed(ctx, &done);
  EXPECT_EQ(libusb_cancel_transfer(t2), LIBUSB_ERROR_NOT_FOUND);
  libusb_free_transfer(t2);
}

// Finished at the device but not yet handled: cancel answers NOT_FOUND and
// the completion that follows reports the cancellation, as on Linux.
TEST_F(UsbSimAsync, CancelAfterTheDeviceFinished) {
  Seen seen;
  libusb_transfer *t = submit_in(&seen);
  ASSERT_EQ(sim.command("send A1 0 0102030405"), "ok");
  ASSERT_TRUE(readable(5000));
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
  handle_now();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, LIBUSB_TRANSFER_CANCELLED);
  EXPECT_EQ(seen.actual, 5);
}

TEST_F(UsbSimAsync, UnplugEndsTransfersWithNoDevice) {
  EXPECT_EQ(status_after([&] { EXPECT_EQ(sim.command("unplug A1"), "ok"); }),
            LIBUSB_TRANSFER_NO_DEVICE);
  std::vector<uint8_t> d(5);
  EXPECT_EQ(bulk(0x01, d), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(sim.command("unplug A1"), "error: not attached: A1");
  EXPECT_EQ(sim.command("plug A1"), "ok");
  libusb_close(h);
  h = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_claim(0, 0, 0));
  EXPECT_EQ(enable(0), 0);
  std::vector<std::string> det = sim.events("detach");
  ASSERT_EQ(det.size(), 1u);
  EXPECT_EQ(usbsim_field(det[0], "why"), "unplug");
}

TEST_F(UsbSimAsync, StalledEndpointUntilClearHalt) {
  EXPECT_EQ(status_after([&] { EXPECT_EQ(sim.command("stall A1 0x81"), "ok"); }),
            LIBUSB_TRANSFER_STALL);
  std::vector<uint8_t> in(64);
  EXPECT_EQ(bulk(0x81, in), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(h, 0x81), 0);
  ASSERT_EQ(write(0x01, usbsim_pattern(3, 1)), 0);
  in.resize(64);
  EXPECT_EQ(bulk(0x81, in), 0);
  EXPECT_EQ(in.size(), 3u);
}

TEST_F(UsbSimAsync, LostSimulatorEndsEverything) {
  EXPECT_EQ(status_after([&] { sim.stop(); }), LIBUSB_TRANSFER_NO_DEVICE);
  libusb_device **l = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx, &l), LIBUSB_ERROR_IO);
}

// Restart into boot mode and back, with the firmware read and written the way
// the firmware tool does it.
TEST_F(UsbSim, BootModeFirmware) {
  start({"adapter A1 firmware=100", "adapter B2"});
  ASSERT_NO_FATAL_FAILURE(open(0));
  int r = ctrl(k_vendor_device_out, 3, 0x81, 0);
  EXPECT_TRUE(r == 0 || r == LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(r);
  libusb_close(h);
  h = nullptr;
  // It comes back as a new device, at the end of the list.
  ASSERT_TRUE(wait_mode(1, true));
  std::vector<libusb_device *> devs;
  list(&devs);
  libusb_config_descriptor *cfg = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(devs[1], 0, &cfg), 0);
  const libusb_interface_descriptor &d = cfg->interface[0].altsetting[0];
  EXPECT_EQ(d.bInterfaceClass, 255);
  EXPECT_EQ(d.bInterfaceSubClass, 3);
  EXPECT_EQ(d.bInterfaceProtocol, 4);
  libusb_free_config_descriptor(cfg);
  for (libusb_device *x : devs) libusb_unref_device(x);

  ASSERT_NO_FATAL_FAILURE(open(1));
  unsigned char s[16];
  ASSERT_EQ(libusb_get_string_descriptor_ascii(h, 3, s, sizeof s), 2);
  EXPECT_EQ(memcmp(s, "A1", 2), 0);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_EQ(ctrl(k_vendor_iface_out, 3, 0x80, 0), LIBUSB_ERROR_PIPE);  // no function in boot mode

  std::vector<uint8_t> image(262144);
  ASSERT_EQ(write(0x01, {}), 0);
  ASSERT_EQ(bulk(0x81, image, 10000), 0);
  std::vector<uint8_t> want(100);
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<uint8_t>(i * 31 + 7);
  EXPECT_EQ(image, want);

  std::vector<uint8_t> fresh = usbsim_pattern(128, 5);
  ASSERT_EQ(write(0x01, fresh), 0);
  ASSERT_EQ(write(0x01, {}), 0);
  std::vector<uint8_t> result(100);
  ASSERT_EQ(bulk(0x81, result, 5000), 0);
  EXPECT_EQ(result, std::vector<uint8_t>{0});
  ASSERT_EQ(write(0x01, {}), 0);
  image.assign(262144, 0);
  ASSERT_EQ(bulk(0x81, image, 10000), 0);
  EXPECT_EQ(image, fresh);

  r = ctrl(k_vendor_device_out, 3, 0x82, 0);
  EXPECT_TRUE(r == 0 || r == LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  h = nullptr;
  ASSERT_TRUE(wait_mode(1, false));
  std::vector<std::string> fw = sim.events("firmware");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(usbsim_field(fw[0], "len"), "128");
  EXPECT_EQ(usbsim_field(fw[0], "result"), "0");
  std::vector<std::string> att = sim.events("attach");
  ASSERT_EQ(att.size(), 4u);
  EXPECT_EQ(usbsim_field(att[2], "mode"), "boot");
  EXPECT_EQ(usbsim_field(att[2], "pos"), "1");
  EXPECT_EQ(usbsim_field(att[3], "mode"), "normal");
}

TEST(UsbSimConfig, BadLinesAreRefused) {
  static constexpr const char *k_bad[] = {
      "adapter",          "adapter A1 fault=nonsense", "adapter A1 interfaces=9",
      "adapter A/1",      "other 0x1d6b",              "adapter A1 firmware=262145",
      "thing A1",         "adapter A1 engine=none",
  };
  const char *bin = getenv("ROUTERD_BIN");
  ASSERT_NE(bin, nullptr);
  std::string prog = std::string(bin) + "/usbsim";
  for (const char *line : k_bad) {
    SCOPED_TRACE(line);
    std::string cmd = prog + " --socket @usbsim_test_bad --device '" + line + "' 2>/dev/null";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
  }
}

}  // namespace
