// Framed serial channel: request frames, the start sequence and the report
// stream decoder. The rules callers rely on are in cmpak.h.
#include "datalink/cmpak.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "datalink/usb_serial.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/raii.h"

#ifndef LOG_LEVEL_CMPAK
#define LOG_LEVEL_CMPAK LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_CMPAK;

constexpr uint8_t k_frame = 0x80;
constexpr uint8_t k_frame_mode = 0x20;
constexpr uint8_t k_frame_line = 0x40;
constexpr uint8_t k_flash = 0x00;

// Start sequence: the control completion awaited.
constexpr uint8_t k_wait_none = 0;
constexpr uint8_t k_wait_disable = 1;
constexpr uint8_t k_wait_param = 2;
constexpr uint8_t k_wait_enable = 3;

void _put16(uint8_t *p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void _put32(uint8_t *p, uint32_t v) noexcept {
  _put16(p, v);
  _put16(p + 2, v >> 16);
}

// The first 12 octets of parameter 0: everything but the mode value.
bool _line_differs(const cmpak_spec_t &a, const cmpak_spec_t &b) noexcept {
  return a.brr != b.brr || a.t1 != b.t1 || a.t2 != b.t2 || a.seven_bit != b.seven_bit ||
         a.two_stop != b.two_stop || a.parity != b.parity || a.option != b.option;
}

}  // namespace

// ---- pure codec ---------------------------------------------------------------

void cmpak_spec_pack(const cmpak_spec_t &s, uint8_t out[CMPAK_PARAM_LEN]) noexcept {
  _put32(out, s.brr);
  _put16(out + 4, s.t1);
  _put16(out + 6, s.t2);
  out[8] = s.seven_bit;
  out[9] = s.two_stop;
  out[10] = s.parity;
  out[11] = s.option;
  _put32(out + 12, s.mode);
}

void cmpak_spec_unpack(const uint8_t in[CMPAK_PARAM_LEN], cmpak_spec_t *s) noexcept {
  s->brr = bytes_get_le32(in);
  s->t1 = bytes_get_le16(in + 4);
  s->t2 = bytes_get_le16(in + 6);
  s->seven_bit = in[8];
  s->two_stop = in[9];
  s->parity = in[10];
  s->option = in[11];
  s->mode = bytes_get_le32(in + 12);
}

int usb_cmpak_mode_adjust_tk(cmpak_spec_t *s) noexcept {
  if (!s) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (s->brr < CMPAK_BRR_MIN || s->brr > CMPAK_BRR_MAX) {
    LOG_ERROR(k_log_level, "invalid brr(%u) of mode", s->brr);
    return -EINVAL;
  }
  const uint64_t bits = (s->parity ? 11 : 10) - (s->seven_bit ? 1 : 0);
  const int c = static_cast<int>((bits * s->brr + 20480) / 40960);
  if (s->t1 < c) s->t1 = static_cast<uint16_t>(c);
  if (s->t2 < c) s->t2 = static_cast<uint16_t>(c);
  if (s->t2 > CMPAK_T2_MAX) s->t2 = CMPAK_T2_MAX;
  if (s->t1 > s->t2) s->t1 = s->t2;
  return c;
}

int cmpak_frame_encode(const cmpak_spec_t &cur, const cmpak_spec_t &next, uint8_t seq,
                       std::span<const uint8_t> data, uint8_t *out) noexcept {
  out[0] = k_frame;
  out[1] = seq;
  int p = 2;
  if (next.mode != cur.mode) {
    out[0] |= k_frame_mode;
    _put32(out + p, next.mode);
    p += 4;
  }
  if (_line_differs(next, cur)) {
    out[0] |= k_frame_line;
    out[p++] = static_cast<uint8_t>((next.seven_bit & 1) | (next.two_stop & 1) << 1 |
                                    (next.parity & 3) << 2);
    out[p++] = static_cast<uint8_t>(next.brr);
    out[p++] = static_cast<uint8_t>(next.brr >> 8);
    out[p++] = static_cast<uint8_t>(next.brr >> 16);
    _put16(out + p, next.t1);
    _put16(out + p + 2, next.t2);
    p += 4;
  }
  if (!data.empty()) memcpy(out + p, data.data(), data.size());
  return p + static_cast<int>(data.size());
}

