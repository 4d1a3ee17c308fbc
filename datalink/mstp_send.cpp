// MS/TP port, sending: frames are built in place with the adapter's message
// header in front, queued per priority with a lifetime, handed to the adapter
// within its window and the USB allowance of a pass, withdrawn by delete
// commands when they waited too long, and sent again when the adapter gives
// them back unsent.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "datalink/datalink_internal.h"
#include "datalink/mstp_internal.h"
#include "datalink/usb_serial.h"
#include "platform/raii.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_DATALINK;
constexpr uint16_t k_dl_mask = 0x3FFF;

uint16_t _now4(uint32_t now_ms) noexcept { return static_cast<uint16_t>((now_ms / 4) & k_dl_mask); }

bool _expired(const mstp_packet_t *f, uint32_t now_ms) noexcept { return mstp_deadline_passed(f->deadline, now_ms); }
uint32_t _remaining_ms(const mstp_packet_t *f, uint32_t now_ms) noexcept {
  return (((f->deadline & k_dl_mask) - _now4(now_ms)) & k_dl_mask) * 4u;
}

void _destroy_packet(mstp_packet_t *f) noexcept {
  list_remove(&f->link);
  list_remove(&f->write_link);
  f->~mstp_packet_t();
  ::operator delete(f);
}

mstp_packet_t *_prepare(const dl_mac_t *dst, uint8_t src, const buf_t *npdu, uint8_t prio,
                        bool expecting_reply) noexcept {
  if (prio >= MSTP_PRIOS) {
    LOG_ERROR(k_log_level, "invalid priority(%d)", prio);
    return nullptr;
  }
  uint8_t d = MSTP_BROADCAST;
  if (dst != nullptr && dst->len != 0) {
    const char *why = nullptr;
    if (dst->len != 1) why = "invalid dst mac len";
    else if (dst->addr[0] == MSTP_BROADCAST) why = "dst mac is broadcast mac";
    else if (dst->addr[0] == src) why = "dst mac same as src mac\r\n";
    if (why != nullptr) {
      LOG_WARN(k_log_level, "%s", why);
      return nullptr;
    }
    d = dst->addr[0];
  }
  const uint16_t n = static_cast<uint16_t>(npdu->length);
  const bool ext = n > MSTP_PLAIN_MAX;
  const size_t room = MSTP_MSG_HEADER + (ext ? mstp_ext_field_max(n) : n + 2u);
  void *mem = ::operator new(sizeof(mstp_packet_t) + room, std::nothrow);
  if (mem == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  auto *f = new (mem) mstp_packet_t{};
  f->prio = prio;
  f->dst = d;
  f->src = src;
  f->npdu_len = n;
  f->sn_prev = f->sn_next = -1;
  const bool reply = expecting_reply && d != MSTP_BROADCAST;
  f->type_code = ext ? (expecting_reply ? 2 : 4) : (expecting_reply ? 1 : 3);
  f->flags = static_cast<uint8_t>((ext ? MSTP_PKT_EXTENDED : 0) | (reply ? MSTP_PKT_REPLY : 0));
  uint8_t *data = f->msg + MSTP_MSG_HEADER;
  if (ext) {
    const size_t enc = mstp_ext_encode(data, {npdu->data, n});
    f->msg_len = static_cast<uint16_t>(MSTP_MSG_HEADER + enc);
    f->overhead = static_cast<uint16_t>(enc - n - 2);
  } else {
    memcpy(data, npdu->data, n);
    const uint16_t crc = mstp_data_crc({data, n});
    data[n] = static_cast<uint8_t>(crc);
    data[n + 1] = static_cast<uint8_t>(crc >> 8);
    f->msg_len = static_cast<uint16_t>(n + 13);
  }
  return f;
}

void _fifo_push_tail(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  f->fifo_next = nullptr;
  if (p->fifo_tail[f->prio] != nullptr) p->fifo_tail[f->prio]->fifo_next = f;
  else p->fifo_head[f->prio] = f;
  p->fifo_tail[f->prio] = f;
}

// A frame given back goes in front of every frame queued after it, so that
// several given back at once keep their order.
void _fifo_push_back_in_order(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  mstp_packet_t **at = &p->fifo_head[f->prio];
  while (*at != nullptr && static_cast<int32_t>((*at)->seq - f->seq) < 0) at = &(*at)->fifo_next;
  f->fifo_next = *at;
  *at = f;
  if (f->fifo_next == nullptr) p->fifo_tail[f->prio] = f;
}

mstp_packet_t *_fifo_pop(datalink_mstp_t *p, uint8_t prio) noexcept {
  mstp_packet_t *f = p->fifo_head[prio];
  if (f == nullptr) return nullptr;
  p->fifo_head[prio] = f->fifo_next;
  if (p->fifo_head[prio] == nullptr) p->fifo_tail[prio] = nullptr;
  f->fifo_next = nullptr;
  return f;
}

// Leaves the list of queued frames (and its counts).
void _unqueue(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  if (!list_linked(&f->link)) return;
  list_remove(&f->link);
  --p->queued_frames;
  p->queued_bytes -= f->msg_len + 1u;
}

// Drops a frame that never reached the adapter.
void _drop(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  _unqueue(p, f);
  mstp_packet_release(p, f);
}

void _chain_unlink(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  const uint8_t pr = f->prio;
  if (f->sn_prev >= 0) p->by_sn[f->sn_prev]->sn_next = f->sn_next;
  else p->chain_first[pr] = f->sn_next;
  if (f->sn_next >= 0) p->by_sn[f->sn_next]->sn_prev = f->sn_prev;
  else p->chain_last[pr] = f->sn_prev;
  f->sn_prev = f->sn_next = -1;
}

// Gives a frame's serial number back and ends its stay in the adapter.
void _leave_adapter(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  _chain_unlink(p, f);
  p->by_sn[f->sn] = nullptr;
  p->free_sn[(p->free_head + p->free_count) % MSTP_SERIALS] = f->sn;
  ++p->free_count;
  p->handed[f->prio] -= f->msg_len + 1u;
  if (f->flags & MSTP_PKT_DELETED) {
    p->deleted[f->prio] -= f->msg_len + 1u;
    if (p->deletes_pending > 0) --p->deletes_pending;
  }
  f->flags &= static_cast<uint8_t>(~(MSTP_PKT_IN_ADAPTER | MSTP_PKT_DELETED));
}

void _note_write(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  if (f->writes++ == 0) list_push_tail(&p->writing, &f->write_link);
}

// Hands one frame to the adapter: 0, -1 (no serial number) or -EIO.
int _inner_send(datalink_mstp_t *p, mstp_packet_t *f, int allowance) noexcept {
  if (p->free_count == 0) {
    LOG_ERROR(k_log_level, "port(%d) not enough sn", p->port_id);
    return -1;
  }
  const uint8_t sn = p->free_sn[p->free_head];
  uint8_t *m = f->message();
  mstp_put_msg_header(m, {.priority = f->prio, .serial = sn, .expects_reply = (f->flags & MSTP_PKT_REPLY) != 0,
                          .frame_type = mstp_type_of_code(f->type_code), .dst = f->dst, .src = f->src,
                          .msg_len = f->msg_len});
  f->flags |= MSTP_PKT_BUILT;
  const int chunk = allowance <= 0 ? 64 : (allowance + 63) / 64 * 64;
  const int first = f->msg_len <= chunk ? f->msg_len : chunk;
  if (int rc = usb_serial_async_write(p->usb, m, first, first == f->msg_len); rc < 0) {
    LOG_ERROR(k_log_level, "port(%d) usb serial queue write failed(%d)", p->port_id, rc);
    return -EIO;
  }
  _note_write(p, f);
  p->free_head = static_cast<uint16_t>((p->free_head + 1) % MSTP_SERIALS);
  --p->free_count;
  f->sn = sn;
  f->flags |= MSTP_PKT_IN_ADAPTER;
  const uint8_t pr = f->prio;
  f->sn_prev = p->chain_last[pr];
  f->sn_next = -1;
  if (f->sn_prev >= 0) p->by_sn[f->sn_prev]->sn_next = sn;
  else p->chain_first[pr] = sn;
  p->chain_last[pr] = sn;
  p->by_sn[sn] = f;
  p->handed[pr] += f->msg_len + 1u;
  if (first < f->msg_len) {
    p->partial = f;
    p->partial_done = static_cast<uint16_t>(first);
  }
  return 0;
}

bool _queue(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  mutex_guard g(&p->mutex);
  if (!p->started || p->failed) {
    _destroy_packet(f);
    return false;
  }
  const uint32_t now = current_mono_millisecond();
  f->deadline = static_cast<uint16_t>(f->prio << 14 | (((now + p->packet_life) / 4) & k_dl_mask));
  f->seq = p->next_seq++;
  ++p->queued_frames;
  p->queued_bytes += f->msg_len + 1u;
  uint32_t dropped = 0;
  while (p->queued_frames * 16 + p->queued_bytes > p->row.budget && dropped <= f->msg_len + 1u &&
         !list_empty(&p->queue)) {
    mstp_packet_t *old = container_of(list_first(&p->queue), &mstp_packet_t::link);
    dropped += old->msg_len + 1u;
    if (old->flags & MSTP_PKT_IN_ADAPTER) {
      _unqueue(p, old);
      old->flags |= MSTP_PKT_PURGED;
      continue;
    }
    if (p->fifo_head[old->prio] != old) {
      LOG_ERROR(k_log_level, "oldest not on top of prio(%d)", old->prio);
      mstp_mark_failed(p);
      break;
    }
    (void)_fifo_pop(p, old->prio);
    LOG_WARN(k_log_level, "port(%d) drop packet prio(%d) len(%d) because buffer overflow", p->port_id, old->prio,
             old->npdu_len);
    _drop(p, old);
  }
  list_push_tail(&p->queue, &f->link);
  const bool room = p->tx_idle && p->in_adapter < p->row.window;
  const bool busy = usb_serial_async_pending_write(p->usb) > 0 || p->partial != nullptr;
  if (room && !busy) {
    if (_inner_send(p, f, MSTP_TX_ALLOWANCE) < 0) {
      LOG_ERROR(k_log_level, "port(%d) send packet prio(%d) len(%d) failed", p->port_id, f->prio, f->npdu_len);
      _drop(p, f);
    } else {
      p->in_adapter += f->msg_len + 1u;
    }
    return true;
  }
  if (room && busy) p->tx_idle = false;
  _fifo_push_tail(p, f);
  return true;
}

int _send(datalink_t *port, const dl_mac_t *dst, int src, buf_t *npdu, uint8_t prio, uint8_t expecting_reply,
          const char *func) noexcept {
  if (port == nullptr || npdu == nullptr || dl_get_type(port) != dl_type_t::mstp) {
    LOG_ERROR_AS(k_log_level, func, "not mstp");
    return -EINVAL;
  }
  datalink_mstp_t *p = mstp_of(port);
  ++p->tx_all;
  if (npdu->length < 3 || npdu->length > p->max_npdu) {
    LOG_WARN_AS(k_log_level, func, "port(%d) invalid npdu len(%u)", p->port_id, static_cast<unsigned>(npdu->length));
    return -EMSGSIZE;
  }
  if (mstp_listen_only(p)) return 0;
  if (src < 0) src = p->station;
  else if (src == p->station || src == MSTP_BROADCAST) {
    LOG_WARN_AS(k_log_level, func, "port(%d) invalid fake src mac(%d), should not be myself or broadcast",
                p->port_id, src);
    return -EINVAL;
  }
  mstp_packet_t *f = _prepare(dst, static_cast<uint8_t>(src), npdu, prio, expecting_reply != 0);
  if (f == nullptr) {
    LOG_WARN_AS(k_log_level, func, "send prepare failed");
    return -1;
  }
  (void)_queue(p, f);
  ++p->tx_ok;
  return 0;
}

}  // namespace

