// RS-485 request/response bus: one adapter interface running the framed
// serial channel, shared by every user of that interface. Tasks queue
// exchanges, each with its own line settings, leading quiet time, response
// time-out and response-matching rules; the bus runs one exchange at a time
// from the channel's line reports and hands each result to its task's
// callback on the default loop.
//
// Threads and locks
// -----------------
// - Queue, cancel and destroy from the default loop or from thread-pool
//   workers; line reports and sending run on the fast loop; callbacks run on
//   the default loop without any bus lock held.
// - The channel's recursive mutex guards the bus and its tasks; the tree
//   mutex guards the set of buses and their counts and comes first.
// - A watchdog in host time ends an exchange that outlives its time-out by
//   REQRSP_WATCHDOG_MARGIN_MS with -2 and restarts the channel, so a silent
//   adapter never leaves the queue waiting for ever.
#pragma once

#include <cstdint>

#include "datalink/cmpak.h"
#include "platform/el.h"
#include "platform/list.h"
#include "platform/rbtree.h"

struct json_item_t;

// Line spec and framing of a task. In spec.mode: bits 0-23 the break
// time-out in ticks (suffix framing only), bits 24-27 the prefix length,
// bits 28-31 the suffix length.
struct reqrsp_spec_t {
  cmpak_spec_t spec;
  uint8_t prefix[4] = {};
  uint8_t suffix[4] = {};
};
static_assert(sizeof(reqrsp_spec_t) == 24);

// Rule word of a queued exchange.
inline constexpr uint32_t REQRSP_RULE_MAX_REPLY = 0xFFFF;
inline constexpr uint32_t REQRSP_RULE_KEEP_BUS = 1u << 16;
inline constexpr uint32_t REQRSP_RULE_TOTAL_RSP = 1u << 24;
inline constexpr int REQRSP_MAX_LEN = 2048;
inline constexpr int REQRSP_WATCHDOG_MARGIN_MS = 500;

// Results (>= 0: response octets).
inline constexpr int REQRSP_BUS_MESS = -1;
inline constexpr int REQRSP_TIMEOUT = -2;
inline constexpr int REQRSP_BYTE_ERROR = -3;
inline constexpr int REQRSP_BREAK = -4;
inline constexpr int REQRSP_OVERFLOW = -5;
inline constexpr int REQRSP_UNFINISHED = -6;
inline constexpr int REQRSP_BAD_START = -7;
inline constexpr int REQRSP_OTHER = -8;

using reqrsp_cb_t = void (*)(void *user, int result, const uint8_t *rsp, int len) noexcept;

struct reqrsp_bus_t;

struct reqrsp_task_t {
  list_link_t link;
  reqrsp_bus_t *bus = nullptr;
  reqrsp_spec_t spec;
  uint32_t c = 0;           // character time, ticks
  uint32_t timeout_tk = 0;  // response time-out
  uint8_t total_rsp = 0;
  uint8_t keep_bus = 0;
  uint16_t max_reply = 0;
  reqrsp_cb_t cb = nullptr;
  void *user = nullptr;
  int result = 0;
  uint8_t *buf = nullptr;  // the request, then the response
  int len = 0;
  uint32_t lead = 0;     // leading quiet time, ticks
  uint32_t min_gap = 0;  // ticks
  uint32_t rsp_tk = 0;   // response time of the last exchange
  uint8_t busy = 0;      // queued, in exchange or waiting for its callback
};

// The settings of the exchange on the line.
struct reqrsp_xchg_t {
  cmpak_spec_t spec;
  uint32_t c = 0;
  uint32_t timeout_tk = 0;
  uint32_t break_tk = 0;
  uint16_t room = 0;
  uint8_t total_rsp = 0;
  uint8_t prefix[4] = {}, prefix_len = 0, prefix_pos = 0;
  uint8_t suffix[4] = {}, suffix_len = 0, suffix_match = 0;
};

enum class reqrsp_state : uint8_t { idle = 0, receiving = 1, sending = 2, skipping = 3 };

