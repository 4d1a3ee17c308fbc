// Framed serial channel engine (protocol 0): the adapter's RS-485 line as a
// timeline kept in step with the host's clock. Request frames wait for the
// quiet time their mode value asks for and are transmitted at the line's
// character time; answers come from scripted replies or from a serial peer on
// a pseudo-terminal; the line is reported to the host as the 16-bit message
// stream the channel decodes. Commands (usbsim "engine SERIAL IFACE ..."):
//   reply none | reply HEX [delay=US] [parity=K] [break=K] [pause=K:US] [then=HEX:US]
//   burst HEX [after=US] [on=frame]  a foreign burst on the line (on=frame: when the
//                                    next request frame reaches the adapter)
//   malformed [on=tx] | seqreset | mute on|off | quiet_every MS | pty [turnaround=US] |
//   capture PATH | stats
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "sim/usb/sim_device.h"
#include "sim/usb/sim_engine.h"
#include "sim/usb/sim_log.h"
#include "sim/usb/sim_server.h"

namespace {

constexpr int64_t k_tick_ns = 5000;
constexpr int64_t k_quiet_report_ns = 10'000'000;  // quiet is reported at least this often
constexpr int64_t k_never = std::numeric_limits<int64_t>::max();
constexpr uint32_t k_more = 8191;
constexpr size_t k_in_max = 2046;  // octets of one IN message
constexpr int64_t k_default_reply_delay_ns = 1'000'000;
constexpr int64_t k_answer_poll_ns = 500'000;

int64_t _mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t _tk(int64_t ns) { return ns / k_tick_ns; }

struct _spec {
  uint32_t brr = 853333;  // 9600 baud
  uint16_t t1 = 400;
  uint16_t t2 = 800;
  uint8_t seven = 0, two = 0, parity = 0;
  uint32_t mode = 0;
};

// A character on the line: start bit, data bits, parity bit, stop bits.
int64_t _char_ns(const _spec &s) {
  const int bits = 1 + (s.seven ? 7 : 8) + (s.parity ? 1 : 0) + (s.two ? 2 : 1);
  return bits * static_cast<int64_t>(s.brr) * 125 / 1024;  // a bit is brr / 40960 ticks
}

struct _rxbyte {
  uint8_t v;
  int64_t start, end;
  uint8_t err;  // 0, k_err_parity, k_err_break (a break before this byte)
};
constexpr uint8_t k_err_parity = 1;
constexpr uint8_t k_err_break = 2;

struct _reply {
  bool none = false;
  std::vector<uint8_t> bytes;
  int64_t delay_ns = k_default_reply_delay_ns;
  int parity_at = -1, break_at = -1, pause_at = -1;
  int64_t pause_ns = 0;
  std::vector<uint8_t> then;
  int64_t then_ns = 0;
};

struct _chan {
  sim_iface_t *iface = nullptr;
  int timer = 0;
  int64_t t0 = 0;
  _spec cur;
  uint8_t seq = 0;
  bool muted = false, malformed = false;
  bool malformed_on_tx = false;  // the report of the next transmission carries it
  int64_t quiet_every_ns = k_quiet_report_ns;
  int64_t rep = 0;      // line time reported up to
  int64_t act_end = 0;  // end of the last line activity
  bool tx_wait = false, tx_on = false;
  std::vector<uint8_t> wait_data;  // the frame waiting for its quiet time
  std::vector<uint8_t> tx_data;    // the frame on the line
  _spec tx_spec;
  int64_t tx_arrive = 0, tx_start = 0, tx_end = 0;
  std::deque<_rxbyte> rx;  // bytes from the other stations, in time order
  std::deque<_reply> script;
  std::vector<_reply> on_frame;  // foreign bursts waiting for the next frame
  int pty = -1;
  std::string pty_name;
  size_t pty_sent = 0;  // octets of the frame on the line handed to the peer
  int64_t pty_turnaround_ns = 0;  // the peer's least quiet line before it answers
  FILE *pcap = nullptr;
  uint64_t frames = 0, drops = 0, short_quiet = 0, bursts = 0;
  std::vector<uint8_t> out;  // the IN message being built
};

const char *_serial(const _chan *c) { return sim_iface_device(c->iface)->cfg.serial.c_str(); }
unsigned _ifn(const _chan *c) { return c->iface->number; }
int64_t _now(const _chan *c) { return _mono_ns() - c->t0; }

// ---- report stream ---------------------------------------------------------------

void _flush(_chan *c) {
  if (c->out.empty()) return;
  if (c->malformed) {
    // A first part of a reception that claims one octet: no decoder takes it.
    c->malformed = false;
    const uint8_t bad[] = {0x03, 0x01, 0x00, 0x00};
    if (c->out.size() + sizeof bad <= k_in_max) c->out.insert(c->out.end(), bad, bad + sizeof bad);
  }
  if (!c->muted) sim_iface_send(c->iface, c->out);
  c->out.clear();
}

// Appends one message (padded to even), flushing first when it would not fit.
void _msg(_chan *c, const std::vector<uint8_t> &m) {
  if (c->out.size() + m.size() + 1 > k_in_max) _flush(c);
  c->out.insert(c->out.end(), m.begin(), m.end());
  if (m.size() % 2) c->out.push_back(0);
}

std::vector<uint8_t> _w(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
}

void _pieces(_chan *c, int64_t q) {
  while (q > 0) {
    const int64_t v = std::min<int64_t>(q, k_more);
    _msg(c, _w(static_cast<uint32_t>(v) << 3 | 2));
    q -= v;
  }
}

// Quiet ticks from the report cursor to `to`; keeps back `keep` (the
// remainder below keep, for the quiet octet of a reception start).
int64_t _quiet(_chan *c, int64_t to, int64_t keep) {
  int64_t q = _tk(to) - _tk(c->rep);
  if (q < 0) q = 0;
  const int64_t r = keep ? q % keep : 0;
  _pieces(c, q - r);
  c->rep = to;
  return r;
}

// One segment of a reception: bytes d with end ticks e, from tick `cursor`
// to `end_tk`; kind 0 ends normally, 6 with a byte error, 7 with a break.
void _segment(_chan *c, const std::vector<uint8_t> &d, const std::vector<int64_t> &e,
              int64_t cursor, int64_t end_tk, int kind, uint8_t quiet) {
  bool first = true;
  size_t idx = 0;
  auto head = [&](uint32_t w) {
    std::vector<uint8_t> m = _w(w);
    if (first) m.push_back(quiet);
    return m;
  };
  for (;;) {
    const size_t m = d.size() - idx;
    const int64_t t = end_tk - cursor;
    const size_t room = first ? 253 : 254;  // data octets of a closing message
    bool final_ok = kind == 0 ? (m <= room && t <= k_more && (m >= 1 || !first)) : (m <= room && (t <= k_more || m <= 1));
    if (final_ok) {
      std::vector<uint8_t> msg;
      if (kind == 0 && t <= 511 && m <= (first ? 14u : 15u) && (m >= 1 || !first)) {
        const uint32_t n = static_cast<uint32_t>(first ? m + 1 : m);
        msg = head(static_cast<uint32_t>(t) << 7 | n << 3 | 5);
        msg.insert(msg.end(), d.begin() + static_cast<std::ptrdiff_t>(idx), d.end());
      } else {
        const uint32_t v = static_cast<uint32_t>(std::min<int64_t>(t, k_more));
        const uint32_t n = static_cast<uint32_t>(first ? m + 2 : m + 1);
        msg = head(n << 8 | (v >> 8) << 3 | static_cast<uint32_t>(kind == 0 ? 4 : kind));
        msg.insert(msg.end(), d.begin() + static_cast<std::ptrdiff_t>(idx), d.end());
        msg.push_back(static_cast<uint8_t>(v));
        _msg(c, msg);
        if (kind != 0 && v == k_more) {
          int64_t rest = t - k_more;  // the error goes on
          while (rest >= k_more) {
            _msg(c, _w(k_more << 3 | 2));
            rest -= k_more;
          }
          _msg(c, _w(static_cast<uint32_t>(rest) << 3 | 2));
        }
        return;
      }
      _msg(c, msg);
      return;
    }
    // A first part: as many octets as end within the part's time.
    size_t q = 0;
    const size_t qmax = std::min<size_t>(first ? 254 : 255, m);
    while (q < qmax && e[idx + q] - cursor <= 7936 + 255) q++;
    if (first && q == 0) q = 1;
    int64_t v = q ? (e[idx + q - 1] - cursor) / 256 * 256 : 7936;
    v = std::min<int64_t>(v, 7936);
    const uint32_t n = static_cast<uint32_t>(first ? q + 1 : q);
    std::vector<uint8_t> msg = head(n << 8 | static_cast<uint32_t>(v >> 8) << 3 | 3);
    msg.insert(msg.end(), d.begin() + static_cast<std::ptrdiff_t>(idx),
               d.begin() + static_cast<std::ptrdiff_t>(idx + q));
    _msg(c, msg);
    cursor += v;
    idx += q;
    first = false;
  }
}

void _pcap_record(_chan *c, int64_t at, const std::vector<uint8_t> &bytes);

// A whole burst of received bytes: quiet up to it, then its segments. Each
// reception start advances the sequence; a frame still waiting is stale.
void _burst(_chan *c, const std::vector<_rxbyte> &b) {
  std::vector<uint8_t> all;
  for (const _rxbyte &x : b) all.push_back(x.v);
  _pcap_record(c, b.front().start, all);
  c->bursts++;
  // emit_us: line time (us) at which the host is told, for latency figures.
  sim_log("rxburst", "\"serial\":\"%s\",\"iface\":%u,\"start\":%lld,\"end\":%lld,\"emit_us\":%lld,\"len\":%zu,\"data\":\"%s\"",
          _serial(c), _ifn(c), static_cast<long long>(_tk(b.front().start)),
          static_cast<long long>(_tk(b.back().end)), static_cast<long long>(_now(c) / 1000), b.size(),
          sim_hex(all).c_str());
  size_t i = 0;
  while (i < b.size()) {
    const int64_t quiet = _quiet(c, b[i].start, 256);
    if (c->tx_wait) {
      c->tx_wait = false;
      c->drops++;
      sim_log("drop", "\"serial\":\"%s\",\"iface\":%u,\"why\":\"stale\"", _serial(c), _ifn(c));
    }
    c->seq++;
    std::vector<uint8_t> d;
    std::vector<int64_t> e;
    int kind = 0;
    int64_t end = b.back().end;
    size_t j = i;
    for (; j < b.size(); j++) {
      if (j > i && b[j].err == k_err_break) {
        kind = 7;
        end = b[j].start;
        break;
      }
      if (b[j].err == k_err_parity) {
        kind = 6;
        end = b[j].end;
        j++;
        break;
      }
      d.push_back(b[j].v);
      e.push_back(_tk(b[j].end));
    }
    _segment(c, d, e, _tk(b[i].start), _tk(end), kind, static_cast<uint8_t>(quiet));
    c->rep = end;
    i = j;
  }
  c->act_end = b.back().end;
}

void _tx_begin(_chan *c, int64_t at) {
  int64_t q = _tk(at) - _tk(c->rep);
  while (q > k_more) {
    _msg(c, _w(k_more << 3 | 2));
    q -= k_more;
  }
  _msg(c, _w(static_cast<uint32_t>(q) << 3 | 1));
  c->rep = at;
  c->cur = c->tx_spec;
  c->tx_wait = false;
  c->tx_data.swap(c->wait_data);
  c->tx_on = true;
  c->tx_start = at;
  c->pty_sent = 0;
  c->tx_end = at + static_cast<int64_t>(c->tx_data.size()) * _char_ns(c->cur);
  const int64_t quiet = _tk(at) - _tk(c->act_end);
  const bool ok = quiet >= c->cur.mode;
  if (!ok) c->short_quiet++;
  c->frames++;
  if (c->malformed_on_tx) c->malformed = true, c->malformed_on_tx = false;
  sim_log("tx", "\"serial\":\"%s\",\"iface\":%u,\"start\":%lld,\"quiet\":%lld,\"mode\":%u,\"ok\":%s,\"len\":%zu,\"data\":\"%s\"",
          _serial(c), _ifn(c), static_cast<long long>(_tk(at)), static_cast<long long>(quiet),
          c->cur.mode, ok ? "true" : "false", c->tx_data.size(), sim_hex(c->tx_data).c_str());
  _pcap_record(c, at, c->tx_data);
}

void _schedule(_chan *c, const std::vector<uint8_t> &bytes, int64_t start, const _reply *r) {
  const int64_t ch = _char_ns(c->cur);
  int64_t at = start;
  for (size_t i = 0; i < bytes.size(); i++) {
    _rxbyte x{bytes[i], 0, 0, 0};
    if (r && static_cast<int>(i) == r->pause_at) at += r->pause_ns;
    if (r && static_cast<int>(i) == r->break_at) {
      // A gap between the inter-character limit and the end-of-burst gap.
      at += (static_cast<int64_t>(c->cur.t1) + c->cur.t2) / 2 * k_tick_ns;
      x.err = k_err_break;
    }
    if (r && static_cast<int>(i) == r->parity_at) x.err = k_err_parity;
    x.start = at;
    x.end = at + ch;
    at = x.end;
    auto pos = std::upper_bound(c->rx.begin(), c->rx.end(), x.start,
                                [](int64_t s, const _rxbyte &b) { return s < b.start; });
    c->rx.insert(pos, x);
  }
}

// Hands the serial peer the frame's characters up to `upto` as they leave
// the line, so its own silence rules see the line's timing.
void _pty_pace(_chan *c, size_t upto) {
  if (c->pty < 0 || upto <= c->pty_sent || !c->script.empty()) return;
  if (write(c->pty, c->tx_data.data() + c->pty_sent, upto - c->pty_sent) < 0)
    sim_log("pty_error", "\"serial\":\"%s\",\"iface\":%u", _serial(c), _ifn(c));
  c->pty_sent = upto;
}

void _tx_end(_chan *c) {
  int64_t t = _tk(c->tx_end) - _tk(c->tx_start);
  while (t >= k_more) {
    _msg(c, _w(k_more << 3 | 2));
    t -= k_more;
  }
  _msg(c, _w(static_cast<uint32_t>(t) << 3 | 2));
  c->tx_on = false;
  c->rep = c->act_end = c->tx_end;
  // The other station answers.
  if (!c->script.empty()) {
    _reply r = std::move(c->script.front());
    c->script.pop_front();
    if (r.none) return;
    _schedule(c, r.bytes, c->tx_end + r.delay_ns, &r);
    if (!r.then.empty()) {
      const int64_t last = c->rx.empty() ? c->tx_end : c->rx.back().end;
      _schedule(c, r.then, last + r.then_ns, nullptr);
    }
  } else if (c->pty >= 0) {
    _pty_pace(c, c->tx_data.size());
  }
}

void _pty_read(_chan *c, int64_t now) {
  if (c->pty < 0) return;
  uint8_t buf[512];
  ssize_t n;
  while ((n = read(c->pty, buf, sizeof buf)) > 0) {
    // The peer's octets go on the line when they are read, up to a
    // millisecond late, but never inside the peer's turnaround.
    int64_t at = std::max(now, c->act_end + c->pty_turnaround_ns);
    if (!c->rx.empty()) at = std::max(at, c->rx.back().end);
    _schedule(c, std::vector<uint8_t>(buf, buf + n), at, nullptr);
  }
}

void _run(_chan *c, int64_t now) {
  for (;;) {
    if (c->tx_on) {
      if (c->tx_end > now) {
        _pty_pace(c, static_cast<size_t>((now - c->tx_start) / _char_ns(c->cur)));
        break;
      }
      _tx_end(c);
      continue;
    }
    const int64_t rx_first = c->rx.empty() ? k_never : c->rx.front().start;
    const int64_t tx_at = c->tx_wait ? std::max(c->tx_arrive, c->act_end + c->tx_spec.mode * k_tick_ns)
                                     : k_never;
    if (tx_at <= now && tx_at < rx_first) {
      _tx_begin(c, tx_at);
      continue;
    }
    if (rx_first > now) break;
    // A burst ends at a gap of t2 or more.
    const int64_t gap = c->cur.t2 * k_tick_ns;
    size_t n = 1;
    // A break is a held line, not a pause: the burst goes on.
    while (n < c->rx.size() &&
           (c->rx[n].start - c->rx[n - 1].end < gap || c->rx[n].err == k_err_break))
      n++;
    const bool complete = n < c->rx.size() || now >= c->rx[n - 1].end + gap;
    if (!complete) break;
    std::vector<_rxbyte> b(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(n));
    c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<std::ptrdiff_t>(n));
    _burst(c, b);
    // The host answers a reply with its next request.
    sim_poll_for_ns(k_answer_poll_ns);
  }
  if (!c->tx_on && now - c->rep >= c->quiet_every_ns) {
    const int64_t to = c->rx.empty() ? now : std::min(now, c->rx.front().start);
    // A late tick (a loaded host) still reports as the adapter does: one
    // report per period, never one long quiet.
    while (to - c->rep >= 2 * c->quiet_every_ns) {
      _quiet(c, c->rep + c->quiet_every_ns, 0);
      _flush(c);
    }
    if (to > c->rep) _quiet(c, to, 0);
  }
  _flush(c);
}

