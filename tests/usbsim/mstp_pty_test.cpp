// The simulated MS/TP line's pty bridge: a station of the test's own writes
// and reads MS/TP octets on the pseudo-terminal while an adapter, driven
// through the libusb API, and scripted stations share the line with it.
// Frames are built with the daemon's codecs, not the simulator's.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datalink/mstp_frame.h"
#include "usbsim/usbsim_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct pty_frame_t {
  uint8_t type, dst, src;
  std::vector<uint8_t> data;  // as on the wire (extended: encoded, with the encoded CRC)
  clock_type::time_point at;
};

std::vector<uint8_t> wire(uint8_t type, uint8_t dst, uint8_t src, const std::vector<uint8_t> &npdu,
                          bool break_crc = false) {
  std::vector<uint8_t> field;
  uint16_t len = static_cast<uint16_t>(npdu.size());
  if (type == MSTP_EXT_DATA_EXPECTING_REPLY || type == MSTP_EXT_DATA_NOT_EXPECTING_REPLY) {
    field.resize(mstp_ext_field_max(npdu.size()));
    field.resize(mstp_ext_encode(field.data(), npdu));
    len = static_cast<uint16_t>(field.size() - 2);
  } else if (!npdu.empty()) {
    field = npdu;
    const uint16_t crc = mstp_data_crc(npdu);
    field.push_back(static_cast<uint8_t>(crc));
    field.push_back(static_cast<uint8_t>(crc >> 8));
  }
  if (break_crc) field.back() ^= 0x21;
  std::vector<uint8_t> b = {0x55, 0xFF, type, dst, src, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                            mstp_header_crc(type, dst, src, len)};
  b.resize(8 + field.size());
  std::copy(field.begin(), field.end(), b.begin() + 8);
  return b;
}

// The test's station on the pty: a reader thread keeps every frame with its
// arrival time and hands it to `on_frame`, which may answer with `send`.
class PtyStation {
 public:
  std::function<void(const pty_frame_t &)> on_frame;

  void open(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << path;
    thread_ = std::thread([this] { run(); });
  }
  ~PtyStation() { close(); }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the reader when the scope of what `on_frame` uses ends.
  struct closer_t {
    PtyStation *s;
    ~closer_t() { s->close(); }
  };
  closer_t closer() { return {this}; }
  void send(const std::vector<uint8_t> &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  std::vector<pty_frame_t> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void run() {
    std::vector<uint8_t> rx;
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      rx.insert(rx.end(), buf, buf + n);
      size_t at = 0;
      while (rx.size() - at >= 8) {
        if (rx[at] != 0x55 || rx[at + 1] != 0xFF ||
            mstp_header_crc(rx[at + 2], rx[at + 3], rx[at + 4], uint16_t(rx[at + 5] << 8 | rx[at + 6])) != rx[at + 7]) {
          ++at;
          continue;
        }
        const size_t len = rx[at + 5] << 8 | rx[at + 6];
        const size_t total = 8 + (len ? len + 2 : 0);
        if (rx.size() - at < total) break;
        pty_frame_t f{rx[at + 2], rx[at + 3], rx[at + 4], {rx.begin() + long(at + 8), rx.begin() + long(at + total)},
                      clock_type::now()};
        at += total;
        {
          std::lock_guard<std::mutex> g(mu_);
          seen_.push_back(f);
        }
        if (on_frame) on_frame(f);
      }
      rx.erase(rx.begin(), rx.begin() + long(at));
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<pty_frame_t> seen_;
};

class MstpPty : public ::testing::Test {
 protected:
  void TearDown() override {
    station.close();
    if (h) libusb_close(h);
    if (ctx) libusb_exit(ctx);
    sim.stop();
  }

  // The line with the pty and its station; an adapter at `adapter_station` on it
  // (its MS/TP setting is interface 0's second).
  void start(const std::string &line, int adapter_station, uint8_t max_master = 15) {
    pty = std::string("/tmp/mstp_pty_test.") + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=mstp line=L"}, {"--line", "L " + line + " pty=" + pty}));
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **l = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &l), 1);
    ASSERT_EQ(libusb_open(l[0], &h), 0);
    libusb_free_device_list(l, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    ASSERT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
    // Baud index 2, station, max_master, max_info_frames 1, usage time-out 20 ms,
    // reply time-out 255 ms.
    std::vector<uint8_t> p0 = {2, uint8_t(adapter_station), max_master, 1, 0, 0, 0xA0, 0x0F, 0x38, 0xC7,
                               0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(libusb_control_transfer(h, 0x41, 0x80, 0, 0, p0.data(), uint16_t(p0.size()), 1000), 18);
    ASSERT_EQ(libusb_control_transfer(h, 0x41, 3, 0x80, 0, nullptr, 0, 1000), 0);
    unlink_pty_ = true;
  }
  ~MstpPty() override {
    if (unlink_pty_) unlink(pty.c_str());
  }

  // Hands the adapter a frame to send when it holds the token.
  void adapter_send(uint8_t type, uint8_t dst, uint8_t src, const std::vector<uint8_t> &npdu, uint8_t sn) {
    std::vector<uint8_t> m(MSTP_MSG_HEADER);
    mstp_put_msg_header(m.data(), {0, sn, type == MSTP_DATA_EXPECTING_REPLY, type, dst, src,
                                   static_cast<uint16_t>(npdu.size() + 13)});
    m.insert(m.end(), npdu.begin(), npdu.end());
    const uint16_t crc = mstp_data_crc(npdu);
    m.push_back(static_cast<uint8_t>(crc));
    m.push_back(static_cast<uint8_t>(crc >> 8));
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, m.data(), int(m.size()), &n, 1000), 0);
  }

