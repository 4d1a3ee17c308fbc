// MS/TP port, reports: the adapter's stream of 16-bit report messages is read
// into line events (quiet, frames, errors, our own sends, baud, stalls); from
// them the port delivers NPDUs, counts line errors, follows the token and
// writes capture records.
#include <cerrno>
#include <cstring>
#include <new>

#include "datalink/datalink_internal.h"
#include "datalink/mstp_internal.h"
#include "datalink/usb_serial.h"
#include "platform/bytes.h"
#include "platform/raii.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

static_assert(offsetof(mstp_rx_t, pkt) + sizeof(dl_packet_t) == sizeof(mstp_rx_t),
              "the NPDU's storage must follow the packet record");

namespace {

constexpr int k_log_level = LOG_LEVEL_DATALINK;

// Errors of the report stream are printed under the read callback's name.
#define RX_ERROR(...) LOG_ERROR_AS(k_log_level, "mstp_read_cb", __VA_ARGS__)
#define RX_WARN(...) LOG_WARN_AS(k_log_level, "mstp_read_cb", __VA_ARGS__)
// A report the state machine cannot follow: its error line, and false.
#define RX_BAD(...) ([&]() noexcept { RX_ERROR(__VA_ARGS__); return false; }())
constexpr uint64_t k_lost_token_ticks = 90000;
constexpr uint16_t k_ext_room = static_cast<uint16_t>(mstp_cobs_max(MSTP_EXT_MAX));

enum class msg_t : uint8_t { Time, Quiet, Preamble, HeaderErr, DataErr, Frame, FrameData, Part, Stall, Baud, Local, Bad };

msg_t _kind(uint16_t w) noexcept {
  switch (w & 7) {
    case 0: return msg_t::Time;
    case 1: return msg_t::Quiet;
    case 2: return msg_t::Preamble;
    case 3: return msg_t::HeaderErr;
    case 4: return msg_t::DataErr;
    case 5: return (w & 0x20) ? msg_t::FrameData : msg_t::Frame;
    case 6: return msg_t::Part;
    default:
      if ((w & 0x7F) == 0x47) return msg_t::Stall;
      if ((w & 0x3F) == 0x27) return msg_t::Baud;
      if ((w & 0x1F) == 0x17) return msg_t::Local;
      return msg_t::Bad;
  }
}

// Octets of a message including w, before padding; 0 when malformed.
unsigned _msg_len(msg_t k, uint16_t w) noexcept {
  switch (k) {
    case msg_t::Stall: return 4;
    case msg_t::HeaderErr: return 2 + ((w >> 5) & 7);
    case msg_t::Frame: return 4;
    case msg_t::DataErr:
    case msg_t::FrameData:
    case msg_t::Part: return (w >> 8) >= 2 ? (w >> 8) : 0;
    default: return 2;
  }
}

bool _bound(const datalink_mstp_t *p, uint8_t st) noexcept {
  return (p->bound[st / 32].load(std::memory_order_relaxed) >> (st % 32) & 1) != 0;
}

void _set_bit(uint32_t bits[4], unsigned st) noexcept {
  if (st < 128) bits[st / 32] |= 1u << (st % 32);
}
bool _test_bit(const uint32_t bits[4], unsigned st) noexcept {
  return st < 128 && (bits[st / 32] >> (st % 32) & 1) != 0;
}

// ---- delivery ------------------------------------------------------------------

// The one place where received NPDUs go up to the network layer.
void _hand_up(datalink_mstp_t *p, mstp_rx_t *rx) noexcept {
  if (rx->proxy)
    (void)p->receive_mstp_proxy(&rx->pkt, rx->dst);
  else
    (void)p->receive(&rx->pkt);
}

void _deliver(el_task_t *task) noexcept {
  // A stopped port withdraws its deliveries with the default loop held, so
  // the port outlives every delivery that runs.
  mstp_rx_t *rx = container_of(task, &mstp_rx_t::task);
  datalink_mstp_t *p = rx->port;
  bool live = false;
  {
    mutex_guard g(&p->mutex);
    list_remove(&rx->link);
    live = p->started;
  }
  if (live) {
    rx->pkt.in_port = rx->port_id;
    rx->pkt.flags = rx->dst == MSTP_BROADCAST ? DL_PACKET_BROADCAST : 0;
    rx->pkt.src = bacnet_address_t{};
    rx->pkt.src.mac_len = 1;
    rx->pkt.src.mac[0] = rx->src;
    _hand_up(p, rx);
  }
  mstp_rx_free(rx);
}

// ---- captures ---------------------------------------------------------------------

void _push(datalink_mstp_t *p, uint64_t start, uint64_t dur, const uint8_t *head, uint32_t head_len,
           const uint8_t *data, uint32_t data_len) noexcept {
  capture_ring_t *r = &p->capture;
  if (!capture_running(r)) return;
  if (uint64_t{head_len} + data_len > CAPTURE_RECORD_MAX) data_len = CAPTURE_RECORD_MAX - head_len;
  const uint64_t delta = start > r->a_newest ? start - r->a_newest : 0;
  datalink_capture_push(r, delta, static_cast<uint32_t>(dur), 0, head, head_len, data, data_len);
}

void _capture_frame(datalink_mstp_t *p, bool ours, uint8_t type, uint8_t dst, uint8_t src, const uint8_t *data,
                    uint16_t len, bool pad) noexcept {
  uint8_t h[7] = {static_cast<uint8_t>(p->baud_index << 4 | (ours ? 0x80 : 0) | 0x08 | (pad ? 0x02 : 0)),
                  type,
                  dst,
                  src,
                  static_cast<uint8_t>(len >> 8),
                  static_cast<uint8_t>(len),
                  mstp_header_crc(type, dst, src, len)};
  _push(p, p->frame_start, p->frame_time, h, sizeof h, data, data != nullptr ? len : 0);
}

// An error record: the octets received so far, the adapter's error kind.
void _capture_error(datalink_mstp_t *p) noexcept {
  if (!capture_running(&p->capture)) return;
  uint8_t h[1 + 6];
  h[0] = static_cast<uint8_t>(p->baud_index << 4 | (p->f_extra & 0x07));
  uint32_t n = 1;
  const uint8_t *data = nullptr;
  uint32_t data_len = 0;
  if (p->f_extra & 0x04) {
    h[n++] = 0x55;  // a preamble error stands for the octet that began it
  } else {
    const uint8_t hdr[5] = {p->f_type, p->f_dst, p->f_src, static_cast<uint8_t>(p->f_len >> 8),
                            static_cast<uint8_t>(p->f_len)};
    const unsigned have = p->f_count < 5 ? p->f_count : 5;  // f_count: header octets seen
    for (unsigned i = 0; i < have; ++i) h[n++] = hdr[i];
    if (p->f_rx != nullptr) {
      data = p->f_rx->pkt.buf.data;
      data_len = p->f_rx->pkt.buf.length;
    }
  }
  _push(p, p->frame_start, p->frame_time, h, n, data, data_len);
}

// ---- frames ------------------------------------------------------------------------

void _drop_collect(datalink_mstp_t *p) noexcept {
  if (p->f_rx != nullptr) mstp_rx_free(p->f_rx);
  p->f_rx = nullptr;
}

bool _append(datalink_mstp_t *p, const uint8_t *d, unsigned n) noexcept {
  if (p->f_rx == nullptr) return true;
  buf_t &b = p->f_rx->pkt.buf;
  if (b.length + n > p->f_rx->room) {
    // Longer than any NPDU of the frame's type: kept from delivery.
    _drop_collect(p);
    p->f_deliver = false;
    p->f_over = true;
    return false;
  }
  memcpy(b.data + b.length, d, n);
  b.length += n;
  return true;
}

void _end_quiet(datalink_mstp_t *p) noexcept {
  if (p->quiet >= k_lost_token_ticks) {
    ++p->cnt.lost_token;
    if (p->await != mstp_await_t::none) ++p->cnt.no_answer;
    p->await = mstp_await_t::none;
    p->obs.holder = p->obs.successor = -1;
    memset(p->obs.rotation_seen, 0, sizeof p->obs.rotation_seen);
  }
}

// A frame (received or ours) that may answer the reply awaited on the bus.
bool _answers(const datalink_mstp_t *p, uint8_t type, uint8_t dst, uint8_t src) noexcept {
  if (p->await == mstp_await_t::none || src != p->await_from || dst != p->await_to) return false;
  if (type == MSTP_REPLY_POSTPONED) return true;
  if (p->await == mstp_await_t::test_response) return type == MSTP_TEST_RESPONSE;
  return type == MSTP_DATA_NOT_EXPECTING_REPLY || type == MSTP_EXT_DATA_NOT_EXPECTING_REPLY;
}

void _awaits_after(datalink_mstp_t *p, uint8_t type, uint8_t dst, uint8_t src) noexcept {
  if (_answers(p, type, dst, src)) {
    p->await = mstp_await_t::none;
    return;
  }
  if (p->await != mstp_await_t::none) ++p->cnt.no_answer;
  p->await = mstp_await_t::none;
  const bool single = dst != MSTP_BROADCAST && dst != src;
  if (type == MSTP_TEST_REQUEST && single) p->await = mstp_await_t::test_response;
  if ((type == MSTP_DATA_EXPECTING_REPLY || type == MSTP_EXT_DATA_EXPECTING_REPLY) && single)
    p->await = mstp_await_t::data_reply;
  p->await_from = dst;
  p->await_to = src;
}

bool _is_data(uint8_t t) noexcept {
  return t == MSTP_DATA_EXPECTING_REPLY || t == MSTP_DATA_NOT_EXPECTING_REPLY || t == MSTP_EXT_DATA_EXPECTING_REPLY ||
         t == MSTP_EXT_DATA_NOT_EXPECTING_REPLY;
}
bool _is_ext(uint8_t t) noexcept { return t == MSTP_EXT_DATA_EXPECTING_REPLY || t == MSTP_EXT_DATA_NOT_EXPECTING_REPLY; }

// The header of a received frame is known: decide its fate.
bool _frame_header(datalink_mstp_t *p, uint8_t type, uint8_t dst, uint8_t src, uint16_t max_len) noexcept {
  if (src == MSTP_BROADCAST) {
    RX_ERROR("src mac should not be broadcast address");
    return false;
  }
  p->f_type = type;
  p->f_dst = dst;
  p->f_src = src;
  p->f_count = 5;
  switch (type) {
    case MSTP_TOKEN:
      mstp_observe_token(p, src, dst);
      break;
    case MSTP_POLL_FOR_MASTER:
      mstp_observe_token(p, src, -1);
      mstp_observe_pfm(p, src, dst);
      break;
    default:
      break;
  }
  _awaits_after(p, type, dst, src);
  const uint8_t me = p->station;
  p->f_deliver = false;
  p->f_proxy = false;
  if (_is_data(type) && !mstp_listen_only(p) && src != me && (dst == me || dst == MSTP_BROADCAST)) {
    p->f_deliver = true;
    ++p->rx_all;
  } else if (type == MSTP_DATA_NOT_EXPECTING_REPLY && src != me && dst != me && dst != MSTP_BROADCAST &&
             _bound(p, dst) && max_len >= 4) {
    p->f_proxy = true;
  }
  const bool keep_test = type == MSTP_TEST_REQUEST && dst == me && !mstp_listen_only(p);
  _drop_collect(p);
  if (max_len > 0 && (p->f_deliver || p->f_proxy || keep_test || capture_running(&p->capture))) {
    const uint16_t room = _is_ext(type) ? k_ext_room : MSTP_PLAIN_MAX;
    p->f_rx = mstp_rx_alloc(room);
    if (p->f_rx == nullptr) p->f_deliver = p->f_proxy = false;  // lost for want of memory
  }
  return true;
}

void _complete(datalink_mstp_t *p) noexcept {
  uint8_t type = p->f_type;
  mstp_rx_t *rx = p->f_rx;
  uint16_t len = rx != nullptr ? static_cast<uint16_t>(rx->pkt.buf.length) : 0;
  bool ok = true;
  if (_is_ext(type) && rx == nullptr) {
    if (p->f_over) ++p->cnt.decode_err;
    ok = false;  // else neither ours nor captured: not looked into
  } else if (_is_ext(type)) {
    const int n = mstp_cobs_decode(rx->pkt.buf.data, rx->room, {rx->pkt.buf.data, len});
    if (n >= MSTP_PLAIN_MAX + 1 && n <= MSTP_EXT_MAX) {
      type = type == MSTP_EXT_DATA_EXPECTING_REPLY ? MSTP_DATA_EXPECTING_REPLY : MSTP_DATA_NOT_EXPECTING_REPLY;
      len = static_cast<uint16_t>(n);
      rx->pkt.buf.length = len;
    } else {
      ++p->cnt.decode_err;
      ok = false;
    }
  } else if (_is_data(type) && (p->f_deliver || p->f_proxy) && rx == nullptr) {
    ok = false;
  }
  if (ok && capture_running(&p->capture))
    _capture_frame(p, false, type, p->f_dst, p->f_src, rx != nullptr ? rx->pkt.buf.data : nullptr, len, p->f_pad);
  if (type == MSTP_TEST_REQUEST && p->f_dst == p->station) {
    p->have_test_req = true;
    p->test_req_src = p->f_src;
    p->test_req_len = len <= sizeof p->test_req ? len : 0;
    if (rx != nullptr && p->test_req_len) memcpy(p->test_req, rx->pkt.buf.data, p->test_req_len);
  }
  const bool proxy_len_ok = len >= 4 && len <= 35;
  if (ok && rx != nullptr && (p->f_deliver || (p->f_proxy && proxy_len_ok)) && len >= 1) {
    rx->src = p->f_src;
    rx->dst = p->f_dst;
    rx->proxy = !p->f_deliver;
    if (p->f_deliver) ++p->rx_ok;
    p->f_rx = nullptr;
    mstp_rx_queue(p, rx);
  }
  _drop_collect(p);
  p->prev_pad = p->f_pad;
}

// ---- our own sends -------------------------------------------------------------------

bool _local_send(datalink_mstp_t *p, uint8_t kind, uint8_t para) noexcept {
  const uint8_t me = p->station;
  p->local_kind = kind;
  p->local_para = para;
  p->frame_start = p->line_clock;
  p->frame_time = 0;
  switch (kind) {
    case 0:
      _awaits_after(p, MSTP_POLL_FOR_MASTER, para, me);
      mstp_observe_token(p, me, -1);
      mstp_observe_pfm(p, me, para);
      break;
    case 1:
      _awaits_after(p, MSTP_REPLY_TO_PFM, para, me);
      break;
    case 2:
      _awaits_after(p, MSTP_TOKEN, para, me);
      mstp_observe_token(p, me, para);
      break;
    case 3:
      if (!p->have_test_req || p->test_req_src != para) {
        RX_ERROR("test response not match prev frame");
        return false;
      }
      _awaits_after(p, MSTP_TEST_RESPONSE, para, me);
      break;
    case 4:
      _awaits_after(p, MSTP_REPLY_POSTPONED, para, me);
      break;
    case 5: {
      mstp_packet_t *f = mstp_tx_sent(p, para);
      if (f == nullptr) {
        RX_ERROR("port(%u) frame sn(%d) not found for send", p->port_id, para);
        return false;
      }
      _awaits_after(p, mstp_type_of_code(f->type_code), f->dst, f->src);
      break;
    }
    case 6:
      break;
    default:
      RX_ERROR("port(%u) unknown local send type(%u), para(%u)", p->port_id, kind, para);
      return false;
  }
  p->rx_state = mstp_rx_state_t::sending;
  return true;
}

void _end_local_send(datalink_mstp_t *p) noexcept {
  const uint8_t me = p->station;
  mstp_packet_t *f = p->local_kind == 5 ? p->last_sent : nullptr;
  if (capture_running(&p->capture)) {
    static constexpr uint8_t k_types[5] = {MSTP_POLL_FOR_MASTER, MSTP_REPLY_TO_PFM, MSTP_TOKEN, MSTP_TEST_RESPONSE,
                                           MSTP_REPLY_POSTPONED};
    if (f != nullptr) {
      const bool ext = (f->flags & MSTP_PKT_EXTENDED) != 0;
      // Ours are captured as sent, extended ones as the plain type with the NPDU.
      uint8_t t = mstp_type_of_code(f->type_code);
      if (ext) t = t == MSTP_EXT_DATA_EXPECTING_REPLY ? MSTP_DATA_EXPECTING_REPLY : MSTP_DATA_NOT_EXPECTING_REPLY;
      if (!ext) {
        _capture_frame(p, true, t, f->dst, f->src, f->msg + MSTP_MSG_HEADER, f->npdu_len, false);
      } else {
        // The NPDU again from its encoding (data field less the encoded CRC-32K).
        uint8_t npdu[MSTP_EXT_MAX];
        const int n = mstp_cobs_decode(npdu, sizeof npdu, {f->msg + MSTP_MSG_HEADER, f->msg_len - MSTP_MSG_HEADER - 5u});
        if (n > 0) _capture_frame(p, true, t, f->dst, f->src, npdu, static_cast<uint16_t>(n), false);
      }
    } else if (p->local_kind < 5) {
      const bool echo = p->local_kind == 3;
      _capture_frame(p, true, k_types[p->local_kind], p->local_para, me, echo && p->test_req_len ? p->test_req : nullptr,
                     echo ? p->test_req_len : 0, false);
    }
  }
  if (p->local_kind == 3) p->have_test_req = false;
  if (f != nullptr) {
    // Proxy loopback: what we sent for a proxied slave is seen by the proxy as received.
    const bool loop = f->type_code == 3 && f->npdu_len >= 4 && f->npdu_len <= 28 && p->proxy.enable &&
                      (f->dst == MSTP_BROADCAST || _bound(p, f->dst));
    if (loop) {
      if (mstp_rx_t *rx = mstp_rx_alloc(f->npdu_len)) {
        memcpy(rx->pkt.buf.data, f->msg + MSTP_MSG_HEADER, f->npdu_len);
        rx->pkt.buf.length = f->npdu_len;
        rx->src = f->src;
        rx->dst = f->dst;
        rx->proxy = true;
        mstp_rx_queue(p, rx);
      }
    }
    mstp_packet_release(p, f);
    p->last_sent = nullptr;
  }
  p->last_sent_left = 0;
  p->local_kind = 0xFF;
}

// ---- the state machine ----------------------------------------------------------------


// The longest a received frame may last: each of its octets (preamble,
// header, data, CRC and a pad) at the character time and with the longest
// gap a receiver waits for the next one (60 bit times), and never less than
// one time message holds.
uint64_t _longest_frame_ticks(const datalink_mstp_t *p) noexcept {
  const uint64_t octets = 8u + p->f_got + 5u + 1u;
  const uint64_t longest = octets * p->row.char_ticks * 7u;
  return longest > 8191 ? longest : 8191;
}

bool _new_frame(datalink_mstp_t *p, msg_t k, uint16_t w, const uint8_t *m, unsigned n) noexcept {
  if (k != msg_t::Preamble && k != msg_t::HeaderErr && k != msg_t::DataErr && k != msg_t::Frame &&
      k != msg_t::FrameData && k != msg_t::Part)
    return RX_BAD("invalid msg_type(%d) on new frame", w & 0xFF);
  if (p->after_frame && p->quiet < (p->prev_pad ? p->row.turnaround_pad : p->row.turnaround)) ++p->cnt.no_turnaround;
  p->after_frame = false;
  if (p->after_baud) {
    p->after_baud = false;
    p->baud_sure = true;
    p->obs.holder = p->obs.successor = -1;
    memset(p->obs.rotation_seen, 0, sizeof p->obs.rotation_seen);
  }
  p->frame_start = p->line_clock;
  p->frame_time = 0;
  p->f_pad = false;
  p->f_over = false;
  p->f_extra = 0;
  p->f_count = 0;
  _drop_collect(p);
  switch (k) {
    case msg_t::Preamble:
      ++p->cnt.preamble_err;
      p->f_extra = 0x04;
      p->frame_time = w >> 8;
      p->line_clock += w >> 8;
      p->rx_state = mstp_rx_state_t::error;
      return true;
    case msg_t::HeaderErr: {
      ++p->cnt.header_err;
      const unsigned cnt = (w >> 5) & 7;
      // Odd counts carry header octets only; with an even count the last
      // octet is a time value, not a header octet.
      const unsigned hdr = (cnt & 1) ? cnt : (cnt > 0 ? cnt - 1 : 0);
      p->f_extra = static_cast<uint8_t>((w >> 3) & 3);
      p->f_type = static_cast<uint8_t>(w >> 8);
      p->f_dst = hdr >= 1 ? m[0] : 0;
      p->f_src = hdr >= 2 ? m[1] : 0;
      p->f_len = hdr >= 4 ? static_cast<uint16_t>(m[2] << 8 | m[3]) : 0;
      p->f_count = static_cast<uint16_t>(1 + hdr);
      if (!(cnt & 1) && cnt > 0) {
        p->frame_time += m[cnt - 1];
        p->line_clock += m[cnt - 1];
      }
      p->await = mstp_await_t::none;
      p->rx_state = mstp_rx_state_t::error;
      return true;
    }
    case msg_t::DataErr:
    case msg_t::FrameData:
    case msg_t::Part: {
      if (n < 6) return RX_BAD("invalid msg(%d) length", w & 0xFF);
      const uint8_t dst = m[0], src = m[1], type = m[2], lenq = m[3];
      const unsigned data = n - 6;
      const uint16_t max_len = static_cast<uint16_t>(lenq * 8 + 7);
      if (k == msg_t::FrameData && data / 8 != lenq)
        return RX_BAD("length(%d) of OK frame not match high byte(%d) reported", static_cast<int>(data), lenq);
      if (k == msg_t::DataErr) {
        ++p->cnt.data_err;
        p->f_type = type;
        p->f_dst = dst;
        p->f_src = src;
        p->f_len = static_cast<uint16_t>(lenq * 8 + ((w >> 5) & 7));
        p->f_count = 5;
        p->f_extra = static_cast<uint8_t>((w >> 3) & 3);
        if (capture_running(&p->capture) && (p->f_rx = mstp_rx_alloc(k_ext_room)) != nullptr)
          (void)_append(p, m + 4, data);
        p->await = mstp_await_t::none;
        p->rx_state = mstp_rx_state_t::error;
        return true;
      }
      if (!_frame_header(p, type, dst, src, max_len)) return false;
      p->f_max = max_len;
      p->f_lenq = lenq;
      (void)_append(p, m + 4, data);
      if (k == msg_t::FrameData) {
        p->f_pad = (w & 0x08) != 0;
        p->rx_state = mstp_rx_state_t::complete;
      } else {
        p->rx_state = mstp_rx_state_t::long_frame;
      }
      p->f_count = static_cast<uint16_t>(data);
      p->f_got = static_cast<uint16_t>(data);
      return true;
    }
    case msg_t::Frame: {
      if (!_frame_header(p, static_cast<uint8_t>(w >> 8), m[0], m[1], 0)) return false;
      p->f_got = 0;
      p->rx_state = mstp_rx_state_t::complete;
      return true;
    }
    default:
      return false;
  }
}

bool _message(datalink_mstp_t *p, msg_t k, uint16_t w, const uint8_t *m, unsigned n) noexcept {
  const uint64_t ticks = w >> 3;
  if (k == msg_t::Stall) {
    const unsigned count = (unsigned{w} >> 8) << 16 | bytes_get_le16(m);
    RX_WARN("port(%u) low level stall(%u)", p->port_id, count);
    if (p->rx_state == mstp_rx_state_t::sending) _end_local_send(p);
    _drop_collect(p);
    p->rx_state = mstp_rx_state_t::baud;
    p->after_baud = true;
    // What the line did during the stall is unknown: the next frame follows no other.
    p->after_frame = false;
    return true;
  }
  auto to_quiet = [&]() noexcept {
    p->quiet = ticks;
    p->line_clock += ticks;
    p->rx_state = mstp_rx_state_t::quiet;
  };
  auto to_baud = [&]() noexcept -> bool {
    const uint8_t index = static_cast<uint8_t>(w >> 8);
    if (index >= 6) return RX_BAD("invalid baudrate(%d)", index);
    mstp_set_baud(p, index, static_cast<uint8_t>((w >> 7) & 1));
    p->rx_state = mstp_rx_state_t::baud;
    p->after_baud = true;
    p->after_frame = false;
    return true;
  };
  switch (p->rx_state) {
    case mstp_rx_state_t::quiet:
      if (k == msg_t::Quiet || k == msg_t::Time) {
        p->quiet += ticks;
        p->line_clock += ticks;
        return true;
      }
      if (k == msg_t::Baud) return to_baud();
      _end_quiet(p);
      if (k == msg_t::Local) {
        p->after_frame = false;
        return _local_send(p, static_cast<uint8_t>((w >> 5) & 7), static_cast<uint8_t>(w >> 8));
      }
      return _new_frame(p, k, w, m, n);
    case mstp_rx_state_t::baud:
      if (k == msg_t::Baud) return to_baud();
      if (k == msg_t::Quiet) {
        to_quiet();
        p->baud_sure = true;
        return true;
      }
      if ((w & 0xFF) == 2) {
        const unsigned v = w >> 8;
        if (v == 0 || v >= p->row.char_ticks + 5u) {
          ++p->cnt.preamble_err;
          p->frame_start = p->line_clock;
          p->frame_time = v;
          p->line_clock += v;
          p->f_extra = 0x04;
          p->rx_state = mstp_rx_state_t::error;
        } else {
          p->quiet = v;
          p->line_clock += v;
          p->rx_state = mstp_rx_state_t::quiet;
        }
        return true;
      }
      return RX_BAD("invalid msg_type(%d) on baud", w & 0xFF);
    case mstp_rx_state_t::error:
      if (k == msg_t::Time) {
        p->frame_time += ticks;
        p->line_clock += ticks;
        if (p->frame_time > p->row.longest_error) {
          _capture_error(p);
          p->frame_start = p->line_clock;
          p->frame_time = 0;
        }
        return true;
      }
      if (k == msg_t::Quiet || k == msg_t::Baud) {
        _capture_error(p);
        _drop_collect(p);
        p->await = mstp_await_t::none;
        if (k == msg_t::Baud) return to_baud();
        to_quiet();
        return true;
      }
      return RX_BAD("invalid msg_type(%d) on error", w & 0xFF);
    case mstp_rx_state_t::long_frame: {
      if (k != msg_t::Part && k != msg_t::FrameData && k != msg_t::DataErr)
        return RX_BAD("invalid msg(%d) in receiving", w & 0xFF);
      const unsigned data = n - 2;
      if (p->f_got + data > p->f_max) {
        const int got = static_cast<int>(p->f_got + data);
        if (k == msg_t::Part) return RX_BAD("received CONT data(%d) overflow buffer allocated(%d)", got, p->f_max);
        if (k == msg_t::FrameData) return RX_BAD("received Ok data(%d) not match declared max data_len(%d)", got, p->f_max);
        return RX_BAD("received error data(%d) overflow declared max data_len(%d)", got, p->f_max);
      }
      (void)_append(p, m, data);
      p->f_got = static_cast<uint16_t>(p->f_got + data);
      if (k == msg_t::FrameData) {
        if (p->f_got / 8 != p->f_lenq)
          return RX_BAD("received Ok data(%d) not match declared max data_len(%d)", p->f_got, p->f_max);
        p->f_pad = (w & 0x08) != 0;
        p->rx_state = mstp_rx_state_t::complete;
      } else if (k == msg_t::DataErr) {
        ++p->cnt.data_err;
        p->f_len = p->f_got;
        p->f_count = 5;
        p->f_extra = static_cast<uint8_t>((w >> 3) & 3);
        if (!capture_running(&p->capture)) _drop_collect(p);
        p->await = mstp_await_t::none;
        p->rx_state = mstp_rx_state_t::error;
      }
      return true;
    }
    case mstp_rx_state_t::complete:
      if (k != msg_t::Time) return RX_BAD("invalid msg(%d) in end of receiving", w & 0xFF);
      p->frame_time += ticks;
      p->line_clock += ticks;
      _complete(p);
      p->rx_state = mstp_rx_state_t::after;
      return true;
    case mstp_rx_state_t::after:
      if (k == msg_t::Time) {
        // A frame longer than one time message can tell (8191 ticks) is
        // followed by more of them; they stay within what its octets take.
        if (p->frame_time + ticks > _longest_frame_ticks(p)) return RX_BAD("invalid msg_type(%d) on new frame", w & 0xFF);
        p->frame_time += ticks;
        p->line_clock += ticks;
        return true;
      }
      if (k == msg_t::Quiet) {
        to_quiet();
        p->after_frame = true;
        return true;
      }
      if (k == msg_t::Local) {
        p->quiet = 0;
        return _local_send(p, static_cast<uint8_t>((w >> 5) & 7), static_cast<uint8_t>(w >> 8));
      }
      p->after_frame = true;
      p->quiet = 0;
      return _new_frame(p, k, w, m, n);
    case mstp_rx_state_t::sending:
      if (k == msg_t::Time) {
        p->frame_time += ticks;
        p->line_clock += ticks;
        return true;
      }
      if (k == msg_t::Quiet || k == msg_t::Baud) {
        _end_local_send(p);
        if (k == msg_t::Baud) return to_baud();
        to_quiet();
        return true;
      }
      return RX_BAD("invalid msg(%d) in sending", w & 0xFF);
  }
  return false;
}

void _after_buffer(datalink_mstp_t *p, uint32_t latency) noexcept {
  const uint64_t host = current_mono_nanosecond() / 5000;
  const uint64_t busy = p->rx_state == mstp_rx_state_t::quiet ? p->quiet : p->frame_time;
  const int64_t expected = static_cast<int64_t>(host) - latency + 300 - static_cast<int64_t>(busy);
  const int64_t diff = expected - static_cast<int64_t>(p->line_clock);
  if (diff >= 25) p->line_clock += 24;
  else if (diff <= -25) p->line_clock -= 24;
  if (mstp_listen_only(p)) return;
  if (p->rx_state == mstp_rx_state_t::sending && p->last_sent != nullptr) {
    const int64_t gone = static_cast<int64_t>((p->frame_time + 511 + latency) * p->row.baud / 2000000);
    const int64_t left = int64_t{p->last_sent->msg_len} + 1 - gone;
    p->last_sent_left = left > 0 ? static_cast<uint32_t>(left) : 0;
  } else {
    p->last_sent_left = 0;
  }
  p->tx_idle = false;
  if (p->usb == nullptr || usb_serial_async_pending_write(p->usb) == 0) mstp_send_cached(p, current_mono_millisecond());
}

}  // namespace

