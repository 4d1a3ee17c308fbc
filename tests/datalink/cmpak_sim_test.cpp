// The framed channel against the simulated adapter's line: start sequence,
// request frames with sticky settings, the report stream with its timing,
// the sequence rule and the restart after a broken stream.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datalink/cmpak.h"
#include "platform/el.h"
#include "usbsim/usbsim_process.h"

namespace {

struct Report {
  int kind;
  uint32_t value;
  int last;
  std::vector<uint8_t> data;
};

struct User {
  std::vector<Report> reports;
  std::function<void(const Report &)> hook;
};

void on_report(void *u, int kind, uint32_t value, int last, const uint8_t *data, int len) noexcept {
  auto *user = static_cast<User *>(u);
  Report r{kind, value, last, std::vector<uint8_t>(data, data + len)};
  user->reports.push_back(r);
  if (user->hook) user->hook(r);
}

cmpak_spec_t spec_of(uint32_t baud, uint32_t mode) {
  cmpak_spec_t s;
  s.brr = (8192000000u + baud / 2) / baud;
  s.t1 = 400;
  s.t2 = 800;
  s.mode = mode;
  return s;
}

class CmpakSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_fast()), 0);
    ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=channel"}));
  }
  void TearDown() override {
    if (ch) usb_cmpak_destroy(ch);
    el_exit(el_fast());
  }
  bool pump(const std::function<bool()> &pred, int rounds = 300) {
    for (int i = 0; i < rounds && !pred(); i++) (void)el_run_once(el_fast(), 10);
    return pred();
  }
  void open(const cmpak_spec_t &spec, uint8_t option = 0) {
    ch = usb_cmpak_create(0, 0, &spec, option, el_fast(), on_report, &user);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(usb_cmpak_start(ch), 0);
    ASSERT_TRUE(pump([&] { return !user.reports.empty(); })) << "no quiet report";
  }
  std::string engine(const std::string &args) { return sim.command("engine A1 0 " + args); }
  // Reports from index `from` on until one matches.
  bool wait_for(size_t from, int kind, int last) {
    return pump([&] {
      for (size_t i = from; i < user.reports.size(); i++)
        if (user.reports[i].kind == kind && user.reports[i].last == last) return true;
      return false;
    });
  }
  uint32_t sum(size_t from, int kind, size_t to = SIZE_MAX) const {
    uint32_t t = 0;
    for (size_t i = from; i < std::min(to, user.reports.size()); i++)
      if (user.reports[i].kind == kind) t += user.reports[i].value;
    return t;
  }

  UsbsimProcess sim;
  User user;
  cmpak_t *ch = nullptr;
};

TEST_F(CmpakSim, StartSequenceSetsParameterZeroInTheOffsetLayout) {
  cmpak_spec_t s = spec_of(19200, 1234);
  ASSERT_NO_FATAL_FAILURE(open(s, 0x5A));
  std::vector<std::string> ctrl = sim.events("control");
  ASSERT_GE(ctrl.size(), 3u);
  EXPECT_EQ(usbsim_field(ctrl[0], "req"), "1");
  EXPECT_EQ(usbsim_field(ctrl[1], "req"), "128");
  EXPECT_EQ(usbsim_field(ctrl[1], "value"), "0");
  cmpak_spec_t adj = s;
  ASSERT_GT(usb_cmpak_mode_adjust_tk(&adj), 0);
  adj.option = 0x5A;
  uint8_t block[CMPAK_PARAM_LEN];
  cmpak_spec_pack(adj, block);
  EXPECT_EQ(usbsim_field(ctrl[1], "data"), usbsim_hex(std::vector<uint8_t>(block, block + 16)));
  EXPECT_EQ(usbsim_field(ctrl[2], "req"), "3");
  // The opening zero-length packet, then quiet reports every 10-20 ms.
  std::vector<std::string> msgs = sim.events("message");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(usbsim_field(msgs[0], "len"), "0");
  const size_t from = user.reports.size();
  ASSERT_TRUE(pump([&] { return user.reports.size() >= from + 9; }));
  // A starved simulator reports late now and then; most reports come within 20 ms.
  std::vector<uint32_t> quiet;
  for (size_t i = from; i < user.reports.size(); i++) {
    EXPECT_EQ(user.reports[i].kind, CMPAK_KIND_QUIET);
    quiet.push_back(user.reports[i].value);
  }
  std::sort(quiet.begin(), quiet.end());
  EXPECT_LE(quiet[quiet.size() / 2], 20u * 200 + 400) << "quiet reported too rarely";
  // The adapter took 19200 baud from parameter 0: ten characters of 104 ticks.
  const size_t tx = user.reports.size();
  const uint8_t d[10] = {};
  cmpak_spec_t same = s;  // the caller's spec as given: option byte 0
  ASSERT_GT(usb_cmpak_mode_adjust_tk(&same), 0);
  ASSERT_EQ(usb_cmpak_send(ch, d, 10, &same), 0);
  ASSERT_TRUE(wait_for(tx, CMPAK_KIND_SEND, 1));
  EXPECT_NEAR(sum(tx, CMPAK_KIND_SEND), 1042u, 2u);
  // The option byte travels only in parameter 0: an unchanged spec still gives
  // the 2-octet header.
  EXPECT_EQ(usbsim_field(sim.events("message").back(), "len"), "12");
}

