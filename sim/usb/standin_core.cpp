// libusb stand-in, library part: contexts, the connection to the simulator
// with its reader thread, request/reply, error texts and version.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "sim/usb/standin_internal.h"

namespace {

struct _default_state {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  libusb_context *ctx = nullptr;
  int refs = 0;
};
_default_state g_default;

struct _error_text {
  int code;
  const char *name;
  const char *text;
};
constexpr _error_text k_errors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE",
     "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED",
     "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED",
     "Operation not supported or unimplemented on this platform"},
};
static_assert(sizeof k_errors / sizeof k_errors[0] == 13);

// Transfer statuses share the name function with the error codes.
constexpr const char *k_status_names[] = {
    "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED", "LIBUSB_TRANSFER_ERROR",
    "LIBUSB_TRANSFER_TIMED_OUT",                  "LIBUSB_TRANSFER_CANCELLED",
    "LIBUSB_TRANSFER_STALL",                      "LIBUSB_TRANSFER_NO_DEVICE",
    "LIBUSB_TRANSFER_OVERFLOW",
};
static_assert(sizeof k_status_names / sizeof k_status_names[0] == LIBUSB_TRANSFER_OVERFLOW + 1);

constexpr libusb_version k_version = {1, 0, 26, 0, "", "usbsim stand-in"};

bool _read_full(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void _connection_lost(libusb_context *ctx) {
  pthread_mutex_lock(&ctx->mu);
  ctx->dead = true;
  for (libusb_device *d : ctx->devices) d->gone = true;
  for (auto &[id, x] : ctx->flying) {
    x->status = LIBUSB_TRANSFER_NO_DEVICE;
    x->actual = 0;
    standin_queue_done(ctx, x);
  }
  ctx->flying.clear();
  for (standin_rpc_t *r : ctx->rpcs) r->done = true;
  pthread_cond_broadcast(&ctx->cv);
  pthread_mutex_unlock(&ctx->mu);
}

void _on_complete(libusb_context *ctx, uint32_t id, std::span<const uint8_t> body) {
  usbsim_reader rd(body);
  uint8_t status = rd.u8();
  rd.bytes(3);
  uint32_t actual = rd.u32();
  std::span<const uint8_t> data = rd.rest();
  if (!rd.ok()) return;
  pthread_mutex_lock(&ctx->mu);
  auto it = ctx->flying.find(id);
  if (it != ctx->flying.end()) {
    standin_xfer_t *x = it->second;
    ctx->flying.erase(it);
    libusb_transfer &t = x->pub;
    size_t room = static_cast<size_t>(x->room);
    if (x->in) {
      size_t n = data.size() < room ? data.size() : room;
      unsigned char *dst = t.type == LIBUSB_TRANSFER_TYPE_CONTROL ? t.buffer + LIBUSB_CONTROL_SETUP_SIZE
                                                                 : t.buffer;
      if (n > 0) memcpy(dst, data.data(), n);
      x->actual = static_cast<int>(n);
    } else {
      x->actual = actual < room ? static_cast<int>(actual) : static_cast<int>(room);
    }
    x->status = status <= LIBUSB_TRANSFER_OVERFLOW ? status : uint8_t{LIBUSB_TRANSFER_ERROR};
    standin_queue_done(ctx, x);
  }
  pthread_mutex_unlock(&ctx->mu);
}

void _on_gone(libusb_context *ctx, uint32_t dev) {
  pthread_mutex_lock(&ctx->mu);
  for (libusb_device *d : ctx->devices)
    if (d->id == dev) d->gone = true;
  pthread_mutex_unlock(&ctx->mu);
}

void *_reader(void *arg) noexcept {
  auto *ctx = static_cast<libusb_context *>(arg);
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t h[k_usbsim_header];
    if (!_read_full(ctx->sock, h, sizeof h)) break;
    uint32_t len = usbsim_get_u32(h);
    auto type = static_cast<usbsim_msg>(usbsim_get_u16(h + 4));
    uint32_t id = usbsim_get_u32(h + 8);
    if (len > k_usbsim_max_body) break;
    body.resize(len);
    if (len > 0 && !_read_full(ctx->sock, body.data(), len)) break;
    switch (type) {
      case usbsim_msg::list_reply:
      case usbsim_msg::status_reply: {
        pthread_mutex_lock(&ctx->mu);
        for (standin_rpc_t *r : ctx->rpcs) {
          if (r->tag != id || r->done) continue;
          r->type = type;
          r->body.swap(body);
          r->done = true;
          pthread_cond_broadcast(&ctx->cv);
          break;
        }
        pthread_mutex_unlock(&ctx->mu);
        break;
      }
      case usbsim_msg::complete:
        _on_complete(ctx, id, body);
        break;
      case usbsim_msg::gone:
        _on_gone(ctx, id);
        break;
      case usbsim_msg::list:
      case usbsim_msg::open:
      case usbsim_msg::close:
      case usbsim_msg::claim:
      case usbsim_msg::release:
      case usbsim_msg::set_alt:
      case usbsim_msg::clear_halt:
      case usbsim_msg::submit:
      case usbsim_msg::cancel:
        break;  // requests never come this way
    }
  }
  _connection_lost(ctx);
  return nullptr;
}

