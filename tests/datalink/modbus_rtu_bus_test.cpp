// Modbus reads and writes of coils and registers over the request/response
// bus, answered by real slaves on the simulated adapter's pseudo-terminal: a
// libmodbus RTU slave, and pymodbus as an RTU and as an ASCII slave. The RTU
// line capture is checked by tshark's Modbus RTU dissector with the CRCs
// verified. A build without libmodbus for its target (a cross build) runs
// the pymodbus slaves only.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datalink/modbus_slave_util.h"
#include "datalink/reqrsp.h"
#include "platform/el.h"
#include "usbsim/usbsim_process.h"

namespace {

constexpr int k_slave = k_modbus_slave_unit;

uint16_t crc16(const std::vector<uint8_t> &d) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : d) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> d) {
  const uint16_t c = crc16(d);
  d.push_back(static_cast<uint8_t>(c));
  d.push_back(static_cast<uint8_t>(c >> 8));
  return d;
}

// Modbus ASCII: ':', the octets and their LRC in hex, CR LF.
std::vector<uint8_t> ascii_frame(const std::vector<uint8_t> &d) {
  uint8_t lrc = 0;
  for (uint8_t b : d) lrc = static_cast<uint8_t>(lrc + b);
  std::vector<uint8_t> all = d;
  all.push_back(static_cast<uint8_t>(-lrc));
  std::string f = ":" + usbsim_hex(all);
  for (char &ch : f) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  f += "\r\n";
  return std::vector<uint8_t>(f.begin(), f.end());
}

// The octets of an ASCII frame (hex digits in either case), LRC included;
// empty when it is no frame.
std::vector<uint8_t> ascii_octets(const std::vector<uint8_t> &f) {
  std::vector<uint8_t> d;
  if (f.size() < 5 || f[0] != ':' || f[f.size() - 2] != '\r' || f.back() != '\n' || f.size() % 2 == 0) return d;
  for (size_t i = 1; i + 2 < f.size(); i += 2) {
    const std::string h(f.begin() + static_cast<std::ptrdiff_t>(i), f.begin() + static_cast<std::ptrdiff_t>(i + 2));
    d.push_back(static_cast<uint8_t>(strtoul(h.c_str(), nullptr, 16)));
  }
  return d;
}

struct Sink {
  std::mutex m;
  std::condition_variable cv;
  int code = 1;
  std::vector<uint8_t> rsp;
  bool done = false;
};

void on_result(void *u, int result, const uint8_t *rsp, int len) noexcept {
  auto *s = static_cast<Sink *>(u);
  std::lock_guard<std::mutex> l(s->m);
  s->code = result;
  s->rsp.assign(rsp, rsp + len);
  s->done = true;
  s->cv.notify_all();
}

using Peer = ModbusPeer;

class ModbusBus : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(line.start(GetParam(), "modbus_rtu_bus"));
    reqrsp_spec_t spec;
    reqrsp_make_spec(&spec, 9600, 3u << 24 | 4000);
    if (ascii()) {
      // A response begins with ':' and ends with CR LF.
      spec.prefix[0] = ':';
      spec.suffix[0] = '\r';
      spec.suffix[1] = '\n';
      spec.spec.mode = 1u << 24 | 2u << 28;
    }
    task = reqrsp_task_create(line.bus, &spec, on_result, &sink);
    ASSERT_NE(task, nullptr);
  }
  void TearDown() override {
    reqrsp_task_destroy(task);
    line.stop();
  }
  bool ascii() const { return GetParam() == Peer::PymodbusAscii; }
  std::vector<uint8_t> frame(const std::vector<uint8_t> &pdu) const {
    return ascii() ? ascii_frame(pdu) : with_crc(pdu);
  }
  // One exchange; the response as it came off the line.
  std::vector<uint8_t> exchange(const std::vector<uint8_t> &pdu, int *code) {
    const std::vector<uint8_t> req = frame(pdu);
    {
      std::lock_guard<std::mutex> l(sink.m);
      sink.done = false;
    }
    // Modbus RTU: 3.5 characters of silence before a request; a time-out that a
    // loaded test machine cannot reach (the answers, not their timing, count here).
    EXPECT_EQ(reqrsp_task_queue(task, req.data(), static_cast<int>(req.size()), 4010, 2000000, 256), 0);
    std::unique_lock<std::mutex> l(sink.m);
    EXPECT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(8), [&] { return sink.done; }));
    *code = sink.code;
    return sink.rsp;
  }

  ModbusSimLine line;
  UsbsimProcess &sim = line.sim;
  reqrsp_task_t *task = nullptr;
  Sink sink;
};

