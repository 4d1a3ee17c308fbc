// Records of the Modbus master map shared by its files (configuration,
// scheduler, polling, writes, management): masters, slaves, read bands and
// points.
// Default event loop thread, process-wide lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/app_layer.h"
#include "app/object.h"
#include "app/obj_value.h"
#include "gateway/gateway_log.h"
#include "gateway/map.h"
#include "gateway/mb_codec.h"
#include "gateway/mbmaster.h"
#include "gateway/mbtask.h"
#include "gateway/point_value.h"
#include "gateway/trans_lua.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/namechain.h"
#include "platform/rbtree.h"
#include "platform/text.h"
#include "platform/tw.h"

struct mbtcp_client_t;
struct reqrsp_bus_t;
struct mb_slave_rt_t;
struct mb_sched_ops_t;

inline constexpr int k_mb_gw_level = GATEWAY_LOG_LEVEL;
inline constexpr int k_mb_level = MBMASTER_LOG_LEVEL;

// Write modes of an output.
inline constexpr uint8_t MB_WRITE_NORMAL = 0;
inline constexpr uint8_t MB_WRITE_TOLERANCE = 1;
inline constexpr uint8_t MB_WRITE_ONLY = 2;

// Reliability values the map sets besides those of cov.h.
inline constexpr uint16_t MB_RELIABILITY_NO_OUTPUT = 6;
inline constexpr uint16_t MB_RELIABILITY_UNRELIABLE_OTHER = 7;

// The exception a gateway gives when its target did not answer: a time-out,
// not an answer.
inline constexpr int MB_EXCEPTION_TARGET_SILENT = 11;

// The "error_code" of a management reply that refuses its request.
enum class mb_mib_err_t : int {
  invalid_master = -2,
  invalid_slave = -3,
  master_not_found = -4,
  slave_not_found = -5,
  invalid_parameter = -7,
  internal = -8,
};

// The largest register image of one point (o384: 24 registers).
inline constexpr unsigned MB_IMAGE_MAX = 48;
// A band's data: 125 registers or 2000 bits.
inline constexpr unsigned MB_IO_MAX = 250;

// One point, placed behind its object in the same allocation.
struct mb_point_t {
  mb_format_t fmt;
  object_t *obj = nullptr;
  mb_slave_rt_t *slave = nullptr;
  list_link_t link;     // in its band's points or the write-only list
  list_link_t pending;  // in the slave's pending-write list
  trans_lua_script_t *script = nullptr;  // opaque types
  text_array_t *texts = nullptr;         // state texts (owned)
  state_map_t *map = nullptr;            // owned (fmt.map points at it)
  uint16_t address = 0;
  uint8_t writable = 0;
  uint8_t mode = MB_WRITE_NORMAL;
  uint8_t rewrite_count = 0;
  point_hook_t hook;      // applying: the value comes from the field
  uint16_t reliability = 0;
  int16_t told_wfail = 0;  // the kind of write failure last logged (0: none since a good write or online)
  // flags
  uint8_t has_read : 1 = 0;
  uint8_t valid : 1 = 0;
  uint8_t field_bit : 1 = 0;
  uint8_t written_bit : 1 = 0;
  uint8_t rewrite : 1 = 0;
  uint8_t image_known : 1 = 0;
  uint8_t commanded : 1 = 0;
  uint8_t written : 1 = 0;
  uint8_t encode_failed : 1 = 0;
  float field = 0;        // analog: the field value (NaN: none)
  float last_written = 0; // analog: the value last written
  uint32_t state = 0;          // multistate: the field state (0: none)
  uint32_t written_state = 0;  // multistate: the state last written
  uint32_t write_tick = 0;
  uint8_t image[MB_IMAGE_MAX]{};  // writable: the register image last known
};

// Where the point lies behind its class's record.
inline size_t mb_point_offset(const object_cls_t *cls) noexcept {
  constexpr size_t a = alignof(mb_point_t);
  return (cls->record_size + a - 1) / a * a;
}
inline mb_point_t *mb_point_of(object_t *obj) noexcept {
  return reinterpret_cast<mb_point_t *>(reinterpret_cast<unsigned char *>(obj) + mb_point_offset(obj->cls));
}
inline object_t *mb_point_object(const mb_point_t *p) noexcept { return p->obj; }