namespace {

// Why a message did not decode; each has its log line.
enum : int {
  k_err_cont_len = 1,
  k_err_recv_len,
  k_err_srecv_len,
  k_err_error_len,
  k_err_ccont_len,
  k_err_csrecv_len,
  k_err_crecv_len,
  k_err_send_type,
  k_err_recv_type,
  k_err_error_type,
};

// Printed under the name of the stream's reader, where the stream is decoded.
constexpr const char *k_read_cb = "cmpak_read_cb";

void _dec_fail(int err, uint32_t v) noexcept {
  switch (err) {
    case k_err_cont_len: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for cont msg type", v); break;
    case k_err_recv_len: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for recv msg type", v); break;
    case k_err_srecv_len: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for srecv msg type", v); break;
    case k_err_error_len: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for error msg type", v); break;
    case k_err_ccont_len:
      LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for continuous cont msg type", v);
      break;
    case k_err_csrecv_len:
      LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for continuous srecv msg type", v);
      break;
    case k_err_crecv_len:
      LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg len(%u) for continuous recv msg type", v);
      break;
    case k_err_send_type: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg type(%u) when decoding send", v); break;
    case k_err_recv_type: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg type(%u) when decoding recv", v); break;
    default: LOG_ERROR_AS(k_log_level, k_read_cb, "invalid msg type(%u) when decoding error", v); break;
  }
}

void _rep(cmpak_step_t *o, uint8_t kind, uint32_t value, bool last, const uint8_t *data = nullptr,
          int len = 0) noexcept {
  o->rep[o->n++] = {kind, static_cast<uint8_t>(last), value, len > 0 ? data : nullptr, len};
}

void _mask(bool seven, uint8_t *p, int n) noexcept {
  if (seven)
    for (int i = 0; i < n; i++) p[i] &= 0x7F;
}

}  // namespace