TEST_P(ModbusBus, ReadsAndWritesCoilsAndRegisters) {
  struct Case {
    const char *name;
    std::vector<uint8_t> pdu;
    std::vector<uint8_t> want;  // the answer's PDU
  } cases[] = {
      {"read coils", {k_slave, 0x01, 0x00, 0x00, 0x00, 0x05}, {k_slave, 0x01, 0x01, 0x0A}},
      {"read registers", {k_slave, 0x03, 0x00, 0x02, 0x00, 0x03}, {k_slave, 0x03, 0x06, 0x10, 0x02, 0x10, 0x03, 0x10, 0x04}},
      {"write coil", {k_slave, 0x05, 0x00, 0x04, 0xFF, 0x00}, {k_slave, 0x05, 0x00, 0x04, 0xFF, 0x00}},
      {"write register", {k_slave, 0x06, 0x00, 0x01, 0xBE, 0xEF}, {k_slave, 0x06, 0x00, 0x01, 0xBE, 0xEF}},
      {"write coils", {k_slave, 0x0F, 0x00, 0x08, 0x00, 0x0A, 0x02, 0xCD, 0x01}, {k_slave, 0x0F, 0x00, 0x08, 0x00, 0x0A}},
      {"write registers", {k_slave, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78},
       {k_slave, 0x10, 0x00, 0x05, 0x00, 0x02}},
      {"read coils back", {k_slave, 0x01, 0x00, 0x00, 0x00, 0x12}, {k_slave, 0x01, 0x03, 0x1A, 0xCD, 0x01}},
      {"read registers back", {k_slave, 0x03, 0x00, 0x00, 0x00, 0x07},
       {k_slave, 0x03, 0x0E, 0x10, 0x00, 0xBE, 0xEF, 0x10, 0x02, 0x10, 0x03, 0x10, 0x04, 0x12, 0x34, 0x56, 0x78}},
      {"illegal address", {k_slave, 0x03, 0x00, 0x20, 0x00, 0x01}, {k_slave, 0x83, 0x02}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int code = 0;
    const std::vector<uint8_t> rsp = exchange(k.pdu, &code);
    EXPECT_EQ(code, static_cast<int>(frame(k.want).size())) << [&] {
      // What the line did, for the record.
      std::string log;
      for (const char *ev : {"frame", "tx", "rxburst", "drop"})
        for (const std::string &l : sim.events(ev)) log += l;
      return log;
    }();
    if (ascii()) {
      // pymodbus writes its hex digits in lower case.
      std::vector<uint8_t> want = ascii_octets(ascii_frame(k.want));
      EXPECT_EQ(usbsim_hex(ascii_octets(rsp)), usbsim_hex(want)) << std::string(rsp.begin(), rsp.end());
    } else {
      EXPECT_EQ(usbsim_hex(rsp), usbsim_hex(with_crc(k.want)));
    }
    // Byte for byte what the slave put on the line.
    const std::vector<std::string> rx = sim.events("rxburst");
    ASSERT_FALSE(rx.empty());
    EXPECT_EQ(usbsim_field(rx.back(), "data"), usbsim_hex(rsp));
  }
  line.slave->check_writes();
  for (const std::string &tx : sim.events("tx")) EXPECT_EQ(usbsim_field(tx, "ok"), "true") << tx;
  if (ascii()) return;

  // tshark reads the line capture as Modbus RTU with the CRCs checked.
  const std::string out = modbus_rtu_tshark(line.cap);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 2 * std::size(cases)) << out;
  EXPECT_EQ(out.find("Incorrect"), std::string::npos) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_NE(out.find("17\t16"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Slaves, ModbusBus, modbus_serial_peers(), modbus_peer_name);

}  // namespace
