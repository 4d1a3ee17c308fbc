// Fuzz target: the stand-in's descriptor decoders and the simulator's device
// lines, on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/usb/sim_config.h"
#include "sim/usb/standin_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> in(data, size);
  libusb_device_descriptor dd;
  (void)standin_parse_device(in, &dd);
  libusb_config_descriptor *cfg = nullptr;
  if (standin_parse_config(in, &cfg) == 0) {
    // Walk all of it, as a caller would.
    unsigned sum = 0;
    for (int i = 0; i < cfg->bNumInterfaces; i++)
      for (int a = 0; a < cfg->interface[i].num_altsetting; a++) {
        const libusb_interface_descriptor &d = cfg->interface[i].altsetting[a];
        for (int e = 0; e < d.bNumEndpoints; e++) sum += d.endpoint[e].wMaxPacketSize;
      }
    standin_free_config(cfg);
    (void)sum;
  }
  std::string line(reinterpret_cast<const char *>(data), size);
  if (line.find("firmware_file") == std::string::npos) {  // no file reads
    sim_device_cfg_t c;
    std::string error;
    (void)sim_config_parse_line(line, &c, &error);
  }
  return 0;
}