int cmpak_decode_step(cmpak_decoder_t *d, std::span<uint8_t> buf, int *pos, cmpak_step_t *o) noexcept {
  o->n = 0;
  o->fx = 0;
  const int len = static_cast<int>(buf.size());
  const int p = *pos;
  uint8_t *m = buf.data() + p;
  int err = 0;
  uint32_t bad = 0;
  auto fail = [&](int e, uint32_t v) {
    err = e;
    bad = v;
    return -1;
  };
  if (d->state == cmpak_dec_state::broken || p + 2 > len) {
    d->state = cmpak_dec_state::broken;
    return -1;
  }
  const uint32_t w = bytes_get_le16(m);
  const uint32_t t = w & 7;
  const int left = len - p - 2;  // octets after the word
  int size = 2;                  // octets the message occupies, before padding
  const uint32_t hi = ((w >> 3) & 31) << 8;
  int rc = 0;
  switch (d->state) {
    case cmpak_dec_state::idle:
      if (t == 2) {
        d->quiet += w >> 3;
        if (p + 2 == len) {
          _rep(o, CMPAK_KIND_QUIET, d->quiet, false);
          d->quiet = 0;
        }
      } else if (t == 1) {
        _rep(o, CMPAK_KIND_QUIET, d->quiet + (w >> 3), true);
        d->quiet = 0;
        o->fx = CMPAK_FX_TX_BEGIN;
        d->state = cmpak_dec_state::send;
        d->send = 0;
        _rep(o, CMPAK_KIND_SEND, 0, false);
      } else if (t == 0) {
        o->fx = CMPAK_FX_SEQ_RESET;
        if (p + 2 == len && d->quiet) {
          _rep(o, CMPAK_KIND_QUIET, d->quiet, false);
          d->quiet = 0;
        }
      } else {
        const uint32_t n = t == 5 ? (w >> 3) & 15 : w >> 8;
        const int min = t == 4 ? 3 : 2;
        const int e = t == 3 ? k_err_cont_len : t == 4 ? k_err_recv_len
                      : t == 5 ? k_err_srecv_len : k_err_error_len;
        if (static_cast<int>(n) < min || static_cast<int>(n) > left) {
          rc = fail(e, n);
          break;
        }
        size = 2 + static_cast<int>(n);
        uint8_t *data = m + 3;
        _rep(o, CMPAK_KIND_QUIET, d->quiet + m[2], true);
        d->quiet = 0;
        o->fx = CMPAK_FX_RX_BEGIN;
        if (t == 3) {
          _mask(d->seven_bit, data, static_cast<int>(n) - 1);
          _rep(o, CMPAK_KIND_RECV, hi, false, data, static_cast<int>(n) - 1);
          d->state = cmpak_dec_state::recv;
        } else if (t == 4) {
          _mask(d->seven_bit, data, static_cast<int>(n) - 2);
          _rep(o, CMPAK_KIND_RECV, hi + m[size - 1], true, data, static_cast<int>(n) - 2);
        } else if (t == 5) {
          _mask(d->seven_bit, data, static_cast<int>(n) - 1);
          _rep(o, CMPAK_KIND_RECV, w >> 7, true, data, static_cast<int>(n) - 1);
        } else {
          const uint32_t v = hi + m[size - 1];
          d->error_kind = t == 6 ? CMPAK_KIND_BYTE_ERR : CMPAK_KIND_BREAK;
          if (v >= CMPAK_TIME_MORE) d->state = cmpak_dec_state::error;
          _mask(d->seven_bit, data, static_cast<int>(n) - 2);
          _rep(o, d->error_kind, v, d->state == cmpak_dec_state::idle, data, static_cast<int>(n) - 2);
        }
      }
      break;
    case cmpak_dec_state::send:
      if (t == 2) {
        d->send += w >> 3;
        if ((w >> 3) != CMPAK_TIME_MORE) d->state = cmpak_dec_state::idle;
        if (d->state == cmpak_dec_state::idle || p + 2 == len) {
          _rep(o, CMPAK_KIND_SEND, d->send, d->state == cmpak_dec_state::idle);
          d->send = 0;
        }
      } else if (t == 0) {
        o->fx = CMPAK_FX_SEQ_RESET;
        d->state = cmpak_dec_state::idle;
        d->send = 0;
        _rep(o, CMPAK_KIND_SEND, 1, true);
      } else {
        rc = fail(k_err_send_type, t);
      }
      break;
    case cmpak_dec_state::recv: {
      uint8_t *data = m + 2;
      if (t == 3 || t == 4) {
        const uint32_t n = w >> 8;
        if (static_cast<int>(n) > left || (t == 4 && n < 1)) {
          rc = fail(t == 3 ? k_err_ccont_len : k_err_crecv_len, n);
          break;
        }
        size = 2 + static_cast<int>(n);
        if (t == 3) {
          _mask(d->seven_bit, data, static_cast<int>(n));
          _rep(o, CMPAK_KIND_RECV, hi, false, data, static_cast<int>(n));
        } else {
          _mask(d->seven_bit, data, static_cast<int>(n) - 1);
          _rep(o, CMPAK_KIND_RECV, hi + m[size - 1], true, data, static_cast<int>(n) - 1);
          d->state = cmpak_dec_state::idle;
        }
      } else if (t == 5) {
        const uint32_t n = (w >> 3) & 15;
        if (static_cast<int>(n) > left) {
          rc = fail(k_err_csrecv_len, n);
          break;
        }
        size = 2 + static_cast<int>(n);
        _mask(d->seven_bit, data, static_cast<int>(n));
        _rep(o, CMPAK_KIND_RECV, w >> 7, true, data, static_cast<int>(n));
        d->state = cmpak_dec_state::idle;
      } else if (t == 6 || t == 7) {
        const uint32_t n = w >> 8;
        if (n < 1 || static_cast<int>(n) > left) {
          rc = fail(k_err_error_len, n);
          break;
        }
        size = 2 + static_cast<int>(n);
        const uint32_t v = hi + m[size - 1];
        d->error_kind = t == 6 ? CMPAK_KIND_BYTE_ERR : CMPAK_KIND_BREAK;
        d->state = v >= CMPAK_TIME_MORE ? cmpak_dec_state::error : cmpak_dec_state::idle;
        _mask(d->seven_bit, data, static_cast<int>(n) - 1);
        _rep(o, d->error_kind, v, d->state == cmpak_dec_state::idle, data, static_cast<int>(n) - 1);
      } else if (t == 0) {
        o->fx = CMPAK_FX_SEQ_RESET;
        d->state = cmpak_dec_state::idle;
        _rep(o, CMPAK_KIND_BYTE_ERR, 1, true);
      } else {
        rc = fail(k_err_recv_type, t);
      }
      break;
    }
    case cmpak_dec_state::error:
      if (t == 2) {
        if ((w >> 3) != CMPAK_TIME_MORE) d->state = cmpak_dec_state::idle;
        _rep(o, d->error_kind, w >> 3, d->state == cmpak_dec_state::idle);
      } else if (t == 0) {
        o->fx = CMPAK_FX_SEQ_RESET;
        d->state = cmpak_dec_state::idle;
        _rep(o, d->error_kind, 1, true);
      } else {
        rc = fail(k_err_error_type, t);
      }
      break;
    case cmpak_dec_state::broken:
      break;
  }
  if (rc < 0) {
    _dec_fail(err, bad);
    d->state = cmpak_dec_state::broken;
    o->n = 0;
    o->fx = 0;
    return -1;
  }
  *pos = p + ((size + 1) & ~1);
  return 0;
}

// ---- channel ------------------------------------------------------------------