TEST_F(CmpakSim, ExchangeIsReportedInLineTime) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  ASSERT_EQ(engine("reply 0102030405 delay=3000"), "ok");
  const std::vector<uint8_t> req = {1, 3, 0, 0, 0, 2, 0xC4, 0x0B};
  const size_t from = user.reports.size();
  ASSERT_EQ(usb_cmpak_send(ch, req.data(), static_cast<int>(req.size()), nullptr), 0);
  EXPECT_EQ(usb_cmpak_send(ch, req.data(), static_cast<int>(req.size()), nullptr), -1) << "busy";
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_RECV, 1));
  // Transmission: 8 characters of 10 bits at 9600 baud.
  const uint32_t c10 = 208;
  EXPECT_NEAR(sum(from, CMPAK_KIND_SEND), 8 * c10 + 2, 3u);
  // Reply: 5 octets, 3 ms after the request.
  size_t tx_end = from;
  while (!(user.reports[tx_end].kind == CMPAK_KIND_SEND && user.reports[tx_end].last)) tx_end++;
  // Up to the reply only: a late simulator may report the quiet after it in the same message.
  size_t rx_at = tx_end;
  while (user.reports[rx_at].kind != CMPAK_KIND_RECV) rx_at++;
  EXPECT_NEAR(sum(tx_end + 1, CMPAK_KIND_QUIET, rx_at), 600u, 2u);
  std::vector<uint8_t> got;
  for (size_t i = tx_end; i < user.reports.size(); i++)
    if (user.reports[i].kind == CMPAK_KIND_RECV) got.insert(got.end(), user.reports[i].data.begin(), user.reports[i].data.end());
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_NEAR(sum(tx_end, CMPAK_KIND_RECV), 5 * c10 + 2, 3u);
  std::vector<std::string> tx = sim.events("tx");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(usbsim_field(tx[0], "ok"), "true");
  EXPECT_EQ(usbsim_field(tx[0], "mode"), "800");
  // After the reply the channel may send again.
  EXPECT_EQ(usb_cmpak_send(ch, req.data(), 2, nullptr), 0);
}

TEST_F(CmpakSim, LineSettingsAreStickyAndCarriedOnlyWhenChanged) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  cmpak_spec_t fast = spec_of(115200, 100);
  ASSERT_GT(usb_cmpak_mode_adjust_tk(&fast), 0);
  const uint8_t d[] = {0x55, 0xAA};
  struct Step {
    const cmpak_spec_t *spec;
    const char *header_len;  // message octets less the data
    const char *brr;
  } steps[] = {{&fast, "14", "71111"}, {&fast, "2", "71111"}, {nullptr, "2", "71111"}};
  for (const Step &s : steps) {
    const size_t from = user.reports.size();
    ASSERT_EQ(usb_cmpak_send(ch, d, 2, s.spec), 0);
    ASSERT_TRUE(wait_for(from, CMPAK_KIND_SEND, 1));
    std::vector<std::string> msgs = sim.events("message"), frames = sim.events("frame");
    EXPECT_EQ(std::to_string(std::stoi(usbsim_field(msgs.back(), "len")) - 2), s.header_len);
    EXPECT_EQ(usbsim_field(frames.back(), "brr"), s.brr);
  }
  // Two characters at 115200 baud.
  std::vector<std::string> tx = sim.events("tx");
  ASSERT_EQ(tx.size(), 3u);
  for (const std::string &t : tx) EXPECT_EQ(usbsim_field(t, "ok"), "true");
}