int mstp_send_pdu_op(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                     uint8_t expecting_reply) noexcept {
  return _send(port, dst, -1, npdu, priority, expecting_reply, "mstp_send_pdu");
}

int mstp_fake_pdu(datalink_t *port, const dl_mac_t *dst, uint8_t src_station, buf_t *npdu,
                       uint8_t priority) noexcept {
  return _send(port, dst, src_station, npdu, priority, 0, "mstp_fake_pdu");
}

// The 14-bit deadline wraps every 65.5 s: it has passed when now lies in the
// half of the circle at or after it.
bool mstp_deadline_passed(uint16_t deadline, uint32_t now_ms) noexcept {
  return ((_now4(now_ms) - (deadline & k_dl_mask)) & k_dl_mask) < 0x2000;
}

void mstp_packet_release(datalink_mstp_t *p, mstp_packet_t *f) noexcept {
  if (p->last_sent == f) p->last_sent = nullptr;
  if (p->partial == f) p->partial = nullptr;
  list_remove(&f->link);
  if (f->writes > 0) {
    // An OUT transfer still reads its octets.
    f->flags |= MSTP_PKT_DEAD;
    list_push_tail(&p->graveyard, &f->link);
    return;
  }
  _destroy_packet(f);
}

void mstp_tx_write_done(datalink_mstp_t *p, const uint8_t *buf) noexcept {
  if (buf == nullptr) return;
  for (list_link_t *l = p->writing.next; l != &p->writing; l = l->next) {
    mstp_packet_t *f = container_of(l, &mstp_packet_t::write_link);
    const uint8_t *m = f->message();
    if (buf < m || buf >= m + f->msg_len) continue;
    if (--f->writes == 0) {
      list_remove(&f->write_link);
      if (f->flags & MSTP_PKT_DEAD) _destroy_packet(f);
    }
    return;
  }
}

