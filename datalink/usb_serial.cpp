// USB adapter access: opening an adapter interface, asynchronous transfers
// whose completions run on the loop that watches the device's descriptor,
// cancellation and teardown. The rules callers rely on are in usb_serial.h.
#include "datalink/usb_serial.h"

#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/bytes.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/resource.h"

#ifndef LOG_LEVEL_USB_SERIAL
#define LOG_LEVEL_USB_SERIAL LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_USB_SERIAL;

// Vendor request, host to device, to an interface.
constexpr uint8_t k_request_type = 0x41;
constexpr unsigned k_disable_timeout_ms = 2000;
// A stalled transfer is retried this often after clearing the halt; then the
// transfer is given up, so a wedged endpoint cannot spin the real-time loop.
constexpr uint8_t k_stall_retries = 3;
// Event handling that keeps failing on a ready descriptor counts as a lost device.
constexpr uint8_t k_event_errors_max = 16;
// Teardown waits this long for the completions of cancelled transfers.
constexpr int64_t k_drain_ms = 2000;
constexpr long k_drain_step_us = 20000;

}  // namespace

enum class usb_xfr_kind_t : uint8_t { in = 0, out = 1, control = 2 };
constexpr int k_kinds = 3;

// One transfer in flight, freed with it.
struct xfr_user_data_t {
  list_link_t link;
  libusb_transfer *xfr = nullptr;
  usb_serial_t *serial = nullptr;
  uint8_t *setup = nullptr;  // control: setup packet and data, owned
  uint32_t gen = 0;          // the serial's cancel generation at submission
  usb_xfr_kind_t kind = usb_xfr_kind_t::in;
  uint8_t stalls = 0;        // consecutive stalls
};

struct usb_serial_t {
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  uint8_t index = 0;  // position among the attached adapters
  uint8_t iface = 0;  // interface number
  uint8_t async = 0;
  uint8_t ep_out = 0;
  uint8_t ep_in = 0;
  uint8_t alt = 0;  // the selected alternate setting
  libusb_context *ctx = nullptr;
  libusb_device_handle *handle = nullptr;
  el_t *loop = nullptr;
  el_watch_t watch;
  el_task_t fail_task;  // tells the owner of a lost device on the loop
  int poll_fd = -1;     // as announced while opening
  short poll_events = 0;
  uint8_t event_errors = 0;  // consecutive failed event handling (loop thread only)
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Below under the mutex.
  usb_serial_read_cb_t read_cb = nullptr;
  usb_serial_write_cb_t write_cb = nullptr;
  usb_serial_control_cb_t control_cb = nullptr;
  usb_serial_fail_cb_t fail_cb = nullptr;
  void *user = nullptr;
  int count[k_kinds] = {};
  list_link_t lists[k_kinds];
  uint32_t gen = 0;     // raised by every cancel
  uint8_t closing = 0;  // destroy has begun: completions are only freed
  uint8_t gone = 0;     // the device disappeared
};

namespace {

int _k(usb_xfr_kind_t kind) { return static_cast<int>(kind); }

void _xfr_free(xfr_user_data_t *x) noexcept {
  libusb_free_transfer(x->xfr);
  delete[] x->setup;
  delete x;
}

// A transfer and its node, or none with the error line of `func`.
xfr_user_data_t *_xfr_new(usb_serial_t *s, usb_xfr_kind_t kind, const char *func) noexcept {
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (!t) {
    LOG_ERROR_AS(k_log_level, func, "alloc transfer failed");
    return nullptr;
  }
  auto *x = new (std::nothrow) xfr_user_data_t{};
  if (!x) {
    libusb_free_transfer(t);
    LOG_ERROR_AS(k_log_level, func, "malloc xfr_user_data_t failed");
    return nullptr;
  }
  x->xfr = t;
  x->serial = s;
  x->kind = kind;
  return x;
}

// Under the mutex: marks the device gone. True for the first report, which
// the caller passes on with _report_gone (without the mutex).
bool _gone_nolock(usb_serial_t *s) noexcept {
  if (s->gone) return false;
  s->gone = 1;
  return !s->closing;
}

void _fail_task_handler(el_task_t *task) noexcept {
  usb_serial_t *s = container_of(task, &usb_serial_t::fail_task);
  usb_serial_fail_cb_t cb;
  void *user;
  {
    mutex_guard guard(&s->mutex);
    if (s->closing) return;
    cb = s->fail_cb;
    user = s->user;
  }
  if (cb) cb(user, -ENODEV);
}

// Once per device: the error line, and the owner is told on the loop (the
// caller may be any thread, maybe under the owner's mutex).
void _report_gone(usb_serial_t *s, const char *func) noexcept {
  LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) device gone", s->index, s->iface);
  (void)el_defer_task(s->loop, &s->fail_task, _fail_task_handler);
}