// The codec's class is the point's value family.
static_assert(static_cast<int>(mb_class_t::binary) == static_cast<int>(point_family_t::binary) &&
              static_cast<int>(mb_class_t::analog) == static_cast<int>(point_family_t::analog) &&
              static_cast<int>(mb_class_t::multistate) == static_cast<int>(point_family_t::multistate));
inline point_family_t mb_point_family(const mb_point_t *p) noexcept {
  return static_cast<point_family_t>(mb_point_class(&p->fmt));
}
// The field value last read, in the object's terms.
inline uint32_t mb_point_field_value(const mb_point_t *p) noexcept {
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::binary: return p->field_bit;
    case mb_class_t::analog: return point_float_bits(p->field);
    case mb_class_t::multistate: return p->state;
  }
  return 0;
}

// Band flags (in len_flags beside the 12-bit length).
inline constexpr uint16_t MB_BAND_LEN_MASK = 0x0FFF;
inline constexpr uint16_t MB_BAND_REG = 1u << 12;
inline constexpr uint16_t MB_BAND_TABLE = 1u << 13;  // coils / holding registers

struct mb_band_t {
  list_link_t points;  // mb_point_t::link, address order
  list_link_t link;    // in the slave's band list
  uint32_t last_poll = 0;
  uint16_t start = 0;
  uint16_t len_flags = 0;
};
inline unsigned mb_band_len(const mb_band_t *b) noexcept { return b->len_flags & MB_BAND_LEN_MASK; }

struct mb_master_t;

struct mb_slave_rt_t {
  namechain_t *name = nullptr;     // the slave's chain (under the master's); owned
  text_t *description = nullptr;   // owned unless the device took it
  uint32_t instance = 0;
  uint8_t ordinal = 0;             // n of the status objects
  mb_master_t *master = nullptr;
  object_t *view = nullptr;        // the virtual Device object or the structured view
  app_layer_t *layer = nullptr;    // the virtual device's layer, or none
  object_t *online = nullptr;
  object_t *delay = nullptr;
  object_t *failrate = nullptr;
  namechain_t *status_names[3]{};
  mbmaster_task_t *task = nullptr;
  const mb_sched_ops_t *ops = nullptr;  // the poll and write sides, for the scheduler
  uint32_t update_ms = 0;
  uint32_t offline_ms = 0;
  uint16_t timeout_ms = 0;
  uint8_t order = 0;
  uint8_t single_coil : 1 = 0;
  uint8_t single_reg : 1 = 0;
  uint8_t coil_fr_discrete : 1 = 0;
  uint8_t holding_fr_input : 1 = 0;
  uint8_t retry = 0;
  mb_point_t *in_flight = nullptr;
  saver_t *saver = nullptr;
  uint16_t requests = 0;
  uint16_t failures = 0;
  uint32_t delay_acc = 0;
  uint32_t watchdog_tick = 0;  // when the exchange in flight was queued
  uint8_t busy = 0;            // an exchange is in flight
  uint8_t offline = 0;         // shown offline
  uint8_t told_offline = 0;    // "offline" logged since it was last online
  int16_t told_fail = 0;       // the kind of read failure last logged (0: none since online)
  log_site_t state_site;       // its online and offline lines, held back by no other slave's
  point_hook_t status_hooks[3]{};  // of the online, delay and failure-rate objects
  uint32_t watchdog_ms = 0;    // how long an exchange may stay in flight
  uint32_t points = 0;         // point objects made (capacity)
  list_link_t pending;
  list_link_t write_only;
  list_link_t bands;
  mb_band_t *marker = nullptr;
  rb_node_t node;  // in the master's slave tree, by name segment
  tw_timer_t timer;
  uint8_t io[MB_IO_MAX]{};
};