void mstp_graveyard_sweep(datalink_mstp_t *p, bool all) noexcept {
  if (!all && p->usb != nullptr && usb_serial_async_pending_write(p->usb) > 0) return;
  while (!list_empty(&p->writing)) {
    mstp_packet_t *f = container_of(list_pop_head(&p->writing), &mstp_packet_t::write_link);
    f->writes = 0;
  }
  while (!list_empty(&p->graveyard)) _destroy_packet(container_of(list_first(&p->graveyard), &mstp_packet_t::link));
}

void mstp_tx_reset(datalink_mstp_t *p) noexcept {
  if (p->queue.next == nullptr) {
    for (list_link_t *h : {&p->queue, &p->writing, &p->graveyard, &p->pending_rx}) h->next = h->prev = h;
  }
  for (int i = 0; i < MSTP_PRIOS; ++i) {
    p->fifo_head[i] = p->fifo_tail[i] = nullptr;
    p->handed[i] = p->deleted[i] = 0;
    p->chain_first[i] = p->chain_last[i] = -1;
  }
  for (int i = 0; i < MSTP_SERIALS; ++i) {
    p->free_sn[i] = static_cast<uint8_t>(i);
    p->by_sn[i] = nullptr;
  }
  p->free_head = 0;
  p->free_count = MSTP_SERIALS;
  p->queued_frames = p->queued_bytes = 0;
  p->partial = nullptr;
  p->partial_done = 0;
  p->tx_idle = true;
  p->deletes_pending = 0;
  p->in_adapter = 65535;  // nothing goes out before the adapter is enabled
  p->last_sent = nullptr;
  p->last_sent_left = 0;
}