// When the line next needs the engine: the end of the transmission (or its
// next character, for the serial peer), the start of the waiting frame, the
// end of the first burst (its last byte and the end-of-burst gap), or the next
// quiet report; at the latest in a millisecond, for the serial peer's answers.
// A moment already past waits for something else (a burst, a transmission).
int64_t _next_due(const _chan *c, int64_t now, bool *precise) {
  int64_t due = now + 1'000'000;
  auto at = [&](int64_t t) {
    if (t > now && t < due) due = t;
  };
  at(c->rep + c->quiet_every_ns);
  const int64_t coarse = due;  // the serial peer's poll, the quiet report
  if (c->tx_on) {
    at(c->tx_end);
    if (c->pty >= 0 && c->script.empty()) at(now + _char_ns(c->cur));
  } else if (c->tx_wait) {
    at(std::max(c->tx_arrive, c->act_end + c->tx_spec.mode * k_tick_ns));
  }
  if (!c->rx.empty()) {
    const int64_t gap = c->cur.t2 * k_tick_ns;
    size_t n = 1;
    while (n < c->rx.size() && (c->rx[n].start - c->rx[n - 1].end < gap || c->rx[n].err == k_err_break)) n++;
    at(c->rx[n - 1].end + gap);
  }
  *precise = due != coarse;
  return due;
}

