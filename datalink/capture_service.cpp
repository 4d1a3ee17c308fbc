// Capture reading and control: the binary requests 3 and 4 with their pcap
// replies, sliced on the default loop, the continuation positions handed to
// clients, and the JSON methods "port capture summary" and "port capture
// start/stop".
#include "datalink/capture_service.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "datalink/datalink.h"
#include "platform/bin_service.h"
#include "platform/bytes.h"
#include "platform/el.h"
#include "platform/json_service.h"
#include "platform/list.h"
#include "platform/log.h"

#ifndef LOG_LEVEL_CAPTURE_SERVICE
#define LOG_LEVEL_CAPTURE_SERVICE LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_CAPTURE_SERVICE;

constexpr uint32_t k_code_read = 3;
constexpr uint32_t k_code_continue = 4;
constexpr uint32_t k_pcap_magic = 0xa1b2c3d4;
constexpr uint16_t k_pcap_major = 2, k_pcap_minor = 4;
// A stored record takes its header and up to CAPTURE_RECORD_MAX bytes.
constexpr uint64_t k_record_min = 2;
constexpr uint64_t k_record_max = CAPTURE_HEADER_MAX + CAPTURE_RECORD_MAX;
// Continuation positions remembered for all ports together; the least
// recently used one gives way. More readers than this at once start over.
constexpr unsigned k_tokens = 32;

// A continuation handed to a client with a reply.
struct capture_token_t {
  uint8_t used;
  uint8_t port_id;
  capture_type_t type;
  uint32_t stamp;  // last use, for the least recently used
  capture_cursor_t cur;
};

struct capture_service_state_t {
  capture_token_t tokens[k_tokens];
  uint32_t stamp;
  capture_port_lookup_t port_of;    // given at registration
  capture_port_changed_t changed;   // given at registration, may be none
};
capture_service_state_t g_cs;

// The port of an id through the lookup given at registration (none before).
datalink_t *_port_of(int port_id) noexcept {
  return g_cs.port_of != nullptr ? g_cs.port_of(port_id) : nullptr;
}

// One request being served.
struct capture_read_t {
  el_task_t task;  // continues the read in a later pass
  capture_type_t type;
  uint8_t port_id;
  connect_info_t *conn;
  datalink_t *port;
  uint8_t *reply;  // CAPTURE_REPLY_SIZE bytes, malloc'd: the connection frees it
  uint32_t reply_len;
  capture_cursor_t cur;
};

// `count` consecutive records can fill exactly `bytes` ring bytes.
bool _run_fits(uint32_t bytes, uint32_t count) noexcept {
  return k_record_min * count <= bytes && bytes <= k_record_max * count;
}

// ---- continuation positions ------------------------------------------------------

bool _token_is(const capture_token_t &t, uint8_t port_id, capture_type_t type, uint32_t pos,
               uint32_t end, uint64_t clock) noexcept {
  return t.used && t.port_id == port_id && t.type == type && t.cur.pos == pos &&
         t.cur.end == end && t.cur.clock == clock;
}

const capture_token_t *_token_find(uint8_t port_id, capture_type_t type, uint32_t pos,
                                   uint32_t end, uint64_t clock) noexcept {
  for (capture_token_t &t : g_cs.tokens) {
    if (_token_is(t, port_id, type, pos, end, clock)) {
      t.stamp = ++g_cs.stamp;
      return &t;
    }
  }
  return nullptr;
}

// Keeps the read's continuation: in its own entry when the client repeats a
// request, else in a free entry or in place of the least recently used one.
void _token_remember(const capture_read_t *rd) noexcept {
  const capture_cursor_t &c = rd->cur;
  capture_token_t *slot = nullptr;
  for (capture_token_t &t : g_cs.tokens)
    if (_token_is(t, rd->port_id, rd->type, c.pos, c.end, c.clock)) slot = &t;
  for (capture_token_t &t : g_cs.tokens)
    if (slot == nullptr && !t.used) slot = &t;
  if (slot == nullptr) {
    slot = &g_cs.tokens[0];
    for (capture_token_t &t : g_cs.tokens)
      if (g_cs.stamp - t.stamp > g_cs.stamp - slot->stamp) slot = &t;
  }
  *slot = capture_token_t{1, rd->port_id, rd->type, ++g_cs.stamp, c};
}

