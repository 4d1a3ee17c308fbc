// libusb stand-in, device part: the device list and descriptors, handles,
// interface claims and alternate settings, string descriptors.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "sim/usb/standin_desc.h"
#include "sim/usb/standin_internal.h"

namespace {

// The endpoint table of a handle, from the device's configuration.
void _fill_endpoints(libusb_device_handle *h) {
  libusb_config_descriptor *cfg = nullptr;
  if (standin_parse_config(h->dev->raw_config, &cfg) != 0) return;
  for (int i = 0; i < cfg->bNumInterfaces; i++) {
    const libusb_interface &itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting; a++) {
      const libusb_interface_descriptor &d = itf.altsetting[a];
      for (int e = 0; e < d.bNumEndpoints; e++)
        h->eps.push_back({d.bInterfaceNumber, d.bAlternateSetting, d.endpoint[e].bEndpointAddress,
                          d.endpoint[e].bmAttributes});
    }
  }
  standin_free_config(cfg);
}

int _handle_rpc(libusb_device_handle *h, usbsim_msg type, int iface, int extra, uint32_t *value) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  pthread_mutex_lock(&h->ctx->mu);
  bool gone = h->dev->gone;
  pthread_mutex_unlock(&h->ctx->mu);
  if (gone) return LIBUSB_ERROR_NO_DEVICE;
  usbsim_writer w(type, 0);
  w.u32(h->id);
  if (iface >= 0) w.u8(static_cast<uint8_t>(iface));
  if (extra >= 0) w.u8(static_cast<uint8_t>(extra));
  return standin_rpc_status(h->ctx, w, value);
}

}  // namespace

void standin_unref_locked(libusb_device *dev) noexcept {
  if (--dev->refs > 0) return;
  std::vector<libusb_device *> &v = dev->ctx->devices;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == dev) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  delete dev;
}

STANDIN_API ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  ctx = standin_ctx(ctx);
  if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
  std::vector<uint8_t> body;
  if (ctx->sock >= 0) {
    standin_rpc_t r;
    usbsim_writer w(usbsim_msg::list, 0);
    int rc = standin_rpc(ctx, w, &r);
    if (rc < 0) return LIBUSB_ERROR_IO;
    if (r.type != usbsim_msg::list_reply) return LIBUSB_ERROR_IO;
    body.swap(r.body);
  }
  usbsim_reader rd(body);
  uint32_t count = body.empty() ? 0 : rd.u32();
  if (count > 255) return LIBUSB_ERROR_IO;
  auto *out = new (std::nothrow) libusb_device *[count + 1] {};
  if (!out) return LIBUSB_ERROR_NO_MEM;

  pthread_mutex_lock(&ctx->mu);
  for (libusb_device *d : ctx->devices) d->gone = true;  // until listed again
  size_t n = 0;
  for (uint32_t i = 0; i < count && rd.ok(); i++) {
    uint32_t id = rd.u32();
    uint8_t bus = rd.u8();
    uint8_t address = rd.u8();
    std::span<const uint8_t> dd = rd.bytes(rd.u16());
    std::span<const uint8_t> cd = rd.bytes(rd.u16());
    if (!rd.ok()) break;
    libusb_device *dev = nullptr;
    for (libusb_device *d : ctx->devices)
      if (d->id == id) dev = d;
    if (!dev) {
      dev = new (std::nothrow) libusb_device{};
      if (!dev) break;
      dev->ctx = ctx;
      dev->id = id;
      dev->bus = bus;
      dev->address = address;
      dev->raw_device.assign(dd.begin(), dd.end());
      dev->raw_config.assign(cd.begin(), cd.end());
      ctx->devices.push_back(dev);
    }
    dev->gone = false;
    dev->refs++;
    out[n++] = dev;
  }
  bool bad = !rd.ok() || n != count;
  if (bad) {
    for (size_t i = 0; i < n; i++) standin_unref_locked(out[i]);
  }
  pthread_mutex_unlock(&ctx->mu);
  if (bad) {
    delete[] out;
    return LIBUSB_ERROR_IO;
  }
  *list = out;
  return static_cast<ssize_t>(n);
}

STANDIN_API void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device **p = list; *p; p++) libusb_unref_device(*p);
  delete[] list;
}