// Links and submits one or two transfers under the mutex, so a closing
// zero-length packet follows its data with nothing in between. 0, -ENODEV or
// -1; on failure every node given is freed (a first transfer already in
// flight stays there).
int _queue(usb_serial_t *s, xfr_user_data_t *x, xfr_user_data_t *zlp, const char *func) noexcept {
  int r = 0;
  bool report = false;
  xfr_user_data_t *failed = nullptr;
  {
    mutex_guard guard(&s->mutex);
    if (s->gone) {
      r = LIBUSB_ERROR_NO_DEVICE;
      failed = x;
    }
    for (xfr_user_data_t *n : {x, zlp}) {
      if (!n || failed) continue;
      n->gen = s->gen;
      list_push_tail(&s->lists[_k(n->kind)], &n->link);
      s->count[_k(n->kind)]++;
      r = libusb_submit_transfer(n->xfr);
      if (r < 0) {
        list_remove(&n->link);
        s->count[_k(n->kind)]--;
        failed = n;
        if (r == LIBUSB_ERROR_NO_DEVICE) report = _gone_nolock(s);
      }
    }
  }
  if (!failed) return 0;
  if (failed == x && zlp) _xfr_free(zlp);
  _xfr_free(failed);
  if (r == LIBUSB_ERROR_NO_DEVICE) {
    if (report) _report_gone(s, func);
    return -ENODEV;
  }
  LOG_ERROR_AS(k_log_level, func, "submit transfer failed: %s", libusb_strerror(r));
  return -1;
}

void _tell_fail(usb_serial_t *s, int err) noexcept {
  if (s->fail_cb) s->fail_cb(s->user, err);
}

// Submits a completed transfer again (loop thread, mutex not held); it is
// freed instead when it belongs to a cancelled generation or a closing serial.
void _resubmit(usb_serial_t *s, xfr_user_data_t *x, const char *func, bool after_stall) noexcept {
  int r = 0;
  bool report = false;
  {
    mutex_guard guard(&s->mutex);
    if (s->closing || s->gone || x->gen != s->gen) {
      r = 1;
    } else {
      list_push_tail(&s->lists[_k(x->kind)], &x->link);
      s->count[_k(x->kind)]++;
      r = libusb_submit_transfer(x->xfr);
      if (r < 0) {
        list_remove(&x->link);
        s->count[_k(x->kind)]--;
        if (r == LIBUSB_ERROR_NO_DEVICE) report = _gone_nolock(s);
      }
    }
  }
  if (r == 0) return;
  _xfr_free(x);
  if (r > 0) return;
  if (r == LIBUSB_ERROR_NO_DEVICE) {
    if (report) _report_gone(s, func);
    return;
  }
  if (after_stall)
    LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) re-submit after stall failed: %s", s->index, s->iface,
                 libusb_strerror(r));
  else
    LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) re-submit transfer failed: %s", s->index, s->iface,
                 libusb_strerror(r));
  _tell_fail(s, -EIO);
}

// One line about a transfer, an error or a debug line: "rx/tx N byte(s)
// <what>" or "control req(R) value(V) <what>".
void _xfr_line(bool error, const char *func, const usb_serial_t *s, const xfr_user_data_t *x,
               const char *what) noexcept {
  const libusb_transfer *t = x->xfr;
  if (x->kind == usb_xfr_kind_t::control) {
    const int req = t->buffer[1];
    const int value = bytes_get_le16(t->buffer + 2);
    if (error)
      LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) control req(%d) value(%d) %s", s->index, s->iface, req, value, what);
    else
      LOG_DEBUG_AS(k_log_level, func, "usb(%u:%u) control req(%d) value(%d) %s", s->index, s->iface, req, value, what);
    return;
  }
  const char *dir = x->kind == usb_xfr_kind_t::in ? "rx" : "tx";
  if (error)
    LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) %s %d byte(s) %s", s->index, s->iface, dir, t->length, what);
  else
    LOG_DEBUG_AS(k_log_level, func, "usb(%u:%u) %s %d byte(s) %s", s->index, s->iface, dir, t->length, what);
}

