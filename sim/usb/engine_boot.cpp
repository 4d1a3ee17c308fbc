// Boot-mode engine: an empty bulk OUT message asks for the firmware image,
// which comes back as one IN message; any other message is a new image,
// answered with one result octet (0 success).
#include <new>

#include "sim/usb/sim_device.h"
#include "sim/usb/sim_engine.h"
#include "sim/usb/sim_log.h"

namespace {

constexpr size_t k_flash_size = 262144;
constexpr uint8_t k_result_too_large = 2;

struct _boot {
  sim_iface_t *iface;
};

uint32_t _crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

void *_create(sim_iface_t *iface) { return new (std::nothrow) _boot{iface}; }
void _destroy(void *state) { delete static_cast<_boot *>(state); }
void _enable(void *, bool) {}
bool _param(void *, uint16_t, std::span<const uint8_t>) { return false; }

void _message(void *state, std::span<const uint8_t> msg) {
  auto *b = static_cast<_boot *>(state);
  sim_device_t *dev = sim_iface_device(b->iface);
  if (msg.empty()) {
    sim_iface_send(b->iface, dev->firmware);
    return;
  }
  uint8_t result = dev->cfg.write_result;
  if (msg.size() > k_flash_size) result = k_result_too_large;
  if (result == 0) dev->firmware.assign(msg.begin(), msg.end());
  sim_log("firmware", "\"serial\":\"%s\",\"len\":%zu,\"crc32\":\"%08x\",\"result\":%u",
          dev->cfg.serial.c_str(), msg.size(), _crc32(msg), result);
  sim_iface_send(b->iface, {&result, 1});
}

}  // namespace

const sim_engine_ops_t sim_engine_boot = {"boot", _create, _destroy, _enable, _param, _message};