// Every point of the slave: its bands' in band order, then the write-only ones.
template <class F>
void mb_slave_each_point(mb_slave_rt_t *s, F f) noexcept {
  for (mb_band_t *b : list_range<&mb_band_t::link>(&s->bands))
    for (mb_point_t *p : list_range<&mb_point_t::link>(&b->points)) f(p);
  for (mb_point_t *p : list_range<&mb_point_t::link>(&s->write_only)) f(p);
}

struct mb_master_t {
  namechain_t *name = nullptr;  // owned
  mbtcp_client_t *tcp = nullptr;
  reqrsp_bus_t *bus = nullptr;
  uint8_t serial = 0;
  uint32_t connect_timeout = 0;  // TCP: ms
  rb_node_t node;     // in the masters tree, by name
  rb_root_t slaves;   // mb_slave_rt_t::node
};

// ---- configuration (mbmaster_config.cpp) --------------------------------------

mb_master_t *mb_master_find(const char *name) noexcept;
mb_slave_rt_t *mb_slave_find(mb_master_t *master, const char *name) noexcept;
// Every master in name order, for the management requests.
mb_master_t *mb_master_first() noexcept;
mb_master_t *mb_master_next(mb_master_t *m) noexcept;
// The slaves of a master in name order.
mb_slave_rt_t *mb_slave_first(mb_master_t *m) noexcept;
mb_slave_rt_t *mb_slave_next(mb_slave_rt_t *s) noexcept;

// Serial parameters of a slave or a management request.
struct mb_serial_para_t {
  uint32_t baud = 0;
  uint16_t frame_ms = 0;  // leading_ms (RTU) or intframe_ms (ASCII)
  uint8_t parity = 1;
  uint8_t ascii = 0;
};
[[nodiscard]] int mbmaster_parse_serial_para(mb_serial_para_t *out, json_item_t *json, uint32_t max_frame,
                                             const char *name) noexcept;
// The task of a serial exchange on the bus with these parameters.
mbmaster_task_t *mb_serial_task_create(reqrsp_bus_t *bus, uint8_t station, const mb_serial_para_t *p,
                                       uint32_t timeout_ms) noexcept;

// ---- polling (mbmaster_poll.cpp) -------------------------------------------------

[[nodiscard]] int genReadBand(list_link_t *bands, list_link_t *sorted, unsigned group, unsigned unused,
                              bool table) noexcept;
void mb_sort_points(list_link_t *out, list_link_t *points, bool reg, bool writable_table) noexcept;
[[nodiscard]] int mb_check_output_overlay(list_link_t *sorted) noexcept;
// Builds the slave's read bands, write-only list and saver from its points
// (in configuration order); 0, or -1 after an error line.
[[nodiscard]] int mb_slave_build_bands(mb_slave_rt_t *s, list_link_t *points, unsigned group_bit,
                                       unsigned unused_bit, unsigned group_reg, unsigned unused_reg) noexcept;
// A read of the head band b answered with len bytes of data: decoded into
// its points, b sent to the back, the slave online after a full round.
void mb_read_done(mb_slave_rt_t *s, mb_band_t *b, const uint8_t *data, int len, uint32_t now) noexcept;
// The slave shown online or offline; func names the function of its line,
// logged once per transition (none: no line).
void mb_slave_show_state(mb_slave_rt_t *s, const char *func, bool online) noexcept;
void mb_comm_online_refresh(object_t *obj) noexcept;
void mb_comm_delay_refresh(object_t *obj) noexcept;
void mb_comm_failrate_refresh(object_t *obj) noexcept;
void mb_point_refresh_analog(object_t *obj) noexcept;
void mb_point_refresh_binary(object_t *obj) noexcept;
void mb_point_refresh_multistate(object_t *obj) noexcept;
// The point description handed to its conversion script; desc holds the
// description's text (at least 256 bytes).
void mb_point_script_info_fill(const mb_point_t *p, trans_lua_info_t *info, char *desc) noexcept;
// A conversion call of the point's script gave the error text err (not
// empty): logged; out of memory asks for a rebuild and keeps the script, any
// other error drops it from the point for good.
void mb_point_script_failed(mb_point_t *p, const char *err, bool to_bacnet) noexcept;
// Sets the point's reliability on its object unless out of service.
void mb_point_show_reliability(mb_point_t *p) noexcept;