// ---- one read ----------------------------------------------------------------------

// The port a request names, or none after dropping the connection with the
// line of the first check that failed.
datalink_t *_request_port(connect_info_t *conn, const char *func, size_t size, bool size_ok,
                          uint8_t port_id, uint8_t type) noexcept {
  datalink_t *port = nullptr;
  if (!size_ok) {
    LOG_WARN_AS(k_log_level, func, "invalid parameter size(%d)", static_cast<int>(size));
  } else if ((port = _port_of(port_id)) == nullptr) {
    LOG_WARN_AS(k_log_level, func, "invalid port_id(%u)", static_cast<unsigned>(port_id));
  } else if (type > static_cast<uint8_t>(capture_type_t::raw)) {
    LOG_WARN_AS(k_log_level, func, "invalid capture type(%u)", static_cast<unsigned>(type));
    port = nullptr;
  }
  if (port == nullptr) connect_mng_drop(conn);
  return port;
}

// Ends a read: frees it and whatever reply it holds.
void _read_free(capture_read_t *rd) noexcept {
  free(rd->reply);
  delete rd;
}

// Answers the one status byte and ends the read; the port's lock is released.
// 1 when the reply went out.
int _finish_status(capture_read_t *rd, capture_status_t status) noexcept {
  rd->port->ops.unlock(rd->port);
  connect_info_t *conn = rd->conn;
  _read_free(rd);
  auto *body = static_cast<uint8_t *>(malloc(1));
  if (body == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    connect_mng_drop(conn);
    return 0;
  }
  body[0] = static_cast<uint8_t>(status);
  conn->data = body;
  conn->len = 1;
  return connect_mng_echo(conn) < 0 ? 0 : 1;
}

void task_read_capture(el_task_t *task) noexcept;

// Converts the next slice of a read whose port is locked, and releases the
// lock. Sends the reply when it is complete, else queues the rest for a later
// pass. 1 when a reply went out, 0 when the read goes on or was dropped.
int _incremental_read_capture(capture_read_t *rd) noexcept {
  datalink_t *port = rd->port;
  switch (capture_render(&port->capture, rd->type, &rd->cur, rd->reply, &rd->reply_len)) {
    case capture_render_t::corrupt:
      LOG_WARN(k_log_level, "buffer overflow");
      return _finish_status(rd, capture_status_t::overwritten);
    case capture_render_t::yield:
      port->ops.unlock(port);
      if (el_defer_task(el_default(), &rd->task, task_read_capture) < 0) {
        LOG_ERROR(k_log_level, "dispatch task failed");
        connect_mng_drop(rd->conn);
        _read_free(rd);
      }
      return 0;
    case capture_render_t::end:
    case capture_render_t::full:
      break;
  }
  port->ops.unlock(port);
  _token_remember(rd);
  bytes_put_be32(rd->reply, rd->cur.pos);
  bytes_put_be32(rd->reply + 4, static_cast<uint32_t>(rd->cur.clock >> 32));
  bytes_put_be32(rd->reply + 8, static_cast<uint32_t>(rd->cur.clock));
  connect_info_t *conn = rd->conn;
  conn->data = rd->reply;
  conn->len = rd->reply_len;
  rd->reply = nullptr;
  _read_free(rd);
  return connect_mng_echo(conn) < 0 ? 0 : 1;
}

// The checks before every slice after the first; then the slice.
void task_read_capture(el_task_t *task) noexcept {
  capture_read_t *rd = container_of(task, &capture_read_t::task);
  datalink_t *port = rd->port;
  port->ops.lock(port);
  const capture_ring_t *ring = &port->capture;
  if (ring->ring == nullptr) {
    LOG_WARN(k_log_level, "no captured data");
    (void)_finish_status(rd, capture_status_t::no_data);
  } else if (!capture_cursor_valid(ring, rd->type, &rd->cur)) {
    LOG_WARN(k_log_level, "buffer overflow");
    (void)_finish_status(rd, capture_status_t::overwritten);
  } else {
    (void)_incremental_read_capture(rd);
  }
}

