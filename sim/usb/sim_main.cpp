// usbsim: simulator of the USB RS-485 adapters for the libusb stand-in.
//   usbsim --socket NAME [--config FILE] [--device LINE]... [--log FILE]
//          [--reenum-ms N] [--no-stdin] [--line LINE]... (see mstp_sim.h)
// Devices come from the configuration file, then from each --device line
// (same syntax, see sim_config.h), in device-list order. Commands on standard
// input, one per line, each answered "ok" or "error: ..." on standard output:
//   unplug SERIAL | plug SERIAL | stall SERIAL ENDPOINT | send SERIAL INTERFACE HEX | quit
// ("send" queues an IN message on the interface as its engine would; without
// HEX the message is empty.)
// The end of standard input ends the simulator, unless --no-stdin.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/usb/mstp_sim.h"
#include "sim/usb/sim_config.h"
#include "sim/usb/sim_device.h"
#include "sim/usb/sim_log.h"
#include "sim/usb/sim_server.h"

namespace {

constexpr int k_exit_usage = 2;

int _usage() {
  fprintf(stderr,
          "usage: usbsim --socket NAME [--config FILE] [--device LINE]... [--log FILE] "
          "[--reenum-ms N] [--no-stdin] [--line LINE]...\n");
  return k_exit_usage;
}

}  // namespace

int main(int argc, char **argv) {
  const char *socket_name = nullptr;
  const char *log_path = nullptr;
  int reenum_ms = 300;
  std::vector<sim_device_cfg_t> devices;
  std::string error;
  bool commands = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--no-stdin") {
      commands = false;
      continue;
    }
    if (i + 1 >= argc) return _usage();
    const char *v = argv[++i];
    if (a == "--socket") {
      socket_name = v;
    } else if (a == "--log") {
      log_path = v;
    } else if (a == "--reenum-ms") {
      char *end = nullptr;
      long ms = strtol(v, &end, 10);
      if (*v == '\0' || *end || ms < 0 || ms > 60000) return _usage();
      reenum_ms = static_cast<int>(ms);
    } else if (a == "--config") {
      if (sim_config_read_file(v, &devices, &error) != 0) {
        fprintf(stderr, "usbsim: %s\n", error.c_str());
        return k_exit_usage;
      }
    } else if (a == "--line") {
      if (sim_mstp_line_config(v, &error) != 0) {
        fprintf(stderr, "usbsim: --line %s: %s\n", v, error.c_str());
        return k_exit_usage;
      }
    } else if (a == "--device") {
      sim_device_cfg_t cfg;
      if (sim_config_parse_line(v, &cfg, &error) != 0) {
        fprintf(stderr, "usbsim: --device %s: %s\n", v, error.c_str());
        return k_exit_usage;
      }
      if (!cfg.adapter || !cfg.serial.empty()) devices.push_back(std::move(cfg));
    } else {
      return _usage();
    }
  }
  if (!socket_name) return _usage();
  signal(SIGPIPE, SIG_IGN);
  if (int rc = sim_log_open(log_path); rc < 0) {
    fprintf(stderr, "usbsim: cannot write %s: %s\n", log_path, strerror(-rc));
    return 1;
  }
  if (sim_dev_init(std::move(devices), reenum_ms, &error) != 0) {
    fprintf(stderr, "usbsim: %s\n", error.c_str());
    return k_exit_usage;
  }
  int rc = sim_server_run(socket_name, commands);
  sim_dev_exit();
  sim_log_close();
  return rc;
}
