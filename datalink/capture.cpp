// Packet capture ring: record coding, pushing with drop of the oldest
// records, start and stop, and the milestones of the readers.
#include "datalink/capture.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "datalink/datalink.h"
#include "platform/log.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_CAPTURE
#define LOG_LEVEL_CAPTURE LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_CAPTURE;

// Bytes mapped by all rings; changed only by set-ups, which run one at a time.
struct capture_state_t {
  uint32_t total;
};
capture_state_t g_capture;

// Delta bytes by delta size code.
constexpr uint8_t k_delta_bytes[4] = {0, 1, 2, 6};
// Adjustment numbers of the record header.
constexpr unsigned k_adj_none = 0, k_adj_negative = 1, k_adj_positive = 2;

constexpr uint64_t _adjust_magnitude(uint64_t delta, uint64_t extra) noexcept {
  return (delta + extra + 1023) / 1024;
}

uint32_t _clamp_size(uint32_t size) noexcept {
  if (size < CAPTURE_SIZE_MIN) return CAPTURE_SIZE_MIN;
  if (size > CAPTURE_SIZE_MAX) return CAPTURE_SIZE_MAX;
  return std::bit_floor(size);
}

void _unmap(capture_ring_t *r) noexcept {
  if (r->ring != nullptr) {
    munmap(r->ring, r->size);
    g_capture.total -= r->size;
    r->ring = nullptr;
  }
  r->size = 0;
}

void _free_milestone(capture_ring_t *r, capture_milestone_t *m) noexcept {
  list_remove(&m->use_link);
  list_remove(&m->create_link);
  delete m;
  if (r->milestone_count > 0) --r->milestone_count;
}

void _put_le(uint8_t *out, uint64_t v, unsigned n) noexcept {
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t _get_le(const capture_ring_t *r, uint32_t pos, unsigned n) noexcept {
  const uint32_t mask = r->size - 1;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{r->ring[(pos + i) & mask]} << (8 * i);
  return v;
}

uint32_t _used(const capture_ring_t *r) noexcept { return r->write_pos - r->oldest_pos; }

// Drops the oldest record: the time lines' oldest times move past it, and the
// first milestone goes with it when the record was the milestone's first.
void _drop_oldest(capture_ring_t *r) noexcept {
  uint64_t delta;
  uint32_t extra, length;
  int64_t adjust;
  uint32_t at = capture_decode_record(r, r->oldest_pos, &delta, &extra, &length, &adjust);
  r->a_oldest += delta + extra + static_cast<uint64_t>(adjust);
  r->b_oldest += delta;
  uint32_t next = at + length;
  // Our own records always end inside the used part; if one ever did not,
  // emptying the ring keeps the positions sound.
  r->oldest_pos = next - r->oldest_pos <= _used(r) ? next : r->write_pos;
  if (!list_empty(&r->create_list)) {
    capture_milestone_t *first = list_owner<&capture_milestone_t::create_link>(r->create_list.next);
    if (first->head_sn == r->oldest_sn) _free_milestone(r, first);
  }
  ++r->oldest_sn;
}

}  // namespace

// ---- set-up ------------------------------------------------------------------

