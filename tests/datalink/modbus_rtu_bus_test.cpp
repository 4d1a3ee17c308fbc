// Modbus reads and writes of coils and registers over the request/response
// bus, answered by real slaves on the simulated adapter's pseudo-terminal: a
// libmodbus RTU slave, and pymodbus as an RTU and as an ASCII slave. The RTU
// line capture is checked by tshark's Modbus RTU dissector with the CRCs
// verified. A build without libmodbus for its target (a cross build) runs
// the pymodbus slaves only.
#ifndef ROUTERD_NO_LIBMODBUS
#include <modbus.h>
#endif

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

#include "datalink/reqrsp.h"
#include "platform/el.h"
#include "usbsim/usbsim_process.h"

namespace {

constexpr int k_slave = 17;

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

// A slave on the pty, serving 32 coils (1 and 3 set) and 16 holding
// registers (0x1000 + i) as unit 17 until it is gone.
class Slave {
 public:
  virtual ~Slave() = default;
  virtual bool start() = 0;
  // The writes as the slave's own map holds them, where it can be looked at.
  virtual void check_writes() {}
};

#ifndef ROUTERD_NO_LIBMODBUS
// libmodbus as an RTU slave.
class LibmodbusSlave : public Slave {
 public:
  explicit LibmodbusSlave(const std::string &dev) {
    ctx_ = modbus_new_rtu(dev.c_str(), 9600, 'N', 8, 1);
    map_ = modbus_mapping_new(32, 0, 16, 0);
    for (int i = 0; i < 16; i++) map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
    map_->tab_bits[1] = map_->tab_bits[3] = 1;
  }
  ~LibmodbusSlave() override { stop(); modbus_mapping_free(map_); modbus_free(ctx_); }
  bool start() override {
    if (getenv("MODBUS_DEBUG")) modbus_set_debug(ctx_, TRUE);
    if (!ctx_ || !map_ || modbus_set_slave(ctx_, k_slave) != 0 || modbus_connect(ctx_) != 0) return false;
    modbus_set_indication_timeout(ctx_, 0, 100000);
    thread_ = std::thread([this] {
      uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_) {
        const int n = modbus_receive(ctx_, q);
        if (n > 0) (void)modbus_reply(ctx_, q, n, map_);
      }
    });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void check_writes() override {
    EXPECT_EQ(map_->tab_registers[1], 0xBEEF);
    EXPECT_EQ(map_->tab_bits[4], 1);
  }

 private:
  modbus_mapping_t *map_ = nullptr;
  modbus_t *ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};
#endif

// pymodbus (Debian's, with pyserial) as an RTU or an ASCII slave, in its own process.
class PymodbusSlave : public Slave {
 public:
  PymodbusSlave(const char *framing, const std::string &dev) : framing_(framing), dev_(dev) {}
  ~PymodbusSlave() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool start() override {
    const char *src = getenv("ROUTERD_SRC");
    if (!src) return false;
    std::vector<std::string> args = {"/usr/bin/python3", std::string(src) + "/tests/datalink/pymodbus_slave.py",
                                     framing_, dev_};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    std::string l;
    char ch;
    while (read(out_, &ch, 1) == 1 && ch != '\n') l += ch;
    return l == "ready";
  }

 private:
  std::string framing_, dev_;
  pid_t pid_ = -1;
  int out_ = -1;
};

enum class Peer { Libmodbus, PymodbusRtu, PymodbusAscii };

class ModbusBus : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_fast()), 0);
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=channel"}));
    ASSERT_EQ(el_start(el_fast(), false), 0);
    ASSERT_EQ(el_start(el_default(), false), 0);
    // The pty belongs to the alternate setting the bus selects: open it afterwards.
    bus = reqrsp_bus_create(0, 0, 0);
    ASSERT_NE(bus, nullptr);
    const std::string pty = sim.command("engine A1 0 pty");
    ASSERT_EQ(pty.substr(0, 3), "ok ") << pty;
    const std::string dev = pty.substr(3);
#ifndef ROUTERD_NO_LIBMODBUS
    if (GetParam() == Peer::Libmodbus) slave = std::make_unique<LibmodbusSlave>(dev);
#endif
    if (!slave) slave = std::make_unique<PymodbusSlave>(ascii() ? "ascii" : "rtu", dev);
    ASSERT_TRUE(slave->start());
    cap = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/modbus_rtu_bus_" +
          std::to_string(getpid()) + ".pcap";
    ASSERT_EQ(sim.command("engine A1 0 capture " + cap), "ok");
    reqrsp_spec_t spec;
    reqrsp_make_spec(&spec, 9600, 3u << 24 | 4000);
    if (ascii()) {
      // A response begins with ':' and ends with CR LF.
      spec.prefix[0] = ':';
      spec.suffix[0] = '\r';
      spec.suffix[1] = '\n';
      spec.spec.mode = 1u << 24 | 2u << 28;
    }
    task = reqrsp_task_create(bus, &spec, on_result, &sink);
    ASSERT_NE(task, nullptr);
  }
  void TearDown() override {
    reqrsp_task_destroy(task);
    reqrsp_bus_destroy(bus);
    el_exit(el_default());
    el_exit(el_fast());
    slave.reset();
    unlink(cap.c_str());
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

  UsbsimProcess sim;
  std::unique_ptr<Slave> slave;
  std::string cap;
  reqrsp_bus_t *bus = nullptr;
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
  slave->check_writes();
  for (const std::string &tx : sim.events("tx")) EXPECT_EQ(usbsim_field(tx, "ok"), "true") << tx;
  if (ascii()) return;

  // tshark reads the line capture as Modbus RTU with the CRCs checked.
  const std::string cmd =
      "tshark -r " + cap +
      " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'"
      " -o mbrtu.crc_verification:TRUE -T fields -e mbrtu.unit_id -e modbus.func_code"
      " -e _ws.expert.message 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 2 * std::size(cases)) << out;
  EXPECT_EQ(out.find("Incorrect"), std::string::npos) << out;
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_NE(out.find("17\t16"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Slaves, ModbusBus,
#ifndef ROUTERD_NO_LIBMODBUS
                         ::testing::Values(Peer::Libmodbus, Peer::PymodbusRtu, Peer::PymodbusAscii),
#else
                         ::testing::Values(Peer::PymodbusRtu, Peer::PymodbusAscii),
#endif
                         [](const ::testing::TestParamInfo<Peer> &i) {
                           return i.param == Peer::Libmodbus     ? std::string("LibmodbusRtu")
                                  : i.param == Peer::PymodbusRtu ? std::string("PymodbusRtu")
                                                                 : std::string("PymodbusAscii");
                         });

}  // namespace