// The completion of every transfer, on the thread handling the library's
// events (the loop's, or a closing serial's teardown).
void _complete(libusb_transfer *t, const char *func) noexcept {
  auto *x = static_cast<xfr_user_data_t *>(t->user_data);
  usb_serial_t *s = x->serial;
  const int k = _k(x->kind);
  bool stale;
  usb_serial_read_cb_t read_cb;
  usb_serial_write_cb_t write_cb;
  usb_serial_control_cb_t control_cb;
  void *user;
  {
    mutex_guard guard(&s->mutex);
    list_remove(&x->link);
    s->count[k]--;
    stale = s->closing || x->gen != s->gen;
    read_cb = s->read_cb;
    write_cb = s->write_cb;
    control_cb = s->control_cb;
    user = s->user;
  }
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: {
      if (x->kind == usb_xfr_kind_t::in)
        LOG_DEBUG_AS(k_log_level, func, "usb(%u:%u) rx %d bytes completed", s->index, s->iface,
                     t->actual_length);
      else if (x->kind == usb_xfr_kind_t::out)
        LOG_DEBUG_AS(k_log_level, func, "usb(%u:%u) tx %d byte(s) completed", s->index, s->iface,
                     t->actual_length);
      else if (k_log_level >= LOG_LVL_DEBUG)
        _xfr_line(false, func, s, x, "completed");
      x->stalls = 0;
      if (stale) break;
      int again = 0;
      switch (x->kind) {
        case usb_xfr_kind_t::in:
          if (read_cb) again = read_cb(user, t->buffer, t->actual_length);
          break;
        case usb_xfr_kind_t::out:
          if (write_cb) again = write_cb(user, t->buffer, t->actual_length);
          break;
        case usb_xfr_kind_t::control:
          if (control_cb)
            again = control_cb(user, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, t->actual_length);
          break;
      }
      if (again) {
        _resubmit(s, x, func, false);
        return;
      }
      break;
    }
    case LIBUSB_TRANSFER_STALL: {
      if (stale) break;
      if (x->stalls >= k_stall_retries) {
        char what[48];
        snprintf(what, sizeof what, "still stalled after %d retries", k_stall_retries);
        _xfr_line(true, func, s, x, what);
        _xfr_free(x);
        _tell_fail(s, -EPIPE);
        return;
      }
      x->stalls++;
      if (x->kind == usb_xfr_kind_t::control) {
        // The default pipe recovers by itself with the next setup packet.
        if (k_log_level >= LOG_LVL_DEBUG) _xfr_line(false, func, s, x, "stalled, retry");
      } else {
        _xfr_line(true, func, s, x, "stalled, retry");
        const int r = libusb_clear_halt(s->handle, t->endpoint);
        if (r < 0)
          LOG_ERROR_AS(k_log_level, func, "usb(%u:%u) clear halt of ep(0x%02x) failed: %s", s->index,
                       s->iface, t->endpoint, libusb_strerror(r));
      }
      _resubmit(s, x, func, true);
      return;
    }
    case LIBUSB_TRANSFER_CANCELLED:
      if (k_log_level >= LOG_LVL_DEBUG) _xfr_line(false, func, s, x, "cancelled");
      break;
    case LIBUSB_TRANSFER_NO_DEVICE: {
      bool report;
      {
        mutex_guard guard(&s->mutex);
        report = _gone_nolock(s);
      }
      _xfr_free(x);
      if (report) _report_gone(s, func);
      return;
    }
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_OVERFLOW: {
      char what[24];
      snprintf(what, sizeof what, "error: %d", static_cast<int>(t->status));
      _xfr_line(true, func, s, x, what);
      _xfr_free(x);
      if (!stale) _tell_fail(s, -EIO);
      return;
    }
  }
  _xfr_free(x);
}

void LIBUSB_CALL usb_in_cb(libusb_transfer *t) noexcept { _complete(t, __func__); }
void LIBUSB_CALL usb_out_cb(libusb_transfer *t) noexcept { _complete(t, __func__); }
void LIBUSB_CALL usb_control_cb(libusb_transfer *t) noexcept { _complete(t, __func__); }

// Records the descriptor that libusb_open announces (the device's usbfs file).
void LIBUSB_CALL usb_pollfd_added(int fd, short events, void *user) noexcept {
  auto *s = static_cast<usb_serial_t *>(user);
  if (s->poll_fd >= 0) return;
  s->poll_fd = fd;
  s->poll_events = events;
}

