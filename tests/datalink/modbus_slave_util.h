// Real Modbus slaves for the tests that run the simulated adapter's
// pseudo-terminal: libmodbus as an RTU slave (in a thread of the test) and
// pymodbus as an RTU or ASCII slave (in its own process, see
// pymodbus_slave.py). Both serve unit 17 with the same map:
//   coils 0..31 (1 and 3 set), discrete inputs 0..31 (0, 2 and 5 set),
//   holding registers 0..15 (0x1000 + i), input registers 0..15 (0x2000 + i).
// A build without libmodbus for its target (ROUTERD_NO_LIBMODBUS) has the
// pymodbus slave only.
#pragma once

#ifndef ROUTERD_NO_LIBMODBUS
#include <modbus.h>
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "datalink/reqrsp.h"
#include "platform/el.h"
#include "usbsim/usbsim_process.h"

extern char **environ;

inline constexpr int k_modbus_slave_unit = 17;

// A slave on the pty, serving the map above until it is gone.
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
    map_ = modbus_mapping_new(32, 32, 16, 16);
    for (int i = 0; i < 16; i++) {
      map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
      map_->tab_input_registers[i] = static_cast<uint16_t>(0x2000 + i);
    }
    map_->tab_bits[1] = map_->tab_bits[3] = 1;
    map_->tab_input_bits[0] = map_->tab_input_bits[2] = map_->tab_input_bits[5] = 1;
  }
  ~LibmodbusSlave() override { stop(); modbus_mapping_free(map_); modbus_free(ctx_); }
  bool start() override {
    if (getenv("MODBUS_DEBUG")) modbus_set_debug(ctx_, TRUE);
    if (!ctx_ || !map_ || modbus_set_slave(ctx_, k_modbus_slave_unit) != 0 || modbus_connect(ctx_) != 0) return false;
    modbus_set_indication_timeout(ctx_, 0, 100000);
    // After a request for another station the slave takes the next frame for
    // that station's reply, for as long as this time-out. A master waits out
    // a silent station's time-out before its next frame, so a window shorter
    // than any master time-out here keeps the slave in step with the line.
    modbus_set_response_timeout(ctx_, 0, 50000);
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

enum class ModbusPeer { Libmodbus, PymodbusRtu, PymodbusAscii };

// The serial peers of this build, for INSTANTIATE_TEST_SUITE_P.
inline auto modbus_serial_peers() {
#ifndef ROUTERD_NO_LIBMODBUS
  return ::testing::Values(ModbusPeer::Libmodbus, ModbusPeer::PymodbusRtu, ModbusPeer::PymodbusAscii);
#else
  return ::testing::Values(ModbusPeer::PymodbusRtu, ModbusPeer::PymodbusAscii);
#endif
}

inline std::string modbus_peer_name(const ::testing::TestParamInfo<ModbusPeer> &i) {
  return i.param == ModbusPeer::Libmodbus     ? "LibmodbusRtu"
         : i.param == ModbusPeer::PymodbusRtu ? "PymodbusRtu"
                                               : "PymodbusAscii";
}

// A slave of that kind on the pseudo-terminal dev, not started yet.
inline std::unique_ptr<Slave> modbus_slave_for(ModbusPeer peer, const std::string &dev) {
#ifndef ROUTERD_NO_LIBMODBUS
  if (peer == ModbusPeer::Libmodbus) return std::make_unique<LibmodbusSlave>(dev);
#endif
  return std::make_unique<PymodbusSlave>(peer == ModbusPeer::PymodbusAscii ? "ascii" : "rtu", dev);
}

// tshark's Modbus RTU dissector, CRCs checked, over a line capture of link
// type 147: one line per frame, "unit<TAB>function<TAB>expert messages".
inline std::string modbus_rtu_tshark(const std::string &pcap) {
  const std::string cmd =
      "tshark -r " + pcap +
      " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'"
      " -o mbrtu.crc_verification:TRUE -T fields -e mbrtu.unit_id -e modbus.func_code"
      " -e _ws.expert.message 2>/dev/null";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The simulated adapter with both loops running, the request/response bus of
// its interface 0, a started slave of the peer's kind on the interface's
// pseudo-terminal and the line captured to `cap`.
struct ModbusSimLine {
  UsbsimProcess sim;
  std::unique_ptr<Slave> slave;
  std::string cap;
  reqrsp_bus_t *bus = nullptr;

  void start(ModbusPeer peer, const std::string &cap_name) {
    ASSERT_EQ(el_init(el_fast()), 0);
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_NO_FATAL_FAILURE(sim.start({"adapter A1 engine=channel"}));
    ASSERT_EQ(el_start(el_fast(), false), 0);
    ASSERT_EQ(el_start(el_default(), false), 0);
    // The pty belongs to the alternate setting the bus selects: open it afterwards.
    bus = reqrsp_bus_create(0, 0, 0);
    ASSERT_NE(bus, nullptr);
    // An RTU slave keeps 3.5 characters of silence (at 9600 baud, 11 bits)
    // before its answer; libmodbus and pymodbus on a pty answer at once.
    const std::string pty = sim.command("engine A1 0 pty turnaround=4010");
    ASSERT_EQ(pty.substr(0, 3), "ok ") << pty;
    slave = modbus_slave_for(peer, pty.substr(3));
    ASSERT_TRUE(slave->start());
    cap = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + cap_name + "_" +
          std::to_string(getpid()) + ".pcap";
    ASSERT_EQ(sim.command("engine A1 0 capture " + cap), "ok");
  }
  // After the bus's tasks are gone.
  void stop() {
    reqrsp_bus_destroy(bus);
    el_exit(el_default());
    el_exit(el_fast());
    slave.reset();
    if (!cap.empty()) unlink(cap.c_str());
  }
};
