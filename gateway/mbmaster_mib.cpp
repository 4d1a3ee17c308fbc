// Modbus master map: "get mapping mib" with "name" "modbus_master": the
// conversion-script report, one slave's statistics and point values, or one
// raw exchange on a master answered later (with its own time-out).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/cov.h"
#include "gateway/mbmaster_internal.h"
#include "platform/static_record.h"
#include "platform/util.h"

namespace {

constexpr int k_gw = k_mb_gw_level;
// A waiting request is answered with a time-out after its reply time-out
// and this margin, whatever the transport does.
constexpr uint32_t k_wait_margin_ms = 2000;

struct mb_mib_wait_t {
  list_link_t link;
  connect_info_t *conn = nullptr;
  mbmaster_task_t *task = nullptr;
  tw_timer_t timer;
  mbmaster_req_t req = 0;
};

struct mib_state_t {
  list_link_t waiting;
};
constinit static_record_t<mib_state_t> g_mib_record;
constexpr mib_state_t &g_mib = g_mib_record.value;

json_item_t *_error(mb_mib_err_t code, const char *reason) noexcept {
  json_item_t *o = json_create_object();
  if (!o) return nullptr;
  if (!json_add_number(o, "error_code", static_cast<int>(code)) ||
      !json_add_or_free(o, "reason", json_create_string(reason))) {
    json_delete(o);
    return nullptr;
  }
  return o;
}
json_item_t *_invalid() noexcept { return _error(mb_mib_err_t::invalid_parameter, "invalid parameter"); }
json_item_t *_internal() noexcept { return _error(mb_mib_err_t::internal, "internal error"); }

// The field value is known: read, and (binary) not refused, (analog and
// multistate) decoded to a value.
bool _field_known(const mb_point_t *p) noexcept {
  if (!p->has_read) return false;
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::analog: return !std::isnan(p->field);
    case mb_class_t::binary: return p->reliability != MB_RELIABILITY_UNRELIABLE_OTHER;
    case mb_class_t::multistate: return p->state != 0;
  }
  return false;
}

}  // namespace

void mb_point_mib(json_item_t *points, const mb_point_t *p) noexcept {
  // The last field value; an output's is its relinquish default.
  const point_family_t f = mb_point_family(p);
  const bool output = mb_point_kind(&p->fmt) == mb_kind_t::output;
  const uint32_t field = output ? point_relinquish_default(p->obj, f) : mb_point_field_value(p);
  (void)point_mib_add(points, p->obj, f, p->writable, _field_known(p) ? &field : nullptr);
}