// ---- shared ----------------------------------------------------------------------------

mstp_rx_t *mstp_rx_alloc(uint16_t room) noexcept {
  void *mem = ::operator new(sizeof(mstp_rx_t) + BUF_HEADROOM + room, std::nothrow);
  if (mem == nullptr) return nullptr;
  auto *rx = new (mem) mstp_rx_t{};
  rx->room = room;
  (void)buf_init(&rx->pkt.buf, room);
  return rx;
}

void mstp_rx_free(mstp_rx_t *rx) noexcept {
  list_remove(&rx->link);
  rx->~mstp_rx_t();
  ::operator delete(rx);
}

void mstp_rx_queue(datalink_mstp_t *p, mstp_rx_t *rx) noexcept {
  rx->port = p;
  rx->port_id = p->port_id;
  list_push_tail(&p->pending_rx, &rx->link);
  if (el_defer_task(el_default(), &rx->task, _deliver) < 0) mstp_rx_free(rx);
}

void mstp_rx_reset(datalink_mstp_t *p) noexcept {
  if (p->f_rx != nullptr) mstp_rx_free(p->f_rx);
  p->f_rx = nullptr;
  p->rx_state = mstp_rx_state_t::baud;
  p->after_baud = true;
  p->after_frame = false;
  p->await = mstp_await_t::none;
  p->have_test_req = false;
  p->quiet = p->frame_time = 0;
  p->local_kind = 0xFF;
  p->f_deliver = p->f_proxy = false;
}