TEST_F(CmpakSim, TransmissionTimeFollowsTheCharacterFormat) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  struct Case {
    uint32_t baud;
    uint8_t seven, parity, two_stop;
    int bits;  // on the line: start, data, parity, stop
  } cases[] = {{9600, 0, 0, 0, 10}, {9600, 0, 1, 0, 11}, {9600, 1, 2, 0, 10}, {9600, 0, 0, 1, 11},
               {1200, 0, 1, 1, 12}, {115200, 1, 0, 0, 9}};
  for (const Case &k : cases) {
    cmpak_spec_t s = spec_of(k.baud, 0);
    s.seven_bit = k.seven;
    s.parity = k.parity;
    s.two_stop = k.two_stop;
    const uint8_t d[20] = {};
    const size_t from = user.reports.size();
    ASSERT_EQ(usb_cmpak_send(ch, d, 20, &s), 0);
    ASSERT_TRUE(wait_for(from, CMPAK_KIND_SEND, 1));
    const double want = 20.0 * k.bits * s.brr / 40960;
    EXPECT_NEAR(sum(from, CMPAK_KIND_SEND), want, 2.0) << k.baud << " baud, " << k.bits << " bits";
  }
}

TEST_F(CmpakSim, FrameLengthLimits) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(115200, 100)));
  std::vector<uint8_t> big(2049, 0x33);
  testing::internal::CaptureStdout();
  EXPECT_EQ(usb_cmpak_send(ch, big.data(), 2049, nullptr), -EINVAL);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("too long data len(2049)"), std::string::npos);
  // 62 octets and the 2-octet header fill one packet: a zero-length packet ends it.
  size_t from = user.reports.size();
  ASSERT_EQ(usb_cmpak_send(ch, big.data(), 62, nullptr), 0);
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_SEND, 1));
  EXPECT_EQ(usbsim_field(sim.events("message").back(), "len"), "64");
  from = user.reports.size();
  ASSERT_EQ(usb_cmpak_send(ch, big.data(), 2048, nullptr), 0);
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_SEND, 1));
  EXPECT_EQ(usbsim_field(sim.events("tx").back(), "len"), "2048");
}

TEST_F(CmpakSim, LongReceptionArrivesInParts) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  // 300 octets: 62 ms on the line, more than one message can time or hold.
  std::string hex;
  std::vector<uint8_t> want;
  for (int i = 0; i < 300; i++) {
    want.push_back(static_cast<uint8_t>(i * 7));
    hex += usbsim_hex({want.back()});
  }
  const size_t from = user.reports.size();
  ASSERT_EQ(engine("burst " + hex), "ok");
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_RECV, 1));
  std::vector<uint8_t> got;
  int parts = 0;
  for (size_t i = from; i < user.reports.size(); i++)
    if (user.reports[i].kind == CMPAK_KIND_RECV) {
      got.insert(got.end(), user.reports[i].data.begin(), user.reports[i].data.end());
      parts += !user.reports[i].last;
    }
  EXPECT_EQ(got, want);
  EXPECT_GE(parts, 2);
  EXPECT_NEAR(sum(from, CMPAK_KIND_RECV), 300 * 208.33, 2.0);
}

TEST_F(CmpakSim, PseudoTerminalPeerSeesTheLineTimingAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(1200, 800)));
  const std::string pty = engine("pty");
  ASSERT_EQ(pty.substr(0, 3), "ok ");
  const int fd = ::open(pty.c_str() + 3, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // 20 characters: 167 ms on the line, handed to the peer as they leave it.
  std::vector<uint8_t> frame(20);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(usb_cmpak_send(ch, frame.data(), 20, nullptr), 0);
  std::vector<uint8_t> got;
  std::vector<std::chrono::steady_clock::time_point> when;
  for (int i = 0; i < 1000 && got.size() < 20; i++) {
    (void)el_run_once(el_fast(), 1);
    uint8_t b[32];
    for (ssize_t n = read(fd, b, sizeof b); n > 0; n = read(fd, b, sizeof b))
      for (ssize_t k = 0; k < n; k++) {
        got.push_back(b[k]);
        when.push_back(std::chrono::steady_clock::now());
      }
  }
  ASSERT_EQ(got, frame);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(when.back() - when.front()).count(), 50)
      << "the frame arrived at once";
  // The peer's answer comes back as a reception at the line's rate.
  const size_t from = user.reports.size();
  ASSERT_EQ(write(fd, "\x11\x22\x33", 3), 3);
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_RECV, 1));
  std::vector<uint8_t> rx;
  for (size_t i = from; i < user.reports.size(); i++)
    if (user.reports[i].kind == CMPAK_KIND_RECV) rx.insert(rx.end(), user.reports[i].data.begin(), user.reports[i].data.end());
  EXPECT_EQ(rx, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_NEAR(sum(from, CMPAK_KIND_RECV), 3 * 1666.67, 2.0);
  close(fd);
}

