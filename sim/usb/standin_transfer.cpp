// libusb stand-in, transfer part: asynchronous transfers with the library's
// cancellation rules, event handling, the poll descriptors, and the
// synchronous transfers built on top of them as the real library does.
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "sim/usb/standin_internal.h"

namespace {

// The program's reaction times, for bench figures: each bulk OUT submission
// with the time since the last bulk IN completion was handed to the program.
// (A mutex, not 64-bit atomics: those need a library on 32-bit targets.)
pthread_mutex_t g_outs_mu = PTHREAD_MUTEX_INITIALIZER;
int64_t g_last_in_ns = 0;
uint32_t g_ins = 0;
std::vector<usbsim_standin_out_t> g_outs;
constexpr size_t k_outs_max = 1 << 16;

void _note_in() {
  pthread_mutex_lock(&g_outs_mu);
  g_ins++;
  g_last_in_ns = standin_now_ns();
  pthread_mutex_unlock(&g_outs_mu);
}

void _note_out(int length) {
  pthread_mutex_lock(&g_outs_mu);
  if (g_last_in_ns != 0 && g_outs.size() < k_outs_max)
    g_outs.push_back({static_cast<uint32_t>(standin_now_ns() - g_last_in_ns), static_cast<uint32_t>(length), g_ins});
  pthread_mutex_unlock(&g_outs_mu);
}

constexpr int64_t k_default_wait_ns = 60ll * 1000000000;

// The public transfer is the last member of the private record.
standin_xfer_t *_priv(libusb_transfer *t) {
  return reinterpret_cast<standin_xfer_t *>(reinterpret_cast<unsigned char *>(t) -
                                            offsetof(standin_xfer_t, pub));
}

void _drain(libusb_device_handle *h) {
  uint64_t v;
  ssize_t r = ::read(h->event_fd, &v, sizeof v);
  (void)r;
}

void _timed_wait(libusb_context *ctx, int64_t until_ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(until_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(until_ns % 1000000000);
  pthread_cond_timedwait(&ctx->cv, &ctx->mu, &ts);
}

// Cancels the transfers whose time ran out (ctx->mu held, released meanwhile).
void _expire(libusb_context *ctx) {
  int64_t now = standin_now_ns();
  std::vector<uint32_t> ids;
  for (auto &[id, x] : ctx->flying)
    if (x->deadline != 0 && now >= x->deadline && !x->cancelling) {
      x->cancelling = x->timed_out = true;
      ids.push_back(id);
    }
  if (ids.empty()) return;
  pthread_mutex_unlock(&ctx->mu);
  pthread_mutex_lock(&ctx->wmu);
  for (uint32_t id : ids) {
    usbsim_writer w(usbsim_msg::cancel, id);
    (void)standin_send(ctx, w.done());
  }
  pthread_mutex_unlock(&ctx->wmu);
  pthread_mutex_lock(&ctx->mu);
}

int64_t _next_deadline(libusb_context *ctx) {
  int64_t next = 0;
  for (auto &[id, x] : ctx->flying)
    if (x->deadline != 0 && !x->cancelling && (next == 0 || x->deadline < next)) next = x->deadline;
  return next;
}

// Hands one completion to its callback (ctx->mu held, released meanwhile).
void _deliver(libusb_context *ctx, standin_xfer_t *x) {
  x->reaped = false;
  x->in_flight = false;
  libusb_transfer *t = &x->pub;
  libusb_device_handle *h = t->dev_handle;
  if (--h->queued == 0) _drain(h);
  int status = x->status;
  if (x->cancelling) status = x->timed_out ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_CANCELLED;
  if (status == LIBUSB_TRANSFER_COMPLETED && (t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) &&
      x->actual < x->room)
    status = LIBUSB_TRANSFER_ERROR;
  t->status = static_cast<libusb_transfer_status>(status);
  t->actual_length = x->actual;
  uint8_t flags = t->flags;
  libusb_transfer_cb_fn cb = t->callback;
  const bool in_data = t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & LIBUSB_ENDPOINT_IN) && x->actual > 0;
  pthread_mutex_unlock(&ctx->mu);
  if (in_data) _note_in();
  // The callback may free or resubmit the transfer: it is not touched after.
  if (cb) cb(t);
  if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
  pthread_mutex_lock(&ctx->mu);
}

// One pass of event handling: the completions waiting when it began, or, when
// none wait, the first that arrives before `until_ns` or before *completed is
// set. A thread that finds another one handling waits for that pass instead.
int _handle(libusb_context *ctx, int64_t until_ns, int *completed) {
  pthread_mutex_lock(&ctx->mu);
  if (ctx->handling) {
    if (pthread_equal(ctx->handler, pthread_self())) {
      pthread_mutex_unlock(&ctx->mu);
      return LIBUSB_ERROR_BUSY;
    }
    uint64_t pass = ctx->passes;
    while (ctx->handling && ctx->passes == pass && !(completed && *completed) &&
           standin_now_ns() < until_ns)
      _timed_wait(ctx, until_ns);
    pthread_mutex_unlock(&ctx->mu);
    return 0;
  }
  ctx->handling = true;
  ctx->handler = pthread_self();
  for (;;) {
    _expire(ctx);
    if (!ctx->done.empty()) {
      for (size_t n = ctx->done.size(); n > 0 && !ctx->done.empty(); n--) {
        standin_xfer_t *x = ctx->done.front();
        ctx->done.pop_front();
        _deliver(ctx, x);
      }
      break;
    }
    if (completed && *completed) break;
    int64_t now = standin_now_ns();
    if (now >= until_ns) break;
    int64_t next = _next_deadline(ctx);
    _timed_wait(ctx, next != 0 && next < until_ns ? next : until_ns);
  }
  ctx->handling = false;
  ctx->passes++;
  pthread_cond_broadcast(&ctx->cv);
  pthread_mutex_unlock(&ctx->mu);
  return 0;
}

int64_t _until(const timeval *tv) {
  int64_t now = standin_now_ns();
  if (!tv) return now + k_default_wait_ns;
  return now + static_cast<int64_t>(tv->tv_sec) * 1000000000 + static_cast<int64_t>(tv->tv_usec) * 1000;
}

void LIBUSB_CALL _sync_cb(libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }

// A transfer submitted and waited for. Returns 0 with *status and *actual, or
// the submission's error.
int _sync(libusb_device_handle *h, uint8_t type, uint8_t endpoint, unsigned char *buf, int length,
          unsigned timeout, int *status, int *actual) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_context *ctx = h->ctx;
  pthread_mutex_lock(&ctx->mu);
  bool inside = ctx->handling && pthread_equal(ctx->handler, pthread_self());
  pthread_mutex_unlock(&ctx->mu);
  if (inside) {
    // The real library would wait for ever here.
    fprintf(stderr, "usbsim: synchronous transfer inside a transfer callback\n");
    return LIBUSB_ERROR_BUSY;
  }
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (!t) return LIBUSB_ERROR_NO_MEM;
  int completed = 0;
  t->dev_handle = h;
  t->endpoint = endpoint;
  t->type = type;
  t->timeout = timeout;
  t->buffer = buf;
  t->length = length;
  t->callback = _sync_cb;
  t->user_data = &completed;
  int r = libusb_submit_transfer(t);
  if (r < 0) {
    libusb_free_transfer(t);
    return r;
  }
  while (!completed)
    if (_handle(ctx, _until(nullptr), &completed) < 0) break;
  *status = t->status;
  *actual = t->actual_length;
  libusb_free_transfer(t);
  return 0;
}