// What both requests check first: a read record with its port locked and a
// ring present, or none when the connection was dropped or answered (*rc is
// then the handler's result).
capture_read_t *_read_open(connect_info_t *conn, const char *func, size_t size, bool size_ok,
                           uint8_t port_id, uint8_t type, int *rc) noexcept {
  *rc = 0;
  datalink_t *port = _request_port(conn, func, size, size_ok, port_id, type);
  if (port == nullptr) return nullptr;
  auto *rd = new (std::nothrow) capture_read_t{};
  if (rd == nullptr) {
    LOG_ERROR_AS(k_log_level, func, "not enough memory");
    connect_mng_drop(conn);
    return nullptr;
  }
  rd->conn = conn;
  rd->port = port;
  rd->port_id = port_id;
  rd->type = static_cast<capture_type_t>(type);
  port->ops.lock(port);
  if (port->capture.ring == nullptr) {
    LOG_WARN_AS(k_log_level, func, "no captured data");
    *rc = _finish_status(rd, capture_status_t::no_data);
    return nullptr;
  }
  return rd;
}

bool _reply_alloc(capture_read_t *rd) noexcept {
  rd->reply = static_cast<uint8_t *>(malloc(CAPTURE_REPLY_SIZE));
  if (rd->reply == nullptr) LOG_ERROR(k_log_level, "not enough memory");
  return rd->reply != nullptr;
}

// ---- JSON helpers ------------------------------------------------------------------

// The port a JSON "port_id" number names, or none. Compared as a number
// first, so no value is converted out of range; a fraction is truncated.
datalink_t *_port_by_number(double v) noexcept {
  if (!(v >= 0 && v < 256)) return nullptr;
  return _port_of(static_cast<int>(v));
}

// {"result": object}, or none when memory runs out (object freed).
json_item_t *_result(json_item_t *object) noexcept {
  json_item_t *reply = json_create_object();
  if (reply == nullptr || !json_add_or_free(reply, "result", object)) {
    json_delete(reply);
    return nullptr;
  }
  return reply;
}

json_item_t *_summary_object(const capture_ring_t *r) noexcept {
  const bool ring = r->ring != nullptr;
  json_item_t *o = json_create_object();
  if (o == nullptr) return nullptr;
  json_item_t *history = nullptr;
  bool ok = json_add_number(o, "size", ring ? r->size : 0) &&
            json_add_or_free(o, "start", json_create_bool(r->started)) &&
            json_add_number(o, "used", ring ? r->write_pos - r->oldest_pos : 0) &&
            json_add_number(o, "count", ring ? r->next_sn - r->oldest_sn : 0) &&
            json_add_or_free(o, "history", history = json_create_array());
  if (ok && ring) {
    for (const capture_milestone_t *m :
         list_range<&capture_milestone_t::use_link>(const_cast<list_link_t *>(&r->use_list))) {
      json_item_t *h = json_create_object();
      if (h != nullptr && !json_add_item_to_array(history, h)) {
        json_delete(h);
        h = nullptr;
      }
      ok = h != nullptr && json_add_number(h, "head_sn", m->head_sn) &&
           json_add_number(h, "tail_sn", m->tail_sn) &&
           json_add_number(h, "cap_type_bits", m->cap_type_bits) &&
           json_add_number(h, "new_space", r->write_pos - m->position) &&
           json_add_number(h, "new_count", r->next_sn - m->head_sn);
      if (!ok) break;
    }
  }
  if (!ok) {
    json_delete(o);
    return nullptr;
  }
  return o;
}

// A "size" as the capture takes it: fractions cut off and anything above the
// largest ring taken as the largest, before it becomes an integer.
uint32_t _size_of(double v) noexcept {
  if (v > CAPTURE_SIZE_MAX) return CAPTURE_SIZE_MAX;
  return static_cast<uint32_t>(std::floor(v));
}

}  // namespace

// ---- requests ------------------------------------------------------------------------

int capture_read_req_decode(std::span<const uint8_t> payload, capture_read_req_t *out) noexcept {
  if (payload.size() != CAPTURE_READ_REQ_SIZE) return -EMSGSIZE;
  out->port_id = payload[0];
  out->type = payload[1];
  out->use_milestone = payload[2];
  out->milestone = bytes_get_be32(payload.data() + 4);
  return 0;
}