void _tick(void *arg);

// The engine's timer, set again for the line's next moment.
void _arm(_chan *c) {
  sim_timer_cancel(c->timer);
  const int64_t now = _now(c);
  bool precise = false;
  const int64_t due = _next_due(c, now, &precise);
  c->timer = sim_timer_add_ns(due - now, _tick, c, precise);
}

void _tick(void *arg) {
  auto *c = static_cast<_chan *>(arg);
  c->timer = 0;
  if (sim_iface_enabled(c->iface)) {
    const int64_t now = _now(c);
    _pty_read(c, now);
    _run(c, now);
  }
  _arm(c);
}

// ---- capture ---------------------------------------------------------------------

void _le(std::vector<uint8_t> &v, uint32_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void _pcap_record(_chan *c, int64_t at, const std::vector<uint8_t> &bytes) {
  if (!c->pcap) return;
  const int64_t us = at / 1000;
  std::vector<uint8_t> r;
  _le(r, static_cast<uint32_t>(us / 1'000'000), 4);
  _le(r, static_cast<uint32_t>(us % 1'000'000), 4);
  _le(r, static_cast<uint32_t>(bytes.size()), 4);
  _le(r, static_cast<uint32_t>(bytes.size()), 4);
  r.insert(r.end(), bytes.begin(), bytes.end());
  fwrite(r.data(), 1, r.size(), c->pcap);
  fflush(c->pcap);
}

int _capture(_chan *c, const std::string &path, std::string *reply) {
  if (c->pcap) fclose(c->pcap);
  c->pcap = fopen(path.c_str(), "wb");
  if (!c->pcap) {
    *reply = "cannot write " + path;
    return -1;
  }
  std::vector<uint8_t> h;
  _le(h, 0xA1B2C3D4, 4);
  _le(h, 2, 2);
  _le(h, 4, 2);
  _le(h, 0, 4);
  _le(h, 0, 4);
  _le(h, 65535, 4);
  _le(h, 147, 4);  // a user link type: the line's octets as they are
  fwrite(h.data(), 1, h.size(), c->pcap);
  fflush(c->pcap);
  return 0;
}

int _open_pty(_chan *c, std::string *reply) {
  if (c->pty >= 0) {
    *reply = c->pty_name;
    return 0;
  }
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    if (fd >= 0) close(fd);
    *reply = "no pseudo-terminal";
    return -1;
  }
  const char *name = ptsname(fd);
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  c->pty = fd;
  c->pty_name = name ? name : "";
  *reply = c->pty_name;
  return 0;
}