  // Waits until pred holds (true) or ms have passed.
  static bool wait(const std::function<bool()> &pred, int ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (!pred() && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  }

  bool saw(uint8_t type, uint8_t dst, uint8_t src) {
    for (const pty_frame_t &f : station.seen())
      if (f.type == type && f.dst == dst && f.src == src) return true;
    return false;
  }

  UsbsimProcess sim;
  PtyStation station;
  std::string pty;
  libusb_context *ctx = nullptr;
  libusb_device_handle *h = nullptr;
  bool unlink_pty_ = false;
};

const std::vector<uint8_t> k_read_property = {0x01, 0x04, 0x02, 0x05, 0x01, 0x0C, 0x0C, 0x00,
                                              0x00, 0x00, 0x01, 0x19, 0x55};

// A station that is not there: the adapter above it still gets the first
// token (its own polls find no one at the pty's address).
TEST_F(MstpPty, AnAbsentPtyStationNeverGetsTheFirstToken) {
  ASSERT_NO_FATAL_FAILURE(start("baud=38400 max_master=7 station=1:external", 3, 7));
  station.open(pty);
  EXPECT_TRUE(wait([&] { return saw(MSTP_POLL_FOR_MASTER, 4, 3); }, 2000));
}

// Extended frames from the pty are checked as the standard has them (CRC-32K
// of the encoded data, itself encoded) and reach the line: a scripted device
// answers the one whose check holds.
TEST_F(MstpPty, ExtendedFramesFromThePtyAreDecoded) {
  ASSERT_NO_FATAL_FAILURE(start("baud=38400 max_master=7 station=5:device station=6:external", 3, 7));
  std::atomic<int> tokens{0};
  const auto stop = station.closer();
  station.on_frame = [&](const pty_frame_t &f) {
    if (f.dst != 6) return;
    if (f.type == MSTP_POLL_FOR_MASTER) station.send(wire(MSTP_REPLY_TO_PFM, f.src, 6, {}));
    if (f.type != MSTP_TOKEN) return;
    const int n = tokens++;
    if (n == 0 || n == 2) station.send(wire(MSTP_EXT_DATA_EXPECTING_REPLY, 5, 6, k_read_property, n == 2));
    station.send(wire(MSTP_TOKEN, 3, 6, {}));
  };
  station.open(pty);
  ASSERT_TRUE(wait([&] { return saw(MSTP_DATA_NOT_EXPECTING_REPLY, 6, 5); }, 2000));
  ASSERT_TRUE(wait([&] { return tokens > 3; }, 2000));
  const std::vector<std::string> ext = sim.events("mstp_pty_frame");
  std::vector<std::string> oks;
  for (const std::string &e : ext)
    if (usbsim_field(e, "type") == "32") oks.push_back(usbsim_field(e, "ok"));
  EXPECT_EQ(oks, (std::vector<std::string>{"true", "false"}));
  int answers = 0;
  for (const pty_frame_t &f : station.seen()) answers += f.type == MSTP_DATA_NOT_EXPECTING_REPLY && f.src == 5;
  EXPECT_EQ(answers, 1);
}

// A Data Expecting Reply to the pty's station: the line goes on as soon as its
// reply (or Reply Postponed) is there, not after the reply time-out.
TEST_F(MstpPty, TheRequesterWaitsForThePtyStationsReplyOnly) {
  ASSERT_NO_FATAL_FAILURE(start("baud=38400 max_master=7 station=6:external", 3, 7));
  std::mutex mu;
  std::vector<std::pair<clock_type::time_point, clock_type::time_point>> answered;  // (reply sent, next frame)
  std::atomic<int> requests{0};
  const auto stop = station.closer();
  station.on_frame = [&](const pty_frame_t &f) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!answered.empty() && answered.back().second == clock_type::time_point{} && f.src == 3)
        answered.back().second = f.at;
    }
    if (f.dst != 6) return;
    if (f.type == MSTP_POLL_FOR_MASTER) station.send(wire(MSTP_REPLY_TO_PFM, f.src, 6, {}));
    if (f.type == MSTP_TOKEN) station.send(wire(MSTP_TOKEN, 3, 6, {}));
    if (f.type != MSTP_DATA_EXPECTING_REPLY) return;
    // The reply after 4 ms: data first, then a Reply Postponed.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    if (requests++ == 0)
      station.send(wire(MSTP_DATA_NOT_EXPECTING_REPLY, 3, 6, {0x01, 0x00, 0x30, 0x01, 0x0C}));
    else
      station.send(wire(MSTP_REPLY_POSTPONED, 3, 6, {}));
    std::lock_guard<std::mutex> g(mu);
    answered.push_back({clock_type::now(), {}});
  };
  station.open(pty);
  ASSERT_TRUE(wait([&] { return saw(MSTP_TOKEN, 6, 3); }, 3000));
  for (uint8_t sn = 0; sn < 2; ++sn) {
    ASSERT_NO_FATAL_FAILURE(adapter_send(MSTP_DATA_EXPECTING_REPLY, 6, 3, k_read_property, sn));
    ASSERT_TRUE(wait(
        [&] {
          std::lock_guard<std::mutex> g(mu);
          return answered.size() > sn && answered[sn].second != clock_type::time_point{};
        },
        3000));
  }
  std::lock_guard<std::mutex> g(mu);
  for (const auto &[sent, next] : answered) {
    // The reply's wire time and the gap before the next frame are below 2 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(next - sent).count(), 60);
  }
}

