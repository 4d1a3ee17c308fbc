// Per-port packet capture: a power-of-two ring of compact records with
// delta-coded time stamps, the oldest dropped when room runs out, and the
// milestones with which readers mark where they stopped.
//
// Every function here is called with the owning port's lock operation held
// (datalink_t::ops.lock); none of them takes a lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/list.h"

struct datalink_t;
struct capture_ring_t;

// Renders the stored record whose head bytes start at `position` and hold
// `length` bytes into `out` (room for CAPTURE_PACKET_MAX bytes); returns the
// packet length, 0 for a record it cannot render.
using capture_decode_t = uint32_t (*)(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                                      uint32_t length) noexcept;

inline constexpr uint32_t CAPTURE_SIZE_MIN = 65536;
inline constexpr uint32_t CAPTURE_SIZE_MAX = 8388608;
inline constexpr uint32_t CAPTURE_TOTAL_MAX = 12582912;  // all ports' rings together
inline constexpr uint32_t CAPTURE_RECORD_MAX = 2047;     // head + data of one record
inline constexpr uint32_t CAPTURE_HEADER_MAX = 11;       // 2 + 6 delta + 3 extra
inline constexpr uint32_t CAPTURE_PACKET_MAX = 2064;     // largest rendered packet
inline constexpr uint64_t CAPTURE_DELTA_MAX = (uint64_t{1} << 48) - 1;
inline constexpr uint32_t CAPTURE_EXTRA_MAX = (uint32_t{1} << 22) - 1;
inline constexpr unsigned CAPTURE_MILESTONE_MAX = 4;

// What a read renders: 0 records by decode_capture on time line A, 1 the same
// on line B, 2 raw stored bytes on line B.
enum class capture_type_t : uint8_t { rendered_a = 0, rendered_b = 1, raw = 2 };

// A reader's checkpoint: the records from head_sn on were written after it.
struct capture_milestone_t {
  list_link_t use_link;     // in capture_ring_t::use_list, least recently used first
  list_link_t create_link;  // in capture_ring_t::create_list, oldest first
  uint32_t head_sn;         // number of the first record written after it
  uint32_t tail_sn;         // number at which the read that made it started
  uint32_t position;        // write position when it was made
  uint8_t cap_type_bits;    // bit t: a read of capture type t ended here
  uint64_t newest_b;        // line B's newest time when it was made
  uint64_t newest_a;        // line A's newest time when it was made
};

// The capture block at the end of every datalink_t. Positions are
// free-running byte counters; the byte at position p is ring[p & (size - 1)].
struct capture_ring_t {
  capture_decode_t decode_capture;  // the port's fifteenth operation; none: cannot capture
  uint8_t link_type;                // pcap link type of rendered records
  uint8_t raw_link_type;            // pcap link type of raw records
  uint16_t time_unit_us;            // microseconds per time unit
  uint8_t started;
  uint16_t milestone_count;
  uint64_t a_oldest, a_newest;  // time line A: delta + extra + adjustment per record
  uint64_t b_oldest, b_newest;  // time line B: delta per record
  uint32_t oldest_sn;           // number of the oldest stored record
  uint32_t next_sn;             // number the next record gets
  // A power of two while a ring is mapped, 0 without ring; between creation
  // and start-up it holds the configured "capture_size" (see
  // capture_take_configured_size).
  uint32_t size;
  uint32_t write_pos;
  uint32_t oldest_pos;
  uint8_t *ring;  // anonymous private mapping of `size` bytes, or none
  list_link_t create_list;  // milestones in creation order
  list_link_t use_list;     // milestones, least recently used first
  // Starts so far. Positions and numbers begin at 0 again with every start,
  // so a reader's position belongs to the start it was read under.
  uint32_t starts;
};

// ---- set-up ------------------------------------------------------------------

// Sets the kind's rendering constants (called by a kind's creator after
// datalink_port_init). A unit of 0 is taken as 1.
void capture_ring_set_kind(capture_ring_t *ring, capture_decode_t decode, uint8_t link_type,
                           uint8_t raw_link_type, uint16_t time_unit_us) noexcept;

// Start (start != 0): -1 when the port has no decode_capture; the size is
// clamped to 65536..8388608 and rounded down to a power of two; -12 (ENOMEM)
// when all rings together would exceed 12 MiB or the mapping fails, the port
// then has no ring. Otherwise the ring is emptied (also at an unchanged size),
// the milestones are freed and recording starts; 0.
// Stop (start == 0): recording ends; with size 0 the ring and the milestones
// are freed, with any other size the records stay readable; 0.
// Null port: -22.
[[nodiscard]] int datalink_capture_setup(datalink_t *port, int start, uint32_t size) noexcept;