// ---- host side ---------------------------------------------------------------------

bool _unhex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    const std::string b = s.substr(i, 2);
    const unsigned long v = strtoul(b.c_str(), &end, 16);
    if (*end || !isxdigit(static_cast<unsigned char>(b[0])) || !isxdigit(static_cast<unsigned char>(b[1])))
      return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void _frame(_chan *c, std::span<const uint8_t> m) {
  if (m.empty()) return;  // the host's opening zero-length packet
  if (m[0] == 0x00 && m.size() == 3) {
    sim_log("flash", "\"serial\":\"%s\",\"iface\":%u,\"value\":%u", _serial(c), _ifn(c),
            m[1] | m[2] << 8);
    return;
  }
  _spec s = c->cur;
  size_t p = 2;
  bool ok = m.size() >= 2 && (m[0] & 0x9F) == 0x80;
  if (ok && (m[0] & 0x20)) {
    ok = m.size() >= p + 4;
    if (ok) s.mode = m[p] | m[p + 1] << 8 | m[p + 2] << 16 | static_cast<uint32_t>(m[p + 3]) << 24;
    p += 4;
  }
  if (ok && (m[0] & 0x40)) {
    ok = m.size() >= p + 8;
    if (ok) {
      s.seven = m[p] & 1;
      s.two = (m[p] >> 1) & 1;
      s.parity = (m[p] >> 2) & 3;
      s.brr = m[p + 1] | m[p + 2] << 8 | m[p + 3] << 16;
      s.t1 = static_cast<uint16_t>(m[p + 4] | m[p + 5] << 8);
      s.t2 = static_cast<uint16_t>(m[p + 6] | m[p + 7] << 8);
    }
    p += 8;
  }
  if (!ok || s.brr < 71111 || s.brr > 10922667 || m.size() - p > 2048) {
    sim_log("bad_frame", "\"serial\":\"%s\",\"iface\":%u,\"data\":\"%s\"", _serial(c), _ifn(c),
            sim_hex(m).c_str());
    return;
  }
  const uint8_t seq = m[1];
  sim_log("frame", "\"serial\":\"%s\",\"iface\":%u,\"seq\":%u,\"mode\":%u,\"brr\":%u,\"t1\":%u,\"t2\":%u,\"bits\":%u,\"len\":%zu,\"at_us\":%lld",
          _serial(c), _ifn(c), seq, s.mode, s.brr, s.t1, s.t2, s.seven | s.two << 1 | s.parity << 2,
          m.size() - p, static_cast<long long>(_now(c) / 1000));
  // The host may send the next frame as soon as a transmission began; one
  // frame waits, a second one is refused.
  _run(c, _now(c));
  if (seq != c->seq || c->tx_wait) {
    c->drops++;
    sim_log("drop", "\"serial\":\"%s\",\"iface\":%u,\"why\":\"%s\"", _serial(c), _ifn(c),
            seq != c->seq ? "sequence" : "busy");
    return;
  }
  c->wait_data.assign(m.begin() + static_cast<std::ptrdiff_t>(p), m.end());
  c->tx_spec = s;
  c->tx_arrive = _now(c);
  c->tx_wait = true;
  // A foreign station starts talking while the frame waits for its quiet time.
  for (const _reply &r : c->on_frame) {
    int64_t at = c->tx_arrive + r.delay_ns;
    if (!c->rx.empty()) at = std::max(at, c->rx.back().end);
    _schedule(c, r.bytes, at, &r);
  }
  c->on_frame.clear();
  _run(c, c->tx_arrive);
}