int _connect(libusb_context *ctx) {
  const char *name = getenv(k_usbsim_socket_env);
  if (!name || !*name) return 0;  // no simulator: a bus without devices
  sockaddr_un sa;
  socklen_t sl;
  if (!usbsim_socket_addr(name, &sa, &sl)) {
    fprintf(stderr, "usbsim: invalid %s: %s\n", k_usbsim_socket_env, name);
    return LIBUSB_ERROR_OTHER;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return LIBUSB_ERROR_OTHER;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sl) == -1) {
    fprintf(stderr, "usbsim: cannot reach the simulator at %s: %s\n", name, strerror(errno));
    ::close(fd);
    return LIBUSB_ERROR_OTHER;
  }
  ctx->sock = fd;
  // The reader takes no signals: they stay with the program's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&ctx->reader, nullptr, _reader, ctx);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    ::close(fd);
    ctx->sock = -1;
    return LIBUSB_ERROR_NO_MEM;
  }
  ctx->reader_started = true;
  return 0;
}

int _context_new(libusb_context **out) {
  auto *ctx = new (std::nothrow) libusb_context{};
  if (!ctx) return LIBUSB_ERROR_NO_MEM;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&ctx->cv, &ca);
  pthread_condattr_destroy(&ca);
  int r = _connect(ctx);
  if (r < 0) {
    pthread_cond_destroy(&ctx->cv);
    delete ctx;
    return r;
  }
  *out = ctx;
  return 0;
}

void _context_free(libusb_context *ctx) {
  if (ctx->reader_started) {
    ::shutdown(ctx->sock, SHUT_RDWR);
    pthread_join(ctx->reader, nullptr);
  }
  if (ctx->sock >= 0) ::close(ctx->sock);
  // What the program left open goes with the context.
  for (libusb_device_handle *h : ctx->handles) {
    if (h->event_fd >= 0) ::close(h->event_fd);
    delete h;
  }
  for (libusb_device *d : ctx->devices) delete d;
  pthread_cond_destroy(&ctx->cv);
  delete ctx;
}

}  // namespace

libusb_context *standin_ctx(libusb_context *ctx) noexcept {
  if (ctx) return ctx;
  pthread_mutex_lock(&g_default.mu);
  libusb_context *d = g_default.ctx;
  pthread_mutex_unlock(&g_default.mu);
  return d;
}