uint32_t _epoll_events(short events) noexcept {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  return e;
}

// Under the mutex: asks the library to cancel every transfer in flight. The
// transfers stay linked until their completions free them.
void _cancel_all_nolock(usb_serial_t *s) noexcept {
  for (int k = 0; k < k_kinds; k++)
    for (xfr_user_data_t *x : list_range<&xfr_user_data_t::link>(&s->lists[k])) {
      const int r = libusb_cancel_transfer(x->xfr);
      if (r == 0 || r == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_NO_DEVICE) continue;
      if (k == _k(usb_xfr_kind_t::in))
        LOG_ERROR(k_log_level, "cancel in xfr failed: %s", libusb_strerror(r));
      else if (k == _k(usb_xfr_kind_t::out))
        LOG_ERROR(k_log_level, "cancel out xfr failed: %s", libusb_strerror(r));
      else
        LOG_ERROR(k_log_level, "cancel control xfr failed: %s", libusb_strerror(r));
    }
}

int _in_flight(usb_serial_t *s) noexcept {
  mutex_guard guard(&s->mutex);
  return s->count[0] + s->count[1] + s->count[2];
}

int64_t _now_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Teardown: handles the library's events on the calling thread until every
// transfer has come back, for a bounded time. What does not come back is
// left allocated: the library may still write into it.
void _drain(usb_serial_t *s) noexcept {
  const int64_t end = _now_ms() + k_drain_ms;
  while (_in_flight(s) > 0 && _now_ms() < end) {
    timeval tv{0, k_drain_step_us};
    if (libusb_handle_events_timeout_completed(s->ctx, &tv, nullptr) < 0) break;
  }
  mutex_guard guard(&s->mutex);
  const int left = s->count[0] + s->count[1] + s->count[2];
  if (left == 0) return;
  LOG_ERROR(k_log_level, "usb(%u:%u) %d transfer(s) not returned, left allocated", s->index,
            s->iface, left);
  for (int k = 0; k < k_kinds; k++) {
    while (list_pop_head(&s->lists[k]) != nullptr) {
    }
    s->count[k] = 0;
  }
}

// Releases what _usb_under_init took.
void _usb_under_exit(usb_serial_t *s) noexcept {
  if (s->handle) {
    (void)libusb_release_interface(s->handle, s->iface);
    libusb_close(s->handle);
  }
  if (s->ctx) libusb_exit(s->ctx);
  s->handle = nullptr;
  s->ctx = nullptr;
}