// ---- scheduler (mbmaster_sched.cpp) ------------------------------------------------

// What the scheduler asks of the poll and write sides, which never queue an
// exchange themselves; set where the slave's task is made, so that the
// scheduler calls no function of theirs.
struct mb_sched_ops_t {
  void (*read_done)(mb_slave_rt_t *s, mb_band_t *b, const uint8_t *data, int len, uint32_t now) noexcept;
  mb_point_t *(*write_next)(mb_slave_rt_t *s, mbmaster_req_t *req, uint32_t *len) noexcept;
  void (*write_done)(mb_slave_rt_t *s, bool ok, uint32_t now) noexcept;
  void (*show_state)(mb_slave_rt_t *s, const char *func, bool online) noexcept;
};

// Offline until every band has answered once, if it has bands; polling starts
// at the next tick.
void mb_slave_start(mb_slave_rt_t *s) noexcept;
void mb_slave_stop(mb_slave_rt_t *s) noexcept;
void mb_timer(tw_timer_t *timer) noexcept;
// Queues the next exchange unless one is in flight: the head band's read or
// the next pending write, whichever goes first; else arms the timer.
void mb_slave_schedule(mb_slave_rt_t *s, uint32_t now) noexcept;
// 1 if the head band's read, or the next pending write, was queued; else 0.
int mb_queue_read(mb_slave_rt_t *s) noexcept;
int mb_queue_write(mb_slave_rt_t *s) noexcept;
// A write is pending: the scheduler runs right after the current events,
// unless an exchange or a retry is in flight or a due read goes first anyway.
void mb_slave_expedite(mb_slave_rt_t *s) noexcept;
// Queues an exchange of the slave's task: in flight under the watchdog. 0 or negative.
[[nodiscard]] int mb_slave_queue(mb_slave_rt_t *s, mbmaster_req_t req, const uint8_t *data, uint32_t len) noexcept;
// The completion of every exchange of a slave's task: counting and retries,
// then the read's or the write's own completion and the next exchange.
void mb_callback(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data, int len) noexcept;

// The failure rate in percent, as its status object shows it.
float mb_slave_fail_rate(const mb_slave_rt_t *s) noexcept;
// The "%s%05u" table prefix of a request.
const char *mb_table_prefix(mbmaster_req_t req) noexcept;

// ---- writes (mbmaster_write.cpp) ----------------------------------------------------

// The next pending write, taken off the pending list and built into s->io
// (its request and length in req and len); none: nullptr, the rest left pending.
mb_point_t *mb_write_next(mb_slave_rt_t *s, mbmaster_req_t *req, uint32_t *len) noexcept;
// The write in flight completed (ok: answered, an exception included).
void mb_write_done(mb_slave_rt_t *s, bool ok, uint32_t now) noexcept;
void mb_point_queue_write(mb_point_t *p) noexcept;
void mb_point_cancel_write(mb_point_t *p) noexcept;
void mb_point_readback_mismatch(mb_point_t *p, uint32_t now) noexcept;
void mb_value_hook_av(object_t *obj) noexcept;
void mb_value_hook_bv(object_t *obj) noexcept;
void mb_value_hook_msv(object_t *obj) noexcept;
void mb_output_hook_ao(object_t *obj) noexcept;
void mb_output_hook_bo(object_t *obj) noexcept;
void mb_output_hook_mso(object_t *obj) noexcept;

// ---- management (mbmaster_mib.cpp) -------------------------------------------------

// Drops every waiting raw request (the module stops).
void mb_mib_drop_all() noexcept;
// Adds one point's member to the "points" object of a slave report.
void mb_point_mib(json_item_t *points, const mb_point_t *p) noexcept;
// Completion of a raw request's task.
void mbmaster_mib_reply(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data, int len) noexcept;

// Ticks of the default wheel.
inline uint32_t mb_now() noexcept { return tw_get_tick(tw_default()); }
inline uint32_t mb_ms_ticks(uint32_t ms) noexcept { return ms / TW_TICK_MS; }