bool mstp_reports(datalink_mstp_t *p, const uint8_t *buf, int len) noexcept {
  if ((len & 1) != 0 || len < 2 || len > MSTP_RX_BUF - 2) {
    RX_ERROR("port(%d) rx wrong size: %d", p->port_id, len);
    mstp_mark_failed(p);
    return false;
  }
  const unsigned n_ret = buf[0] & 0x0F;
  const uint32_t latency = (buf[0] >> 4) * 512u;
  if (1 + n_ret > static_cast<unsigned>(len)) {
    RX_ERROR("port(%d) rx bytes(%d) not enough for discard count(%d)", p->port_id, len, n_ret);
    mstp_mark_failed(p);
    return false;
  }
  for (unsigned i = 1; i <= n_ret; ++i) {
    if (!mstp_tx_returned(p, buf[i])) {
      RX_ERROR("port(%u) frame sn(%d) not found for discard", p->port_id, buf[i]);
      mstp_mark_failed(p);
      return false;
    }
  }
  for (unsigned pos = (2 + n_ret) & ~1u; pos < static_cast<unsigned>(len);) {
    const uint16_t w = bytes_get_le16(buf + pos);
    const msg_t k = _kind(w);
    const unsigned n = _msg_len(k, w);
    const unsigned padded = (n + 1) & ~1u;
    if (k == msg_t::Bad || n == 0 || pos + padded > static_cast<unsigned>(len)) {
      RX_ERROR("port(%d) bad report(0x%04x) at %u of %d", p->port_id, w, pos, len);
      mstp_mark_failed(p);
      return false;
    }
    if (!_message(p, k, w, buf + pos + 2, n)) {
      mstp_mark_failed(p);
      return false;
    }
    pos += padded;
  }
  _after_buffer(p, latency);
  return !p->failed;
}

