// The simulated MS/TP line: a token ring of the joined adapters and the
// line's scripted stations, stepped in real time. Each step is one
// transmission (or a wait for one); its duration follows the line's baud
// rate, and every adapter on the line hears it.
#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "sim/usb/mstp_sim.h"
#include "sim/usb/sim_log.h"
#include "sim/usb/sim_server.h"

namespace {

constexpr uint64_t k_tick_per_s = 200000;
constexpr int k_step_ms = 2;
constexpr unsigned k_npoll = 50;
// The pty's station is a process on the host: it gets 100 ms, not the
// usage time-out of a station on the wire, for each frame of its token hold
// and to answer a poll.
constexpr uint64_t k_external_wait = 20000;
// Reply timeout of a scripted station (255 ms).
constexpr uint64_t k_reply_timeout = 51000;

enum class kind_t { Adapter, Master, Slave, Silent, TestRequest, Device, BadCrc, External, Duplicate };

struct station_t {
  kind_t kind = kind_t::Master;
  uint8_t addr = 0;
  sim_mstp_adapter_t *ad = nullptr;
  uint32_t instance = 0;
  int ns = -1;        // next station
  int ps = -1;        // last polled
  unsigned holds = 0;
  std::deque<sim_mstp_frame_t> out;
};

// ReplyExternal: the holder waits for the pty's station to answer its request.
enum class phase_t { NoToken, Hold, Pass, PollExternal, ReplyExternal };

struct line_t {
  std::string name;
  int baud = 38400;
  uint8_t baud_index = 2;
  uint8_t max_master = 127;
  FILE *pcap = nullptr;
  // The byte-level bridge: a pseudo-terminal whose other side is a station
  // of its own (kind external) on this line.
  int pty = -1;
  std::vector<uint8_t> pty_rx;              // octets read, not yet a frame
  std::deque<sim_mstp_frame_t> pty_frames;  // frames read, in order
  uint64_t wait_from = 0;                   // line ticks at which the wait began
  int passer = -1;                          // who gave the external station the token
  int ext_fails = 0;                        // tokens it let go by in a row
  uint64_t hold_start = 0;                  // line ticks at which the holder got the token
  uint64_t reply_until = 0;                 // ReplyExternal: line ticks of the reply timeout
  std::vector<station_t> scripted;
  std::vector<sim_mstp_adapter_t *> adapters;
  uint64_t t = 0;          // line ticks processed
  uint64_t next_at = 0;    // line ticks of the next step
  int64_t wall0_us = 0;    // wall time of line tick 0
  int timer = 0;
  phase_t phase = phase_t::NoToken;
  int holder = -1;
  unsigned frames_sent = 0;
  int token_tries = 0;
  uint64_t rotations = 0;
  uint64_t frames = 0;
  uint64_t logged_s = 0;
};

std::map<std::string, std::unique_ptr<line_t>> &_lines() {
  static std::map<std::string, std::unique_ptr<line_t>> l;
  return l;
}

int64_t _wall_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

uint64_t _now_ticks(const line_t *l) { return static_cast<uint64_t>((_wall_us() - l->wall0_us) / 5); }

uint64_t _char_ticks(const line_t *l) { return 10 * k_tick_per_s / static_cast<uint64_t>(l->baud); }
uint64_t _gap(const line_t *l) { return 5 * _char_ticks(l); }

line_t *_line(const std::string &name) {
  auto &m = _lines();
  auto it = m.find(name);
  if (it != m.end()) return it->second.get();
  auto l = std::make_unique<line_t>();
  l->name = name;
  line_t *p = l.get();
  m.emplace(name, std::move(l));
  return p;
}

// ---- stations -----------------------------------------------------------------

station_t *_find(line_t *l, int addr, bool masters_only) {
  for (station_t &s : l->scripted) {
    if (s.addr != addr) continue;
    if (s.kind == kind_t::Duplicate) continue;
    if (s.kind == kind_t::Silent) return nullptr;
    if (masters_only && s.kind == kind_t::Slave) return nullptr;
    return &s;
  }
  return nullptr;
}

// Adapter stations carry their ring state in a per-line table keyed by the adapter.
std::map<sim_mstp_adapter_t *, station_t> &_ad_state() {
  static std::map<sim_mstp_adapter_t *, station_t> m;
  return m;
}

station_t *_station(line_t *l, int addr, bool masters_only) {
  for (sim_mstp_adapter_t *a : l->adapters)
    if (a->enabled && a->station == addr) {
      station_t &s = _ad_state()[a];
      s.kind = kind_t::Adapter;
      s.addr = a->station;
      s.ad = a;
      return &s;
    }
  return _find(l, addr, masters_only);
}

uint64_t g_line_now;  // line ticks of the step being run

bool _is_master(const station_t *s) {
  if (s != nullptr && s->ad != nullptr)
    for (const std::string &f : s->ad->faults) {
      if (f == "withhold_token") return false;
      // The token reaches it only 3.5 s after it joined.
      if (f == "late_token" && g_line_now < s->ad->joined_at + 700000) return false;
    }
  return s != nullptr && s->kind != kind_t::Slave && s->kind != kind_t::Silent;
}

uint8_t _max_master(const line_t *l, const station_t *s) {
  return s->kind == kind_t::Adapter ? s->ad->max_master : l->max_master;
}

unsigned _mif(const station_t *s) { return s->kind == kind_t::Adapter ? s->ad->max_info_frames : 1; }

// ---- wire ---------------------------------------------------------------------------

size_t _wire_octets(const sim_mstp_frame_t &f) {
  if (f.type == 32 || f.type == 33) return 8 + f.data.size() + 5;
  return 8 + (f.data.empty() ? 0 : f.data.size() + 2);
}

void _pcap_put32(FILE *f, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  fwrite(b, 1, 4, f);
}

// The frame as it goes on the wire: preamble, header, data and CRCs.
std::vector<uint8_t> _wire(const sim_mstp_frame_t &f) {
  std::vector<uint8_t> b = {0x55, 0xFF, f.type, f.dst, f.src};
  const bool ext = f.type == 32 || f.type == 33;
  std::vector<uint8_t> field = f.data;
  if (ext) {
    const uint32_t c = sim_mstp_crc32k(f.data.data(), f.data.size());
    const uint8_t le[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                           static_cast<uint8_t>(c >> 24)};
    std::vector<uint8_t> enc = sim_mstp_cobs_encode(le, 4);
    field.insert(field.end(), enc.begin(), enc.end());
  }
  const uint16_t len = static_cast<uint16_t>(ext ? field.size() - 2 : field.size());
  b.push_back(static_cast<uint8_t>(len >> 8));
  b.push_back(static_cast<uint8_t>(len));
  uint8_t hcrc = static_cast<uint8_t>(~sim_mstp_crc8(b.data() + 2, 5));
  if (f.bad_header) hcrc ^= 0x5A;
  b.push_back(hcrc);
  if (!field.empty()) {
    b.insert(b.end(), field.begin(), field.end());
    if (!ext) {
      uint16_t c = sim_mstp_crc16(f.data.data(), f.data.size());
      if (f.bad_data) c ^= 0x1234;
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return b;
}

void _pcap_frame(line_t *l, const sim_mstp_frame_t &f, uint64_t start) {
  if (l->pcap == nullptr) return;
  const std::vector<uint8_t> b = _wire(f);
  const uint64_t us = start * 5;
  const int64_t abs_us = l->wall0_us + static_cast<int64_t>(us);
  timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t real_us = tv.tv_sec * 1000000LL + tv.tv_usec - (_wall_us() - abs_us);
  _pcap_put32(l->pcap, static_cast<uint32_t>(real_us / 1000000));
  _pcap_put32(l->pcap, static_cast<uint32_t>(real_us % 1000000));
  _pcap_put32(l->pcap, static_cast<uint32_t>(b.size()));
  _pcap_put32(l->pcap, static_cast<uint32_t>(b.size()));
  fwrite(b.data(), 1, b.size(), l->pcap);
  fflush(l->pcap);
}

// One transmission by `from` (local send kind for adapters, -1: none).
uint64_t _transmit(line_t *l, station_t *from, const sim_mstp_frame_t &f, int local_kind, uint8_t para) {
  const uint64_t start = l->t;
  const uint64_t end = start + _wire_octets(f) * _char_ticks(l);
  ++l->frames;
  for (sim_mstp_adapter_t *a : l->adapters) {
    if (!a->enabled) continue;
    if (from != nullptr && from->ad == a && local_kind >= 0)
      sim_mstp_report_local(a, static_cast<uint8_t>(local_kind), para, start, end);
    else
      sim_mstp_report_frame(a, f, start, end);
  }
  _pcap_frame(l, f, start);
  if (l->pty >= 0 && (from == nullptr || from->kind != kind_t::External)) {
    const std::vector<uint8_t> b = _wire(f);
    (void)!write(l->pty, b.data(), b.size());
  }
  l->t = end;
  return end;
}

sim_mstp_frame_t _ctl(uint8_t type, uint8_t dst, uint8_t src) {
  sim_mstp_frame_t f;
  f.type = type;
  f.dst = dst;
  f.src = src;
  return f;
}

// ---- the scripted device: Who-Is and ReadProperty --------------------------------------

struct npci_t {
  bool has_snet = false;
  uint16_t snet = 0;
  std::vector<uint8_t> sadr;
  size_t apdu = 0;
};

bool _npci(const std::vector<uint8_t> &n, npci_t *out) {
  if (n.size() < 2 || n[0] != 1) return false;
  const uint8_t ctrl = n[1];
  size_t i = 2;
  if (ctrl & 0x20) {
    if (i + 3 > n.size()) return false;
    i += 3 + n[i + 2];
  }
  if (ctrl & 0x08) {
    if (i + 3 > n.size()) return false;
    out->has_snet = true;
    out->snet = static_cast<uint16_t>(n[i] << 8 | n[i + 1]);
    const uint8_t sl = n[i + 2];
    if (i + 3 + sl > n.size()) return false;
    out->sadr.assign(n.begin() + static_cast<std::ptrdiff_t>(i + 3), n.begin() + static_cast<std::ptrdiff_t>(i + 3 + sl));
    i += 3 + sl;
  }
  if (ctrl & 0x20) ++i;
  if ((ctrl & 0x80) || i >= n.size()) return false;
  out->apdu = i;
  return true;
}

std::vector<uint8_t> _reply_npci(const npci_t &q, bool expecting) {
  std::vector<uint8_t> r = {1, static_cast<uint8_t>((q.has_snet ? 0x20 : 0) | (expecting ? 0x04 : 0))};
  if (q.has_snet) {
    r.push_back(static_cast<uint8_t>(q.snet >> 8));
    r.push_back(static_cast<uint8_t>(q.snet));
    r.push_back(static_cast<uint8_t>(q.sadr.size()));
    r.insert(r.end(), q.sadr.begin(), q.sadr.end());
    r.push_back(255);
  }
  return r;
}

// The device's answer to an NPDU, or empty.
std::vector<uint8_t> _device_answer(const station_t *s, const std::vector<uint8_t> &npdu, bool *is_iam) {
  npci_t q;
  *is_iam = false;
  if (!_npci(npdu, &q)) return {};
  const uint8_t *a = npdu.data() + q.apdu;
  const size_t an = npdu.size() - q.apdu;
  const uint32_t oid = 8u << 22 | (s->instance & 0x3FFFFF);
  if (an >= 2 && a[0] == 0x10 && a[1] == 0x08) {
    // Who-Is, with or without a range.
    if (an > 2) {
      uint32_t lo = 0, hi = 0;
      size_t i = 2;
      for (uint32_t *v : {&lo, &hi}) {
        if (i >= an) return {};
        const unsigned len = a[i] & 7;
        if (i + 1 + len > an) return {};
        for (unsigned k = 0; k < len; ++k) *v = *v << 8 | a[i + 1 + k];
        i += 1 + len;
      }
      if (s->instance < lo || s->instance > hi) return {};
    }
    std::vector<uint8_t> r = _reply_npci(q, false);
    const uint8_t iam[] = {0x10, 0x00, 0xC4, static_cast<uint8_t>(oid >> 24), static_cast<uint8_t>(oid >> 16),
                           static_cast<uint8_t>(oid >> 8), static_cast<uint8_t>(oid), 0x22, 0x01, 0xE0, 0x91, 0x03,
                           0x22, 0x01, 0x04};
    r.insert(r.end(), iam, iam + sizeof iam);
    *is_iam = true;
    return r;
  }
  if (an >= 4 && (a[0] & 0xF0) == 0x00 && a[3] == 0x0C && an >= 4 + 5 + 2) {
    // ReadProperty: object, property.
    const uint8_t invoke = a[2];
    const uint8_t *obj = a + 4;
    if (obj[0] != 0x0C) return {};
    const uint8_t *prop_start = obj + 5;
    const size_t plen = 1 + (prop_start[0] & 7);
    if ((prop_start[0] & 0xF8) != 0x18 || 4 + 5 + plen > an) return {};
    std::vector<uint8_t> r = _reply_npci(q, false);
    r.push_back(0x30);
    r.push_back(invoke);
    r.push_back(0x0C);  // the service choice
    const uint32_t asked = uint32_t(obj[1]) << 24 | uint32_t(obj[2]) << 16 | uint32_t(obj[3]) << 8 | obj[4];
    const uint32_t prop = plen == 2 ? prop_start[1] : 0xFFFFFFFF;
    // The device object answers for itself (also as the wildcard device
    // 4194303): its protocol services (readProperty; a device also who-Is),
    // no segmentation, vendor 7, 480 octets; every other read is a REAL 42.0.
    const bool self = asked == oid || asked == (8u << 22 | 0x3FFFFF);
    std::vector<uint8_t> value = {0x44, 0x42, 0x28, 0x00, 0x00};
    if (self && prop == 97) {
      value = {0x85, 0x07, 0x07, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
      if (s->kind == kind_t::Device) value[7] = 0x20;  // bit 34
    } else if (self && prop == 107) {
      value = {0x91, 0x03};
    } else if (self && prop == 120) {
      value = {0x21, 0x07};
    } else if (self && prop == 62) {
      value = {0x22, 0x01, 0xE0};
    }
    const uint32_t id = self ? oid : asked;
    r.push_back(0x0C);
    for (int k = 24; k >= 0; k -= 8) r.push_back(static_cast<uint8_t>(id >> k));
    r.insert(r.end(), prop_start, prop_start + plen);
    r.push_back(0x3E);
    r.insert(r.end(), value.begin(), value.end());
    r.push_back(0x3F);
    return r;
  }
  return {};
}

// ---- the ring -----------------------------------------------------------------------------

// Who answers a data frame that expects a reply, or a Test_Request.
void _answer(line_t *l, const sim_mstp_frame_t &req) {
  station_t *d = _station(l, req.dst, false);
  if (d == nullptr) {
    const uint64_t rt = d != nullptr && d->ad != nullptr ? d->ad->reply_timeout : 51000;
    l->t += rt;
    return;
  }
  if (d->kind == kind_t::External) {
    // Its reply (or Reply Postponed) comes off the pty; the requester waits
    // for it no longer than its reply timeout.
    const station_t *q = _station(l, req.src, false);
    l->phase = phase_t::ReplyExternal;
    l->reply_until = l->t + (q != nullptr && q->ad != nullptr ? q->ad->reply_timeout : k_reply_timeout);
    return;
  }
  l->t += _gap(l);
  if (req.type == 3) {
    if (d->kind != kind_t::Adapter) {
      l->t += 51000;
      return;
    }
    sim_mstp_frame_t r = _ctl(4, req.src, d->addr);
    r.data = req.data;
    _transmit(l, d, r, 3, req.src);
    return;
  }
  if (d->kind == kind_t::Adapter) {
    // The host answers later, when its adapter holds the token.
    _transmit(l, d, _ctl(7, req.src, d->addr), 4, req.src);
    return;
  }
  std::vector<uint8_t> npdu = req.data;
  if (req.type == 32 || req.type == 33) {
    std::vector<uint8_t> dec;
    if (!sim_mstp_cobs_decode(req.data.data(), req.data.size(), &dec)) return;
    npdu = dec;
  }
  bool iam = false;
  std::vector<uint8_t> ans = _device_answer(d, npdu, &iam);
  if (ans.empty() || (d->kind != kind_t::Device && d->kind != kind_t::Slave)) {
    l->t += 51000 - _gap(l);
    return;
  }
  sim_mstp_frame_t r = _ctl(6, req.src, d->addr);
  r.data = ans;
  _transmit(l, d, r, -1, 0);
}

// Data frames seen by scripted devices that do not expect a reply (Who-Is).
void _overhear(line_t *l, const sim_mstp_frame_t &f) {
  if (f.type != 6) return;
  for (station_t &s : l->scripted) {
    if (s.kind != kind_t::Device || (f.dst != 255 && f.dst != s.addr) || f.src == s.addr) continue;
    bool iam = false;
    std::vector<uint8_t> ans = _device_answer(&s, f.data, &iam);
    if (ans.empty()) continue;
    sim_mstp_frame_t r = _ctl(6, iam && ans.size() == 17 ? 255 : f.src, s.addr);
    if (iam) r.dst = f.src;
    r.data = ans;
    s.out.push_back(r);
  }
}

// The first token: the pty's station is left to the polls of the others,
// so that an absent one never gets it.
int _lowest_master(line_t *l) {
  int best = -1;
  for (int a = 0; a < 128 && best < 0; ++a) {
    const station_t *s = _station(l, a, true);
    if (_is_master(s) && s->kind != kind_t::External) best = a;
  }
  return best;
}

station_t *_external(line_t *l) {
  for (station_t &s : l->scripted)
    if (s.kind == kind_t::External) return &s;
  return nullptr;
}

// Frames out of the octets the pty's station wrote: preamble, a header whose
// CRC checks, then data and data CRC; anything else is skipped octet by octet.
void _pty_read(line_t *l) {
  uint8_t buf[2048];
  ssize_t n;
  while ((n = read(l->pty, buf, sizeof buf)) > 0) l->pty_rx.insert(l->pty_rx.end(), buf, buf + n);
  std::vector<uint8_t> &b = l->pty_rx;
  size_t at = 0;
  while (b.size() - at >= 8) {
    if (b[at] != 0x55 || b[at + 1] != 0xFF || static_cast<uint8_t>(~sim_mstp_crc8(&b[at + 2], 5)) != b[at + 7]) {
      ++at;
      continue;
    }
    const size_t len = b[at + 5] << 8 | b[at + 6];
    const size_t total = 8 + (len ? len + 2 : 0);
    if (b.size() - at < total) break;
    sim_mstp_frame_t f = _ctl(b[at + 2], b[at + 3], b[at + 4]);
    const uint8_t *field = &b[at + 8];
    if (len && (f.type == 32 || f.type == 33)) {
      // Encoded data, then the encoded CRC-32K of the encoded data: the
      // field is len + 2 octets, of which the last 5 are the CRC.
      std::vector<uint8_t> crc, npdu;
      const size_t dn = len + 2;
      const bool crc_ok = dn > 5 && sim_mstp_cobs_decode(field + dn - 5, 5, &crc) && crc.size() == 4 &&
                          sim_mstp_crc32k(field, dn - 5) ==
                              (crc[0] | crc[1] << 8 | crc[2] << 16 | static_cast<uint32_t>(crc[3]) << 24);
      f.data.assign(field, field + (dn > 5 ? dn - 5 : 0));
      f.bad_data = !crc_ok || !sim_mstp_cobs_decode(f.data.data(), f.data.size(), &npdu);
    } else if (len) {
      f.data.assign(field, field + len);
      const uint16_t crc = static_cast<uint16_t>(field[len] | field[len + 1] << 8);
      f.bad_data = sim_mstp_crc16(f.data.data(), len) != crc;
    }
    sim_log("mstp_pty_frame", "\"line\":\"%s\",\"type\":%u,\"dst\":%u,\"src\":%u,\"len\":%zu,\"ok\":%s",
            l->name.c_str(), f.type, f.dst, f.src, len, f.bad_data ? "false" : "true");
    l->pty_frames.push_back(std::move(f));
    at += total;
  }
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The token went to a lower address: one rotation of the ring ended.
void _rotation(line_t *l) {
  ++l->rotations;
  sim_log("mstp_rotation", "\"line\":\"%s\",\"ticks\":%llu", l->name.c_str(), static_cast<unsigned long long>(l->t));
}

// The external station holds the token: its frames go on the line as it
// wrote them; its token passes it on. Nothing within the usage time-out: the
// station that passed it the token tries again, then looks for another.
bool _external_hold(line_t *l, station_t *h) {
  if (l->pty_frames.empty()) {
    if (l->t < l->wait_from + k_external_wait) {
      l->next_at = l->t + 400;
      return true;
    }
    l->holder = l->passer;
    l->phase = phase_t::Pass;
    l->next_at = l->t;
    if (++l->ext_fails >= 2) {
      // Gone: its predecessor looks for another successor.
      l->ext_fails = 0;
      if (station_t *pp = _station(l, l->passer, true)) {
        pp->ps = pp->ns;
        pp->ns = -1;
        l->phase = phase_t::Hold;
        l->frames_sent = _mif(pp);
      }
    }
    return true;
  }
  l->ext_fails = 0;
  sim_mstp_frame_t f = std::move(l->pty_frames.front());
  l->pty_frames.pop_front();
  _transmit(l, h, f, -1, 0);
  if (f.type == 0) {
    station_t *n = _station(l, f.dst, true);
    if (_is_master(n)) {
      if (n->addr <= h->addr) _rotation(l);
      l->holder = n->addr;
      l->hold_start = l->t;
      l->frames_sent = 0;
      l->wait_from = l->t;
      l->passer = h->addr;
    }
  } else if (f.dst != 255 && !f.bad_data && (f.type == 5 || f.type == 32 || f.type == 3)) {
    _answer(l, f);
  } else if (f.type == 6) {
    _overhear(l, f);
  } else if (f.type == 1) {
    station_t *t = _station(l, f.dst, true);
    if (_is_master(t) && t->kind != kind_t::External) {
      l->t += _gap(l);
      _transmit(l, t, _ctl(2, h->addr, t->addr), 1, h->addr);
    }
  }
  // Each frame of the hold has its own time: the next one is waited for anew.
  l->wait_from = l->t;
  l->next_at = l->t + _gap(l);
  return true;
}

// One step of the token holder.
void _step(line_t *l) {
  g_line_now = l->t;
  if (l->phase == phase_t::NoToken && !l->pty_frames.empty()) {
    // The pty's station found the line without a token and claims it, as a
    // master does after Tno_token.
    station_t *x = _external(l);
    if (x != nullptr && l->pty_frames.front().src == x->addr) {
      l->holder = x->addr;
      l->passer = -1;
      l->wait_from = l->t;
      l->hold_start = l->t;
      l->phase = phase_t::Hold;
      l->frames_sent = 0;
    }
  }
  if (l->phase == phase_t::NoToken) {
    l->holder = _lowest_master(l);
    if (l->holder < 0) {
      l->next_at = l->t + 100 * 200;
      return;
    }
    station_t *h = _station(l, l->holder, true);
    h->ns = -1;
    h->ps = h->addr;
    l->phase = phase_t::Hold;
    l->frames_sent = 0;
  }
  station_t *h = _station(l, l->holder, true);
  if (h == nullptr) {
    l->phase = phase_t::NoToken;
    l->next_at = l->t + 500 * 200;
    return;
  }
  if (l->phase == phase_t::PollExternal) {
    // A Reply-To-Poll-For-Master from the pty's station makes it the successor.
    while (!l->pty_frames.empty()) {
      sim_mstp_frame_t f = std::move(l->pty_frames.front());
      l->pty_frames.pop_front();
      _transmit(l, _external(l), f, -1, 0);
      if (f.type == 2 && f.dst == h->addr) {
        h->ns = f.src;
        l->phase = phase_t::Pass;
        l->token_tries = 0;
        l->next_at = l->t + _gap(l);
        return;
      }
    }
    if (l->t < l->wait_from + k_external_wait) {
      l->next_at = l->t + 400;
      return;
    }
    l->phase = phase_t::Hold;
    l->frames_sent = _mif(h);
    l->next_at = l->t;
    if (h->ns >= 0) l->phase = phase_t::Pass;
    return;
  }
  if (l->phase == phase_t::ReplyExternal) {
    // The first frame from the pty's station is its answer; the requester
    // goes on with its hold once it is on the line, or at its reply timeout.
    if (!l->pty_frames.empty()) {
      sim_mstp_frame_t f = std::move(l->pty_frames.front());
      l->pty_frames.pop_front();
      _transmit(l, _external(l), f, -1, 0);
    } else if (l->t < l->reply_until) {
      l->next_at = l->t + 400;
      return;
    }
    l->phase = phase_t::Hold;
    l->next_at = l->t + _gap(l);
    return;
  }
  if (l->phase == phase_t::Hold && h->kind == kind_t::External) {
    (void)_external_hold(l, h);
    return;
  }
  if (l->phase == phase_t::Hold) {
    sim_mstp_frame_t f;
    bool have = false;
    int sn = -1;
    if (l->frames_sent < _mif(h)) {
      if (h->kind == kind_t::Adapter) {
        sim_mstp_held_t held;
        if ((have = sim_mstp_take_frame(h->ad, &held, l->wall0_us + static_cast<int64_t>(l->t * 5)))) {
          f = std::move(held.frame);
          sn = held.sn;
        }
      } else if (!h->out.empty()) {
        f = std::move(h->out.front());
        h->out.pop_front();
        have = true;
      } else if (h->kind == kind_t::BadCrc && h->holds % 10 == 3) {
        // Every tenth hold a broadcast whose header or data check fails.
        f = _ctl(6, 255, h->addr);
        f.data = {0x01, 0x00, 0x10, 0x08};
        (h->holds / 10 % 2 ? f.bad_data : f.bad_header) = true;
        have = true;
        ++h->holds;
      } else if (h->kind == kind_t::TestRequest && h->holds % 10 == 3) {
        for (sim_mstp_adapter_t *a : l->adapters)
          if (a->enabled && a->station < 128 && !have) {
            f = _ctl(3, a->station, h->addr);
            f.data = {0x01, 0x02, 0x03, 0x04};
            have = true;
          }
        if (have) ++h->holds;
      }
    }
    if (have) {
      ++l->frames_sent;
      if (sn >= 0)
        sim_log("mstp_sent", "\"adapter\":\"%s\",\"sn\":%d,\"type\":%u,\"dst\":%u,\"len\":%zu,\"us\":%lld",
                h->ad->name.c_str(), sn, f.type, f.dst, f.data.size(),
                static_cast<long long>(l->wall0_us + static_cast<int64_t>(l->t * 5)));
      _transmit(l, h, f, sn >= 0 ? 5 : -1, static_cast<uint8_t>(sn));
      if (!f.bad_header && !f.bad_data) _overhear(l, f);
      const bool single = f.dst != 255;
      if (single && (f.type == 5 || f.type == 32 || f.type == 3)) _answer(l, f);
      l->next_at = l->t + _gap(l);
      return;
    }
    // Done with frames: poll for a master now and then, then pass the token.
    ++h->holds;
    const uint8_t mm = _max_master(l, h);
    if (h->ns < 0 || h->holds % k_npoll == 0) {
      // Poll the addresses between this station and its successor (all of
      // them while it has none), one per token hold.
      const int m = mm + 1;
      auto dist = [&](int x) { return (x - h->addr + m) % m; };
      int target = (h->ps + 1) % m;
      if (h->ns >= 0 && !(dist(target) > 0 && dist(target) < dist(h->ns))) target = (h->addr + 1) % m;
      if (target != h->addr && target != h->ns) {
        h->ps = target;
        _transmit(l, h, _ctl(1, static_cast<uint8_t>(target), h->addr), 0, static_cast<uint8_t>(target));
        station_t *t = _station(l, target, true);
        if (t != nullptr && t->kind == kind_t::External) {
          l->phase = phase_t::PollExternal;
          l->wait_from = l->t;
          l->next_at = l->t + 400;
          return;
        }
        if (_is_master(t)) {
          l->t += _gap(l);
          _transmit(l, t, _ctl(2, h->addr, t->addr), 1, h->addr);
          h->ns = target;
        } else {
          l->t += h->kind == kind_t::Adapter ? h->ad->usage_timeout : 4000;
          if (h->ns < 0) {
            l->frames_sent = 0;
            l->next_at = l->t + _gap(l);
            return;
          }
        }
      } else if (h->ns < 0) {
        // Alone on the line: keep the token.
        h->ps = h->addr;
        l->frames_sent = 0;
        l->next_at = l->t + 20 * 200;
        return;
      }
    }
    // An adapter's token hold: when it began (monotonic us) and the frames it sent.
    if (h->kind == kind_t::Adapter)
      sim_log("mstp_hold", "\"adapter\":\"%s\",\"us\":%lld,\"sent\":%u", h->ad->name.c_str(),
              static_cast<long long>(l->wall0_us + static_cast<int64_t>(l->hold_start * 5)), l->frames_sent);
    l->phase = phase_t::Pass;
    l->token_tries = 0;
    l->next_at = l->t + _gap(l);
    return;
  }
  // Pass the token to the next station.
  _transmit(l, h, _ctl(0, static_cast<uint8_t>(h->ns), h->addr), 2, static_cast<uint8_t>(h->ns));
  for (station_t &d : l->scripted)
    if (d.kind == kind_t::Duplicate && d.addr == h->addr && h->holds % 5 == 0 && h->ns >= 0) {
      // A second station of the same address passes "its" token too, to the
      // station after the successor.
      l->t += _gap(l);
      station_t *n2 = _station(l, h->ns, true);
      const int after = n2 != nullptr && n2->ns >= 0 ? n2->ns : h->ns;
      _transmit(l, &d, _ctl(0, static_cast<uint8_t>(after), d.addr), -1, 0);
    }
  station_t *n = _station(l, h->ns, true);
  if (_is_master(n)) {
    l->passer = h->addr;
    l->wait_from = l->t;
    if (n->addr <= h->addr) _rotation(l);
    l->holder = n->addr;
    l->hold_start = l->t;
    l->phase = phase_t::Hold;
    l->frames_sent = 0;
    l->next_at = l->t + _gap(l);
    return;
  }
  l->t += h->kind == kind_t::Adapter ? h->ad->usage_timeout : 4000;
  if (++l->token_tries < 2) {
    l->next_at = l->t;
    return;
  }
  // The successor is gone: look for another from it on.
  h->ps = h->ns;
  h->ns = -1;
  l->phase = phase_t::Hold;
  l->frames_sent = _mif(h);
  l->next_at = l->t;
}

void _tick(void *arg) {
  auto *l = static_cast<line_t *>(arg);
  const uint64_t now = _now_ticks(l);
  // Far behind (a stopped process): skip ahead rather than replay.
  if (l->next_at + 200 * 200 < now) {
    sim_log("mstp_behind", "\"line\":\"%s\",\"ticks\":%llu", l->name.c_str(),
            static_cast<unsigned long long>(now - l->next_at));
    l->next_at = l->t = now;
  }
  if (l->pty >= 0) _pty_read(l);
  int guard = 0;
  while (l->next_at <= now && guard++ < 2000) {
    if (l->t < l->next_at) l->t = l->next_at;
    _step(l);
  }
  for (sim_mstp_adapter_t *a : l->adapters) sim_mstp_report_flush(a, now);
  if (now / 200000 != l->logged_s) {
    // Once a second: the token rotations so far, for rate checks.
    l->logged_s = now / 200000;
    sim_log("mstp_rotations", "\"line\":\"%s\",\"rotations\":%llu,\"ticks\":%llu", l->name.c_str(),
            static_cast<unsigned long long>(l->rotations), static_cast<unsigned long long>(l->t));
  }
  l->timer = sim_timer_add(k_step_ms, _tick, l);
}

void _start(line_t *l) {
  if (l->timer != 0) return;
  l->wall0_us = _wall_us();
  l->t = 0;
  l->next_at = 500 * 200;
  l->timer = sim_timer_add(k_step_ms, _tick, l);
  sim_log("mstp_line", "\"line\":\"%s\",\"baud\":%d", l->name.c_str(), l->baud);
}

}  // namespace

// ---- API -----------------------------------------------------------------------------------

void sim_mstp_line_join(sim_mstp_adapter_t *a) {
  line_t *l = _line(a->line);
  if (std::find(l->adapters.begin(), l->adapters.end(), a) == l->adapters.end()) l->adapters.push_back(a);
  _start(l);
  a->reported_until = l->t;
  if (a->joined_at == 0) a->joined_at = l->t + 1;
  sim_log("mstp_join", "\"line\":\"%s\",\"adapter\":\"%s\",\"station\":%u,\"rotations\":%llu,\"ticks\":%llu",
          l->name.c_str(), a->name.c_str(), a->station, static_cast<unsigned long long>(l->rotations),
          static_cast<unsigned long long>(l->t));
}

void sim_mstp_line_leave(sim_mstp_adapter_t *a) {
  auto it = _lines().find(a->line);
  if (it == _lines().end()) return;
  line_t *l = it->second.get();
  l->adapters.erase(std::remove(l->adapters.begin(), l->adapters.end(), a), l->adapters.end());
  _ad_state().erase(a);
  if (l->holder == a->station) l->phase = phase_t::NoToken;
}

void sim_mstp_line_kick(sim_mstp_adapter_t *) {}

int sim_mstp_line_config(const std::string &text, std::string *error) {
  std::stringstream ss(text);
  std::string name, opt;
  if (!(ss >> name)) {
    *error = "line needs a name";
    return -1;
  }
  line_t *l = _line(name);
  while (ss >> opt) {
    const size_t eq = opt.find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value: " + opt;
      return -1;
    }
    const std::string k = opt.substr(0, eq), v = opt.substr(eq + 1);
    if (k == "baud") {
      static constexpr int rates[6] = {9600, 19200, 38400, 57600, 76800, 115200};
      const int b = atoi(v.c_str());
      auto it = std::find(std::begin(rates), std::end(rates), b);
      if (it == std::end(rates)) {
        *error = "invalid baud: " + v;
        return -1;
      }
      l->baud = b;
      l->baud_index = static_cast<uint8_t>(it - std::begin(rates));
    } else if (k == "max_master") {
      l->max_master = static_cast<uint8_t>(atoi(v.c_str()) & 0x7F);
    } else if (k == "pty") {
      l->pty = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      const char *name = l->pty >= 0 && grantpt(l->pty) == 0 && unlockpt(l->pty) == 0 ? ptsname(l->pty) : nullptr;
      // Raw octets both ways; the slave stays open here so the pty never hangs up.
      const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
      termios t{};
      if (slave < 0 || tcgetattr(slave, &t) != 0) {
        *error = "cannot open a pseudo-terminal";
        return -1;
      }
      cfmakeraw(&t);
      (void)tcsetattr(slave, TCSANOW, &t);
      (void)unlink(v.c_str());
      if (symlink(name, v.c_str()) != 0) {
        *error = "cannot link " + v;
        return -1;
      }
    } else if (k == "pcap") {
      l->pcap = fopen(v.c_str(), "wb");
      if (l->pcap == nullptr) {
        *error = "cannot write " + v;
        return -1;
      }
      for (uint32_t w : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 165u}) _pcap_put32(l->pcap, w);
      fflush(l->pcap);
    } else if (k == "station") {
      // ADDR:KIND[:INSTANCE]
      station_t s;
      std::stringstream st(v);
      std::string addr, kind, inst;
      std::getline(st, addr, ':');
      std::getline(st, kind, ':');
      std::getline(st, inst, ':');
      s.addr = static_cast<uint8_t>(atoi(addr.c_str()));
      static const std::map<std::string, kind_t> kinds = {{"master", kind_t::Master},
                                                          {"slave", kind_t::Slave},
                                                          {"silent", kind_t::Silent},
                                                          {"test_request", kind_t::TestRequest},
                                                          {"device", kind_t::Device},
                                                          {"bad_crc", kind_t::BadCrc},
                                                          {"external", kind_t::External},
                                                          {"duplicate", kind_t::Duplicate}};
      auto it = kinds.find(kind);
      if (it == kinds.end() || addr.empty()) {
        *error = "invalid station: " + v;
        return -1;
      }
      s.kind = it->second;
      s.instance = inst.empty() ? 1000u + s.addr : static_cast<uint32_t>(atol(inst.c_str()));
      s.ps = s.addr;
      l->scripted.push_back(std::move(s));
    } else {
      *error = "unknown key: " + k;
      return -1;
    }
  }
  return 0;
}

// ---- clause 9 checks ------------------------------------------------------------------------

uint8_t sim_mstp_crc8(const uint8_t *p, size_t n) {
  // x^8 + x^7 + 1, bit-reflected.
  uint8_t c = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x81) : static_cast<uint8_t>(c >> 1);
  }
  return c;
}

