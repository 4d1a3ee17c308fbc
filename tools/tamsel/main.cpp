// tamsel: reads (u) or writes (d) the firmware of one USB RS-485 adapter
// through its boot mode, then restarts it and checks that it came back in
// normal mode. The adapter is chosen by its position among the attached
// adapters and found again by its serial number after every restart, since a
// re-enumerated device may take another place in the list.
#include <errno.h>
#include <libusb.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t k_vendor = 0xF055;
constexpr uint16_t k_product = 0xC52B;
constexpr uint8_t k_class = 255;
constexpr uint8_t k_boot_subclass = 3;
constexpr uint8_t k_boot_protocol = 4;
constexpr uint8_t k_restart_type = 0x40;  // vendor, host to device, device
constexpr uint8_t k_restart_request = 3;
constexpr uint16_t k_restart_boot = 0x81;
constexpr uint16_t k_restart_normal = 0x82;
constexpr unsigned k_control_timeout_ms = 2000;
constexpr unsigned k_zero_timeout_ms = 2000;
constexpr unsigned k_firmware_timeout_ms = 10000;
constexpr unsigned k_result_timeout_ms = 5000;
constexpr unsigned k_restart_wait_s = 2;
constexpr size_t k_firmware_max = 262144;
constexpr int k_result_room = 100;
constexpr int k_packet = 64;

constexpr const char *k_init = "_usb_under_init: ";
constexpr const char *k_restart = "_ensure_restart: ";

// The adapter being worked on.
struct _adapter {
  std::string serial;                  // how it is found again after a restart
  libusb_device *dev = nullptr;        // referenced
  libusb_device_handle *h = nullptr;
  bool claimed = false;
  uint8_t ep_in = 0;
  uint8_t ep_out = 0;
};

bool _is_adapter(const libusb_device_descriptor &d) {
  return d.idVendor == k_vendor && d.idProduct == k_product;
}

void _forget(_adapter *a) {
  if (a->h) {
    if (a->claimed) libusb_release_interface(a->h, 0);
    libusb_close(a->h);
  }
  if (a->dev) libusb_unref_device(a->dev);
  a->h = nullptr;
  a->dev = nullptr;
  a->claimed = false;
}

// The serial-number string of an opened adapter; false (with a message)
// when it cannot be read or is empty.
bool _read_serial(libusb_device_handle *h, const libusb_device_descriptor &d, std::string *out) {
  if (d.iSerialNumber == 0) {
    fprintf(stderr, "%susb device has no serial number\r\n", k_init);
    return false;
  }
  unsigned char buf[256];
  int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf);
  if (n < 0) {
    fprintf(stderr, "%sget serial number failed: %s\r\n", k_init, libusb_error_name(n));
    return false;
  }
  if (n == 0) {
    fprintf(stderr, "%susb device has no serial number\r\n", k_init);
    return false;
  }
  out->assign(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  return true;
}

// The index-th adapter of the list, or the one with the serial number when
// `serial` is not empty. Returns a referenced device or null (with a message
// for a descriptor that cannot be read).
libusb_device *_select(libusb_device **list, unsigned index, const std::string &serial,
                       const char *prefix) {
  unsigned count = 0;
  for (libusb_device **p = list; *p; p++) {
    libusb_device_descriptor d;
    int rc = libusb_get_device_descriptor(*p, &d);
    if (rc < 0) {
      fprintf(stderr, "%sget usb device descriptor failed: %s\r\n", prefix, libusb_error_name(rc));
      return nullptr;
    }
    if (!_is_adapter(d)) continue;
    if (serial.empty()) {
      if (count++ == index) return libusb_ref_device(*p);
      continue;
    }
    libusb_device_handle *h = nullptr;
    if (d.iSerialNumber == 0 || libusb_open(*p, &h) < 0) continue;
    unsigned char buf[256];
    int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof buf);
    libusb_close(h);
    if (n > 0 && serial.compare(0, std::string::npos, reinterpret_cast<char *>(buf),
                                static_cast<size_t>(n)) == 0)
      return libusb_ref_device(*p);
  }
  return nullptr;
}