// ---- token observation ------------------------------------------------------------------

void mstp_obs_reset(datalink_mstp_t *p) noexcept {
  p->obs = mstp_token_obs_t{};
  p->obs.holder = p->obs.successor = -1;
  p->obs.window_start = p->line_clock;
  for (auto &b : p->obs.window_begin) b = p->line_clock;
}

void mstp_observe_token(datalink_mstp_t *p, uint8_t holder, int successor) noexcept {
  mstp_token_obs_t &o = p->obs;
  _set_bit(p->ever, holder);
  _set_bit(o.exist[o.window], holder);
  if (holder < 128 && holder > p->max_station) p->max_station = holder;
  if (successor < 0) {
    o.holder = holder;
    o.successor = -1;
    return;
  }
  if (o.holder == holder) {
    if (o.successor == successor) ++p->cnt.token_retry;
    else if (o.successor >= 0) ++p->cnt.token_pass_fail;
  } else if (o.successor >= 0 && o.successor != holder) {
    ++p->cnt.token_duplicate;
    if (_test_bit(o.rotation_seen, holder)) _set_bit(o.duplicate[o.window], holder);
  }
  if (successor <= holder) {
    // Passed to a lower address: one rotation of the ring ended.
    ++o.rotations[o.window];
    o.last_rotation = p->line_clock;
    memset(o.rotation_seen, 0, sizeof o.rotation_seen);
    o.rounds = static_cast<uint8_t>(o.rounds + (o.successor >= 0 ? 4 : 1));
    if (o.rounds > 39) {
      o.rounds = 0;
      o.window = static_cast<uint8_t>((o.window + 1) % 4);
      memset(o.exist[o.window], 0, sizeof o.exist[o.window]);
      memset(o.duplicate[o.window], 0, sizeof o.duplicate[o.window]);
      o.rotations[o.window] = 0;
      o.window_begin[o.window] = p->line_clock;
      o.windows_used = static_cast<uint8_t>(o.windows_used < 4 ? o.windows_used + 1 : 4);
      _set_bit(o.exist[o.window], holder);
    }
  }
  _set_bit(o.rotation_seen, holder);
  o.holder = holder;
  o.successor = static_cast<int16_t>(successor);
  o.any_token = true;
}

