// Modbus client tasks: the transport-neutral handle through which the Modbus
// master runs one request/response exchange at a time with one slave, over
// RTU or ASCII on an RS-485 request/response bus (mbser.cpp) or over Modbus
// TCP on one connection per server (mbtcp.cpp). A task is created for its
// transport, queued with a request word and data, and completes through its
// callback. The transports know nothing of objects or maps.
//
// Threads and locks
// -----------------
// - Callbacks run on the default loop thread with the process-wide lock held.
// - TCP clients and tasks take the process-wide lock themselves (a no-op for
//   a caller holding it), so they may be used from any thread. Serial tasks
//   rely on the request/response bus's own locking.
// - A task may be queued again, cancelled or destroyed from inside its own
//   callback. A TCP client is destroyed after its tasks.
//
// Contract choices
// ----------------
// - The callback gets the length of the reply data beside the data: a raw
//   request's reply has no other length. Data come only with result 0; an
//   exception reply gives its code (1..255, 256 for code 0) and no data.
//   What data points at is valid during the callback only.
// - mbmaster_task_queue takes the length of its data and refuses data
//   shorter than the word needs ("no value provide"), so the encoder never
//   reads past the caller's buffer.
// - mbpdu_check_response (mbpdu.h) is a pure check of (unit, word, reply)
//   that returns the result; the transports store it in the task's result.
// - IPv4 addresses are in network order (as tcpconn_create takes them).
// - mbmaster_task_cancel is the generic form of the transports' cancel.
#pragma once

#include <cstdint>

#include "gateway/mbpdu.h"

struct reqrsp_bus_t;
struct reqrsp_spec_t;
struct mbtcp_client_t;
struct mbmaster_task_t;

// Transport kinds (the task's type).
inline constexpr uint32_t MBMASTER_TYPE_TCP = 0;
inline constexpr uint32_t MBMASTER_TYPE_RTU = 1;
inline constexpr uint32_t MBMASTER_TYPE_ASC = 2;

// Completion: result 0 with the reply data (see mbpdu_check_response), an
// exception code (1..256) or a negative code (mbmaster_strerror), each with
// the request word it answers.
using mbmaster_cb_t = void (*)(mbmaster_task_t *task, int result, mbmaster_req_t req, const uint8_t *data,
                               int len) noexcept;

struct mbmaster_task_ops_t {
  // The request is checked and its data present.
  int (*queue)(mbmaster_task_t *task, mbmaster_req_t req, std::span<const uint8_t> data) noexcept;
  // True when the task was queued: its callback will not run.
  bool (*cancel)(mbmaster_task_t *task) noexcept;
  void (*destroy)(mbmaster_task_t *task) noexcept;
};

// Every task's head; the transports extend it.
struct mbmaster_task_t {
  uint32_t type = 0;
  int16_t result = 0;            // of the last response check
  uint8_t unit = 0;              // station or unit identifier
  mbmaster_req_t last_req = 0;   // of the last queued exchange
  mbmaster_cb_t cb = nullptr;
  void *context = nullptr;       // the callback's
  const mbmaster_task_ops_t *ops = nullptr;
};

// ---- Generic operations ---------------------------------------------------------

// 0, or: -EINVAL for no task ("null argument") or a write or raw request
// without (enough) data ("no value provide"); MBMASTER_INVALID_REQUEST for a
// word that mbpdu_check_request refuses ("invalid request"); else the
// transport's (-EBUSY for a task already queued, -ENOMEM, -EINVAL).
[[nodiscard]] int mbmaster_task_queue(mbmaster_task_t *task, mbmaster_req_t req, const uint8_t *data,
                                      uint32_t len) noexcept;