TEST_F(CmpakSim, FrameWaitingWhenAReceptionStartsIsDropped) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  // The frame waits for 100 ms of quiet; a foreign burst begins after 20 ms.
  cmpak_spec_t slow = spec_of(9600, 20000);
  ASSERT_EQ(engine("burst 0a0b0c after=20000"), "ok");
  const size_t from = user.reports.size();
  const uint8_t d[] = {1, 2};
  ASSERT_EQ(usb_cmpak_send(ch, d, 2, &slow), 0);
  ASSERT_TRUE(wait_for(from, CMPAK_KIND_RECV, 1));
  std::vector<std::string> drops = sim.events("drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(usbsim_field(drops[0], "why"), "stale");
  EXPECT_TRUE(sim.events("tx").empty());
  // The reception start freed the channel; the next frame goes out.
  const size_t again = user.reports.size();
  ASSERT_EQ(usb_cmpak_send(ch, d, 2, nullptr), 0);
  ASSERT_TRUE(wait_for(again, CMPAK_KIND_SEND, 1));
  EXPECT_EQ(sim.events("tx").size(), 1u);
}

TEST_F(CmpakSim, BrokenStreamRestartsTheChannel) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  testing::internal::CaptureStdout();
  ASSERT_EQ(engine("malformed"), "ok");
  ASSERT_TRUE(wait_for(0, CMPAK_KIND_RESTART, 1));
  const size_t after = user.reports.size();
  ASSERT_TRUE(pump([&] { return user.reports.size() > after + 2; })) << "silent after the restart";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("invalid msg len(1) for cont msg type"), std::string::npos) << out;
  EXPECT_EQ(ch->restarts, 1u);
  std::vector<std::string> ctrl = sim.events("control");
  ASSERT_GE(ctrl.size(), 6u);
  EXPECT_EQ(usbsim_field(ctrl[ctrl.size() - 2], "req"), "128");
  EXPECT_EQ(usbsim_field(ctrl.back(), "req"), "3");
  // And it exchanges again.
  const uint8_t d[] = {7};
  ASSERT_EQ(usb_cmpak_send(ch, d, 1, nullptr), 0);
  ASSERT_TRUE(wait_for(after, CMPAK_KIND_SEND, 1));
}

TEST_F(CmpakSim, SequenceResetAndFlash) {
  ASSERT_NO_FATAL_FAILURE(open(spec_of(9600, 800)));
  ASSERT_EQ(engine("burst 01"), "ok");
  ASSERT_TRUE(wait_for(0, CMPAK_KIND_RECV, 1));
  EXPECT_EQ(ch->seq, 1);
  ASSERT_EQ(engine("seqreset"), "ok");
  ASSERT_TRUE(pump([&] { return ch->seq == 0; }));
  usb_cmpak_flash(ch, 80);
  ASSERT_TRUE(pump([&] { return !sim.events("flash").empty(); }));
  EXPECT_EQ(usbsim_field(sim.events("flash")[0], "value"), "80");
}

// Send, flash, stop and start from other threads while the fast loop runs on
// its own: nothing deadlocks, and the channel works at the end.
TEST(CmpakThreads, SendFlashStopAndStartFromAnyThread) {
  ASSERT_EQ(el_init(el_fast()), 0);
  UsbsimProcess sim;
  ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=channel"}));
  struct Counter {
    std::atomic<int> sends{0};
  } counter;
  cmpak_spec_t s = spec_of(115200, 50);
  cmpak_t *ch = usb_cmpak_create(
      0, 0, &s, 0, el_fast(),
      [](void *u, int kind, uint32_t, int last, const uint8_t *, int) noexcept {
        if (kind == CMPAK_KIND_SEND && last) static_cast<Counter *>(u)->sends++;
      },
      &counter);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(el_start(el_fast(), false), 0);
  ASSERT_EQ(usb_cmpak_start(ch), 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const uint8_t d[4] = {1, 2, 3, 4};
    while (!stop) {
      (void)usb_cmpak_send(ch, d, 4, nullptr);
      usb_cmpak_flash(ch, 80);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    usb_cmpak_stop(ch);
    ASSERT_EQ(usb_cmpak_start(ch), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  sender.join();
  const int before = counter.sends;
  const uint8_t d[2] = {9, 9};
  for (int i = 0; i < 200 && usb_cmpak_send(ch, d, 2, nullptr) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 200 && counter.sends == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(counter.sends, before) << "busy " << int{ch->busy} << ", drops "
                                   << sim.events("drop").size();
  usb_cmpak_destroy(ch);
  el_exit(el_fast());
}

}  // namespace