namespace {

void _stop_locked(cmpak_t *c) noexcept {
  if (!c->started) return;
  c->started = 0;
  c->ready = 0;
  c->start_step = k_wait_none;
  usb_serial_cancel_async(c->serial);
  if (usb_serial_async_enable(c->serial, false) != 0)
    LOG_ERROR(k_log_level, "disable serial device failed");
}

int _start_locked(cmpak_t *c) noexcept {
  if (c->started) return 0;
  c->ready = 0;
  c->start_step = k_wait_disable;
  if (int rc = usb_serial_async_enable(c->serial, false); rc != 0) {
    LOG_ERROR(k_log_level, "serail disable failed: %d", rc);
    c->start_step = k_wait_none;
    return rc;
  }
  c->busy = 0;
  c->announcing = 0;
  c->seq = 0;
  c->dec.state = cmpak_dec_state::idle;
  c->dec.quiet = 0;
  c->dec.send = 0;
  c->dec.seven_bit = c->cur.seven_bit != 0;
  c->gen++;
  c->started = 1;
  return 0;
}

// Hands one report to the user with the mutex released; false when the
// channel was stopped or restarted meanwhile.
bool _report(cmpak_t *c, const cmpak_report_t &r, uint32_t gen) noexcept {
  pthread_mutex_unlock(&c->mutex);
  c->cb(c->user, r.kind, r.value, r.last, r.data, r.len);
  pthread_mutex_lock(&c->mutex);
  return c->started && c->gen == gen;
}

int cmpak_read_cb(void *user, uint8_t *buf, int len) noexcept {
  auto *c = static_cast<cmpak_t *>(user);
  pthread_mutex_lock(&c->mutex);
  if (!c->started || !c->ready || c->dec.state == cmpak_dec_state::broken) {
    pthread_mutex_unlock(&c->mutex);
    return 0;
  }
  const uint32_t gen = c->gen;
  bool alive = true;
  if (!cmpak_rx_len_ok(len)) {
    LOG_ERROR(k_log_level, "rx wrong size: %d", len);
    c->dec.state = cmpak_dec_state::broken;
  }
  int pos = 0;
  while (alive && c->dec.state != cmpak_dec_state::broken && pos < len) {
    cmpak_step_t st;
    c->dec.seven_bit = c->cur.seven_bit != 0;
    if (cmpak_decode_step(&c->dec, {buf, static_cast<size_t>(len)}, &pos, &st) != 0) break;
    if (st.fx & CMPAK_FX_SEQ_RESET) c->seq = 0;
    if (st.n > 0) {
      if (st.fx & CMPAK_FX_RX_BEGIN) c->announcing = 1;
      alive = _report(c, st.rep[0], gen);
      if (!alive) break;
    }
    if (st.fx & CMPAK_FX_TX_BEGIN) {
      c->busy = 0;
      c->cur = c->next;
    }
    if (st.fx & CMPAK_FX_RX_BEGIN) {
      c->busy = 0;
      c->announcing = 0;
      c->seq++;
    }
    if (st.n > 1) alive = _report(c, st.rep[1], gen);
  }
  if (!alive) {
    pthread_mutex_unlock(&c->mutex);
    return 0;
  }
  if (c->dec.state == cmpak_dec_state::broken) {
    // The stream lost its framing: tell the user, then begin afresh.
    c->restarts++;
    LOG_ERROR(k_log_level, "report stream broken, restarting the channel");
    if (_report(c, {CMPAK_KIND_RESTART, 1, 0, nullptr, 0}, gen)) {
      _stop_locked(c);
      (void)_start_locked(c);
    }
    pthread_mutex_unlock(&c->mutex);
    return 0;
  }
  pthread_mutex_unlock(&c->mutex);
  return 1;
}

int cmpak_control_cb(void *user, uint8_t *data, int) noexcept {
  auto *c = static_cast<cmpak_t *>(user);
  mutex_guard g(&c->mutex);
  if (!c->started || c->dec.state == cmpak_dec_state::broken) return 0;
  int on = 0, is_get = 0;
  if (usb_serial_async_is_enable(data, &on) == 1) {
    if (!on && c->start_step == k_wait_disable) {
      uint8_t block[CMPAK_PARAM_LEN];
      cmpak_spec_t s = c->cur;
      s.option = c->option;
      cmpak_spec_pack(s, block);
      if (usb_serial_async_setpara(c->serial, 0, block, sizeof block) != 0) {
        LOG_ERROR(k_log_level, "serail set para failed");
        return 0;
      }
      c->start_step = k_wait_param;
    } else if (on && c->start_step == k_wait_enable) {
      c->start_step = k_wait_none;
      if (usb_serial_async_write(c->serial, nullptr, 0, true) != 0)
        LOG_ERROR(k_log_level, "send first null packet failed");
      for (auto &rx : c->rx)
        if (usb_serial_async_read(c->serial, rx, CMPAK_RX_SIZE) != 0)
          LOG_ERROR(k_log_level, "usb serial queue read failed");
      c->ready = 1;
    }
    return 0;
  }
  if (usb_serial_async_is_getsetpara(data, &is_get) == 0 && !is_get) {
    if (c->start_step != k_wait_param) return 0;
    if (usb_serial_async_enable(c->serial, true) != 0) {
      LOG_ERROR(k_log_level, "enable device failed");
      return 0;
    }
    c->start_step = k_wait_enable;
    return 0;
  }
  LOG_ERROR(k_log_level, "uknown control operation");
  return 0;
}

}  // namespace