// Frees the ring and the milestones and leaves no ring (size 0, stopped).
// Every destroy operation calls it before freeing its record.
void capture_ring_release(capture_ring_t *ring) noexcept;

// The configured "capture_size" held by a port that has no ring yet, which it
// clears; 0 when a ring exists or nothing was configured.
uint32_t capture_take_configured_size(capture_ring_t *ring) noexcept;

// Bytes mapped by all ports' rings together.
uint32_t datalink_capture_total() noexcept;

inline bool capture_running(const capture_ring_t *ring) noexcept {
  return ring->started != 0 && ring->ring != nullptr;
}

// Whether a capture may run, read without the port's lock so that a packet
// path need not take the lock when none does (the usual case); only a true
// answer is checked again under the lock with capture_running. `started`
// changes only under the lock, through capture_set_started.
inline bool capture_may_run(const capture_ring_t *ring) noexcept {
  return __atomic_load_n(&ring->started, __ATOMIC_RELAXED) != 0;
}

inline void capture_set_started(capture_ring_t *ring, bool on) noexcept {
  __atomic_store_n(&ring->started, static_cast<uint8_t>(on), __ATOMIC_RELAXED);
}

// ---- records -----------------------------------------------------------------

// Appends one record {head, data} (n = head_len + data_len bytes). Nothing is
// stored, with an error line, for a missing head or data of non-zero length
// or n above CAPTURE_RECORD_MAX; nothing, silently, without a running ring.
// Old records (and a milestone with its first record) are dropped to make
// room. delta is taken at most CAPTURE_DELTA_MAX and extra at most
// CAPTURE_EXTRA_MAX, so the time lines always follow the stored values.
// With extra != 0, an adjustment request >= q (q = ceil((delta + extra) /
// 1024)) records +q on line A, one <= -q records -q.
void datalink_capture_push(capture_ring_t *ring, uint64_t delta, uint32_t extra, int32_t adjust,
                           const uint8_t *head, uint32_t head_len, const uint8_t *data,
                           uint32_t data_len) noexcept;

// Decodes the record header at position: its delta, extra (optional), length
// of head + data, and adjustment of line A (optional: -q, 0 or +q). Returns
// the position of the record's head bytes; the next record starts at that
// plus the length. The ring must exist.
uint32_t capture_decode_record(const capture_ring_t *ring, uint32_t position, uint64_t *delta,
                               uint32_t *extra, uint32_t *length, int64_t *adjust) noexcept;

// Copies n bytes to the write position, wrapping at the ring's end, and
// advances it. n must not exceed the size.
void capture_ring_write(capture_ring_t *ring, const uint8_t *bytes, uint32_t n) noexcept;
// Copies n bytes from position, wrapping at the ring's end (n at most the size).
void capture_ring_read(const capture_ring_t *ring, uint32_t position, uint8_t *out,
                       uint32_t n) noexcept;

// The default decode_capture: copies the record's bytes; returns length
// (0 without ring; at most the ring's size).
uint32_t dl_default_decode_capture(const capture_ring_t *ring, uint8_t *out, uint32_t position,
                                   uint32_t length) noexcept;

// ---- reading -----------------------------------------------------------------

// True when position lies between the oldest record and the write position:
// a reader's position that falls behind the oldest record has lost records.
bool capture_position_valid(const capture_ring_t *ring, uint32_t position) noexcept;

// Oldest / newest time of the time line that a capture type reads
// (line A for RenderedA, line B otherwise), in time units.
uint64_t capture_line_oldest(const capture_ring_t *ring, capture_type_t type) noexcept;
uint64_t capture_line_newest(const capture_ring_t *ring, capture_type_t type) noexcept;

// The current coarse monotonic time in the ring's time units.
uint64_t capture_now(const capture_ring_t *ring) noexcept;
// Units from line A's newest time to now (0 when the clock is behind it): the
// delta of a record stamped now.
uint64_t capture_delta_now(const capture_ring_t *ring) noexcept;

// ---- milestones --------------------------------------------------------------

// The milestone with this head_sn, searched in creation order, or none.
capture_milestone_t *capture_milestone_find(capture_ring_t *ring, uint32_t head_sn) noexcept;
// Moves a milestone to the most recently used end.
void capture_milestone_touch(capture_ring_t *ring, capture_milestone_t *m) noexcept;
// Marks the end of a read of `type` that started at tail_sn: the newest
// milestone gains the type's bit when it already stands at the next record;
// else the least recently used of CAPTURE_MILESTONE_MAX is reused, or a new
// one allocated. Returns it, or none when memory runs out.
capture_milestone_t *capture_milestone_mark(capture_ring_t *ring, capture_type_t type,
                                            uint32_t tail_sn) noexcept;
// Frees every milestone and empties both lists.
void capture_milestones_clear(capture_ring_t *ring) noexcept;