namespace {

json_item_t *_slave_report(mb_slave_rt_t *s) noexcept {
  json_item_t *reply = json_create_object();
  json_item_t *result = json_create_object();
  json_item_t *points = json_create_object();
  if (!reply || !result || !points) {
    json_delete(reply);
    json_delete(result);
    json_delete(points);
    return nullptr;
  }
  (void)json_add_or_free(reply, "result", result);
  (void)json_add_bool(result, "onoff", !s->offline);
  (void)json_add_number(result, "average_update_delay", s->delay_acc / 320.0);
  (void)json_add_number(result, "fail_rate", s->requests ? static_cast<double>(s->failures) / s->requests : 0.0);
  mb_slave_each_point(s, [points](mb_point_t *p) { mb_point_mib(points, p); });
  (void)json_add_or_free(result, "points", points);
  return reply;
}

void _wait_free(mb_mib_wait_t *w) noexcept {
  list_remove(&w->link);
  (void)tw_timer_unregister(tw_default(), &w->timer);
  if (w->task) mbmaster_task_destroy(w->task);
  delete w;
}

// The reply of a raw exchange, sent; the waiting record freed. A client
// that hung up meanwhile gets nothing.
void _answer(mb_mib_wait_t *w, int result, const uint8_t *data, int len) noexcept {
  connect_info_t *conn = w->conn;
  if (!conn) return _wait_free(w);
  json_item_t *reply = json_create_object();
  json_item_t *r = json_create_object();
  if (reply && r) {
    (void)json_add_or_free(reply, "result", r);
    r = nullptr;
    json_item_t *res = json_get_object_item(reply, "result");
    (void)json_add_number(res, "error", result);
    const bool serial = mbmaster_task_get_type(w->task) != static_cast<int>(MBMASTER_TYPE_TCP);
    if (serial && result >= 0) (void)json_add_number(res, "respond_time", mbmaster_serial_task_get_reply_us(w->task));
    const mbmaster_req_t req = w->req;
    if (result == 0 && data && len >= 0 && ((req & MBREQ_RAW) || !(req & MBREQ_WRITE))) {
      json_item_t *values = json_create_array();
      if (req & MBREQ_RAW) {
        for (int i = 0; i < len; ++i) (void)json_add_item_to_array(values, json_create_number(data[i]));
      } else if (req & MBREQ_REG) {
        for (int i = 0; i + 1 < len; i += 2)
          (void)json_add_item_to_array(values, json_create_number(data[i] << 8 | data[i + 1]));
      } else {
        const unsigned qty = mbpdu_req_qty(req);
        unsigned n = 0;
        for (unsigned bit = 0; bit < qty && bit / 8 < static_cast<unsigned>(len); bit += 16, ++n) {
          unsigned v = data[bit / 8];
          if (qty - bit >= 9 && bit / 8 + 1 < static_cast<unsigned>(len)) v |= unsigned{data[bit / 8 + 1]} << 8;
          (void)json_add_item_to_array(values, json_create_number(v));
        }
        (void)json_add_number(res, "unused_bit", 16.0 * n - qty);
      }
      (void)json_add_or_free(res, "value", values);
    }
  }
  json_delete(r);
  char *text = reply ? json_print_buffered(reply, 256, 0) : nullptr;
  json_delete(reply);
  w->conn = nullptr;
  if (!text) {
    LOG_ERROR_AS(k_gw, "mbmaster_mib_reply", "not enough memory");
    connect_mng_drop(conn);
  } else {
    free(conn->data);
    conn->data = reinterpret_cast<uint8_t *>(text);
    conn->len = static_cast<uint32_t>(strlen(text) + 1);
    (void)connect_mng_echo(conn);
  }
  _wait_free(w);
}

void _wait_expired(tw_timer_t *timer) noexcept {
  mb_mib_wait_t *w = container_of(timer, &mb_mib_wait_t::timer);
  // A channel that never completes must not hold the request for ever.
  (void)mbmaster_task_cancel(w->task);
  _answer(w, mbmaster_task_timeout_code(w->task), nullptr, 0);
}

// The client went away before its reply: its exchange is not wanted any more.
void _hung_up(connect_info_t *conn) noexcept {
  for (mb_mib_wait_t *w : list_range<&mb_mib_wait_t::link>(&g_mib.waiting)) {
    if (w->conn != conn) continue;
    w->conn = nullptr;
    // Not cancelled: its completion is on its way and finds no client.
    if (mbmaster_task_cancel(w->task)) _wait_free(w);
    break;
  }
  connect_mng_drop(conn);
}

// The raw exchange's lines name the request handler they answer for.
constexpr char k_func[] = "mbmaster_mib";

bool _number(json_item_t *args, const char *key, json_item_t **out) noexcept {
  *out = json_get_object_item(args, key);
  return json_is_number(*out);
}

// A raw exchange's request, parsed and checked.
struct mb_raw_req_t {
  uint8_t station = 0;
  uint16_t address = 0;
  bool is_reg = false;
  bool writable = false;
  mbmaster_req_t req = 0;
  unsigned qty = 0;
  uint32_t dlen = 0;
  uint32_t timeout_ms = 0;
  uint8_t data[256]{};
};

bool _raw_station(const mb_master_t *m, json_item_t *args, mb_raw_req_t *r) noexcept {
  json_item_t *item = nullptr;
  if (!_number(args, "station", &item)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid station item");
    return false;
  }
  if (!(item->number >= 0 && item->number <= 255 && item->number == std::trunc(item->number))) {
    LOG_ERROR_AS(k_gw, k_func, "station should be uint8");
    return false;
  }
  r->station = static_cast<uint8_t>(item->number);
  if (m->serial && (r->station < 1 || r->station > 247)) {
    // A serial request needs a slave that answers: 0 is the broadcast.
    LOG_ERROR_AS(k_gw, k_func, "station(%u) should be 1~247 on a serial master", r->station);
    return false;
  }
  return true;
}

bool _raw_address(json_item_t *args, mb_raw_req_t *r) noexcept {
  json_item_t *item = nullptr;
  if (!_number(args, "address", &item)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid address item");
    return false;
  }
  if (!(item->number >= 0 && item->number < 65536)) {
    LOG_ERROR_AS(k_gw, k_func, "address out of range 0~65535");
    return false;
  }
  r->address = static_cast<uint16_t>(item->number);
  return true;
}

bool _raw_flags(json_item_t *args, mb_raw_req_t *r) noexcept {
  if (json_item_t *f = json_get_object_item(args, "is_reg")) {
    if (!json_is_bool(f)) {
      LOG_ERROR_AS(k_gw, k_func, "invalid is_reg item");
      return false;
    }
    r->is_reg = json_is_true(f);
  }
  if (json_item_t *f = json_get_object_item(args, "writable")) {
    if (!json_is_bool(f)) {
      LOG_ERROR_AS(k_gw, k_func, "invalid writable item");
      return false;
    }
    r->writable = json_is_true(f);
  }
  return true;
}

// Any function code with its data octets: the request word's raw form.
bool _raw_function(json_item_t *args, json_item_t *function, mb_raw_req_t *r) noexcept {
  if (!json_is_number(function) || !(function->number >= 1 && function->number < 128)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid function item");
    return false;
  }
  json_item_t *d = json_get_object_item(args, "data");
  if (d && !json_is_array(d)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid data item");
    return false;
  }
  for (json_item_t *b : json_children(d)) {
    if (!json_is_number(b) || !(b->number >= 0 && b->number <= 255) || r->dlen >= MBPDU_RAW_LEN_MAX) {
      LOG_ERROR_AS(k_gw, k_func, "invalid value in data array");
      return false;
    }
    r->data[r->dlen++] = static_cast<uint8_t>(b->number);
  }
  r->req = mbpdu_req_raw(static_cast<uint8_t>(function->number), static_cast<uint16_t>(r->dlen));
  return true;
}

bool _raw_read(json_item_t *args, mb_raw_req_t *r) noexcept {
  json_item_t *dl = json_get_object_item(args, "data_len");
  if (!dl) {
    LOG_ERROR_AS(k_gw, k_func, "data_len should exist for reading");
    return false;
  }
  if (!json_is_number(dl)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid data_len item type");
    return false;
  }
  const double max = r->is_reg ? MBPDU_READ_REGS_MAX : MBPDU_READ_BITS_MAX;
  if (!(dl->number >= 1 && dl->number <= max)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid data_len value(%lf)", dl->number);
    return false;
  }
  r->qty = static_cast<unsigned>(dl->number);
  r->req = mbpdu_req_read(r->is_reg, r->writable, r->address, static_cast<uint16_t>(r->qty));
  return true;
}

bool _raw_write_one(json_item_t *value, mb_raw_req_t *r) noexcept {
  if (r->is_reg && !(value->number >= 0 && value->number <= 65535)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid value");
    return false;
  }
  r->qty = 1;
  if (r->is_reg) {
    const auto v = static_cast<uint16_t>(value->number);
    r->data[0] = static_cast<uint8_t>(v >> 8);
    r->data[1] = static_cast<uint8_t>(v);
    r->dlen = 2;
  } else {
    r->data[0] = value->number != 0 ? 1 : 0;
    r->dlen = 1;
  }
  r->req = mbpdu_req_write(r->is_reg, r->address, 0);
  return true;
}

// Coils written as words: the last word's top bits may stay unused.
bool _raw_unused_bits(json_item_t *args, double *unused) noexcept {
  *unused = 0;
  json_item_t *u = json_get_object_item(args, "unused_bit");
  if (!u) return true;
  if (!json_is_number(u)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid unused_bit item");
    return false;
  }
  if (!(u->number >= 0 && u->number <= 15)) {
    LOG_ERROR_AS(k_gw, k_func, "unused_bit value(%lf) over range of 0~15", u->number);
    return false;
  }
  *unused = std::trunc(u->number);
  return true;
}

bool _raw_write_many(json_item_t *args, json_item_t *value, mb_raw_req_t *r) noexcept {
  const size_t n = json_child_count(value);
  if (n == 0) {
    LOG_ERROR_AS(k_gw, k_func, "no value in value array");
    return false;
  }
  if (n > MBPDU_WRITE_REGS_MAX) {
    LOG_ERROR_AS(k_gw, k_func, "too much value in value array");
    return false;
  }
  for (json_item_t *v : json_children(value)) {
    if (!json_is_number(v)) {
      LOG_ERROR_AS(k_gw, k_func, "invalid value array item");
      return false;
    }
    if (!(v->number >= 0 && v->number <= 65535)) {
      LOG_ERROR_AS(k_gw, k_func, "invalid value in value array");
      return false;
    }
    const auto w = static_cast<uint16_t>(v->number);
    // Registers high byte first; coil words low byte first.
    r->data[r->dlen++] = static_cast<uint8_t>(r->is_reg ? w >> 8 : w);
    r->data[r->dlen++] = static_cast<uint8_t>(r->is_reg ? w : w >> 8);
  }
  r->qty = static_cast<unsigned>(n) * (r->is_reg ? 1 : 16);
  if (!r->is_reg) {
    double unused = 0;
    if (!_raw_unused_bits(args, &unused)) return false;
    r->qty -= static_cast<unsigned>(unused);
    r->dlen = (r->qty + 7) / 8;
  }
  r->req = mbpdu_req_write(r->is_reg, r->address, static_cast<uint16_t>(r->qty));
  return true;
}

bool _raw_timeout(json_item_t *args, mb_raw_req_t *r) noexcept {
  json_item_t *item = nullptr;
  if (!_number(args, "timeout_ms", &item)) {
    LOG_ERROR_AS(k_gw, k_func, "invalid timeout_ms item");
    return false;
  }
  double timeout = item->number;
  if (timeout < 1) {
    LOG_WARN_AS(k_gw, k_func, "too small timeout_ms(%lf) in mib, use 1", timeout);
    timeout = 1;
  } else if (timeout > 10000) {
    LOG_WARN_AS(k_gw, k_func, "too large timeout_ms(%lf) in mid, use %u", timeout, 10000u);
    timeout = 10000;
  }
  r->timeout_ms = static_cast<uint32_t>(timeout);
  return true;
}

// The raw exchange's parameters; false after their error line.
bool _raw_parse(const mb_master_t *m, json_item_t *args, mb_raw_req_t *r) noexcept {
  if (!_raw_station(m, args, r)) return false;
  json_item_t *function = json_get_object_item(args, "function");
  if (!function && !_raw_address(args, r)) return false;
  if (!_raw_flags(args, r)) return false;
  json_item_t *value = json_get_object_item(args, "value");
  bool ok = false;
  if (function) {
    ok = _raw_function(args, function, r);
  } else if (!value) {
    ok = _raw_read(args, r);
  } else if (json_is_number(value)) {
    ok = _raw_write_one(value, r);
  } else if (json_is_array(value)) {
    ok = _raw_write_many(args, value, r);
  } else {
    LOG_ERROR_AS(k_gw, k_func, "invalid value item type");
  }
  if (!ok) return false;
  if (!(r->req & MBREQ_RAW) && uint32_t{r->address} + r->qty > 65536) {
    LOG_ERROR_AS(k_gw, k_func, "address(%u) + data_len(%u) overflow", r->address, r->qty);
    return false;
  }
  return _raw_timeout(args, r);
}

json_item_t *_script_report(connect_info_t *conn) noexcept {
  json_item_t *reply = json_create_object();
  if (!reply) {
    LOG_ERROR_AS(k_gw, k_func, "not enough memory");
    connect_mng_drop(conn);
    return nullptr;
  }
  if (!trans_lua_mib(reply)) {
    LOG_ERROR_AS(k_gw, k_func, "not enough memory");
    json_delete(reply);
    connect_mng_drop(conn);
    return nullptr;
  }
  return reply;
}

json_item_t *_slave_request(connect_info_t *conn, const char *mname, json_item_t *sj) noexcept {
  if (!json_is_string(sj)) return _error(mb_mib_err_t::invalid_slave, "invalid slave");
  mb_master_t *m = mb_master_find(mname);
  if (!m) return _error(mb_mib_err_t::master_not_found, "master not found");
  mb_slave_rt_t *s = mb_slave_find(m, sj->string);
  if (!s) return _error(mb_mib_err_t::slave_not_found, "slave not found");
  json_item_t *reply = _slave_report(s);
  if (!reply) {
    LOG_ERROR_AS(k_gw, k_func, "not enough memory");
    connect_mng_drop(conn);
  }
  return reply;
}

// The exchange queued, its client waiting for the reply; none after an error line.
json_item_t *_raw_start(connect_info_t *conn, mb_master_t *m, json_item_t *args, const mb_raw_req_t *r) noexcept {
  if (!connect_mng_may_defer()) {
    // Room stays for the requests answered at once.
    LOG_ERROR_AS(k_gw, k_func, "too many requests waiting for their reply");
    return _internal();
  }
  mbmaster_task_t *task = nullptr;
  if (m->serial) {
    mb_serial_para_t para;
    if (!mbmaster_parse_serial_para(&para, args, r->timeout_ms, "mib")) return _invalid();
    task = mb_serial_task_create(m->bus, r->station, &para, r->timeout_ms);
  } else {
    task = mbmaster_tcp_task_create(m->tcp, r->station, r->timeout_ms);
  }
  if (!task) {
    LOG_ERROR_AS(k_gw, k_func, "create task failed");
    return _internal();
  }
  auto *w = new (std::nothrow) mb_mib_wait_t{};
  if (!w) {
    LOG_ERROR_AS(k_gw, k_func, "not enough memory");
    mbmaster_task_destroy(task);
    return _internal();
  }
  w->conn = conn;
  w->task = task;
  w->req = r->req;
  mbmaster_task_set_cb_context(task, mbmaster_mib_reply, w);
  if (mbmaster_task_queue(task, r->req, r->dlen ? r->data : nullptr, r->dlen) < 0) {
    LOG_ERROR_AS(k_gw, k_func, "queue task failed");
    w->conn = nullptr;
    _wait_free(w);
    return _internal();
  }
  list_push_tail(&g_mib.waiting, &w->link);
  connect_mng_on_hangup(conn, _hung_up);
  // A TCP exchange may first wait for its connection.
  (void)tw_timer_register(tw_default(), &w->timer, r->timeout_ms + m->connect_timeout + k_wait_margin_ms,
                          _wait_expired);
  return nullptr;
}

json_item_t *_raw_request(connect_info_t *conn, const char *mname, json_item_t *args) noexcept {
  mb_master_t *m = mb_master_find(mname);
  if (!m) return _error(mb_mib_err_t::master_not_found, "master not found");
  mb_raw_req_t r;
  if (!_raw_parse(m, args, &r)) return _invalid();
  return _raw_start(conn, m, args, &r);
}

}  // namespace