void capture_ring_set_kind(capture_ring_t *ring, capture_decode_t decode, uint8_t link_type,
                           uint8_t raw_link_type, uint16_t time_unit_us) noexcept {
  if (ring == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  ring->decode_capture = decode;
  ring->link_type = link_type;
  ring->raw_link_type = raw_link_type;
  ring->time_unit_us = time_unit_us == 0 ? 1 : time_unit_us;
}

int datalink_capture_setup(datalink_t *port, int start, uint32_t size) noexcept {
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  capture_ring_t *r = &port->capture;
  // Without a ring the size field may still hold an unclaimed configured size.
  if (r->ring == nullptr) r->size = 0;
  if (start == 0) {
    if (size == 0) {
      capture_milestones_clear(r);
      _unmap(r);
    }
    capture_set_started(r, false);
    return 0;
  }
  if (r->decode_capture == nullptr) return -1;
  capture_milestones_clear(r);
  capture_set_started(r, false);
  size = _clamp_size(size);
  const uint32_t others = g_capture.total - (r->ring != nullptr ? r->size : 0);
  if (others + size > CAPTURE_TOTAL_MAX) {
    _unmap(r);
    return -ENOMEM;
  }
  if (r->ring == nullptr || r->size != size) {
    _unmap(r);
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -ENOMEM;
    r->ring = static_cast<uint8_t *>(m);
    r->size = size;
    g_capture.total += size;
  }
  ++r->starts;
  r->oldest_sn = r->next_sn = 0;
  r->write_pos = r->oldest_pos = 0;
  r->a_oldest = r->a_newest = capture_now(r);
  r->b_oldest = r->b_newest = 0;
  capture_set_started(r, true);
  return 0;
}

void capture_ring_release(capture_ring_t *ring) noexcept {
  if (ring == nullptr) return;
  capture_milestones_clear(ring);
  _unmap(ring);
  capture_set_started(ring, false);
}

uint32_t capture_take_configured_size(capture_ring_t *ring) noexcept {
  if (ring == nullptr || ring->ring != nullptr) return 0;
  return std::exchange(ring->size, 0);
}

uint32_t datalink_capture_total() noexcept { return g_capture.total; }

// ---- records -----------------------------------------------------------------

void datalink_capture_push(capture_ring_t *ring, uint64_t delta, uint32_t extra, int32_t adjust,
                           const uint8_t *head, uint32_t head_len, const uint8_t *data,
                           uint32_t data_len) noexcept {
  if (ring == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return;
  }
  if (head == nullptr && head_len != 0) {
    LOG_ERROR(k_log_level, "null head");
    return;
  }
  if (data == nullptr && data_len != 0) {
    LOG_ERROR(k_log_level, "null data");
    return;
  }
  if (!capture_running(ring)) return;
  // The length field has 11 bits; a longer record would corrupt the ring.
  const uint64_t n64 = uint64_t{head_len} + data_len;
  if (n64 > CAPTURE_RECORD_MAX || n64 + CAPTURE_HEADER_MAX > ring->size) {
    LOG_ERROR(k_log_level, "too many data");
    return;
  }
  const uint32_t n = static_cast<uint32_t>(n64);
  delta = std::min(delta, CAPTURE_DELTA_MAX);
  extra = std::min(extra, CAPTURE_EXTRA_MAX);

  while (ring->size - _used(ring) < n + CAPTURE_HEADER_MAX && _used(ring) != 0)
    _drop_oldest(ring);

  ring->a_newest += delta + extra;
  ring->b_newest += delta;
  ++ring->next_sn;

  uint8_t hdr[CAPTURE_HEADER_MAX];
  unsigned h = 2;
  const unsigned dcode = delta == 0 ? 0 : delta <= 0xff ? 1 : delta <= 0xffff ? 2 : 3;
  _put_le(hdr + h, delta, k_delta_bytes[dcode]);
  h += k_delta_bytes[dcode];

  unsigned ecode = 0;
  if (extra != 0) {
    const uint64_t q = _adjust_magnitude(delta, extra);
    unsigned adj = k_adj_none;
    if (int64_t{adjust} >= static_cast<int64_t>(q)) {
      adj = k_adj_positive;
      ring->a_newest += q;
    } else if (int64_t{adjust} <= -static_cast<int64_t>(q)) {
      adj = k_adj_negative;
      ring->a_newest -= q;
    }
    if (extra <= 0xff) {
      ecode = 1 + adj;
      _put_le(hdr + h, extra, 1);
      h += 1;
    } else if (extra <= 0xffff) {
      ecode = 4 + adj;
      _put_le(hdr + h, extra, 2);
      h += 2;
    } else {
      ecode = 7;
      _put_le(hdr + h, extra | (uint32_t{adj} << 22), 3);
      h += 3;
    }
  }
  hdr[0] = static_cast<uint8_t>(dcode | ecode << 2 | ((n >> 8) & 7) << 5);
  hdr[1] = static_cast<uint8_t>(n & 0xff);
  capture_ring_write(ring, hdr, h);
  if (head_len != 0) capture_ring_write(ring, head, head_len);
  if (data_len != 0) capture_ring_write(ring, data, data_len);
}

uint32_t capture_decode_record(const capture_ring_t *ring, uint32_t position, uint64_t *delta,
                               uint32_t *extra, uint32_t *length, int64_t *adjust) noexcept {
  uint64_t d = 0;
  uint32_t e = 0, len = 0;
  int64_t a = 0;
  if (ring != nullptr && ring->ring != nullptr) {
    const uint32_t mask = ring->size - 1;
    const uint8_t b0 = ring->ring[position & mask];
    const uint8_t b1 = ring->ring[(position + 1) & mask];
    position += 2;
    const unsigned dn = k_delta_bytes[b0 & 3];
    d = _get_le(ring, position, dn);
    position += dn;
    const unsigned ecode = (b0 >> 2) & 7;
    const unsigned en = (ecode + 2) / 3;
    e = static_cast<uint32_t>(_get_le(ring, position, en));
    position += en;
    unsigned adj = k_adj_none;
    if (ecode == 7) {
      adj = e >> 22;
      e &= CAPTURE_EXTRA_MAX;
    } else if (ecode != 0) {
      adj = (ecode + 2) % 3;
    }
    if (adj != k_adj_none) {
      const int64_t q = static_cast<int64_t>(_adjust_magnitude(d, e));
      a = adj == k_adj_negative ? -q : q;
    }
    len = uint32_t{static_cast<uint32_t>(b0 >> 5) << 8} | b1;
  }
  if (delta != nullptr) *delta = d;
  if (extra != nullptr) *extra = e;
  if (length != nullptr) *length = len;
  if (adjust != nullptr) *adjust = a;
  return position;
}

void capture_ring_write(capture_ring_t *ring, const uint8_t *bytes, uint32_t n) noexcept {
  const uint32_t off = ring->write_pos & (ring->size - 1);
  const uint32_t first = std::min(n, ring->size - off);
  memcpy(ring->ring + off, bytes, first);
  memcpy(ring->ring, bytes + first, n - first);
  ring->write_pos += n;
}

void capture_ring_read(const capture_ring_t *ring, uint32_t position, uint8_t *out,
                       uint32_t n) noexcept {
  const uint32_t off = position & (ring->size - 1);
  const uint32_t first = std::min(n, ring->size - off);
  memcpy(out, ring->ring + off, first);
  memcpy(out + first, ring->ring, n - first);
}

uint32_t dl_default_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                                   uint32_t length) noexcept {
  if (ring == nullptr || (out == nullptr && length != 0)) {
    LOG_ERROR(k_log_level, "null argument");
    return 0;
  }
  if (ring->ring == nullptr || length == 0) return 0;
  length = std::min(length, ring->size);
  capture_ring_read(ring, position, out, length);
  return length;
}