void mstp_observe_pfm(datalink_mstp_t *p, uint8_t holder, uint8_t polled) noexcept {
  _set_bit(p->obs.polled, polled);
  if (polled > holder && polled < 128) {
    const int v = polled > p->max_master_rt ? polled : p->max_master_rt;
    p->max_master_rt = static_cast<int16_t>(v > holder ? v : holder);
  }
}

uint32_t mstp_token_pass_rate(const datalink_mstp_t *p) noexcept {
  const mstp_token_obs_t &o = p->obs;
  if (!o.any_token) return 0;
  uint64_t rotations = 0;
  for (uint32_t r : o.rotations) rotations += r;
  // The oldest window still held began the span measured.
  const unsigned oldest = o.windows_used >= 3 ? (o.window + 1) % 4 : 0;
  const uint64_t begin = o.windows_used >= 3 ? o.window_begin[oldest] : o.window_start;
  // The windows span the rotations counted: up to the end of the last one.
  const uint64_t elapsed = o.last_rotation > begin ? o.last_rotation - begin : 0;
  if (elapsed == 0) return 0;
  return static_cast<uint32_t>((rotations * 12000000 + elapsed / 2) / elapsed);
}

void mstp_exist_nodes(const datalink_mstp_t *p, uint32_t out[4]) noexcept {
  const mstp_token_obs_t &o = p->obs;
  for (int i = 0; i < 4; ++i) {
    out[i] = 0;
    if (!o.any_token) {
      out[i] = o.exist[o.window][i];
      continue;
    }
    for (int w = 0; w < 4; ++w) out[i] |= o.exist[w][i];
  }
}