uint16_t sim_mstp_crc16(const uint8_t *p, size_t n) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
  }
  return static_cast<uint16_t>(~c);
}

uint32_t sim_mstp_crc32k(const uint8_t *p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xEB31D82Eu : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::vector<uint8_t> sim_mstp_cobs_encode(const uint8_t *p, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (;;) {
    // One block: up to 254 non-zero octets, ended by a zero or the end.
    size_t run = 0;
    while (i + run < n && p[i + run] != 0 && run < 254) ++run;
    out.push_back(static_cast<uint8_t>((run + 1) ^ 0x55));
    for (size_t k = 0; k < run; ++k) out.push_back(p[i + k] ^ 0x55);
    i += run;
    if (i == n) break;
    if (run < 254) ++i;  // the zero the block stands for
  }
  return out;
}

bool sim_mstp_cobs_decode(const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
  out->clear();
  size_t i = 0;
  while (i < n) {
    const unsigned code = p[i++] ^ 0x55;
    if (code == 0 || i + code - 1 > n) return false;
    for (unsigned k = 1; k < code; ++k) {
      const uint8_t o = p[i++] ^ 0x55;
      if (o == 0) return false;
      out->push_back(o);
    }
    if (code < 255 && i < n) out->push_back(0);
  }
  return true;
}