// Checks interface 0, alternate setting 0 of configuration 0: returns 1 in
// boot mode, 0 in normal mode, -1 after a message. *cfg is to be freed.
int _mode(libusb_device *dev, const char *prefix, libusb_config_descriptor **cfg) {
  int rc = libusb_get_config_descriptor(dev, 0, cfg);
  if (rc < 0) {
    fprintf(stderr, "%sget usb config descriptor failed: %s\r\n", prefix, libusb_error_name(rc));
    *cfg = nullptr;
    return -1;
  }
  if ((*cfg)->bNumInterfaces == 0 || (*cfg)->interface[0].num_altsetting == 0) {
    fprintf(stderr, "%susb device has no interface\r\n", prefix);
    return -1;
  }
  const libusb_interface_descriptor &alt = (*cfg)->interface[0].altsetting[0];
  if (alt.bInterfaceClass != k_class) {
    fprintf(stderr, "%sinterface class(%d) not match desired: %d\r\n", prefix, alt.bInterfaceClass,
            k_class);
    return -1;
  }
  return alt.bInterfaceSubClass == k_boot_subclass && alt.bInterfaceProtocol == k_boot_protocol;
}

// The boot mode's endpoints: one bulk IN and one bulk OUT of 64 octets.
bool _boot_endpoints(const libusb_interface_descriptor &alt, _adapter *a) {
  if (alt.bNumEndpoints != 2) {
    fprintf(stderr, "%snum of endpoints(%d) isn't 2\r\n", k_init, alt.bNumEndpoints);
    return false;
  }
  const libusb_endpoint_descriptor *e = alt.endpoint;
  if (((e[0].bEndpointAddress ^ e[1].bEndpointAddress) & LIBUSB_ENDPOINT_IN) == 0) {
    fprintf(stderr, "%sendpoints should be 1 in 1 out\r\n", k_init);
    return false;
  }
  for (int i = 0; i < 2; i++)
    if ((e[i].bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK || e[i].wMaxPacketSize != k_packet) {
      fprintf(stderr, "%sendpoints(%d) isn't bulk with 64 max packet size\r\n", k_init,
              e[i].bEndpointAddress);
      return false;
    }
  bool first_in = (e[0].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
  a->ep_in = e[first_in ? 0 : 1].bEndpointAddress;
  a->ep_out = e[first_in ? 1 : 0].bEndpointAddress;
  return true;
}

// Sends a restart request; a device that left before answering counts as done.
int _send_restart(libusb_device_handle *h, uint16_t value) {
  int rc = libusb_control_transfer(h, k_restart_type, k_restart_request, value, 0, nullptr, 0,
                                   k_control_timeout_ms);
  return rc == LIBUSB_ERROR_NO_DEVICE ? 0 : rc;
}

enum class _init_result { ok, failed, failed_in_boot };

// Brings the adapter into boot mode, opened with interface 0 claimed.
_init_result _usb_under_init(unsigned index, _adapter *a) {
  bool restarted = false;
  for (;;) {
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    if (n < 0) {
      fprintf(stderr, "%sget usb device list failed: %s\r\n", k_init,
              libusb_error_name(static_cast<int>(n)));
      return _init_result::failed;
    }
    a->dev = _select(list, index, restarted ? a->serial : std::string(), k_init);
    libusb_free_device_list(list, 1);
    if (!a->dev) {
      fprintf(stderr, restarted ? "%susb device not found after IAP restart\r\n"
                                : "%susb device not found\r\n",
              k_init);
      return _init_result::failed;
    }
    libusb_device_descriptor d;
    int rc = libusb_get_device_descriptor(a->dev, &d);
    if (rc < 0) {
      fprintf(stderr, "%sget usb device descriptor failed: %s\r\n", k_init, libusb_error_name(rc));
      return _init_result::failed;
    }
    libusb_config_descriptor *cfg = nullptr;
    int boot = _mode(a->dev, k_init, &cfg);
    if (boot < 0) {
      libusb_free_config_descriptor(cfg);
      return _init_result::failed;
    }
    if (!boot) {
      libusb_free_config_descriptor(cfg);
      if (restarted) {
        fprintf(stderr, "after restart, can not enter IAP\n");
        return _init_result::failed;
      }
      if (d.iSerialNumber == 0) {
        fprintf(stderr, "%susb device has no serial number\r\n", k_init);
        return _init_result::failed;
      }
      rc = libusb_open(a->dev, &a->h);
      if (rc < 0) {
        fprintf(stderr, "%stry iap restart, open failed: %s\r\n", k_init, libusb_error_name(rc));
        return _init_result::failed;
      }
      if (!_read_serial(a->h, d, &a->serial)) return _init_result::failed;
      rc = _send_restart(a->h, k_restart_boot);
      if (rc < 0) {
        fprintf(stderr, "%ssend iap restart failed: %s\r\n", k_init, libusb_error_name(rc));
        return _init_result::failed;
      }
      _forget(a);
      sleep(k_restart_wait_s);
      restarted = true;
      continue;
    }

    // In boot mode: from here a failure still restarts the adapter, unless it
    // cannot be opened or another program holds its interface, whose transfer
    // a restart would cut short.
    bool ok = _boot_endpoints(cfg->interface[0].altsetting[0], a);
    libusb_free_config_descriptor(cfg);
    if (!ok) return _init_result::failed_in_boot;
    rc = libusb_open(a->dev, &a->h);
    if (rc < 0) {
      fprintf(stderr, "%sopen failed: %s\r\n", k_init, libusb_error_name(rc));
      return _init_result::failed;
    }
    if (a->serial.empty() && !_read_serial(a->h, d, &a->serial)) return _init_result::failed_in_boot;
    rc = libusb_claim_interface(a->h, 0);
    if (rc < 0) {
      fprintf(stderr, "%sclaim interface failed: %s\r\n", k_init, libusb_error_name(rc));
      return _init_result::failed;
    }
    a->claimed = true;
    return _init_result::ok;
  }
}

// Restarts the adapter into normal mode and checks that it came back so.
// Returns 0 or 1.
int _ensure_restart(_adapter *a) {
  if (!a->h) {
    int rc = libusb_open(a->dev, &a->h);
    if (rc < 0) {
      fprintf(stderr, "%sopen failed: %s\r\n", k_restart, libusb_error_name(rc));
      return 1;
    }
  }
  int rc = _send_restart(a->h, k_restart_normal);
  _forget(a);
  if (rc < 0) {
    fprintf(stderr, "%ssend restart failed: %s\r\n", k_restart, libusb_error_name(rc));
    return 1;
  }
  if (a->serial.empty()) return 1;  // its serial could not be read: it cannot be found again
  sleep(k_restart_wait_s);
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(nullptr, &list);
  if (n < 0) {
    fprintf(stderr, "%sget usb device list failed: %s\r\n", k_restart,
            libusb_error_name(static_cast<int>(n)));
    return 1;
  }
  libusb_device *dev = _select(list, 0, a->serial, k_restart);
  libusb_free_device_list(list, 1);
  if (!dev) {
    fprintf(stderr, "%susb device not found after restart\r\n", k_restart);
    return 1;
  }
  libusb_config_descriptor *cfg = nullptr;
  int boot = _mode(dev, k_restart, &cfg);
  libusb_free_config_descriptor(cfg);
  libusb_unref_device(dev);
  if (boot < 0) return 1;
  if (boot) {
    fprintf(stderr, "after restart, it is still in IAP\n");
    return 1;
  }
  return 0;
}

bool _write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the firmware from the adapter to standard output. Returns 0 or 1.
int _upload(_adapter *a) {
  int n = 0;
  int rc = libusb_bulk_transfer(a->h, a->ep_out, nullptr, 0, &n, k_zero_timeout_ms);
  if (rc < 0) {
    fprintf(stderr, "write zero failed: %s\r\n", libusb_error_name(rc));
    return 1;
  }
  std::vector<unsigned char> buf(k_firmware_max);
  rc = libusb_bulk_transfer(a->h, a->ep_in, buf.data(), static_cast<int>(buf.size()), &n,
                            k_firmware_timeout_ms);
  if (rc < 0) {
    fprintf(stderr, "read firmware failed: %s\r\n", libusb_error_name(rc));
    return 1;
  }
  if (!_write_all(STDOUT_FILENO, buf.data(), static_cast<size_t>(n))) {
    fprintf(stderr, "write firmware to standard output failed: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

// Writes the image to the adapter and checks its answer. Returns 0 or 1.
int _download(_adapter *a, std::vector<unsigned char> &image) {
  int n = 0;
  int len = static_cast<int>(image.size());
  int rc = libusb_bulk_transfer(a->h, a->ep_out, image.data(), len, &n, k_firmware_timeout_ms);
  if (rc < 0) {
    fprintf(stderr, "write firmware failed: %s\r\n", libusb_error_name(rc));
    return 1;
  }
  if (n < len) {
    fprintf(stderr, "write firmware not completed\n");
    return 1;
  }
  if (len % k_packet == 0) {
    rc = libusb_bulk_transfer(a->h, a->ep_out, nullptr, 0, &n, k_zero_timeout_ms);
    if (rc < 0) {
      fprintf(stderr, "write firmware padding failed: %s\r\n", libusb_error_name(rc));
      return 1;
    }
  }
  unsigned char result[k_result_room];
  rc = libusb_bulk_transfer(a->h, a->ep_in, result, k_result_room, &n, k_result_timeout_ms);
  if (rc < 0) {
    fprintf(stderr, "get write result failed: %s\r\n", libusb_error_name(rc));
    return 1;
  }
  if (n != 1) {
    fprintf(stderr, "unknwon write result\n");
    return 1;
  }
  if (result[0] != 0) {
    fprintf(stderr, "write failed: %d\n", result[0]);
    return 1;
  }
  return 0;
}

// Standard input, at most 256 KB. Returns 0 or 1 (with a message).
int _read_image(std::vector<unsigned char> *image) {
  image->resize(k_firmware_max + 1);
  size_t got = 0;
  while (got < image->size()) {
    ssize_t r = ::read(STDIN_FILENO, image->data() + got, image->size() - got);
    if (r == -1 && errno == EINTR) continue;
    if (r == -1) {
      fprintf(stderr, "read firmware failed\n");
      return 1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > k_firmware_max) {
    fprintf(stderr, "too large firmware, not more than 256KB is supported\n");
    return 1;
  }
  // An empty write cannot be told from a read request by the boot loader.
  if (got == 0) {
    fprintf(stderr, "empty firmware is refused\n");
    return 1;
  }
  image->resize(got);
  return 0;
}

int _usage() {
  static constexpr char k_usage[] =
      "Usage: tamsel device_index [ud]\n"
      "Example: tamsel 0 u     upload device 0 firmware\n"
      "Example: tamsel 1 d     download device 1 firmware\n";
  return _write_all(STDOUT_FILENO, reinterpret_cast<const unsigned char *>(k_usage),
                    sizeof k_usage - 1)
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return _usage();
  const char *arg = argv[1];
  bool digits = *arg != '\0';
  for (const char *p = arg; *p; p++) digits = digits && isdigit(static_cast<unsigned char>(*p));
  if (!digits) {
    fprintf(stderr, "invalid device index: %s\n", arg);
    return 1;
  }
  errno = 0;
  unsigned long index = strtoul(arg, nullptr, 10);
  if (errno == ERANGE || index > 255) {
    fprintf(stderr, "too large device index: %lu\n", index);
    return 1;
  }
  const char *act = argv[2];
  bool upload = strcmp(act, "u") == 0 || strcmp(act, "U") == 0;
  bool download = strcmp(act, "d") == 0 || strcmp(act, "D") == 0;
  if (!upload && !download) {
    fprintf(stderr, "invalid action: %s\n", act);
    return 1;
  }
  // A closed output must end in an error message and a restart, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::vector<unsigned char> image;
  if (download && _read_image(&image) != 0) return 1;

  int rc = libusb_init(nullptr);
  if (rc < 0) {
    fprintf(stderr, "%sinit ctx failed: %s\r\n", k_init, libusb_error_name(rc));
    return 1;
  }
  _adapter a;
  int status = 1;
  switch (_usb_under_init(static_cast<unsigned>(index), &a)) {
    case _init_result::ok: {
      int moved = upload ? _upload(&a) : _download(&a, image);
      int restarted = _ensure_restart(&a);
      status = moved == 0 && restarted == 0 ? 0 : 1;
      break;
    }
    case _init_result::failed_in_boot:
      (void)_ensure_restart(&a);
      break;
    case _init_result::failed:
      break;
  }
  _forget(&a);
  libusb_exit(nullptr);
  return status;
}