void mstp_duplicated_nodes(const datalink_mstp_t *p, uint32_t out[4]) noexcept {
  for (int i = 0; i < 4; ++i) {
    out[i] = 0;
    for (int w = 0; w < 4; ++w) out[i] |= p->obs.duplicate[w][i];
  }
}

// ---- capture decode ------------------------------------------------------------------------

uint32_t mstp_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position, uint32_t length) noexcept {
  if (length < 1) {
    LOG_ERROR(k_log_level, "len should be at least 1");
    return 0;
  }
  if (ring == nullptr || ring->ring == nullptr || out == nullptr || length > CAPTURE_RECORD_MAX) return 0;
  uint8_t rec[CAPTURE_RECORD_MAX];
  capture_ring_read(ring, position, rec, length);
  const uint8_t h = rec[0];
  if (h & 0x08) {
    if (length < 7) {
      LOG_ERROR(k_log_level, "invalid len(%d) for OK frame", static_cast<int>(length));
      return 0;
    }
    if (_is_ext(rec[1])) {
      LOG_ERROR(k_log_level, "too less data for extended frame");
      return 0;
    }
    const uint32_t data = length - 7;
    uint32_t n = 0;
    out[n++] = 0x55;
    out[n++] = 0xFF;
    memcpy(out + n, rec + 1, 6);
    n += 6;
    if (data > 0) {
      memcpy(out + n, rec + 7, data);
      n += data;
      const uint16_t crc = mstp_data_crc({rec + 7, data});
      out[n++] = static_cast<uint8_t>(crc);
      out[n++] = static_cast<uint8_t>(crc >> 8);
    }
    if (h & 0x02) out[n++] = 0xFF;
    return n;
  }
  if (h & 0x04) {
    if (length != 2) {
      LOG_ERROR(k_log_level, "invalid len(%d) for preamble error", static_cast<int>(length));
      return 0;
    }
    out[0] = rec[1];
    return 1;
  }
  out[0] = 0x55;
  out[1] = 0xFF;
  memcpy(out + 2, rec + 1, length - 1);
  return length + 1;
}