int _status_error(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_IO;
    default:
      return LIBUSB_ERROR_OTHER;
  }
}

int _bulk(libusb_device_handle *h, uint8_t type, unsigned char endpoint, unsigned char *data,
          int length, int *transferred, unsigned timeout) {
  int status = 0, actual = 0;
  int r = _sync(h, type, endpoint, data, length, timeout, &status, &actual);
  if (r < 0) return r;
  if (transferred) *transferred = actual;
  return _status_error(status);
}

// Checks a transfer against the handle's claims (ctx->mu held). Returns 0 with
// the direction and the room for IN data, or a libusb error.
int _check(libusb_transfer *t, bool *in, int *room) {
  libusb_device_handle *h = t->dev_handle;
  if (t->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      constexpr int k_setup = LIBUSB_CONTROL_SETUP_SIZE;
      if (t->length < k_setup || !t->buffer) return LIBUSB_ERROR_INVALID_PARAM;
      const unsigned char *s = t->buffer;
      int w_length = s[6] | s[7] << 8;
      if (k_setup + w_length > t->length) return LIBUSB_ERROR_INVALID_PARAM;
      if ((s[0] & 0x1f) == LIBUSB_RECIPIENT_INTERFACE && !h->claimed[s[4]]) return LIBUSB_ERROR_IO;
      *in = (s[0] & LIBUSB_ENDPOINT_IN) != 0;
      *room = w_length;
      return 0;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      if (t->length > 0 && !t->buffer) return LIBUSB_ERROR_INVALID_PARAM;
      for (const standin_ep_t &e : h->eps)
        if (e.address == t->endpoint && h->claimed[e.iface] && h->alt[e.iface] == e.alt) {
          *in = (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
          *room = t->length;
          return 0;
        }
      return LIBUSB_ERROR_IO;  // as usbfs answers for an endpoint outside the claims
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

void standin_drop_handle_transfers(libusb_context *ctx, libusb_device_handle *h) noexcept {
  for (auto it = ctx->flying.begin(); it != ctx->flying.end();) {
    if (it->second->pub.dev_handle == h) {
      it->second->in_flight = false;
      it = ctx->flying.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = ctx->done.begin(); it != ctx->done.end();) {
    if ((*it)->pub.dev_handle == h) {
      (*it)->in_flight = (*it)->reaped = false;
      it = ctx->done.erase(it);
    } else {
      ++it;
    }
  }
  if (h->queued > 0) _drain(h);
  h->queued = 0;
}

STANDIN_API struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  size_t size = sizeof(standin_xfer_t) +
                static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  void *mem = ::operator new(size, std::nothrow);
  if (!mem) return nullptr;
  memset(mem, 0, size);
  auto *x = new (mem) standin_xfer_t{};
  x->pub.num_iso_packets = iso_packets;
  return &x->pub;
}

STANDIN_API void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *t) {
  if (!t) return;
  if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) free(t->buffer);
  standin_xfer_t *x = _priv(t);
  x->~standin_xfer_t();
  ::operator delete(static_cast<void *>(x));
}

STANDIN_API int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *t) {
  if (!t || !t->dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  standin_xfer_t *x = _priv(t);
  libusb_device_handle *h = t->dev_handle;
  libusb_context *ctx = h->ctx;
  bool in = false;
  int room = 0;
  pthread_mutex_lock(&ctx->wmu);
  pthread_mutex_lock(&ctx->mu);
  int r = x->in_flight ? LIBUSB_ERROR_BUSY : _check(t, &in, &room);
  if (r == 0 && (ctx->dead || h->dev->gone)) r = LIBUSB_ERROR_NO_DEVICE;
  if (r < 0) {
    pthread_mutex_unlock(&ctx->mu);
    pthread_mutex_unlock(&ctx->wmu);
    return r;
  }
  if (ctx->next_xfer == 0) ctx->next_xfer = 1;
  x->id = ctx->next_xfer++;
  x->in_flight = true;
  x->cancelling = x->timed_out = x->reaped = false;
  x->in = in;
  x->room = room;
  x->status = 0;
  x->actual = 0;
  x->deadline = t->timeout ? standin_now_ns() + static_cast<int64_t>(t->timeout) * 1000000 : 0;
  ctx->flying[x->id] = x;
  pthread_mutex_unlock(&ctx->mu);
  if (t->type == LIBUSB_TRANSFER_TYPE_BULK && !in) _note_out(t->length);

  usbsim_writer w(usbsim_msg::submit, x->id);
  w.u32(h->id);
  w.u8(t->type);
  w.u8(t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? 0 : t->endpoint);
  w.u8((t->flags & LIBUSB_TRANSFER_ADD_ZERO_PACKET) ? k_usbsim_flag_zlp : 0);
  w.u8(0);
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    w.u32(static_cast<uint32_t>(room));
    size_t n = LIBUSB_CONTROL_SETUP_SIZE + (in ? 0 : static_cast<size_t>(room));
    w.bytes({t->buffer, n});
  } else {
    w.u32(static_cast<uint32_t>(t->length));
    if (!in && t->length > 0) w.bytes({t->buffer, static_cast<size_t>(t->length)});
  }
  r = standin_send(ctx, w.done());
  pthread_mutex_unlock(&ctx->wmu);
  if (r < 0) {
    pthread_mutex_lock(&ctx->mu);
    // Unless the lost connection has already finished it, it never left.
    if (ctx->flying.erase(x->id) > 0) {
      x->in_flight = false;
    } else {
      r = 0;
    }
    pthread_mutex_unlock(&ctx->mu);
  }
  return r;
}