void mbmaster_mib_reply(mbmaster_task_t *task, int result, mbmaster_req_t, const uint8_t *data, int len) noexcept {
  auto *w = static_cast<mb_mib_wait_t *>(mbmaster_task_get_context(task));
  if (w) _answer(w, result, data, len);
}

void mb_mib_drop_all() noexcept {
  while (!list_empty(&g_mib.waiting)) {
    mb_mib_wait_t *w = container_of(list_first(&g_mib.waiting), &mb_mib_wait_t::link);
    if (w->conn) connect_mng_drop(w->conn);
    w->conn = nullptr;
    _wait_free(w);
  }
}

json_item_t *mbmaster_mib(connect_info_t *conn, json_item_t *args) noexcept {
  if (!conn || !args) {
    LOG_ERROR(k_gw, "no argument");
    if (conn) connect_mng_drop(conn);
    return nullptr;
  }
  if (json_get_object_item(args, "script")) return _script_report(conn);
  const char *mname = json_get_string(json_get_object_item(args, "master"));
  if (!mname) {
    LOG_ERROR(k_gw, "invalid master");
    return _error(mb_mib_err_t::invalid_master, "invalid master");
  }
  if (json_item_t *sj = json_get_object_item(args, "slave")) return _slave_request(conn, mname, sj);
  return _raw_request(conn, mname, args);
}