int capture_continue_req_decode(std::span<const uint8_t> payload,
                                capture_continue_req_t *out) noexcept {
  if (payload.size() != CAPTURE_CONTINUE_REQ_SIZE) return -EMSGSIZE;
  out->port_id = payload[0];
  out->type = payload[1];
  out->next = bytes_get_be32(payload.data() + 4);
  out->end = bytes_get_be32(payload.data() + 8);
  out->clock = uint64_t{bytes_get_be32(payload.data() + 12)} << 32 | bytes_get_be32(payload.data() + 16);
  return 0;
}

// ---- rendering -----------------------------------------------------------------------

bool capture_cursor_valid(const capture_ring_t *ring, capture_type_t type,
                          const capture_cursor_t *cur) noexcept {
  if (ring == nullptr || cur == nullptr || ring->ring == nullptr || ring->starts != cur->starts)
    return false;
  // Offsets from the oldest record: unsigned distances, so nothing wraps.
  const uint32_t used = ring->write_pos - ring->oldest_pos;
  const uint32_t count = ring->next_sn - ring->oldest_sn;
  const uint32_t p = cur->pos - ring->oldest_pos, e = cur->end - ring->oldest_pos;
  const uint32_t s = cur->sn - ring->oldest_sn, es = cur->end_sn - ring->oldest_sn;
  if (p > e || e > used || s > es || es > count) return false;
  // The records before, inside and after the read must be able to fill
  // their bytes.
  if (!_run_fits(p, s) || !_run_fits(e - p, es - s) || !_run_fits(used - e, count - es))
    return false;
  // Neither line may have passed the cursor: records behind it were dropped.
  return cur->a_time >= ring->a_oldest &&
         cur->clock >= capture_line_oldest(ring, type) * ring->time_unit_us;
}

capture_render_t capture_render(const capture_ring_t *ring, capture_type_t type,
                                capture_cursor_t *cur, uint8_t *out, uint32_t *len) noexcept {
  const uint64_t unit = ring->time_unit_us;
  uint32_t consumed = 0;
  while (cur->pos != cur->end) {
    uint64_t delta;
    uint32_t extra, rec_len;
    int64_t adjust;
    const uint32_t at = capture_decode_record(ring, cur->pos, &delta, &extra, &rec_len, &adjust);
    const uint32_t next = at + rec_len;
    // The record must end inside the read, and be one of its records.
    if (next - cur->pos > cur->end - cur->pos || cur->sn == cur->end_sn)
      return capture_render_t::corrupt;
    const uint64_t step_a = delta + extra + static_cast<uint64_t>(adjust);
    cur->a_time += step_a;
    cur->clock += (type == capture_type_t::rendered_a ? step_a : delta) * unit;
    uint8_t *rec = out + *len;
    uint8_t *pkt = rec + CAPTURE_PCAP_RECORD_HEADER;
    uint32_t plen = 0;
    if (type == capture_type_t::raw) {
      const uint32_t x = static_cast<uint32_t>(uint64_t{extra} * unit);
      pkt[0] = static_cast<uint8_t>(x >> 16);
      pkt[1] = static_cast<uint8_t>(x >> 8);
      pkt[2] = static_cast<uint8_t>(x);
      capture_ring_read(ring, at, pkt + CAPTURE_RAW_PREFIX, rec_len);
      plen = CAPTURE_RAW_PREFIX + rec_len;
    } else if (ring->decode_capture != nullptr) {
      plen = ring->decode_capture(ring, pkt, at, rec_len);
      if (plen > CAPTURE_PACKET_MAX) plen = 0;
    }
    if (plen != 0) {
      bytes_put_le32(rec, static_cast<uint32_t>(cur->clock / 1000000));
      bytes_put_le32(rec + 4, static_cast<uint32_t>(cur->clock % 1000000));
      bytes_put_le32(rec + 8, plen);
      bytes_put_le32(rec + 12, plen);
      *len += CAPTURE_PCAP_RECORD_HEADER + plen;
    }
    consumed += next - cur->pos;
    cur->pos = next;
    ++cur->sn;
    if (*len >= CAPTURE_REPLY_FULL) return capture_render_t::full;
    if (consumed > CAPTURE_SLICE_BYTES && cur->pos != cur->end) return capture_render_t::yield;
  }
  return cur->sn == cur->end_sn ? capture_render_t::end : capture_render_t::corrupt;
}