void mstp_tx_free_all(datalink_mstp_t *p) noexcept {
  // Frames purged from the list but still in the adapter are only in the table.
  for (int i = 0; i < MSTP_SERIALS; ++i) {
    mstp_packet_t *f = p->by_sn[i];
    p->by_sn[i] = nullptr;
    if (f != nullptr && !list_linked(&f->link)) mstp_packet_release(p, f);
  }
  while (!list_empty(&p->queue))
    mstp_packet_release(p, container_of(list_first(&p->queue), &mstp_packet_t::link));
  if (p->last_sent != nullptr) mstp_packet_release(p, p->last_sent);
  mstp_tx_reset(p);
}

bool mstp_tx_returned(datalink_mstp_t *p, uint8_t sn) noexcept {
  mstp_packet_t *f = p->by_sn[sn];
  if (f == nullptr) return false;
  if (p->chain_first[f->prio] != sn)
    LOG_PLAIN_AS("mstp_read_cb", "prio sn_next(%d) not match sn(%d)", p->chain_first[f->prio], sn);
  const bool deleted = (f->flags & MSTP_PKT_DELETED) != 0;
  _leave_adapter(p, f);
  if (p->partial == f) {
    p->partial = nullptr;
    if (int rc = usb_serial_async_write(p->usb, nullptr, 0, true); rc < 0) {
      LOG_ERROR(k_log_level, "port(%d) usb serial force end write failed(%d), fetal!!!", p->port_id, rc);
      mstp_mark_failed(p);
    }
  }
  if (f->flags & MSTP_PKT_PURGED) {
    LOG_WARN(k_log_level, "port(%d) drop packet prio(%d) len(%d) because buffer overflow", p->port_id, f->prio,
             f->npdu_len);
    mstp_packet_release(p, f);
  } else if (deleted) {
    LOG_WARN(k_log_level, "port(%d) drop packet prio(%d) len(%d) because timeout", p->port_id, f->prio, f->npdu_len);
    _drop(p, f);
  } else {
    _fifo_push_back_in_order(p, f);
  }
  return true;
}

