// rs485scan: lists the RS-485 interfaces of the attached USB adapters and
// prints resource.conf's document with its RS485-n resources replaced by
// fresh ones. Writes no file. Standard output carries the document and
// nothing else, so it can be redirected into resource.conf: every message
// goes to standard error, and a failed scan prints no document at all (one
// stripped of every RS-485 resource would cut every port at the next start).
#include <libusb.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/util_file.h"

#ifndef LOG_LEVEL_RS485SCAN
#define LOG_LEVEL_RS485SCAN LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_RS485SCAN;
constexpr uint16_t k_vendor = 0xF055;
constexpr uint16_t k_product = 0xC52B;
constexpr int k_class = 255;
constexpr int k_serial_room = 1024;
constexpr const char k_rs485_prefix[] = "RS485-";

void _usage(const char *prog) { fprintf(stderr, "Usage: %s resource_conf_file\r\n", prog); }

// A member name of the form RS485-<digits>, digits to the end.
bool _is_rs485_key(const char *key) {
  if (!key || strncmp(key, k_rs485_prefix, sizeof k_rs485_prefix - 1) != 0) return false;
  const char *p = key + sizeof k_rs485_prefix - 1;
  if (*p == '\0') return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool _add_number(json_item_t *obj, const char *key, double v) {
  json_item_t *n = json_create_number(v);
  if (json_add_item_to_object(obj, key, n)) return true;
  json_delete(n);
  return false;
}

bool _append_number(json_item_t *array, double v) {
  json_item_t *n = json_create_number(v);
  if (json_add_item_to_array(array, n)) return true;
  json_delete(n);
  return false;
}

// The serial-number string of an adapter into serial (empty when the adapter
// names none). False with the error line of `func`.
bool _read_serial(libusb_device *dev, const libusb_device_descriptor &d, char *serial,
                  const char *func) {
  serial[0] = '\0';
  libusb_device_handle *h = nullptr;
  int r = libusb_open(dev, &h);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, func, "libusb_open failed: %s", libusb_strerror(r));
    return false;
  }
  bool ok = true;
  // Index 0 is the language table: an adapter without a serial-number string
  // is still an adapter, whose resources do not depend on it.
  if (d.iSerialNumber != 0) {
    r = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, reinterpret_cast<unsigned char *>(serial),
                                           k_serial_room);
    // These two lines end in a bare newline, unlike the others.
    if (r < 0) {
      log_raw("[ERROR]%s: libusb get string descriptor failed: %s\n", func, libusb_strerror(r));
      ok = false;
    } else if (r >= k_serial_room) {
      log_raw("[ERROR]%s: get string descriptor overflow(%d)\n", func, r);
      ok = false;
    } else {
      serial[r] = '\0';
    }
  }
  libusb_close(h);
  return ok;
}

// The scan object of one adapter: "index", "serial", "interface" (the
// subclass of each interface's first setting) and "number" (that
// interface's number, which names it in the resource). None with an error line.
json_item_t *_scan_adapter(libusb_device *dev, const libusb_device_descriptor &d, int index,
                           const char *func) {
  json_item_t *obj = json_create_object();
  if (!obj || !_add_number(obj, "index", index)) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    json_delete(obj);
    return nullptr;
  }
  char serial[k_serial_room];
  if (!_read_serial(dev, d, serial, func)) {
    json_delete(obj);
    return nullptr;
  }
  json_item_t *subclasses = json_create_array();
  json_item_t *numbers = json_create_array();
  json_item_t *text = json_create_string(serial);
  bool ok = json_add_item_to_object(obj, "serial", text);
  if (!ok) json_delete(text);
  ok = ok && json_add_item_to_object(obj, "interface", subclasses);
  if (!ok) json_delete(subclasses);
  ok = ok && json_add_item_to_object(obj, "number", numbers);
  if (!ok) {
    json_delete(numbers);
    json_delete(obj);
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    return nullptr;
  }
  libusb_config_descriptor *cfg = nullptr;
  int r = libusb_get_config_descriptor(dev, 0, &cfg);
  if (r < 0) {
    LOG_ERROR_AS(k_log_level, func, "get usb config descriptor failed: %s", libusb_strerror(r));
    json_delete(obj);
    return nullptr;
  }
  for (int i = 0; i < cfg->bNumInterfaces && obj; i++) {
    const libusb_interface &itf = cfg->interface[i];
    if (itf.num_altsetting <= 0) continue;
    const libusb_interface_descriptor &alt = itf.altsetting[0];
    if (alt.bInterfaceClass != k_class) {
      LOG_ERROR_AS(k_log_level, func, "interface class(%d) not match desired: %d", alt.bInterfaceClass,
                k_class);
    } else if (_append_number(subclasses, alt.bInterfaceSubClass) &&
               _append_number(numbers, alt.bInterfaceNumber)) {
      continue;
    } else {
      LOG_ERROR_AS(k_log_level, func, "not enough memory");
    }
    json_delete(obj);
    obj = nullptr;
  }
  libusb_free_config_descriptor(cfg);
  return obj;
}