int64_t standin_now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int standin_send(libusb_context *ctx, std::span<const uint8_t> msg) noexcept {
  if (ctx->sock < 0) return LIBUSB_ERROR_NO_DEVICE;
  const uint8_t *p = msg.data();
  size_t n = msg.size();
  while (n > 0) {
    ssize_t w = ::send(ctx->sock, p, n, MSG_NOSIGNAL);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return LIBUSB_ERROR_IO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int standin_rpc(libusb_context *ctx, usbsim_writer &w, standin_rpc_t *r) noexcept {
  pthread_mutex_lock(&ctx->mu);
  if (ctx->dead || ctx->sock < 0) {
    pthread_mutex_unlock(&ctx->mu);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  r->tag = ctx->next_tag++;
  usbsim_put_u32(&w.buf[8], r->tag);
  ctx->rpcs.push_back(r);
  pthread_mutex_unlock(&ctx->mu);

  pthread_mutex_lock(&ctx->wmu);
  int rc = standin_send(ctx, w.done());
  pthread_mutex_unlock(&ctx->wmu);

  pthread_mutex_lock(&ctx->mu);
  while (rc == 0 && !r->done) pthread_cond_wait(&ctx->cv, &ctx->mu);
  for (size_t i = 0; i < ctx->rpcs.size(); i++)
    if (ctx->rpcs[i] == r) {
      ctx->rpcs.erase(ctx->rpcs.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  pthread_mutex_unlock(&ctx->mu);
  if (rc == 0 && r->type == usbsim_msg{}) rc = LIBUSB_ERROR_NO_DEVICE;  // connection lost
  return rc;
}

int standin_rpc_status(libusb_context *ctx, usbsim_writer &w, uint32_t *value) noexcept {
  standin_rpc_t r;
  int rc = standin_rpc(ctx, w, &r);
  if (rc < 0) return rc;
  usbsim_reader rd(r.body);
  auto status = static_cast<int32_t>(rd.u32());
  uint32_t v = rd.u32();
  if (r.type != usbsim_msg::status_reply || !rd.ok()) return LIBUSB_ERROR_IO;
  if (value) *value = v;
  return status;
}

void standin_queue_done(libusb_context *ctx, standin_xfer_t *x) noexcept {
  x->reaped = true;
  ctx->done.push_back(x);
  libusb_device_handle *h = x->pub.dev_handle;
  if (h->queued++ == 0) {
    uint64_t one = 1;
    ssize_t w = ::write(h->event_fd, &one, sizeof one);
    (void)w;
  }
  pthread_cond_broadcast(&ctx->cv);
}

// ---- public: library -------------------------------------------------------

STANDIN_API int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  if (ctx) return _context_new(ctx);
  pthread_mutex_lock(&g_default.mu);
  int r = 0;
  if (!g_default.ctx) r = _context_new(&g_default.ctx);
  if (r == 0) g_default.refs++;
  pthread_mutex_unlock(&g_default.mu);
  return r;
}

STANDIN_API void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  if (ctx) {
    _context_free(ctx);
    return;
  }
  pthread_mutex_lock(&g_default.mu);
  libusb_context *d = nullptr;
  if (g_default.refs > 0 && --g_default.refs == 0) d = std::exchange(g_default.ctx, nullptr);
  pthread_mutex_unlock(&g_default.mu);
  if (d) _context_free(d);
}

STANDIN_API void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}

STANDIN_API int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option, ...) {
  return LIBUSB_SUCCESS;
}

STANDIN_API const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
  return &k_version;
}

STANDIN_API int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

STANDIN_API int LIBUSB_CALL libusb_setlocale(const char *) { return LIBUSB_SUCCESS; }

STANDIN_API const char *LIBUSB_CALL libusb_error_name(int code) {
  if (code > 0)
    return code <= LIBUSB_TRANSFER_OVERFLOW ? k_status_names[code] : "**UNKNOWN**";
  for (const _error_text &e : k_errors)
    if (e.code == code) return e.name;
  return "LIBUSB_ERROR_OTHER";
}

STANDIN_API const char *LIBUSB_CALL libusb_strerror(int code) {
  for (const _error_text &e : k_errors)
    if (e.code == code) return e.text;
  return "Other error";
}
