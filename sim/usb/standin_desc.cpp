// Descriptor parsing of the libusb stand-in.
#include "sim/usb/standin_desc.h"

#include <new>
#include <vector>

namespace {

uint16_t _le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct _alt {
  libusb_interface_descriptor d;
  std::vector<libusb_endpoint_descriptor> eps;
};

}  // namespace

int standin_parse_device(std::span<const uint8_t> raw, libusb_device_descriptor *out) noexcept {
  if (raw.size() < LIBUSB_DT_DEVICE_SIZE || raw[0] < LIBUSB_DT_DEVICE_SIZE ||
      raw[1] != LIBUSB_DT_DEVICE)
    return LIBUSB_ERROR_IO;
  const uint8_t *p = raw.data();
  *out = libusb_device_descriptor{};
  out->bLength = p[0];
  out->bDescriptorType = p[1];
  out->bcdUSB = _le16(p + 2);
  out->bDeviceClass = p[4];
  out->bDeviceSubClass = p[5];
  out->bDeviceProtocol = p[6];
  out->bMaxPacketSize0 = p[7];
  out->idVendor = _le16(p + 8);
  out->idProduct = _le16(p + 10);
  out->bcdDevice = _le16(p + 12);
  out->iManufacturer = p[14];
  out->iProduct = p[15];
  out->iSerialNumber = p[16];
  out->bNumConfigurations = p[17];
  return 0;
}

void standin_free_config(libusb_config_descriptor *cfg) noexcept {
  if (!cfg) return;
  for (int i = 0; i < cfg->bNumInterfaces && cfg->interface; i++) {
    const libusb_interface &itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting; a++) delete[] itf.altsetting[a].endpoint;
    delete[] itf.altsetting;
  }
  delete[] cfg->interface;
  delete cfg;
}

int standin_parse_config(std::span<const uint8_t> raw, libusb_config_descriptor **out) noexcept {
  *out = nullptr;
  if (raw.size() < LIBUSB_DT_CONFIG_SIZE || raw[0] < LIBUSB_DT_CONFIG_SIZE ||
      raw[1] != LIBUSB_DT_CONFIG)
    return LIBUSB_ERROR_IO;
  size_t total = _le16(&raw[2]);
  if (total < LIBUSB_DT_CONFIG_SIZE || total > raw.size()) return LIBUSB_ERROR_IO;

  std::vector<std::vector<_alt>> groups;
  std::vector<uint8_t> numbers;
  for (size_t pos = raw[0]; pos < total;) {
    if (total - pos < 2) return LIBUSB_ERROR_IO;
    const uint8_t *d = &raw[pos];
    size_t len = d[0];
    if (len < 2 || len > total - pos) return LIBUSB_ERROR_IO;
    if (d[1] == LIBUSB_DT_INTERFACE) {
      if (len < LIBUSB_DT_INTERFACE_SIZE) return LIBUSB_ERROR_IO;
      if (groups.empty() || numbers.back() != d[2]) {
        groups.emplace_back();
        numbers.push_back(d[2]);
      }
      _alt a{};
      a.d.bLength = d[0];
      a.d.bDescriptorType = d[1];
      a.d.bInterfaceNumber = d[2];
      a.d.bAlternateSetting = d[3];
      a.d.bNumEndpoints = d[4];
      a.d.bInterfaceClass = d[5];
      a.d.bInterfaceSubClass = d[6];
      a.d.bInterfaceProtocol = d[7];
      a.d.iInterface = d[8];
      groups.back().push_back(std::move(a));
    } else if (d[1] == LIBUSB_DT_ENDPOINT && !groups.empty()) {
      if (len < LIBUSB_DT_ENDPOINT_SIZE) return LIBUSB_ERROR_IO;
      _alt &a = groups.back().back();
      if (a.eps.size() < a.d.bNumEndpoints) {
        libusb_endpoint_descriptor e{};
        e.bLength = d[0];
        e.bDescriptorType = d[1];
        e.bEndpointAddress = d[2];
        e.bmAttributes = d[3];
        e.wMaxPacketSize = _le16(d + 4);
        e.bInterval = d[6];
        if (len >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
          e.bRefresh = d[7];
          e.bSynchAddress = d[8];
        }
        a.eps.push_back(e);
      }
    }
    pos += len;
  }
  for (const auto &g : groups)
    for (const _alt &a : g)
      if (a.eps.size() != a.d.bNumEndpoints) return LIBUSB_ERROR_IO;

  auto *cfg = new (std::nothrow) libusb_config_descriptor{};
  if (!cfg) return LIBUSB_ERROR_NO_MEM;
  cfg->bLength = raw[0];
  cfg->bDescriptorType = raw[1];
  cfg->wTotalLength = static_cast<uint16_t>(total);
  cfg->bConfigurationValue = raw[5];
  cfg->iConfiguration = raw[6];
  cfg->bmAttributes = raw[7];
  cfg->MaxPower = raw[8];
  // An interface count above the groups present is cut down, one below
  // leaves the surplus groups out.
  size_t n = groups.size() < raw[4] ? groups.size() : raw[4];
  if (n == 0) {
    *out = cfg;
    return 0;
  }
  auto *itfs = new (std::nothrow) libusb_interface[n]{};
  if (!itfs) {
    delete cfg;
    return LIBUSB_ERROR_NO_MEM;
  }
  cfg->interface = itfs;
  for (size_t i = 0; i < n; i++) {
    auto *alts = new (std::nothrow) libusb_interface_descriptor[groups[i].size()]{};
    if (!alts) {
      standin_free_config(cfg);
      return LIBUSB_ERROR_NO_MEM;
    }
    itfs[i].altsetting = alts;
    cfg->bNumInterfaces = static_cast<uint8_t>(i + 1);
    for (size_t a = 0; a < groups[i].size(); a++) {
      const _alt &src = groups[i][a];
      alts[a] = src.d;
      itfs[i].num_altsetting = static_cast<int>(a + 1);
      if (src.eps.empty()) continue;
      auto *eps = new (std::nothrow) libusb_endpoint_descriptor[src.eps.size()];
      if (!eps) {
        standin_free_config(cfg);
        return LIBUSB_ERROR_NO_MEM;
      }
      for (size_t e = 0; e < src.eps.size(); e++) eps[e] = src.eps[e];
      alts[a].endpoint = eps;
    }
  }
  *out = cfg;
  return 0;
}