bool _write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The adapters in the library's list order, or none when the scan failed.
json_item_t *usb_serial_query() noexcept {
  libusb_context *ctx = nullptr;
  int r = libusb_init(&ctx);
  if (r < 0) {
    LOG_ERROR(k_log_level, "init ctx failed: %s", libusb_strerror(r));
    return nullptr;
  }
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    LOG_ERROR(k_log_level, "get usb device list failed: %s", libusb_strerror(static_cast<int>(n)));
    libusb_exit(ctx);
    return nullptr;
  }
  json_item_t *result = json_create_array();
  if (!result) LOG_ERROR(k_log_level, "not enough memory");
  int index = 0;
  for (ssize_t i = 0; i < n && result; i++) {
    libusb_device_descriptor d;
    r = libusb_get_device_descriptor(list[i], &d);
    json_item_t *adapter = nullptr;
    if (r < 0) {
      LOG_ERROR(k_log_level, "get usb device descriptor failed: %s", libusb_strerror(r));
    } else if (d.idVendor != k_vendor || d.idProduct != k_product) {
      continue;
    } else {
      adapter = _scan_adapter(list[i], d, index++, __func__);
      if (adapter && json_add_item_to_array(result, adapter)) continue;
      if (adapter) LOG_ERROR(k_log_level, "not enough memory");
    }
    json_delete(adapter);
    json_delete(result);
    result = nullptr;
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return result;
}

// One resource {"type": "USB", "ifname": "<index>:<interface>"} for each
// interface of subclass 0, named RS485-1, RS485-2, ... in scan order; none
// when the scan failed.
json_item_t *mstp_get_resource() noexcept {
  json_item_t *scan = usb_serial_query();
  if (!json_is_array(scan)) {
    LOG_ERROR(k_log_level, "get usb serial info failed");
    json_delete(scan);
    return nullptr;
  }
  json_item_t *res = json_create_object();
  if (!res) LOG_ERROR(k_log_level, "not enough memory");
  int n = 1;
  for (json_item_t *adapter = json_first_child(scan); adapter && res; adapter = json_next(adapter)) {
    const json_item_t *index = json_get_object_item(adapter, "index");
    if (!json_is_number(index)) {
      LOG_ERROR(k_log_level, "invalid index from usb serial info");
      json_delete(res);
      res = nullptr;
      break;
    }
    const int dev = json_get_int(index);
    const json_item_t *subclasses = json_get_object_item(adapter, "interface");
    const json_item_t *numbers = json_get_object_item(adapter, "number");
    if (!json_is_array(subclasses)) {
      LOG_ERROR(k_log_level, "invalid interface for device %d", dev);
      json_delete(res);
      res = nullptr;
      break;
    }
    size_t p = 0;
    for (const json_item_t *sub = json_first_child(subclasses); sub && res;
         sub = json_next(sub), p++) {
      if (!json_is_number(sub)) {
        LOG_ERROR(k_log_level, "invalid subclass from device %d", dev);
        json_delete(res);
        res = nullptr;
        break;
      }
      if (json_get_int(sub) != 0) continue;
      const json_item_t *num = json_get_array_item(numbers, p);
      const int iface = json_is_number(num) ? json_get_int(num) : static_cast<int>(p);
      char name[32], ifname[32];
      snprintf(name, sizeof name, "RS485-%d", n);
      snprintf(ifname, sizeof ifname, "%d:%d", dev, iface);
      json_item_t *r = json_create_object();
      json_item_t *type = json_create_string("USB");
      json_item_t *text = json_create_string(ifname);
      bool ok = json_add_item_to_object(r, "type", type);
      if (!ok) json_delete(type);
      ok = ok && json_add_item_to_object(r, "ifname", text);
      if (!ok) json_delete(text);
      ok = ok && json_add_item_to_object(res, name, r);
      if (!ok) {
        json_delete(r);
        LOG_ERROR(k_log_level, "not enough memory");
        json_delete(res);
        res = nullptr;
        break;
      }
      n++;
    }
  }
  json_delete(scan);
  return res;
}

int main(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "rs485scan";
  if (argc != 2) {
    _usage(prog);
    return 1;
  }
  // The log lines, ours and the file functions', are written to descriptor
  // 1: point it at standard error and keep the real output for the document.
  const int doc_fd = dup(STDOUT_FILENO);
  if (doc_fd == -1 || dup2(STDERR_FILENO, STDOUT_FILENO) == -1) {
    fprintf(stderr, "redirect standard output failed: %s\r\n", strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  json_item_t *doc = load_json_file(argv[1], true, JSON_NO_ITEM_LIMIT, true);
  // The daemon takes only an object; anything else is refused rather than replaced.
  if (!json_is_object(doc)) {
    json_delete(doc);
    _usage(prog);
    fputs("invalid resource config file\r\n", stderr);
    return 1;
  }
  json_item_t *fresh = mstp_get_resource();
  if (!fresh) {
    json_delete(doc);
    return 1;
  }
  for (json_item_t *member : json_children(doc))
    if (_is_rs485_key(member->key)) json_delete(member);
  (void)json_merge_object(doc, fresh, 0);
  json_delete(fresh);
  char *text = json_print(doc);
  json_delete(doc);
  if (!text) {
    fputs("print document failed: not enough memory\r\n", stderr);
    return 1;
  }
  const bool ok = _write_all(doc_fd, text, strlen(text)) && _write_all(doc_fd, "\r\n", 2);
  const int e = errno;
  free(text);
  if (!ok) {
    fprintf(stderr, "write standard output failed: %s\r\n", strerror(e));
    return 1;
  }
  return 0;
}