// The alternate setting of the wanted protocol on interface s->iface of the
// configuration, or none with its error line (in the name of `func`).
const libusb_interface_descriptor *_find_setting(const usb_serial_t *s,
                                                 const libusb_config_descriptor *cfg,
                                                 const char *func) noexcept {
  const libusb_interface *itf = nullptr;
  for (int i = 0; i < cfg->bNumInterfaces && !itf; i++) {
    const libusb_interface &c = cfg->interface[i];
    if (c.num_altsetting > 0 && c.altsetting[0].bInterfaceNumber == s->iface) itf = &c;
  }
  if (!itf) {
    LOG_ERROR_AS(k_log_level, func, "usb device hasn't that interface");
    return nullptr;
  }
  const libusb_interface_descriptor *alt = nullptr;
  for (int a = 0; a < itf->num_altsetting && !alt; a++) {
    const libusb_interface_descriptor &d = itf->altsetting[a];
    if (d.bInterfaceClass != USB_ADAPTER_CLASS || d.bInterfaceSubClass != s->subclass) {
      LOG_ERROR_AS(k_log_level, func, "interface class(%d) subclass(%d) not match desired: %d, %d",
                   d.bInterfaceClass, d.bInterfaceSubClass, USB_ADAPTER_CLASS, s->subclass);
      return nullptr;
    }
    if (d.bInterfaceProtocol == s->protocol) alt = &d;
  }
  if (!alt) {
    LOG_ERROR_AS(k_log_level, func, "protocol(%d) not found", s->protocol);
    return nullptr;
  }
  if (alt->bNumEndpoints != 2) {
    LOG_ERROR_AS(k_log_level, func, "num of endpoints(%d) isn't 2", alt->bNumEndpoints);
    return nullptr;
  }
  const bool in0 = (alt->endpoint[0].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
  const bool in1 = (alt->endpoint[1].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
  if (in0 == in1) {
    LOG_ERROR_AS(k_log_level, func, "endpoints should be 1 in 1 out");
    return nullptr;
  }
  for (int e = 0; e < 2; e++) {
    const libusb_endpoint_descriptor &d = alt->endpoint[e];
    if ((d.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK ||
        d.wMaxPacketSize != USB_ADAPTER_PACKET) {
      LOG_ERROR_AS(k_log_level, func, "endpoints(%d) isn't bulk with 64 max packet size",
                   d.bEndpointAddress);
      return nullptr;
    }
  }
  return alt;
}

// Opens adapter s->index, checks and claims interface s->iface with the
// setting of s->protocol and records its endpoints and poll descriptor.
// 0, or -1 with everything taken released.
int _usb_under_init(usb_serial_t *s) noexcept {
  int r = libusb_init(&s->ctx);
  if (r < 0) {
    s->ctx = nullptr;
    LOG_ERROR(k_log_level, "init ctx failed: %s", libusb_strerror(r));
    return -1;
  }
  libusb_device **list = nullptr;
  libusb_config_descriptor *cfg = nullptr;
  bool ok = false;
  scope_exit undo([&]() noexcept {
    if (cfg) libusb_free_config_descriptor(cfg);
    if (list) libusb_free_device_list(list, 1);
    if (!ok) _usb_under_exit(s);
  });
  const ssize_t n = libusb_get_device_list(s->ctx, &list);
  if (n < 0) {
    list = nullptr;
    LOG_ERROR(k_log_level, "get usb device list failed: %s", libusb_strerror(static_cast<int>(n)));
    return -1;
  }
  libusb_device *dev = nullptr;
  unsigned count = 0;
  for (ssize_t i = 0; i < n && !dev; i++) {
    libusb_device_descriptor d;
    r = libusb_get_device_descriptor(list[i], &d);
    if (r < 0) {
      LOG_ERROR(k_log_level, "get usb device descriptor failed: %s", libusb_strerror(r));
      return -1;
    }
    if (d.idVendor != USB_ADAPTER_VENDOR || d.idProduct != USB_ADAPTER_PRODUCT) continue;
    if (count++ == s->index) dev = list[i];
  }
  if (!dev) {
    LOG_ERROR(k_log_level, "usb device not found");
    return -1;
  }
  r = libusb_get_config_descriptor(dev, 0, &cfg);
  if (r < 0) {
    cfg = nullptr;
    LOG_ERROR(k_log_level, "get usb config descriptor failed: %s", libusb_strerror(r));
    return -1;
  }
  const libusb_interface_descriptor *alt = _find_setting(s, cfg, __func__);
  if (!alt) return -1;
  const bool in0 = (alt->endpoint[0].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
  s->ep_in = alt->endpoint[in0 ? 0 : 1].bEndpointAddress;
  s->ep_out = alt->endpoint[in0 ? 1 : 0].bEndpointAddress;
  s->alt = alt->bAlternateSetting;

  s->poll_fd = -1;
  libusb_set_pollfd_notifiers(s->ctx, usb_pollfd_added, nullptr, s);
  r = libusb_open(dev, &s->handle);
  libusb_set_pollfd_notifiers(s->ctx, nullptr, nullptr, nullptr);
  if (r < 0) {
    s->handle = nullptr;
    LOG_ERROR(k_log_level, "open failed: %s", libusb_strerror(r));
    return -1;
  }
  if (s->poll_fd < 0 || _epoll_events(s->poll_events) == 0) {
    LOG_ERROR(k_log_level, "no poll descriptor announced at open");
    return -1;
  }
  r = libusb_claim_interface(s->handle, s->iface);
  if (r < 0) {
    LOG_ERROR(k_log_level, "claim interface failed: %s", libusb_strerror(r));
    return -1;
  }
  r = libusb_set_interface_alt_setting(s->handle, s->iface, s->alt);
  if (r < 0) {
    LOG_ERROR(k_log_level, "set alternate setting(%d) failed: %s", s->alt, libusb_strerror(r));
    return -1;
  }
  ok = true;
  return 0;
}

// The setup packet in front of a control callback's data pointer.
const uint8_t *_setup_of(const uint8_t *data) noexcept {
  return data - LIBUSB_CONTROL_SETUP_SIZE;
}

// Queues one vendor interface request with a copy of the data.
int _usb_control_async_write(usb_serial_t *s, uint8_t request, uint16_t value, const void *data,
                             uint16_t len, const char *func) noexcept {
  if (!s->async) {
    LOG_ERROR_AS(k_log_level, func, "it is not a async port");
    return -EINVAL;
  }
  xfr_user_data_t *x = _xfr_new(s, usb_xfr_kind_t::control, func);
  if (!x) return -ENOMEM;
  x->setup = new (std::nothrow) uint8_t[LIBUSB_CONTROL_SETUP_SIZE + len];
  if (!x->setup) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    _xfr_free(x);
    return -ENOMEM;
  }
  uint8_t *p = x->setup;
  p[0] = k_request_type;
  p[1] = request;
  p[2] = static_cast<uint8_t>(value);
  p[3] = static_cast<uint8_t>(value >> 8);
  p[4] = s->iface;
  p[5] = 0;
  p[6] = static_cast<uint8_t>(len);
  p[7] = static_cast<uint8_t>(len >> 8);
  if (len > 0) memcpy(x->setup + LIBUSB_CONTROL_SETUP_SIZE, data, len);
  libusb_fill_control_transfer(x->xfr, s->handle, x->setup, usb_control_cb, x, 0);
  return _queue(s, x, nullptr, func);
}

// A bulk transfer of `kind` on the serial's endpoint, filled, or none.
xfr_user_data_t *_bulk_new(usb_serial_t *s, usb_xfr_kind_t kind, uint8_t *buf, int len,
                           const char *func) noexcept {
  xfr_user_data_t *x = _xfr_new(s, kind, func);
  if (!x) return nullptr;
  const bool in = kind == usb_xfr_kind_t::in;
  libusb_fill_bulk_transfer(x->xfr, s->handle, in ? s->ep_in : s->ep_out, buf, len,
                            in ? usb_in_cb : usb_out_cb, x, 0);
  return x;
}

// The serial's watch: every completion runs inside this call.
void usb_serial_event_handler(el_watch_t *watch, uint32_t events) noexcept {
  usb_serial_t *s = container_of(watch, &usb_serial_t::watch);
  timeval zero{0, 0};
  const int r = libusb_handle_events_timeout_completed(s->ctx, &zero, nullptr);
  bool lost = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (r < 0) {
    LOG_ERROR(k_log_level, "handle events failed: %s", libusb_strerror(r));
    lost = lost || ++s->event_errors >= k_event_errors_max;
  } else {
    s->event_errors = 0;
  }
  if (!lost) return;
  // A vanished device keeps its descriptor ready: stop watching it.
  (void)el_watch_unregister(s->loop, &s->watch);
  bool report;
  {
    mutex_guard guard(&s->mutex);
    report = _gone_nolock(s);
  }
  if (report) _report_gone(s, __func__);
}

bool _parse_u8(const char **p, uint8_t *out) noexcept {
  const char *c = *p;
  if (*c < '0' || *c > '9') return false;
  unsigned v = 0;
  for (; *c >= '0' && *c <= '9'; c++) {
    v = v * 10 + static_cast<unsigned>(*c - '0');
    if (v > 255) return false;
  }
  *out = static_cast<uint8_t>(v);
  *p = c;
  return true;
}

}  // namespace

usb_serial_t *usb_serial_async_create(uint8_t index, uint8_t iface, uint8_t subclass,
                                      uint8_t protocol, el_t *loop, usb_serial_read_cb_t read_cb,
                                      usb_serial_write_cb_t write_cb,
                                      usb_serial_control_cb_t control_cb, void *user,
                                      usb_serial_fail_cb_t fail_cb) noexcept {
  if (!loop) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  auto *s = new (std::nothrow) usb_serial_t{};
  if (!s) {
    LOG_ERROR(k_log_level, "calloc usb serial failed");
    return nullptr;
  }
  s->index = index;
  s->iface = iface;
  s->subclass = subclass;
  s->protocol = protocol;
  s->async = 1;
  s->loop = loop;
  s->read_cb = read_cb;
  s->write_cb = write_cb;
  s->control_cb = control_cb;
  s->fail_cb = fail_cb;
  s->user = user;
  if (_usb_under_init(s) != 0) {
    LOG_ERROR(k_log_level, "_usb_under_init failed");
    delete s;
    return nullptr;
  }
  const int e = pthread_mutex_init(&s->mutex, nullptr);
  if (e != 0) {
    LOG_ERROR(k_log_level, "mutex init failed cause %s", strerror(e));
    _usb_under_exit(s);
    delete s;
    return nullptr;
  }
  s->watch.fd = s->poll_fd;
  if (el_watch_register(loop, &s->watch, _epoll_events(s->poll_events), usb_serial_event_handler) <
      0) {
    LOG_ERROR(k_log_level, "event watch register failed");
    pthread_mutex_destroy(&s->mutex);
    _usb_under_exit(s);
    delete s;
    return nullptr;
  }
  return s;
}

int usb_serial_async_read(usb_serial_t *serial, uint8_t *buf, int size) noexcept {
  if (!serial || size < 0 || (!buf && size != 0)) {
    LOG_ERROR(k_log_level, "invalid serial or buf");
    return -EINVAL;
  }
  if (!serial->async) {
    LOG_ERROR(k_log_level, "it is not a async port");
    return -EINVAL;
  }
  xfr_user_data_t *x = _bulk_new(serial, usb_xfr_kind_t::in, buf, size, __func__);
  if (!x) return -ENOMEM;
  return _queue(serial, x, nullptr, __func__);
}

int usb_serial_async_write(usb_serial_t *serial, const uint8_t *data, int len,
                           bool terminate) noexcept {
  if (!serial || len < 0 || (!data && len != 0)) {
    LOG_ERROR(k_log_level, "invalid serial or buf");
    return -EINVAL;
  }
  if (!serial->async) {
    LOG_ERROR(k_log_level, "it is not a async port");
    return -EINVAL;
  }
  // The library does not write through an OUT transfer's buffer.
  auto *buf = const_cast<uint8_t *>(data);
  xfr_user_data_t *x = _bulk_new(serial, usb_xfr_kind_t::out, len > 0 ? buf : nullptr, len,
                                 __func__);
  if (!x) return -ENOMEM;
  xfr_user_data_t *zlp = nullptr;
  if (terminate && len > 0 && len % USB_ADAPTER_PACKET == 0) {
    zlp = _bulk_new(serial, usb_xfr_kind_t::out, nullptr, 0, __func__);
    if (!zlp) {
      _xfr_free(x);
      return -ENOMEM;
    }
  }
  return _queue(serial, x, zlp, __func__);
}

int usb_serial_async_control_write(usb_serial_t *serial, uint8_t request, uint16_t value,
                                   const void *data, uint16_t len) noexcept {
  if (!serial || (!data && len != 0)) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (request < USB_SERIAL_REQ_SETPARA) {
    LOG_ERROR(k_log_level, "reserved bRequest(%d)", request);
    return -EINVAL;
  }
  const int r = _usb_control_async_write(serial, request, value, data, len, __func__);
  if (r < 0 && r != -ENODEV) LOG_WARN(k_log_level, "usb control async write failed");
  return r;
}

int usb_serial_async_enable(usb_serial_t *serial, bool on) noexcept {
  if (!serial) {
    LOG_ERROR(k_log_level, "invalid serial");
    return -EINVAL;
  }
  const int r = _usb_control_async_write(serial, on ? USB_SERIAL_REQ_ENABLE : USB_SERIAL_REQ_DISABLE,
                                         USB_SERIAL_ENABLE_VALUE, nullptr, 0, __func__);
  if (r < 0 && r != -ENODEV) LOG_ERROR(k_log_level, "usb control async write failed");
  return r;
}

int usb_serial_async_setpara(usb_serial_t *serial, uint16_t id, const void *block,
                             uint16_t len) noexcept {
  if (!serial || (!block && len != 0)) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  const int r = _usb_control_async_write(serial, USB_SERIAL_REQ_SETPARA, id, block, len, __func__);
  if (r < 0 && r != -ENODEV) LOG_ERROR(k_log_level, "set para failed");
  return r;
}

int usb_serial_async_control_request_value(const uint8_t *data, uint16_t *value) noexcept {
  if (!data) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  const uint8_t *p = _setup_of(data);
  if (value) *value = bytes_get_le16(p + 2);
  return p[1];
}

int usb_serial_async_is_enable(const uint8_t *data, int *on) noexcept {
  uint16_t value = 0;
  const int req = usb_serial_async_control_request_value(data, &value);
  if (value != USB_SERIAL_ENABLE_VALUE ||
      (req != USB_SERIAL_REQ_ENABLE && req != USB_SERIAL_REQ_DISABLE))
    return 0;
  if (on) *on = req == USB_SERIAL_REQ_ENABLE;
  return 1;
}

int usb_serial_async_is_getsetpara(const uint8_t *data, int *is_get) noexcept {
  uint16_t value = 0;
  const int req = usb_serial_async_control_request_value(data, &value);
  if (req != USB_SERIAL_REQ_SETPARA && req != USB_SERIAL_REQ_GETPARA) return -EINVAL;
  if (is_get) *is_get = req == USB_SERIAL_REQ_GETPARA;
  return value;
}

int usb_serial_async_pending_write(usb_serial_t *serial) noexcept {
  if (!serial || !serial->async) {
    LOG_ERROR(k_log_level, "invalid serial");
    return -EINVAL;
  }
  mutex_guard guard(&serial->mutex);
  return serial->count[_k(usb_xfr_kind_t::out)];
}

int usb_serial_async_in_flight(usb_serial_t *serial) noexcept {
  if (!serial) {
    LOG_ERROR(k_log_level, "invalid serial");
    return -EINVAL;
  }
  return _in_flight(serial);
}

void usb_serial_cancel_async(usb_serial_t *serial) noexcept {
  if (!serial) {
    LOG_ERROR(k_log_level, "invalid serial");
    return;
  }
  if (!serial->async) {
    LOG_ERROR(k_log_level, "it is not a async port");
    return;
  }
  mutex_guard guard(&serial->mutex);
  serial->gen++;
  _cancel_all_nolock(serial);
}

bool usb_serial_adapter_back(usb_serial_t *serial) noexcept {
  if (!serial || !serial->ctx) return false;
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(serial->ctx, &list);
  if (n < 0) return false;
  // The lost device may still be listed until the library has seen it go.
  libusb_device *lost = serial->handle ? libusb_get_device(serial->handle) : nullptr;
  bool back = false;
  unsigned count = 0;
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
    if (d.idVendor != USB_ADAPTER_VENDOR || d.idProduct != USB_ADAPTER_PRODUCT) continue;
    if (count++ == serial->index) {
      back = list[i] != lost;
      break;
    }
  }
  libusb_free_device_list(list, 1);
  return back;
}

void usb_serial_destroy(usb_serial_t *serial) noexcept {
  if (!serial) {
    LOG_ERROR(k_log_level, "invalid serial");
    return;
  }
  usb_serial_t *s = serial;
  bool gone;
  {
    mutex_guard guard(&s->mutex);
    s->closing = 1;
    gone = s->gone;
  }
  // From here all event handling happens on this thread.
  (void)el_watch_unregister(s->loop, &s->watch);
  (void)el_undefer_task(s->loop, &s->fail_task);
  if (!gone) {
    const int r = libusb_control_transfer(s->handle, k_request_type, USB_SERIAL_REQ_DISABLE,
                                          USB_SERIAL_ENABLE_VALUE, s->iface, nullptr, 0,
                                          k_disable_timeout_ms);
    if (r < 0) LOG_ERROR(k_log_level, "disable interface failed: %s", libusb_strerror(r));
  }
  {
    mutex_guard guard(&s->mutex);
    _cancel_all_nolock(s);
  }
  _drain(s);
  _usb_under_exit(s);
  pthread_mutex_destroy(&s->mutex);
  delete s;
}

bool usb_parse_ifname(const char *text, uint8_t *index, uint8_t *iface) noexcept {
  if (!text || !index || !iface) return false;
  const char *p = text;
  uint8_t a, b;
  if (!_parse_u8(&p, &a) || *p++ != ':' || !_parse_u8(&p, &b) || *p != '\0') return false;
  *index = a;
  *iface = b;
  return true;
}

bool usb_resource_search(const json_item_t *tree, const char *name, uint8_t *index,
                         uint8_t *iface) noexcept {
  if (!tree || !name || !index || !iface) {
    LOG_ERROR(k_log_level, "null argument");
    return false;
  }
  const char *type = get_type_by_resource_name(tree, name);
  if (!type) return false;
  if (strcmp(type, "USB") != 0) {
    LOG_ERROR(k_log_level, "not USB resource: %s", name);
    return false;
  }
  const char *ifname = get_ifname_by_resource_name(tree, name);
  if (!ifname) {
    LOG_ERROR(k_log_level, "get ifname by resource name:%s failed", name);
    return false;
  }
  if (!usb_parse_ifname(ifname, index, iface)) {
    LOG_ERROR(k_log_level, "invalid ifname: %s", ifname);
    return false;
  }
  return true;
}