STANDIN_API libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  pthread_mutex_lock(&dev->ctx->mu);
  dev->refs++;
  pthread_mutex_unlock(&dev->ctx->mu);
  return dev;
}

STANDIN_API void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  if (!dev) return;
  libusb_context *ctx = dev->ctx;
  pthread_mutex_lock(&ctx->mu);
  standin_unref_locked(dev);
  pthread_mutex_unlock(&ctx->mu);
}

STANDIN_API int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                                         struct libusb_device_descriptor *desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  return standin_parse_device(dev->raw_device, desc);
}

STANDIN_API int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t index,
                                                         struct libusb_config_descriptor **config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;  // one configuration
  return standin_parse_config(dev->raw_config, config);
}

STANDIN_API int LIBUSB_CALL libusb_get_active_config_descriptor(
    libusb_device *dev, struct libusb_config_descriptor **config) {
  return libusb_get_config_descriptor(dev, 0, config);
}

STANDIN_API int LIBUSB_CALL libusb_get_config_descriptor_by_value(
    libusb_device *dev, uint8_t value, struct libusb_config_descriptor **config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->raw_config.size() < LIBUSB_DT_CONFIG_SIZE || dev->raw_config[5] != value)
    return LIBUSB_ERROR_NOT_FOUND;
  return standin_parse_config(dev->raw_config, config);
}

STANDIN_API void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
  standin_free_config(config);
}

STANDIN_API uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->bus; }
STANDIN_API uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) {
  return dev->address;
}
STANDIN_API uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return dev->address; }
STANDIN_API int LIBUSB_CALL libusb_get_device_speed(libusb_device *) { return LIBUSB_SPEED_FULL; }

STANDIN_API int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
  libusb_config_descriptor *cfg = nullptr;
  if (standin_parse_config(dev->raw_config, &cfg) != 0) return LIBUSB_ERROR_OTHER;
  int r = LIBUSB_ERROR_NOT_FOUND;
  for (int i = 0; i < cfg->bNumInterfaces && r < 0; i++) {
    const libusb_interface_descriptor &d = cfg->interface[i].altsetting[0];
    for (int e = 0; e < d.bNumEndpoints; e++)
      if (d.endpoint[e].bEndpointAddress == endpoint) r = d.endpoint[e].wMaxPacketSize;
  }
  standin_free_config(cfg);
  return r;
}

STANDIN_API int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **out) {
  if (!dev || !out) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_context *ctx = dev->ctx;
  pthread_mutex_lock(&ctx->mu);
  bool gone = dev->gone;
  pthread_mutex_unlock(&ctx->mu);
  if (gone) return LIBUSB_ERROR_NO_DEVICE;
  usbsim_writer w(usbsim_msg::open, 0);
  w.u32(dev->id);
  uint32_t hid = 0;
  int rc = standin_rpc_status(ctx, w, &hid);
  if (rc < 0) return rc;

  auto *h = new (std::nothrow) libusb_device_handle{};
  int efd = h ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (efd == -1) {
    delete h;
    usbsim_writer c(usbsim_msg::close, 0);
    c.u32(hid);
    (void)standin_rpc_status(ctx, c, nullptr);
    return LIBUSB_ERROR_NO_MEM;
  }
  h->ctx = ctx;
  h->dev = dev;
  h->id = hid;
  h->event_fd = efd;
  _fill_endpoints(h);
  pthread_mutex_lock(&ctx->mu);
  dev->refs++;
  ctx->handles.push_back(h);
  libusb_pollfd_added_cb added = ctx->added_cb;
  void *user = ctx->poll_user;
  pthread_mutex_unlock(&ctx->mu);
  if (added) added(efd, POLLIN, user);
  *out = h;
  return 0;
}