void *_create(sim_iface_t *iface) {
  if (sim_iface_protocol(iface) != 0) return nullptr;
  auto *c = new (std::nothrow) _chan{};
  if (!c) return nullptr;
  c->iface = iface;
  c->t0 = _mono_ns();
  c->timer = sim_timer_add(1, _tick, c);
  return c;
}

void _destroy(void *state) {
  auto *c = static_cast<_chan *>(state);
  sim_timer_cancel(c->timer);
  if (c->pty >= 0) close(c->pty);
  if (c->pcap) fclose(c->pcap);
  delete c;
}

void _enable(void *state, bool on) {
  auto *c = static_cast<_chan *>(state);
  c->tx_wait = c->tx_on = false;
  c->out.clear();
  c->seq = 0;
  c->rep = c->act_end = _now(c);
  if (on) {
    // A disabled adapter hears nothing: what went on the line meanwhile is lost.
    size_t lost = 0;
    while (!c->rx.empty() && c->rx.front().start < c->rep) {
      c->rx.pop_front();
      lost++;
    }
    if (lost)
      sim_log("rxlost", "\"serial\":\"%s\",\"iface\":%u,\"len\":%zu", _serial(c), _ifn(c), lost);
    if (const std::vector<uint8_t> *p = sim_iface_param(c->iface, 0); p && p->size() == 16) {
      const std::vector<uint8_t> &b = *p;
      c->cur.brr = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
      c->cur.t1 = static_cast<uint16_t>(b[4] | b[5] << 8);
      c->cur.t2 = static_cast<uint16_t>(b[6] | b[7] << 8);
      c->cur.seven = b[8];
      c->cur.two = b[9];
      c->cur.parity = b[10];
      c->cur.mode = b[12] | b[13] << 8 | b[14] << 16 | static_cast<uint32_t>(b[15]) << 24;
    }
  }
  _arm(c);
}

