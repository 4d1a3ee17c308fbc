// MS/TP engine (protocol 1): the adapter's side of the host interface. It
// checks the host's OUT commands (data frames with their CRCs, max-info-
// frames, max-master, deletes, the empty resync message), holds the frames
// until the line gives it the token, and describes everything on its line to
// the host in the report stream: returned serial numbers, quiet and time,
// frames of others, its own sends.
#include <time.h>

#include <cstring>
#include <new>

#include "sim/usb/mstp_sim.h"
#include "sim/usb/sim_device.h"
#include "sim/usb/sim_engine.h"
#include "sim/usb/sim_log.h"

namespace {

constexpr size_t k_in_max = 1038;
constexpr uint16_t k_chunk_ticks = 8191;

void _bad_out(sim_mstp_adapter_t *a, const char *why, int sn) {
  sim_log("mstp_bad_out", "\"adapter\":\"%s\",\"why\":\"%s\",\"sn\":%d", a->name.c_str(), why, sn);
}

void _put16(std::vector<uint8_t> &v, unsigned w) {
  v.push_back(static_cast<uint8_t>(w));
  v.push_back(static_cast<uint8_t>(w >> 8));
}

void _pad(std::vector<uint8_t> &v) {
  if (v.size() & 1) v.push_back(0);
}

// Quiet or time in messages of at most 8191 ticks.
void _span(std::vector<uint8_t> &v, unsigned t, uint64_t ticks) {
  while (ticks > 0) {
    const uint64_t n = ticks < k_chunk_ticks ? ticks : k_chunk_ticks;
    _put16(v, t | static_cast<unsigned>(n << 3));
    ticks -= n;
  }
}

void _gap(sim_mstp_adapter_t *a, uint64_t start) {
  if (a->need_quiet) {
    // The host leaves baud detection on the first quiet.
    _span(a->report, 1, 1);
    a->need_quiet = false;
  }
  if (start > a->reported_until) _span(a->report, 1, start - a->reported_until);
  if (start > a->reported_until) a->reported_until = start;
}

bool _fault(const sim_mstp_adapter_t *a, const char *name) {
  for (const std::string &f : a->faults)
    if (f == name) return true;
  return false;
}

// Sends what is gathered as IN messages of at most 1038 octets.
void _send(sim_mstp_adapter_t *a) {
  size_t pos = 0;
  while (pos < a->report.size() || !a->returned.empty()) {
    std::vector<uint8_t> m;
    const size_t n_ret = a->returned.size() < 15 ? a->returned.size() : 15;
    m.push_back(static_cast<uint8_t>(n_ret));
    m.insert(m.end(), a->returned.begin(), a->returned.begin() + static_cast<std::ptrdiff_t>(n_ret));
    a->returned.erase(a->returned.begin(), a->returned.begin() + static_cast<std::ptrdiff_t>(n_ret));
    _pad(m);
    // Whole messages only: walk them by their lengths.
    while (pos < a->report.size()) {
      const unsigned w = a->report[pos] | a->report[pos + 1] << 8;
      unsigned len = 2;
      switch (w & 7) {
        case 3: len = 2 + ((w >> 5) & 7); break;
        case 4: case 6: len = w >> 8; break;
        case 5: len = (w & 0x20) ? (w >> 8) : 4; break;
        case 7: len = (w & 0x7F) == 0x47 ? 4 : 2; break;
        default: break;
      }
      len = (len + 1) & ~1u;
      if (m.size() + len > k_in_max) break;
      m.insert(m.end(), a->report.begin() + static_cast<std::ptrdiff_t>(pos),
               a->report.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
    }
    sim_iface_send(a->iface, m);
  }
  a->report.clear();
}

// Sends what is held back as well: nothing stays due.
void _send_all(sim_mstp_adapter_t *a) {
  _send(a);
  a->due.clear();
}

// The data octets of a frame message: one message when it fits, else a first
// part, continuation parts and the closing message.
void _frame_msg(std::vector<uint8_t> &v, const sim_mstp_frame_t &f) {
  const size_t n = f.data.size();
  const uint8_t lenq = static_cast<uint8_t>(n / 8);
  if (n == 0 && f.type != 32 && f.type != 33) {
    _put16(v, 5 | f.type << 8);
    v.push_back(f.dst);
    v.push_back(f.src);
    return;
  }
  const unsigned t_first = n <= 248 ? 5 | 0x20 : 6;
  const size_t first = n <= 248 ? n : 248;
  _put16(v, t_first | static_cast<unsigned>((6 + first) << 8));
  v.push_back(f.dst);
  v.push_back(f.src);
  v.push_back(f.type);
  v.push_back(lenq);
  v.insert(v.end(), f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(first));
  _pad(v);
  for (size_t at = first; at < n;) {
    const size_t m = n - at <= 252 ? n - at : 252;
    const bool last = at + m == n;
    _put16(v, (last ? 5 | 0x20 : 6) | static_cast<unsigned>((2 + m) << 8));
    v.insert(v.end(), f.data.begin() + static_cast<std::ptrdiff_t>(at),
             f.data.begin() + static_cast<std::ptrdiff_t>(at + m));
    _pad(v);
    at += m;
  }
}

// ---- host commands ------------------------------------------------------------

void _data_frame(sim_mstp_adapter_t *a, std::span<const uint8_t> msg) {
  if (msg.size() < 13) return _bad_out(a, "short", -1);
  const uint8_t prio = msg[1], sn = msg[3], type = msg[5];
  const size_t len = msg[8] | msg[9] << 8;
  if (len != msg.size()) return _bad_out(a, "length", sn);
  auto give_back = [&](const char *why) {
    _bad_out(a, why, sn);
    a->returned.push_back(sn);
  };
  if (prio > 3) return give_back("priority");
  for (const auto &q : a->held)
    for (const sim_mstp_held_t &h : q)
      if (h.sn == sn) return _bad_out(a, "serial in use", sn);
  const uint16_t mstp_len = static_cast<uint16_t>(len - 13);
  const uint8_t hdr[5] = {type, msg[6], msg[7], static_cast<uint8_t>(mstp_len >> 8), static_cast<uint8_t>(mstp_len)};
  if (static_cast<uint8_t>(~sim_mstp_crc8(hdr, 5)) != msg[10]) return give_back("header crc");
  sim_mstp_held_t h{prio, sn, msg[4] != 0, {}};
  h.frame.type = type;
  h.frame.dst = msg[6];
  h.frame.src = msg[7];
  const uint8_t *d = msg.data() + 11;
  const size_t dn = len - 11;
  if (type == 32 || type == 33) {
    // Encoded data, then the encoded CRC-32K of the encoded data.
    std::vector<uint8_t> crc, npdu;
    if (dn < 6 || !sim_mstp_cobs_decode(d + dn - 5, 5, &crc) || crc.size() != 4) return give_back("extended crc field");
    const uint32_t want = crc[0] | crc[1] << 8 | crc[2] << 16 | static_cast<uint32_t>(crc[3]) << 24;
    if (sim_mstp_crc32k(d, dn - 5) != want) return give_back("crc32k");
    if (!sim_mstp_cobs_decode(d, dn - 5, &npdu) || npdu.size() < 502 || npdu.size() > 1497)
      return give_back("cobs");
    h.frame.data.assign(d, d + dn - 5);
  } else {
    const uint16_t crc = sim_mstp_crc16(d, dn - 2);
    if ((d[dn - 2] | d[dn - 1] << 8) != crc) return give_back("data crc");
    if (dn - 2 > 501) return give_back("plain too long");
    h.frame.data.assign(d, d + dn - 2);
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  h.arrived_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  sim_log("mstp_frame_in",
          "\"adapter\":\"%s\",\"sn\":%u,\"prio\":%u,\"type\":%u,\"dst\":%u,\"src\":%u,\"reply\":%u,\"len\":%zu,"
          "\"us\":%lld",
          a->name.c_str(), sn, prio, type, h.frame.dst, h.frame.src, h.expects_reply ? 1u : 0u, h.frame.data.size(),
          static_cast<long long>(h.arrived_us));
  if (_fault(a, "return_unsent") && a->gives_back > 0) {
    // Given back unsent, as an adapter does that could not place it.
    --a->gives_back;
    a->returned.push_back(sn);
    return;
  }
  a->held[prio].push_back(std::move(h));
}

struct _mstp {
  sim_mstp_adapter_t a;
};

void *_create(sim_iface_t *iface) {
  if (sim_iface_protocol(iface) != 1) return nullptr;
  auto *e = new (std::nothrow) _mstp{};
  if (e == nullptr) return nullptr;
  sim_device_t *dev = sim_iface_device(iface);
  e->a.iface = iface;
  e->a.name = dev->cfg.serial + ":" + std::to_string(iface->number);
  e->a.line = dev->cfg.line;
  e->a.faults = dev->cfg.mstp_faults;
  return e;
}

void _destroy(void *state) {
  auto *e = static_cast<_mstp *>(state);
  sim_mstp_line_leave(&e->a);
  delete e;
}

void _enable(void *state, bool on) {
  sim_mstp_adapter_t *a = &static_cast<_mstp *>(state)->a;
  if (on == a->enabled) return;
  a->enabled = on;
  if (!on) {
    sim_mstp_line_leave(a);
    for (auto &q : a->held) q.clear();
    a->returned.clear();
    a->report.clear();
    a->due.clear();
    return;
  }
  if (const std::vector<uint8_t> *p0 = sim_iface_param(a->iface, 0); p0 != nullptr && p0->size() == 18) {
    const uint8_t *b = p0->data();
    a->baud_index = b[0] < 6 ? b[0] : 5;
    a->station = b[1];
    a->max_master = b[2];
    a->max_info_frames = b[3];
    a->auto_baud = b[4];
    a->usage_timeout = static_cast<uint16_t>(b[6] | b[7] << 8);
    a->reply_timeout = static_cast<uint16_t>(b[8] | b[9] << 8);
  }
  a->need_quiet = true;
  if (a->auto_baud != 0) _put16(a->report, 0x27 | a->baud_index << 8);
  sim_mstp_line_join(a);
}

bool _param(void *, uint16_t id, std::span<const uint8_t> block) {
  return (id == 0 && block.size() == 18) || (id == 1 && block.size() == 32);
}

void _message(void *state, std::span<const uint8_t> msg) {
  sim_mstp_adapter_t *a = &static_cast<_mstp *>(state)->a;
  if (!a->enabled) return;
  if (msg.empty()) {
    // Resync: every frame held goes back.
    for (auto &q : a->held) {
      for (const sim_mstp_held_t &h : q) a->returned.push_back(h.sn);
      q.clear();
    }
    sim_log("mstp_resync", "\"adapter\":\"%s\"", a->name.c_str());
  } else if (msg[0] == 0) {
    _data_frame(a, msg);
  } else if (msg[0] == 1 && msg.size() == 2) {
    a->max_info_frames = msg[1];
    sim_log("mstp_max_info_frames", "\"adapter\":\"%s\",\"value\":%u", a->name.c_str(), msg[1]);
  } else if (msg[0] == 3 && msg.size() == 2) {
    a->max_master = msg[1];
    sim_log("mstp_max_master", "\"adapter\":\"%s\",\"value\":%u", a->name.c_str(), msg[1]);
  } else if (msg[0] == 2 && msg.size() >= 2 && msg[1] <= 15 && msg.size() == 2u + 2u * msg[1]) {
    for (unsigned i = 0; i < msg[1]; ++i) {
      const uint8_t prio = msg[2 + 2 * i] & 3, sn = msg[3 + 2 * i];
      bool found = false;
      auto &q = a->held[prio];
      for (auto it = q.begin(); it != q.end() && !_fault(a, "ignore_delete"); ++it)
        if (it->sn == sn) {
          q.erase(it);
          a->returned.push_back(sn);
          found = true;
          break;
        }
      sim_log("mstp_delete", "\"adapter\":\"%s\",\"prio\":%u,\"sn\":%u,\"held\":%s", a->name.c_str(), prio, sn,
              found ? "true" : "false");
    }
  } else {
    _bad_out(a, "command", -1);
  }
  sim_mstp_line_kick(a);
}

}  // namespace

void sim_mstp_report_frame(sim_mstp_adapter_t *a, const sim_mstp_frame_t &f, uint64_t start, uint64_t end) {
  _gap(a, start);
  if (f.bad_header) {
    _put16(a->report, 3 | 5 << 5 | f.type << 8);
    const uint16_t n = static_cast<uint16_t>(f.data.size());
    for (uint8_t o : {f.dst, f.src, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), uint8_t{0}})
      a->report.push_back(o);
    _pad(a->report);
  } else if (f.bad_data) {
    const size_t n = f.data.size() < 200 ? f.data.size() : 200;
    _put16(a->report, 4 | (n % 8) << 5 | static_cast<unsigned>((6 + n) << 8));
    for (uint8_t o : {f.dst, f.src, f.type, static_cast<uint8_t>(n / 8)}) a->report.push_back(o);
    a->report.insert(a->report.end(), f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(n));
    _pad(a->report);
  } else {
    _frame_msg(a->report, f);
  }
  _span(a->report, 0, end - start);
  a->reported_until = end;
  a->due.push_back({end, a->report.size()});
}

void sim_mstp_report_local(sim_mstp_adapter_t *a, uint8_t kind, uint8_t para, uint64_t start, uint64_t end) {
  _gap(a, start);
  _put16(a->report, 0x17 | kind << 5 | para << 8);
  _span(a->report, 0, end - start);
  a->reported_until = end;
  a->due.push_back({end, a->report.size()});
}

// Faults that break the report stream, once, a second after the join.
void _inject(sim_mstp_adapter_t *a, uint64_t now) {
  if (a->injected || a->faults.empty() || now < a->joined_at + 200000) return;
  a->injected = true;
  std::vector<uint8_t> &r = a->report;
  const uint8_t me = a->station;
  for (const std::string &f : a->faults) {
    sim_log("mstp_fault", "\"adapter\":\"%s\",\"fault\":\"%s\"", a->name.c_str(), f.c_str());
    _span(r, 1, 100);  // from a quiet line
    if (f == "unknown_serial") {
      a->returned.push_back(200);
    } else if (f == "unknown_local") {
      _put16(r, 0x17 | 7 << 5 | 9 << 8);
      _span(r, 0, 100);
      _span(r, 1, 100);
    } else if (f == "src255") {
      _put16(r, 5 | 0 << 8);
      r.push_back(me);
      r.push_back(255);
      _span(r, 0, 100);
    } else if (f == "stall_mid_frame") {
      _put16(r, 6 | 14 << 8);
      for (uint8_t o : {me, uint8_t{5}, uint8_t{6}, uint8_t{2}, uint8_t{1}, uint8_t{0}, uint8_t{2}, uint8_t{3},
                        uint8_t{4}, uint8_t{5}, uint8_t{6}, uint8_t{7}})
        r.push_back(o);
      _put16(r, 0x47);
      _put16(r, 5);
      _span(r, 1, 100);
    } else if (f == "short_extended") {
      std::vector<uint8_t> npdu(300, 0x11);
      npdu[0] = 1;
      npdu[1] = 0;
      sim_mstp_frame_t fr;
      fr.type = 33;
      fr.dst = me;
      fr.src = 5;
      fr.data = sim_mstp_cobs_encode(npdu.data(), npdu.size());
      _frame_msg(r, fr);
      _span(r, 0, 5000);
      _span(r, 1, 100);
    } else if (f == "odd_buffer") {
      _send_all(a);
      const uint8_t odd[3] = {0, 0x21, 0x03};
      sim_iface_send(a->iface, odd);
    } else if (f == "big_buffer") {
      // 1040 octets: more than any receive buffer may hold.
      _send_all(a);
      std::vector<uint8_t> m = {0, 0};
      while (m.size() < 1040) _put16(m, 1 | 8 << 3);
      sim_iface_send(a->iface, m);
    }
  }
}

void sim_mstp_report_flush(sim_mstp_adapter_t *a, uint64_t now) {
  if (!a->enabled) return;
  _gap(a, now);
  _inject(a, now);
  // What is over by now goes; an event still on the line waits.
  size_t cut = 0;
  while (!a->due.empty() && a->due.front().first <= now) {
    cut = a->due.front().second;
    a->due.pop_front();
  }
  if (a->due.empty()) cut = a->report.size();
  std::vector<uint8_t> later(a->report.begin() + static_cast<std::ptrdiff_t>(cut), a->report.end());
  a->report.resize(cut);
  for (auto &d : a->due) d.second -= cut;
  if (!a->report.empty() || !a->returned.empty()) _send(a);
  a->report = std::move(later);
}

bool sim_mstp_take_frame(sim_mstp_adapter_t *a, sim_mstp_held_t *out, int64_t line_us) {
  for (int p = 3; p >= 0; --p) {
    if (a->held[p].empty() || a->held[p].front().arrived_us > line_us) continue;
    *out = std::move(a->held[p].front());
    a->held[p].pop_front();
    return true;
  }
  return false;
}

const sim_engine_ops_t sim_engine_mstp = {"mstp", _create, _destroy, _enable, _param, _message};