mstp_packet_t *mstp_tx_sent(datalink_mstp_t *p, uint8_t sn) noexcept {
  mstp_packet_t *f = p->by_sn[sn];
  if (f == nullptr) return nullptr;
  _leave_adapter(p, f);
  _unqueue(p, f);
  if (p->last_sent != nullptr && p->last_sent != f) mstp_packet_release(p, p->last_sent);
  p->last_sent = f;
  p->last_sent_left = f->msg_len + 1u;
  return f;
}

void mstp_send_cached(datalink_mstp_t *p, uint32_t now_ms) noexcept {
  int spent = 0;
  if (mstp_packet_t *f = p->partial) {
    const int left = f->msg_len - p->partial_done;
    const int n = left < MSTP_TX_ALLOWANCE ? left : MSTP_TX_ALLOWANCE;
    if (int rc = usb_serial_async_write(p->usb, f->message() + p->partial_done, n, n == left); rc < 0) {
      LOG_ERROR(k_log_level, "port(%d) usb serial queue continue write failed(%d)", p->port_id, rc);
      return;
    }
    _note_write(p, f);
    p->partial_done = static_cast<uint16_t>(p->partial_done + n);
    if (n < left) return;
    p->partial = nullptr;
    spent += f->msg_len + 32;
    if (spent >= MSTP_TX_ALLOWANCE) return;
  }
  if (p->tx_idle) return;

  uint32_t deleted = 0;
  for (uint32_t d : p->deleted) deleted += d;
  auto sent = [p]() noexcept {
    uint32_t s = p->last_sent_left;
    for (uint32_t h : p->handed) s += h;
    return s;
  };
  struct entry_t {
    uint8_t prio, sn;
  } entries[MSTP_MAX_DELETES];
  int n_entries = 0;
  bool ended = false;
  for (int pr = MSTP_PRIOS - 1; pr >= 0 && !ended; --pr) {
    if (p->deletes_pending == 0) {
      int units = 0;
      for (int sn = p->chain_first[pr]; sn >= 0 && n_entries < MSTP_MAX_DELETES;) {
        mstp_packet_t *f = p->by_sn[sn];
        units += (f->msg_len + 31) / 32;
        if (units > 48 || f == p->partial || (f->flags & MSTP_PKT_DELETED) || !_expired(f, now_ms)) break;
        entries[n_entries++] = {static_cast<uint8_t>(pr), static_cast<uint8_t>(sn)};
        deleted += f->msg_len + 1u;
        sn = f->sn_next;
      }
    }
    if (sent() - deleted >= p->row.window) p->tx_idle = true;
    bool first = true;
    while (!p->tx_idle && p->fifo_head[pr] != nullptr) {
      mstp_packet_t *f = p->fifo_head[pr];
      if (first && (_expired(f, now_ms) ||
                    uint64_t{_remaining_ms(f, now_ms)} * p->row.baud < uint64_t{p->row.window} * 10000)) {
        (void)_fifo_pop(p, static_cast<uint8_t>(pr));
        LOG_WARN(k_log_level, "port(%d) drop packet prio(%d) len(%d) because wait may timeout", p->port_id, pr,
                 f->npdu_len);
        _drop(p, f);
        continue;
      }
      first = false;
      (void)_fifo_pop(p, static_cast<uint8_t>(pr));
      if (_inner_send(p, f, MSTP_TX_ALLOWANCE - spent) < 0) {
        LOG_ERROR(k_log_level, "port(%d) send packet prio(%d) len(%d) failed", p->port_id, pr, f->npdu_len);
        _drop(p, f);
        continue;
      }
      LOG_DEBUG(k_log_level, "port(%d) send packet prio(%d) len(%d)", p->port_id, pr, f->npdu_len);
      spent += f->msg_len + 32;
      if (spent >= MSTP_TX_ALLOWANCE || p->partial != nullptr) {
        ended = true;
        break;
      }
      if (sent() - deleted >= p->row.window) p->tx_idle = true;
    }
  }
  const uint32_t s = sent();
  p->in_adapter = s > deleted ? s - deleted : 0;
  p->tx_idle = true;

  if (n_entries > 0) {
    p->cmd_del[0] = 2;
    p->cmd_del[1] = static_cast<uint8_t>(n_entries);
    for (int i = 0; i < n_entries; ++i) {
      p->cmd_del[2 + 2 * i] = entries[i].prio;
      p->cmd_del[3 + 2 * i] = entries[i].sn;
    }
    if (int rc = usb_serial_async_write(p->usb, p->cmd_del, 2 + 2 * n_entries, true); rc < 0) {
      LOG_ERROR(k_log_level, "port(%d) usb serial write delete cmd(%d) failed", p->port_id, rc);
      return;
    }
    for (int i = 0; i < n_entries; ++i) {
      mstp_packet_t *f = p->by_sn[entries[i].sn];
      f->flags |= MSTP_PKT_DELETED;
      p->deleted[f->prio] += f->msg_len + 1u;
    }
    p->deletes_pending = static_cast<uint8_t>(n_entries);
    if (spent + (n_entries + 17) * 2 >= MSTP_TX_ALLOWANCE) return;
  }
  if (p->max_info_frames != p->given_mif) {
    const uint8_t v = p->max_info_frames;
    p->cmd_mif[0] = 1;
    p->cmd_mif[1] = v;
    if (usb_serial_async_write(p->usb, p->cmd_mif, 2, true) < 0)
      LOG_ERROR(k_log_level, "port(%d) usb serial write max_info_frames(%d) failed", p->port_id, v);
    else
      p->given_mif = v;
  } else if (p->max_master != p->given_mm) {
    const uint8_t v = p->max_master;
    p->cmd_mm[0] = 3;
    p->cmd_mm[1] = v;
    if (usb_serial_async_write(p->usb, p->cmd_mm, 2, true) < 0)
      LOG_ERROR(k_log_level, "port(%d) usb serial write max_master(%d) failed", p->port_id, v);
    else
      p->given_mm = v;
  }
}