STANDIN_API void LIBUSB_CALL libusb_close(libusb_device_handle *h) {
  if (!h) return;
  libusb_context *ctx = h->ctx;
  usbsim_writer w(usbsim_msg::close, 0);
  w.u32(h->id);
  (void)standin_rpc_status(ctx, w, nullptr);
  pthread_mutex_lock(&ctx->mu);
  standin_drop_handle_transfers(ctx, h);
  for (size_t i = 0; i < ctx->handles.size(); i++)
    if (ctx->handles[i] == h) {
      ctx->handles.erase(ctx->handles.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  standin_unref_locked(h->dev);
  libusb_pollfd_removed_cb removed = ctx->removed_cb;
  void *user = ctx->poll_user;
  pthread_mutex_unlock(&ctx->mu);
  if (removed) removed(h->event_fd, user);
  ::close(h->event_fd);
  delete h;
}

STANDIN_API libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *h) { return h->dev; }

STANDIN_API libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx,
                                                                          uint16_t vendor,
                                                                          uint16_t product) {
  libusb_device **list = nullptr;
  if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
  libusb_device_handle *h = nullptr;
  for (libusb_device **p = list; *p; p++) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(*p, &d) == 0 && d.idVendor == vendor && d.idProduct == product) {
      if (libusb_open(*p, &h) != 0) h = nullptr;
      break;
    }
  }
  libusb_free_device_list(list, 1);
  return h;
}

STANDIN_API int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *h, int *config) {
  if (!h || !config) return LIBUSB_ERROR_INVALID_PARAM;
  *config = h->dev->raw_config.size() > 5 ? h->dev->raw_config[5] : 0;
  return 0;
}

STANDIN_API int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *h, int config) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  int cur = 0;
  (void)libusb_get_configuration(h, &cur);
  return config == cur ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

STANDIN_API int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int iface) {
  if (iface < 0 || iface > 255) return LIBUSB_ERROR_INVALID_PARAM;
  uint32_t alt = 0;
  int rc = _handle_rpc(h, usbsim_msg::claim, iface, -1, &alt);
  if (rc == 0) {
    pthread_mutex_lock(&h->ctx->mu);
    h->claimed[iface] = true;
    h->alt[iface] = static_cast<uint8_t>(alt);
    pthread_mutex_unlock(&h->ctx->mu);
  }
  return rc;
}

STANDIN_API int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int iface) {
  if (!h || iface < 0 || iface > 255) return LIBUSB_ERROR_INVALID_PARAM;
  pthread_mutex_lock(&h->ctx->mu);
  bool claimed = std::exchange(h->claimed[iface], false);
  pthread_mutex_unlock(&h->ctx->mu);
  if (!claimed) return LIBUSB_ERROR_NOT_FOUND;
  return _handle_rpc(h, usbsim_msg::release, iface, -1, nullptr);
}

STANDIN_API int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int iface,
                                                             int alt) {
  if (!h || iface < 0 || iface > 255 || alt < 0 || alt > 255) return LIBUSB_ERROR_INVALID_PARAM;
  if (!h->claimed[iface]) return LIBUSB_ERROR_NOT_FOUND;
  int rc = _handle_rpc(h, usbsim_msg::set_alt, iface, alt, nullptr);
  if (rc == 0) {
    pthread_mutex_lock(&h->ctx->mu);
    h->alt[iface] = static_cast<uint8_t>(alt);
    pthread_mutex_unlock(&h->ctx->mu);
  }
  return rc;
}

STANDIN_API int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char endpoint) {
  return _handle_rpc(h, usbsim_msg::clear_halt, endpoint, -1, nullptr);
}

STANDIN_API int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
STANDIN_API int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) {
  return LIBUSB_ERROR_NOT_FOUND;
}
STANDIN_API int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *, int) {
  return LIBUSB_ERROR_NOT_FOUND;
}
STANDIN_API int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int) {
  return 0;
}

// As the real library does it: the first language of string 0, then the
// string in that language, UTF-16 turned into ASCII with '?' for the rest.
STANDIN_API int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h,
                                                               uint8_t index, unsigned char *data,
                                                               int length) {
  if (index == 0 || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  unsigned char buf[255];
  int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                  LIBUSB_DT_STRING << 8, 0, buf, 4, 1000);
  if (r < 0) return r;
  if (r != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  uint16_t lang = static_cast<uint16_t>(buf[2] | buf[3] << 8);
  r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), lang, buf,
                              sizeof buf, 1000);
  if (r < 0) return r;
  if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  int di = 0;
  for (int si = 2; si + 1 < buf[0] && di < length - 1; si += 2) {
    unsigned w = buf[si] | buf[si + 1] << 8;
    data[di++] = w < 0x80 ? static_cast<unsigned char>(w) : '?';
  }
  data[di] = 0;
  return di;
}