// As on Linux: 0 when the transfer was still at the device, and its
// completion follows with LIBUSB_TRANSFER_CANCELLED; LIBUSB_ERROR_NOT_FOUND
// when it is not in flight or already being cancelled, and also when the
// device has finished it but its completion has not been handled yet (that
// completion then reports LIBUSB_TRANSFER_CANCELLED too).
STANDIN_API int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *t) {
  if (!t || !t->dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  standin_xfer_t *x = _priv(t);
  libusb_context *ctx = t->dev_handle->ctx;
  pthread_mutex_lock(&ctx->wmu);
  pthread_mutex_lock(&ctx->mu);
  int r = 0;
  if (!x->in_flight || x->cancelling) {
    r = LIBUSB_ERROR_NOT_FOUND;
  } else {
    x->cancelling = true;
    if (x->reaped) r = LIBUSB_ERROR_NOT_FOUND;
  }
  uint32_t id = x->id;
  pthread_mutex_unlock(&ctx->mu);
  if (r == 0) {
    usbsim_writer w(usbsim_msg::cancel, id);
    (void)standin_send(ctx, w.done());
  }
  pthread_mutex_unlock(&ctx->wmu);
  return r;
}

STANDIN_API int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx,
                                                                   struct timeval *tv,
                                                                   int *completed) {
  ctx = standin_ctx(ctx);
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  return _handle(ctx, _until(tv), completed);
}