bool _param(void *, uint16_t id, std::span<const uint8_t> block) {
  if (id != 0 || block.size() != 16) return false;
  const uint32_t brr = block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24;
  return brr >= 71111 && brr <= 10922667 && block[10] < 3;
}

void _message(void *state, std::span<const uint8_t> msg) {
  auto *c = static_cast<_chan *>(state);
  if (!sim_iface_enabled(c->iface)) return;
  _frame(c, msg);
  _arm(c);
}

bool _opt(const std::string &tok, const char *key, std::string *val) {
  const size_t n = strlen(key);
  if (tok.compare(0, n, key) != 0 || tok.size() <= n || tok[n] != '=') return false;
  *val = tok.substr(n + 1);
  return true;
}

int _command_line(_chan *c, const std::string &args, std::string *reply) {
  std::stringstream ss(args);
  std::string cmd, tok, v;
  ss >> cmd;
  if (cmd == "reply" || cmd == "burst") {
    _reply r;
    if (!(ss >> tok)) return *reply = "reply HEX|none ...", -1;
    if (cmd == "reply" && tok == "none") {
      r.none = true;
    } else if (!_unhex(tok, &r.bytes)) {
      return *reply = "bad hex", -1;
    }
    int64_t after = 0;
    bool on_frame = false;
    while (ss >> tok) {
      if (_opt(tok, "delay", &v)) r.delay_ns = atoll(v.c_str()) * 1000;
      else if (_opt(tok, "after", &v)) after = atoll(v.c_str()) * 1000;
      else if (cmd == "burst" && _opt(tok, "on", &v) && v == "frame") on_frame = true;
      else if (_opt(tok, "parity", &v)) r.parity_at = atoi(v.c_str());
      else if (_opt(tok, "break", &v)) r.break_at = atoi(v.c_str());
      else if (_opt(tok, "pause", &v) && v.find(':') != std::string::npos) {
        r.pause_at = atoi(v.c_str());
        r.pause_ns = atoll(v.substr(v.find(':') + 1).c_str()) * 1000;
      } else if (_opt(tok, "then", &v) && v.find(':') != std::string::npos) {
        if (!_unhex(v.substr(0, v.find(':')), &r.then)) return *reply = "bad hex", -1;
        r.then_ns = atoll(v.substr(v.find(':') + 1).c_str()) * 1000;
      } else {
        return *reply = "unknown option " + tok, -1;
      }
    }
    if (cmd == "reply") {
      c->script.push_back(std::move(r));
    } else if (on_frame) {
      r.delay_ns = after;
      c->on_frame.push_back(std::move(r));
    } else {
      int64_t at = _now(c) + after;
      if (!c->rx.empty()) at = std::max(at, c->rx.back().end);
      _schedule(c, r.bytes, at, &r);
    }
    return 0;
  }
  if (cmd == "malformed") {
    if (ss >> tok) {
      if (tok != "on=tx") return *reply = "malformed [on=tx]", -1;
      return c->malformed_on_tx = true, 0;
    }
    return c->malformed = true, 0;
  }
  if (cmd == "seqreset") {
    c->seq = 0;
    _msg(c, _w(0));
    _flush(c);
    return 0;
  }
  if (cmd == "quiet_every") {
    // Slower quiet reports than the adapter's 10 ms.
    ss >> tok;
    const long long ms = atoll(tok.c_str());
    if (ms < 1) return *reply = "quiet_every MS", -1;
    c->quiet_every_ns = ms * 1'000'000;
    return 0;
  }
  if (cmd == "mute") {
    ss >> tok;
    c->muted = tok == "on";
    return 0;
  }
  if (cmd == "pty") {
    std::string v;
    while (ss >> tok)
      if (_opt(tok, "turnaround", &v)) c->pty_turnaround_ns = atoll(v.c_str()) * 1000;
    return _open_pty(c, reply);
  }
  if (cmd == "capture") {
    ss >> tok;
    return _capture(c, tok, reply);
  }
  if (cmd == "stats") {
    *reply = "frames=" + std::to_string(c->frames) + " drops=" + std::to_string(c->drops) +
             " short_quiet=" + std::to_string(c->short_quiet) + " bursts=" + std::to_string(c->bursts) +
             " queued=" + std::to_string(c->script.size()) + " rx=" + std::to_string(c->rx.size());
    return 0;
  }
  *reply = "unknown engine command: " + cmd;
  return -1;
}

int _command(void *state, const std::string &args, std::string *reply) {
  auto *c = static_cast<_chan *>(state);
  const int rc = _command_line(c, args, reply);
  _arm(c);  // a burst or a quiet period may now end sooner
  return rc;
}

}  // namespace

const sim_engine_ops_t sim_engine_channel = {"channel", _create, _destroy, _enable,
                                             _param,    _message, _command};