cmpak_t *usb_cmpak_create(uint8_t index, uint8_t iface, const cmpak_spec_t *spec, uint8_t option,
                          el_t *loop, cmpak_cb_t cb, void *user) noexcept {
  if (!spec || !loop || !cb) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  auto *c = new (std::nothrow) cmpak_t{};
  if (!c) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  c->cur = *spec;
  if (usb_cmpak_mode_adjust_tk(&c->cur) < 0) {
    LOG_ERROR(k_log_level, "invalid spec");
    delete c;
    return nullptr;
  }
  c->cur.option = 0;
  c->next = c->cur;
  c->option = option;
  c->cb = cb;
  c->user = user;
  c->loop = loop;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&c->mutex, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) {
    LOG_ERROR(k_log_level, "init_mutex failed cause %s", strerror(rc));
    delete c;
    return nullptr;
  }
  c->serial = usb_serial_async_create(index, iface, 0, 0, loop, cmpak_read_cb, nullptr,
                                      cmpak_control_cb, c);
  if (!c->serial) {
    LOG_ERROR(k_log_level, "create serial failed");
    pthread_mutex_destroy(&c->mutex);
    delete c;
    return nullptr;
  }
  return c;
}

int usb_cmpak_start(cmpak_t *c) noexcept {
  if (!c) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  mutex_guard g(&c->mutex);
  return _start_locked(c);
}

void usb_cmpak_stop(cmpak_t *c) noexcept {
  if (!c) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  mutex_guard g(&c->mutex);
  _stop_locked(c);
}

void usb_cmpak_destroy(cmpak_t *c) noexcept {
  if (!c) return;
  usb_cmpak_stop(c);
  usb_serial_destroy(c->serial);
  pthread_mutex_destroy(&c->mutex);
  delete c;
}

int usb_cmpak_send(cmpak_t *c, const uint8_t *data, int len, const cmpak_spec_t *spec) noexcept {
  if (!c || (!data && len != 0)) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (len < 0 || len > CMPAK_DATA_MAX) {
    LOG_ERROR(k_log_level, "too long data len(%u)", static_cast<unsigned>(len));
    return -EINVAL;
  }
  if (spec && (spec->brr < CMPAK_BRR_MIN || spec->brr > CMPAK_BRR_MAX)) {
    LOG_ERROR(k_log_level, "invalid brr(%u) of mode", spec->brr);
    return -EINVAL;
  }
  mutex_guard g(&c->mutex);
  if (!c->started || !c->ready || c->busy ||
      (c->dec.state != cmpak_dec_state::idle && c->dec.state != cmpak_dec_state::send))
    return -1;
  if (c->announcing) {
    // A reception is beginning: the adapter would drop the frame as stale.
    c->busy = 1;
    return 0;
  }
  c->next = spec ? *spec : c->cur;
  c->next.option = c->cur.option;  // not carried by a frame
  const int n = cmpak_frame_encode(c->cur, c->next, c->seq,
                                   {data, static_cast<size_t>(len)}, c->tx);
  if (int rc = usb_serial_async_write(c->serial, c->tx, n, true); rc != 0) {
    LOG_ERROR(k_log_level, "usb write failed");
    return -1;
  }
  c->busy = 1;
  return 0;
}

void usb_cmpak_flash(cmpak_t *c, uint16_t value) noexcept {
  if (!c || value == 0) return;
  mutex_guard g(&c->mutex);
  if (!c->started || !c->ready || c->dec.state == cmpak_dec_state::broken) return;
  uint8_t *f = c->flash[c->flash_next++ % 8];
  f[0] = k_flash;
  f[1] = static_cast<uint8_t>(value);
  f[2] = static_cast<uint8_t>(value >> 8);
  if (usb_serial_async_write(c->serial, f, 3, true) != 0) LOG_ERROR(k_log_level, "usb write failed");
}