STANDIN_API int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

STANDIN_API int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
  return libusb_handle_events_timeout_completed(ctx, nullptr, nullptr);
}

STANDIN_API int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
  return libusb_handle_events_timeout_completed(ctx, nullptr, completed);
}

STANDIN_API const struct libusb_pollfd **LIBUSB_CALL libusb_get_pollfds(libusb_context *ctx) {
  ctx = standin_ctx(ctx);
  if (!ctx) return nullptr;
  pthread_mutex_lock(&ctx->mu);
  size_t n = ctx->handles.size();
  // One block: the null-terminated pointer array, then the entries.
  void *mem = calloc(1, (n + 1) * sizeof(libusb_pollfd *) + n * sizeof(libusb_pollfd));
  if (mem) {
    auto **ptrs = static_cast<const libusb_pollfd **>(mem);
    auto *ents = reinterpret_cast<libusb_pollfd *>(static_cast<char *>(mem) +
                                                   (n + 1) * sizeof(libusb_pollfd *));
    for (size_t i = 0; i < n; i++) {
      ents[i].fd = ctx->handles[i]->event_fd;
      ents[i].events = POLLIN;
      ptrs[i] = &ents[i];
    }
  }
  pthread_mutex_unlock(&ctx->mu);
  return static_cast<const libusb_pollfd **>(mem);
}

STANDIN_API void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd **pollfds) {
  free(static_cast<void *>(pollfds));
}

STANDIN_API void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context *ctx,
                                                         libusb_pollfd_added_cb added,
                                                         libusb_pollfd_removed_cb removed,
                                                         void *user_data) {
  ctx = standin_ctx(ctx);
  if (!ctx) return;
  pthread_mutex_lock(&ctx->mu);
  ctx->added_cb = added;
  ctx->removed_cb = removed;
  ctx->poll_user = user_data;
  pthread_mutex_unlock(&ctx->mu);
}

// Transfer time-outs are only acted on inside event handling.
STANDIN_API int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context *) { return 0; }

STANDIN_API int LIBUSB_CALL libusb_get_next_timeout(libusb_context *ctx, struct timeval *tv) {
  ctx = standin_ctx(ctx);
  if (!ctx || !tv) return LIBUSB_ERROR_INVALID_PARAM;
  pthread_mutex_lock(&ctx->mu);
  int64_t next = _next_deadline(ctx);
  pthread_mutex_unlock(&ctx->mu);
  if (next == 0) return 0;
  int64_t left = next - standin_now_ns();
  if (left < 0) left = 0;
  tv->tv_sec = static_cast<time_t>(left / 1000000000);
  tv->tv_usec = static_cast<suseconds_t>(left % 1000000000 / 1000);
  return 1;
}

STANDIN_API int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type,
                                                    uint8_t request, uint16_t value, uint16_t index,
                                                    unsigned char *data, uint16_t length,
                                                    unsigned int timeout) {
  auto *buf = new (std::nothrow) unsigned char[LIBUSB_CONTROL_SETUP_SIZE + length];
  if (!buf) return LIBUSB_ERROR_NO_MEM;
  libusb_fill_control_setup(buf, request_type, request, value, index, length);
  bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!in && length > 0) memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  int status = 0, actual = 0;
  int r = _sync(h, LIBUSB_TRANSFER_TYPE_CONTROL, 0, buf, LIBUSB_CONTROL_SETUP_SIZE + length,
                timeout, &status, &actual);
  if (r == 0) {
    r = _status_error(status);
    if (r == 0) {
      if (in && actual > 0) memcpy(data, buf + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(actual));
      r = actual;
    }
  }
  delete[] buf;
  return r;
}

STANDIN_API int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint,
                                                 unsigned char *data, int length, int *transferred,
                                                 unsigned int timeout) {
  return _bulk(h, LIBUSB_TRANSFER_TYPE_BULK, endpoint, data, length, transferred, timeout);
}

STANDIN_API int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *h,
                                                      unsigned char endpoint, unsigned char *data,
                                                      int length, int *transferred,
                                                      unsigned int timeout) {
  return _bulk(h, LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, data, length, transferred, timeout);
}

STANDIN_API size_t usbsim_standin_outs(usbsim_standin_out_t *out, size_t max) {
  pthread_mutex_lock(&g_outs_mu);
  const size_t n = g_outs.size() < max ? g_outs.size() : max;
  for (size_t i = 0; i < n; i++) out[i] = g_outs[i];
  g_outs.clear();
  pthread_mutex_unlock(&g_outs_mu);
  return n;
}
