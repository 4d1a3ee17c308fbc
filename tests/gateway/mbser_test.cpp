// Modbus RTU and ASCII tasks on the request/response bus of the simulated
// adapter: the line spec they give the bus, and exchanges with real slaves
// on the adapter's pseudo-terminal (libmodbus as RTU slave, pymodbus as RTU
// and ASCII slave), a silent station, and broken replies scripted on the
// simulated line. The RTU line capture goes through tshark's Modbus RTU
// dissector with its CRC check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datalink/modbus_slave_util.h"
#include "datalink/reqrsp.h"
#include "gateway/mbtask.h"
#include "gateway/modbus_exchange_cases.h"
#include "platform/el.h"
#include "usbsim/usbsim_process.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(MbserLine, SpecAtEachSpeedAndParity) {
  struct Case {
    uint32_t baud;
    uint8_t parity;
    uint32_t brr;
    uint16_t t1;
    uint32_t lead;
    uint8_t two_stop, wire_parity;
  } cases[] = {
      {750, MBSER_PARITY_NONE, 10922667, 9880, 66117, 1, 0},
      {750, MBSER_PARITY_EVEN, 10922667, 10143, 66117, 0, 1},
      {750, MBSER_PARITY_ODD, 10922667, 10143, 66117, 0, 2},
      {750, MBSER_PARITY_NONE1, 10922667, 9221, 60045, 0, 0},
      {9600, MBSER_PARITY_NONE, 853333, 771, 5165, 1, 0},
      {9600, MBSER_PARITY_EVEN, 853333, 792, 5165, 0, 1},  // integer steps would give 5164
      {9600, MBSER_PARITY_ODD, 853333, 792, 5165, 0, 2},
      {9600, MBSER_PARITY_NONE1, 853333, 720, 4691, 0, 0},
      {115200, MBSER_PARITY_NONE, 71111, 394, 2121, 1, 0},
      {115200, MBSER_PARITY_EVEN, 71111, 396, 2121, 0, 1},
      {115200, MBSER_PARITY_ODD, 71111, 396, 2121, 0, 2},
      {115200, MBSER_PARITY_NONE1, 71111, 360, 1928, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " parity " + std::to_string(c.parity));
    reqrsp_spec_t s;
    uint32_t lead = 1;
    mbser_line_spec(&s, &lead, MBMASTER_TYPE_RTU, c.baud, c.parity, 0);
    EXPECT_EQ(s.spec.brr, c.brr);
    EXPECT_EQ(s.spec.t1, c.t1);
    EXPECT_EQ(s.spec.t2, c.t1);
    EXPECT_EQ(lead, c.lead);
    EXPECT_EQ(s.spec.two_stop, c.two_stop);
    EXPECT_EQ(s.spec.parity, c.wire_parity);
    EXPECT_EQ(s.spec.seven_bit, 0);
    EXPECT_EQ(s.spec.mode, 0u);
    // A longer configured delay wins.
    mbser_line_spec(&s, &lead, MBMASTER_TYPE_RTU, c.baud, c.parity, 70000);
    EXPECT_EQ(lead, 70000u);

    mbser_line_spec(&s, &lead, MBMASTER_TYPE_ASC, c.baud, c.parity, 50000);
    EXPECT_EQ(s.spec.brr, c.brr);
    EXPECT_EQ(s.spec.seven_bit, 1);
    EXPECT_EQ(s.spec.t1, 0);
    EXPECT_EQ(s.spec.mode, 0x21000000u | 10000);
    EXPECT_EQ(s.prefix[0], ':');
    EXPECT_EQ(s.suffix[0], '\r');
    EXPECT_EQ(s.suffix[1], '\n');
    EXPECT_EQ(lead, 0u);
  }
}

struct Sink {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int result = 1000;
  mbmaster_req_t req = 0;
  bool with_data = false;
  bytes data;
};

void on_done(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data, int len) noexcept {
  auto *s = static_cast<Sink *>(mbmaster_task_get_context(task));
  std::lock_guard<std::mutex> l(s->m);
  s->calls++;
  s->result = result;
  s->req = req;
  s->with_data = data != nullptr;
  s->data.assign(data, data ? data + len : data);
  s->cv.notify_all();
}