uint8_t capture_pcap_link_type(const capture_ring_t *ring, capture_type_t type) noexcept {
  if (type == capture_type_t::raw)
    return ring->raw_link_type != 0 && ring->raw_link_type != ring->link_type ? ring->raw_link_type
                                                                               : CAPTURE_LINK_PRIVATE;
  return ring->link_type != 0 ? ring->link_type : CAPTURE_LINK_PRIVATE;
}

void capture_pcap_file_header(uint8_t out[CAPTURE_PCAP_FILE_HEADER], uint8_t link_type) noexcept {
  bytes_put_le32(out, k_pcap_magic);
  bytes_put_le16(out + 4, k_pcap_major);
  bytes_put_le16(out + 6, k_pcap_minor);
  bytes_put_le32(out + 8, 0);   // time zone
  bytes_put_le32(out + 12, 0);  // accuracy
  bytes_put_le32(out + 16, CAPTURE_PACKET_MAX);
  bytes_put_le32(out + 20, link_type);
}

// ---- binary requests -------------------------------------------------------------------

int read_capture_service(connect_info_t *conn, std::span<const uint8_t> payload) noexcept {
  capture_read_req_t req{};
  const bool size_ok = capture_read_req_decode(payload, &req) == 0;
  int rc;
  capture_read_t *rd =
      _read_open(conn, __func__, payload.size(), size_ok, req.port_id, req.type, &rc);
  if (rd == nullptr) return rc;
  capture_ring_t *ring = &rd->port->capture;
  const bool running = capture_running(ring);
  capture_cursor_t &c = rd->cur;
  uint64_t start_time;
  if (req.use_milestone != 0) {
    capture_milestone_t *m = capture_milestone_find(ring, req.milestone);
    if (m == nullptr) {
      LOG_WARN(k_log_level, "capture milestone(%u) not found", req.milestone);
      return _finish_status(rd, capture_status_t::no_milestone);
    }
    if (running) capture_milestone_touch(ring, m);
    start_time = rd->type == capture_type_t::rendered_a ? m->newest_a : m->newest_b;
    c.pos = m->position;
    c.sn = req.milestone;
    c.a_time = m->newest_a;
  } else {
    start_time = capture_line_oldest(ring, rd->type);
    c.pos = ring->oldest_pos;
    c.sn = ring->oldest_sn;
    c.a_time = ring->a_oldest;
  }
  const uint32_t start_sn = c.sn;
  c.end = ring->write_pos;
  c.end_sn = ring->next_sn;
  c.starts = ring->starts;
  c.clock = start_time * ring->time_unit_us;
  if (running && capture_milestone_mark(ring, rd->type, start_sn) == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return _finish_status(rd, capture_status_t::no_memory);
  }
  if (!_reply_alloc(rd)) return _finish_status(rd, capture_status_t::no_memory);
  bytes_put_be32(rd->reply + 12, c.end);
  bytes_put_be32(rd->reply + 16, c.end_sn);
  bytes_put_be32(rd->reply + 20, start_sn);
  capture_pcap_file_header(rd->reply + CAPTURE_READ_PREFIX, capture_pcap_link_type(ring, rd->type));
  rd->reply_len = CAPTURE_READ_PREFIX + CAPTURE_PCAP_FILE_HEADER;
  return _incremental_read_capture(rd);
}

int read_continue_capture_service(connect_info_t *conn, std::span<const uint8_t> payload) noexcept {
  capture_continue_req_t req{};
  const bool size_ok = capture_continue_req_decode(payload, &req) == 0;
  int rc;
  capture_read_t *rd =
      _read_open(conn, __func__, payload.size(), size_ok, req.port_id, req.type, &rc);
  if (rd == nullptr) return rc;
  const capture_ring_t *ring = &rd->port->capture;
  // Only a position handed out with an earlier reply is continued: it is
  // known to start a record of the read.
  const capture_token_t *t = _token_find(req.port_id, rd->type, req.next, req.end, req.clock);
  if (t == nullptr) {
    LOG_WARN(k_log_level, "unknown read position(%u)", req.next);
    return _finish_status(rd, capture_status_t::overwritten);
  }
  rd->cur = t->cur;
  if (!capture_cursor_valid(ring, rd->type, &rd->cur)) {
    LOG_WARN(k_log_level, "buffer overflow");
    return _finish_status(rd, capture_status_t::overwritten);
  }
  if (!_reply_alloc(rd)) return _finish_status(rd, capture_status_t::no_memory);
  rd->reply_len = CAPTURE_CONTINUE_PREFIX;
  return _incremental_read_capture(rd);
}