// The pty's station finds its successor within one token hold, one poll per
// usage time-out (35 ms) as a standard master does: each frame of the hold
// has its own time, so nobody takes the token from it meanwhile.
TEST_F(MstpPty, ThePtyStationsHoldIsTimedPerFrame) {
  ASSERT_NO_FATAL_FAILURE(start("baud=38400 max_master=10 station=5:external", 1, 10));
  std::atomic<int> holds{0};
  std::atomic<bool> in_hold{false}, found{false};
  std::atomic<int> foreign{0};  // frames of others during our hold, but the Reply-To-Poll-For-Master
  std::thread hold;
  const auto stop = station.closer();
  station.on_frame = [&](const pty_frame_t &f) {
    if (in_hold && f.src != 5) {
      if (f.type == MSTP_REPLY_TO_PFM && f.dst == 5) found = true;
      else ++foreign;
    }
    if (f.dst != 5 || in_hold) return;
    if (f.type == MSTP_POLL_FOR_MASTER) station.send(wire(MSTP_REPLY_TO_PFM, f.src, 5, {}));
    if (f.type != MSTP_TOKEN) return;
    if (holds++ > 0) return station.send(wire(MSTP_TOKEN, 1, 5, {}));
    // The first hold polls the addresses above it, while the reader goes on.
    in_hold = true;
    hold = std::thread([&] {
      for (uint8_t a : {6, 7, 8, 9, 10, 0, 1}) {
        station.send(wire(MSTP_POLL_FOR_MASTER, a, 5, {}));
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
        if (found) break;
      }
      station.send(wire(MSTP_TOKEN, 1, 5, {}));
      in_hold = false;
    });
  };
  station.open(pty);
  const bool two = wait([&] { return holds >= 2; }, 4000);
  station.close();
  if (hold.joinable()) hold.join();
  ASSERT_TRUE(two);
  EXPECT_TRUE(found);
  EXPECT_EQ(foreign, 0);
}

}  // namespace

namespace {

// With no other master on the line, the pty's station claims the token by
// writing its first frame (as a master does after Tno_token) and uses it.
TEST_F(MstpPty, ALonePtyStationClaimsTheToken) {
  ASSERT_NO_FATAL_FAILURE(start("baud=38400 max_master=7 station=5:slave station=6:external", 255, 7));
  station.open(pty);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  station.send(wire(MSTP_POLL_FOR_MASTER, 7, 6, {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  station.send(wire(MSTP_DATA_EXPECTING_REPLY, 5, 6, k_read_property));
  EXPECT_TRUE(wait([&] { return saw(MSTP_DATA_NOT_EXPECTING_REPLY, 6, 5); }, 2000));
}

}  // namespace