std::string hex(const bytes &v) {
  std::string s = usbsim_hex(v);
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) out += (i ? " " : "") + s.substr(i, 2);
  return out;
}

using Peer = ModbusPeer;

class MbserSlaves : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(line.start(GetParam(), "mbser"));
    // Time-outs that a loaded test machine does not reach: the answers count here.
    task = create(k_modbus_slave_unit, 2000000);
    ASSERT_NE(task, nullptr);
  }
  void TearDown() override {
    if (task) mbmaster_task_destroy(task);
    line.stop();
  }
  bool ascii() const { return GetParam() == Peer::PymodbusAscii; }
  mbmaster_task_t *create(uint32_t station, uint32_t timeout_us) {
    mbmaster_task_t *t = ascii() ? mbmaster_asc_task_create(line.bus, station, 9600, MBSER_PARITY_EVEN, 50000,
                                                            timeout_us)
                                 : mbmaster_rtu_task_create(line.bus, station, 9600, MBSER_PARITY_EVEN, 0, timeout_us);
    if (t) mbmaster_task_set_cb_context(t, on_done, &sink);
    return t;
  }
  // One exchange; the result with the data in sink.
  int exchange(mbmaster_task_t *t, mbmaster_req_t req, const bytes &data = {}) {
    int before;
    {
      std::lock_guard<std::mutex> l(sink.m);
      before = sink.calls;
    }
    const int q = mbmaster_task_queue(t, req, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(q, 0);
    if (q != 0) return q;
    std::unique_lock<std::mutex> l(sink.m);
    EXPECT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(8), [&] { return sink.calls > before; }));
    EXPECT_EQ(sink.calls, before + 1);
    EXPECT_EQ(sink.req, req);
    EXPECT_EQ(mbmaster_task_get_last_req(t), req);
    // Data with success only.
    EXPECT_EQ(sink.with_data, sink.result == 0);
    return sink.result;
  }

  ModbusSimLine line;
  UsbsimProcess &sim = line.sim;
  mbmaster_task_t *task = nullptr;
  Sink sink;
};

TEST_P(MbserSlaves, ReadsAndWritesEveryTable) {
  auto cases = modbus_exchange_cases();
  cases.push_back({"illegal input address", mbpdu_req_read(true, false, 16, 1), {}, 2, ""});
  for (const modbus_exchange_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(task, c.req, c.data), c.want);
    EXPECT_EQ(hex(sink.data), c.reply);
  }
  EXPECT_GT(mbmaster_serial_task_get_reply_us(task), 0u);
  EXPECT_LT(mbmaster_serial_task_get_reply_us(task), 2000000u);
  line.slave->check_writes();
  if (ascii()) return;

  // tshark reads the line capture as Modbus RTU, CRCs checked.
  const std::string out = modbus_rtu_tshark(line.cap);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 2 * std::size(cases)) << out;
  EXPECT_EQ(out.find("Incorrect"), std::string::npos) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  for (const char *fc : {"17\t1\t", "17\t2\t", "17\t3\t", "17\t4\t", "17\t5\t", "17\t6\t", "17\t15\t", "17\t16\t"})
    EXPECT_NE(out.find(fc), std::string::npos) << fc << out;
}