// True when the task was queued; its callback will not run.
bool mbmaster_task_cancel(mbmaster_task_t *task) noexcept;
// Cancels and frees the task.
void mbmaster_task_destroy(mbmaster_task_t *task) noexcept;
[[nodiscard]] mbmaster_req_t mbmaster_task_get_last_req(const mbmaster_task_t *task) noexcept;
// The type, or -EINVAL for no task.
[[nodiscard]] int mbmaster_task_get_type(const mbmaster_task_t *task) noexcept;
[[nodiscard]] void *mbmaster_task_get_context(const mbmaster_task_t *task) noexcept;
// The code the task's transport completes a time-out with: MBMASTER_TCP_TIMEOUT
// for TCP, the request/response bus's time-out (-2) for RTU and ASCII.
[[nodiscard]] int mbmaster_task_timeout_code(const mbmaster_task_t *task) noexcept;
void mbmaster_task_set_cb_context(mbmaster_task_t *task, mbmaster_cb_t cb, void *context) noexcept;

// ---- Serial (RTU, ASCII) ----------------------------------------------------------

// Parity codes, as the request/response bus's para word holds them.
inline constexpr uint8_t MBSER_PARITY_NONE = 0;  // two stop bits
inline constexpr uint8_t MBSER_PARITY_EVEN = 1;
inline constexpr uint8_t MBSER_PARITY_ODD = 2;
inline constexpr uint8_t MBSER_PARITY_NONE1 = 3;  // one stop bit
inline constexpr uint32_t MBSER_BAUD_MIN = 750;
inline constexpr uint32_t MBSER_BAUD_MAX = 115200;

// Tasks of `station` (1..247) on a bus; baud 750..115200, timeout in µs.
// RTU: the leading quiet time before each request is at least t3.5 plus one
// character (leading_us raises it). ASCII: 7 data bits, ':' ... CR LF, and
// silence_us the longest silence inside a reply. None on bad arguments or
// without memory (logged).
[[nodiscard]] mbmaster_task_t *mbmaster_rtu_task_create(reqrsp_bus_t *bus, uint32_t station, uint32_t baud,
                                                        uint8_t parity, uint32_t leading_us,
                                                        uint32_t timeout_us) noexcept;
[[nodiscard]] mbmaster_task_t *mbmaster_asc_task_create(reqrsp_bus_t *bus, uint32_t station, uint32_t baud,
                                                        uint8_t parity, uint32_t silence_us,
                                                        uint32_t timeout_us) noexcept;
// The line spec of a serial task (type RTU or ASC) and its leading quiet time
// in µs; `us` is the configured leading delay (RTU) or the longest silence
// inside a reply (ASCII). RTU times are worked out in double precision and
// truncated at the end.
void mbser_line_spec(reqrsp_spec_t *spec, uint32_t *lead_us, uint32_t type, uint32_t baud, uint8_t parity,
                     uint32_t us) noexcept;
// The reply time of the last exchange in µs; 0 for a TCP task ("invalid type").
[[nodiscard]] uint32_t mbmaster_serial_task_get_reply_us(const mbmaster_task_t *task) noexcept;

// ---- Modbus TCP ------------------------------------------------------------------

// A client of addr (network order) : port. connect_timeout_ms is at least
// 300; keepalive_ms, how long an idle connection stays open, is 0 (closed at
// once) or 300..600000; a new connection is tried no sooner than
// reconnect_ms after the previous attempt. None for port 0 or without memory.
[[nodiscard]] mbtcp_client_t *mbtcp_client_create(uint32_t addr, uint16_t port, uint32_t connect_timeout_ms,
                                                  uint32_t reconnect_ms, uint32_t keepalive_ms) noexcept;
// Unlinks (and logs) tasks still on it, closes the connection, frees it.
void mbtcp_client_destroy(mbtcp_client_t *client) noexcept;
// A task of `unit` on the client; timeout_ms (at least 300) for each reply.
[[nodiscard]] mbmaster_task_t *mbmaster_tcp_task_create(mbtcp_client_t *client, uint8_t unit,
                                                        uint32_t timeout_ms) noexcept;
