// Management socket: local clients connect to the abstract AF_UNIX stream
// socket "bacnet_server_<pid>" and exchange requests and replies, one at a
// time per connection, each framed by an 8-byte header {u32 big-endian
// service type (0 JSON, 1 binary), u32 big-endian body length <= 65536}.
// The manager reads and frames requests on the default loop, hands each
// complete one to the handler of its service type, writes the replies and
// closes idle, broken or refused connections.
//
// A handler answers now (connect_mng_echo from inside the handler), drops the
// connection (connect_mng_drop), or answers later: it keeps the connection and
// calls connect_mng_echo or connect_mng_drop afterwards, from any thread. The
// manager records which of these happened; a handler's return value is only
// informative. A connection waiting for a later reply is neither read nor
// timed out for inactivity, but when its client hangs up, or after
// CONNECT_MNG_DEFER_MS, its socket is closed and its slot freed; the record
// itself stays valid until the owner's connect_mng_echo or connect_mng_drop,
// which then only frees it. A handler that answers later checks
// connect_mng_may_defer first: at most CONNECT_MNG_MAX_DEFERRED connections
// wait at a time, so that requests answered at once always find a slot.
//
// Only clients running as root or as the daemon's own user are served.
#pragma once

#include <cstdint>

#include "platform/el.h"
#include "platform/list.h"
#include "platform/tw.h"

inline constexpr uint32_t CONNECT_MNG_SERVICE_JSON = 0;
inline constexpr uint32_t CONNECT_MNG_SERVICE_BIN = 1;
inline constexpr uint32_t CONNECT_MNG_MAX_BODY = 65536;
inline constexpr uint32_t CONNECT_MNG_MAX_CONN = 30;
inline constexpr uint32_t CONNECT_MNG_IDLE_MS = 30000;
// How long a connection may wait for a reply that its handler gives later.
inline constexpr uint32_t CONNECT_MNG_DEFER_MS = 60000;
// Connections that may wait for a later reply at a time; the rest of the
// CONNECT_MNG_MAX_CONN slots stay for requests answered at once.
inline constexpr uint32_t CONNECT_MNG_MAX_DEFERRED = 20;
// Accepting pauses this long after accept failed for want of descriptors or memory.
inline constexpr uint32_t CONNECT_MNG_ACCEPT_PAUSE_MS = 1000;

// Where a connection stands; kept by the manager only.
enum class connect_state_t : uint8_t {
  reading = 0,   // reading a header or a body
  handling = 1,  // its service handler runs
  deferred = 2,  // the handler returned without reply: waiting for connect_mng_echo
  writing = 3,   // a reply is being written
  orphaned = 4,  // the deferred wait expired: socket closed, record kept for the owner
  dropped = 5,   // closed; freed when the handler running on it returns
};

// One management connection. A handler finds the request body in
// `data`/`len` (malloc'd, the connection's). To reply it puts the reply body
// there before connect_mng_echo: the request's buffer itself, or a malloc'd
// one after freeing the request's; the connection frees it with free().
// Every other field is the manager's.
struct connect_info_t {
  uint32_t type = 0;        // service type of the request (and of its reply)
  uint32_t len = 0;         // body length
  uint8_t *data = nullptr;  // body, or none
  // ---- the manager's
  uint32_t pos = 0;         // bytes of header and body moved in the current direction
  uint8_t hdr[8]{};         // the header as read or written (wire order)
  el_watch_t watch;         // the connected socket
  tw_timer_t timer;         // inactivity, or the deferred-reply bound
  list_link_t link;         // in the manager's connection list
  connect_state_t state = connect_state_t::reading;
  uint8_t in_handler = 0;   // set while the service handler runs
  void (*hangup)(connect_info_t *conn) noexcept = nullptr;  // see connect_mng_on_hangup
};

// Service handler; see above. Non-zero when it replied, 0 otherwise.
using connect_mng_handler_t = int (*)(connect_info_t *conn) noexcept;

// Opens the listening socket on the default loop; 0, or -1 with a log line.
// A second call warns "already inited" and returns 0.
[[nodiscard]] int connect_mng_init() noexcept;
// Closes the listening socket and drops every connection (not the orphans).
void connect_mng_exit() noexcept;
// 0; -22 for a type other than 0/1 or no handler; -1 when not initialised or taken.
[[nodiscard]] int connect_mng_register(uint32_t type, connect_mng_handler_t handler) noexcept;
// 0; -22 for a bad type; -1 when not initialised.
int connect_mng_unregister(uint32_t type) noexcept;
// Sends data/len as the reply to the request being answered. 0 when the
// reply was written or is being written; negative on failure, after which
// the connection is dropped (or, for an orphan, freed). Either way the
// connection is no longer the caller's. Any thread.
int connect_mng_echo(connect_info_t *conn) noexcept;
// Closes and releases the connection; 0, or -22 without one. Any thread.
int connect_mng_drop(connect_info_t *conn) noexcept;
// True while the connection's request waits for its reply (its handler runs,
// or it answers later): a reply may be given with connect_mng_echo.
[[nodiscard]] bool connect_mng_awaits_reply(const connect_info_t *conn) noexcept;
// True while fewer than CONNECT_MNG_MAX_DEFERRED connections wait for a
// later reply: a handler may then keep its request. Under the lock.
[[nodiscard]] bool connect_mng_may_defer() noexcept;
// A handler that keeps its request names who to tell when the client hangs
// up before the reply (or the wait expires): fn runs on the default loop
// with the process-wide lock held, after the socket was closed and the slot
// freed; the owner gives up its request and ends the record with
// connect_mng_drop (a later connect_mng_echo also frees it, with a warning).
void connect_mng_on_hangup(connect_info_t *conn, void (*fn)(connect_info_t *conn) noexcept) noexcept;
// Connections served now.
[[nodiscard]] uint32_t connect_mng_count() noexcept;