TEST_P(MbserSlaves, SilentStationAndBrokenReplies) {
  // Replies scripted on the line, in place of the slave's.
  auto frame = [&](bytes d) {
    if (ascii()) {
      d.push_back(asc_lrc(d));
      uint8_t out[600];
      const int n = asc_encode(out, d);
      return bytes(out, out + n);
    }
    const uint16_t crc = rtu_crc16(d);
    d.push_back(static_cast<uint8_t>(crc));
    d.push_back(static_cast<uint8_t>(crc >> 8));
    return d;
  };
  auto script = [&](const bytes &reply, const std::string &opts = "") {
    ASSERT_EQ(sim.command("engine A1 0 reply " + usbsim_hex(reply) + opts), "ok");
  };
  const mbmaster_req_t read1 = mbpdu_req_read(true, true, 0, 1);
  bytes good = frame({17, 0x03, 0x02, 0xAB, 0xCD});
  script(good, " delay=20000");
  EXPECT_EQ(exchange(task, read1), 0);
  EXPECT_EQ(hex(sink.data), "ab cd");
  // The reply came 20 ms after the request, give or take a character.
  EXPECT_NEAR(mbmaster_serial_task_get_reply_us(task), 20000, 1200);

  bytes broken = good;
  broken[broken.size() - (ascii() ? 3 : 1)] ^= 0x01;  // the CRC, or the LRC's last digit
  script(broken);
  EXPECT_EQ(exchange(task, read1), ascii() ? -66 : -64);

  if (ascii()) {
    bytes bad_digit = good;
    bad_digit[3] = 'G';
    script(bad_digit);
    EXPECT_EQ(exchange(task, read1), -65);
  }
  // An exception reply: its code, no data.
  script(frame({17, 0x83, 0x04}));
  EXPECT_EQ(exchange(task, read1), 4);
  script(frame({17, 0x83, 0x00}));
  EXPECT_EQ(exchange(task, read1), 256);
  // Another station's reply, a short one.
  script(frame({18, 0x03, 0x02, 0xAB, 0xCD}));
  EXPECT_EQ(exchange(task, read1), -130);
  script(frame({17, 0x03, 0x02, 0xAB}));
  EXPECT_EQ(exchange(task, read1), -131);
  script(frame({17, 0x03, 0x04, 0xAB, 0xCD}));
  EXPECT_EQ(exchange(task, read1), -135);
  // And the slave still answers.
  EXPECT_EQ(exchange(task, read1), 0);
  EXPECT_EQ(hex(sink.data), "10 00");

  // No slave answers station 99 (last: a request for another station puts
  // libmodbus's RTU slave out of step for the next one).
  mbmaster_task_t *silent = create(99, 300000);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(exchange(silent, read1), -2);
  mbmaster_task_destroy(silent);
}

TEST_P(MbserSlaves, CancelAndDestroy) {
  // Station 99 never answers. With the line up (an exchange first) its first
  // request goes straight to the adapter, which sends it despite the cancel;
  // the bus waits out that request's time-out before the next one.
  const mbmaster_req_t read1 = mbpdu_req_read(true, true, 0, 1);
  EXPECT_EQ(exchange(task, read1), 0);
  mbmaster_task_t *silent = create(99, 300000);
  ASSERT_NE(silent, nullptr);
  ASSERT_EQ(mbmaster_task_queue(silent, read1, nullptr, 0), 0);
  EXPECT_TRUE(mbmaster_task_cancel(silent));
  EXPECT_FALSE(mbmaster_task_cancel(silent));
  // A busy task refuses a second request; destroyed while queued, it never calls back.
  ASSERT_EQ(mbmaster_task_queue(silent, read1, nullptr, 0), 0);
  EXPECT_EQ(mbmaster_task_queue(silent, read1, nullptr, 0), -EBUSY);
  mbmaster_task_destroy(silent);
  EXPECT_EQ(exchange(task, read1), 0);
  std::lock_guard<std::mutex> l(sink.m);
  EXPECT_EQ(sink.calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Slaves, MbserSlaves, modbus_serial_peers(), modbus_peer_name);

TEST(MbserCreate, RefusesBadArguments) {
  reqrsp_bus_t *fake = reinterpret_cast<reqrsp_bus_t *>(8);  // never reached
  EXPECT_EQ(mbmaster_rtu_task_create(nullptr, 1, 9600, 1, 0, 1000), nullptr);
  EXPECT_EQ(mbmaster_rtu_task_create(fake, 0, 9600, 1, 0, 1000), nullptr);
  EXPECT_EQ(mbmaster_rtu_task_create(fake, 248, 9600, 1, 0, 1000), nullptr);
  EXPECT_EQ(mbmaster_asc_task_create(fake, 1, 749, 1, 0, 1000), nullptr);
  EXPECT_EQ(mbmaster_asc_task_create(fake, 1, 115201, 1, 0, 1000), nullptr);
}

}  // namespace