struct reqrsp_bus_t {
  rb_node_t node;
  uint32_t key = 0;  // adapter index * 256 + interface
  int refs = 0;
  cmpak_t *ch = nullptr;
  list_link_t queued, finished, idle;
  el_task_t cb_task;
  reqrsp_task_t *cur = nullptr;     // in exchange
  reqrsp_task_t *trying = nullptr;  // handed to the channel, not yet on the line
  reqrsp_task_t *owner = nullptr;   // kept the bus
  reqrsp_xchg_t x;                  // settings of the exchange on the line
  reqrsp_xchg_t ghost;              // settings of a cancelled frame still at the adapter
  uint8_t ghost_pending = 0;
  reqrsp_state state = reqrsp_state::idle;
  uint32_t quiet = 0;    // ticks since the last line activity
  uint32_t elapsed = 0;  // ticks since the request ended
  uint8_t line_busy = 0;
  uint8_t got_data = 0;
  int skip_budget = 0;
  uint8_t *rsp = nullptr;  // response being gathered
  int rsp_len = 0;
  uint8_t cb_due = 0;   // finished tasks: the callback task is to be queued
  uint16_t flash = 0;   // flash command owed for the last success
  // Watchdog on the fast loop.
  int wd_fd = -1;
  el_watch_t wd_watch;
  const reqrsp_task_t *wd_task = nullptr;
  uint64_t wd_deadline_ns = 0;
  uint64_t wd_armed_ns = 0;  // when the timer fires (0: not armed); never after the deadline
  uint32_t watchdog_fired = 0;
  uint8_t in_callbacks = 0;  // the callback task runs
  uint8_t dying = 0;         // destroyed from inside a callback: freed afterwards
  uint8_t closing = 0;       // being destroyed: line reports are ignored
};

// The channel's report callback of a bus (fast loop) and the bus's callback
// task (default loop); they are the bus's own, named here for the fuzz target.
void cmpak_reqrsp_cb(void *bus, int kind, uint32_t value, int last, const uint8_t *data,
                     int len) noexcept;
void reqrsp_callback_task(el_task_t *task) noexcept;

[[nodiscard]] reqrsp_bus_t *reqrsp_bus_create(uint8_t index, uint8_t iface, uint8_t option) noexcept;
void reqrsp_bus_destroy(reqrsp_bus_t *bus) noexcept;

[[nodiscard]] reqrsp_task_t *reqrsp_task_create(reqrsp_bus_t *bus, reqrsp_spec_t *spec,
                                                reqrsp_cb_t cb, void *user) noexcept;
void reqrsp_task_set_callback(reqrsp_task_t *task, reqrsp_cb_t cb, void *user) noexcept;
// 0, -EINVAL, -EBUSY or -ENOMEM.
[[nodiscard]] int reqrsp_task_queue(reqrsp_task_t *task, const uint8_t *req, int len,
                                    uint32_t leading_us, uint32_t timeout_us, uint32_t rule) noexcept;
// 1 when the task was busy (its callback will not run), else 0.
int reqrsp_task_cancel(reqrsp_task_t *task) noexcept;
[[nodiscard]] uint32_t reqrsp_task_rsp_us(const reqrsp_task_t *task) noexcept;
void reqrsp_task_destroy(reqrsp_task_t *task) noexcept;

[[nodiscard]] const char *reqrsp_strerror(int code) noexcept;

// Serial parameters as a baud rate and a packed word: bits 0-22 the
// inter-frame gap in microseconds, bit 23 seven data bits, bits 24-31 the
// parity code (0 "none" with two stop bits, 1 even, 2 odd, 3 "none1").
struct reqrsp_para_t {
  uint32_t baud = 0;
  uint32_t para = 0;
};
inline constexpr uint32_t REQRSP_PARA_BIT7 = 1u << 23;

void reqrsp_make_spec(reqrsp_spec_t *spec, uint32_t baud, uint32_t para) noexcept;
// Takes "baudrate", "frame_ms", "bit7", "parity" and, when asked,
// "leading_ms" and "timeout_ms" out of the object. 1 or 0.
[[nodiscard]] int reqrsp_parse_para(json_item_t *object, reqrsp_para_t *out, uint32_t *leading_us,
                                    uint32_t *timeout_us, const char *context) noexcept;