int datalink_capture_bin_service_register(capture_port_lookup_t port_of) noexcept {
  g_cs.port_of = port_of;
  int r = bin_service_register(k_code_read, read_capture_service);
  if (r < 0) {
    LOG_ERROR(k_log_level, "register read capture failed");
    return r;
  }
  r = bin_service_register(k_code_continue, read_continue_capture_service);
  if (r < 0) {
    LOG_ERROR(k_log_level, "register read continue capture failed");
    bin_service_unregister(k_code_read);
  }
  return r;
}

void datalink_capture_bin_service_unregister() noexcept {
  bin_service_unregister(k_code_continue);
  bin_service_unregister(k_code_read);
}

// ---- JSON methods ------------------------------------------------------------------------

json_item_t *capture_summary_service(connect_info_t *conn, json_item_t *request) noexcept {
  const json_item_t *id = json_get_object_item(request, "port_id");
  if (!json_is_number(id)) return jserv_error_reply(-1, "invalid port_id parameter");
  datalink_t *port = _port_by_number(id->number);
  if (port == nullptr) return jserv_error_reply(-1, "no such port");
  json_item_t *summary;
  {
    dl_lock_guard guard(port);
    summary = _summary_object(&port->capture);
  }
  json_item_t *reply = summary != nullptr ? _result(summary) : nullptr;
  if (reply == nullptr) {
    LOG_ERROR(k_log_level, "create reply object failed");
    connect_mng_drop(conn);
  }
  return reply;
}

json_item_t *capture_start_stop_service(connect_info_t *conn, json_item_t *request) noexcept {
  const json_item_t *start = json_get_object_item(request, "start");
  if (!json_is_bool(start)) return jserv_error_reply(-2, "invalid start parameter");
  const json_item_t *size = json_get_object_item(request, "size");
  // NaN is no size either: it passes no comparison.
  if (!json_is_number(size) || !(size->number >= 0))
    return jserv_error_reply(-3, "invalid size parameter");
  const json_item_t *id = json_get_object_item(request, "port_id");
  if (!json_is_number(id)) return jserv_error_reply(-4, "invalid port_id parameter");
  datalink_t *port = _port_by_number(id->number);
  if (port == nullptr) return jserv_error_reply(-5, "no such port");

  int r;
  bool started;
  uint32_t ring_size;
  {
    dl_lock_guard guard(port);
    r = datalink_capture_setup(port, json_is_true(start) ? 1 : 0, _size_of(size->number));
    started = port->capture.started != 0;
    ring_size = port->capture.ring != nullptr ? port->capture.size : 0;
  }
  if (g_cs.changed != nullptr) g_cs.changed(port);
  if (r == -ENOMEM) return jserv_error_reply(-1, "not enough memory");
  if (r < 0) return jserv_error_reply(-2, "not supported");
  json_item_t *o = json_create_object();
  json_item_t *reply = nullptr;
  if (o != nullptr && json_add_or_free(o, "start", json_create_bool(started)) &&
      json_add_number(o, "size", ring_size)) {
    reply = _result(o);
  } else {
    json_delete(o);
  }
  if (reply == nullptr) {
    LOG_ERROR(k_log_level, "create reply object failed");
    connect_mng_drop(conn);
  }
  return reply;
}

int datalink_capture_json_service_register(capture_port_lookup_t port_of,
                                           capture_port_changed_t changed) noexcept {
  g_cs.port_of = port_of;
  g_cs.changed = changed;
  int r = json_service_register("port capture summary", capture_summary_service);
  if (r == 0) r = json_service_register("port capture start/stop", capture_start_stop_service);
  return r;
}