// ---- reading -----------------------------------------------------------------

bool capture_position_valid(const capture_ring_t *ring, uint32_t position) noexcept {
  return ring != nullptr && ring->ring != nullptr &&
         position - ring->oldest_pos <= _used(ring);
}

uint64_t capture_line_oldest(const capture_ring_t *ring, capture_type_t type) noexcept {
  return type == capture_type_t::rendered_a ? ring->a_oldest : ring->b_oldest;
}

uint64_t capture_line_newest(const capture_ring_t *ring, capture_type_t type) noexcept {
  return type == capture_type_t::rendered_a ? ring->a_newest : ring->b_newest;
}

uint64_t capture_now(const capture_ring_t *ring) noexcept {
  const uint64_t unit = ring->time_unit_us == 0 ? 1 : ring->time_unit_us;
  return current_mono_nanosecond() / (1000 * unit);
}

uint64_t capture_delta_now(const capture_ring_t *ring) noexcept {
  const uint64_t now = capture_now(ring);
  return now > ring->a_newest ? now - ring->a_newest : 0;
}

// ---- milestones --------------------------------------------------------------

capture_milestone_t *capture_milestone_find(capture_ring_t *ring, uint32_t head_sn) noexcept {
  for (capture_milestone_t *m : list_range<&capture_milestone_t::create_link>(&ring->create_list))
    if (m->head_sn == head_sn) return m;
  return nullptr;
}

void capture_milestone_touch(capture_ring_t *ring, capture_milestone_t *m) noexcept {
  list_move_tail(&ring->use_list, &m->use_link);
}

capture_milestone_t *capture_milestone_mark(capture_ring_t *ring, capture_type_t type,
                                            uint32_t tail_sn) noexcept {
  const uint8_t bit = static_cast<uint8_t>(1u << static_cast<unsigned>(type));
  if (!list_empty(&ring->create_list)) {
    capture_milestone_t *newest =
        list_owner<&capture_milestone_t::create_link>(ring->create_list.prev);
    if (newest->head_sn == ring->next_sn) {
      newest->cap_type_bits |= bit;
      capture_milestone_touch(ring, newest);
      return newest;
    }
  }
  capture_milestone_t *m;
  if (ring->milestone_count >= CAPTURE_MILESTONE_MAX && !list_empty(&ring->use_list)) {
    m = list_owner<&capture_milestone_t::use_link>(ring->use_list.next);
    list_remove(&m->use_link);
    list_remove(&m->create_link);
  } else {
    m = new (std::nothrow) capture_milestone_t{};
    if (m == nullptr) return nullptr;
    ++ring->milestone_count;
  }
  m->head_sn = ring->next_sn;
  m->tail_sn = tail_sn;
  m->position = ring->write_pos;
  m->cap_type_bits = bit;
  m->newest_b = ring->b_newest;
  m->newest_a = ring->a_newest;
  list_push_tail(&ring->create_list, &m->create_link);
  list_push_tail(&ring->use_list, &m->use_link);
  return m;
}

void capture_milestones_clear(capture_ring_t *ring) noexcept {
  while (list_link_t *l = list_pop_head(&ring->create_list)) {
    capture_milestone_t *m = list_owner<&capture_milestone_t::create_link>(l);
    list_remove(&m->use_link);
    delete m;
  }
  ring->milestone_count = 0;
}
