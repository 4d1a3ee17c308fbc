// Configuration of the simulated devices: one line per device, in the order
// of the device list,
//   adapter SERIAL [interfaces=N] [subclasses=A,B,..] [protocols=P,Q,..]
//           [mode=normal|boot] [engine=NAME] [firmware=SIZE] [firmware_file=PATH]
//           [write_result=N] [fault=NAME[:IFACE|:boot]]... [line=NAME] [mstp_fault=NAME]...
//   other VID PID
// with '#' comments and blank lines. See sim_config.cpp for the faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class sim_fault : uint8_t {
  class_other,     // interface class 2 instead of 255
  subclass_first,  // an extra first alternate setting of subclass 7
  endpoints3,      // a third endpoint (interrupt IN)
  two_in,          // the OUT endpoint turned into a second IN endpoint
  interrupt_in,    // the IN endpoint is an interrupt endpoint
  packet32,        // 32-octet endpoints
  bad_config,      // the configuration descriptor arrives cut short
  open,            // opening is refused (access denied)
  claim,           // claiming the interface fails (busy)
  altsetting,      // selecting an alternate setting fails
  no_serial,       // no serial-number string
  restart_nodev,   // the restart request ends with the device gone
  boot_absent,     // after a restart into boot mode the adapter does not come back
  boot_refuse,     // ... it comes back in normal mode
  normal_absent,   // after a restart into normal mode it does not come back
  normal_refuse,   // ... it comes back in boot mode
};

inline constexpr int k_sim_boot_target = -1;  // a fault's target: the boot-mode interface

struct sim_fault_t {
  sim_fault kind;
  int target;  // interface number in normal mode, or k_sim_boot_target
};

struct sim_device_cfg_t {
  bool adapter = true;  // false: a device of another vendor
  uint16_t vid = 0xF055;
  uint16_t pid = 0xC52B;
  std::string serial;   // the name in the log and the commands
  std::vector<uint8_t> subclasses{0, 0};  // one per interface
  std::vector<uint8_t> protocols{0, 1};   // the alternate settings of each interface
  bool boot = false;                      // starts in boot mode
  std::string engine = "echo";            // of the normal-mode interfaces
  std::vector<uint8_t> firmware;
  uint8_t write_result = 0;  // answer to a firmware write
  std::vector<sim_fault_t> faults;
  std::string line = "default";           // MS/TP line the protocol-1 engine joins
  std::vector<std::string> mstp_faults;   // fault scripts of the MS/TP engine
};

// Parses one line into *out (empty and comment lines give 0 and leave
// out->serial empty). Returns 0, or -1 with the reason in *error.
[[nodiscard]] int sim_config_parse_line(const std::string &line, sim_device_cfg_t *out,
                                        std::string *error);

// Reads every device of a file, appended to *out. Returns 0, or -1 with
// "file:line: reason" in *error.
[[nodiscard]] int sim_config_read_file(const char *path, std::vector<sim_device_cfg_t> *out,
                                       std::string *error);

// True when the fault applies to that interface (k_sim_boot_target: boot mode).
bool sim_config_has(const sim_device_cfg_t &cfg, sim_fault kind, int target);
