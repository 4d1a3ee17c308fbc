// The Modbus TCP client's records, shared by mbtcp.cpp and its tests.
#pragma once

#include <cstdint>

#include "gateway/mbtask.h"
#include "platform/list.h"
#include "platform/tw.h"

struct tcpconn_t;

inline constexpr int MBTCP_MBAP_LEN = 7;
// Room for the largest request, and for the largest reply (unit and PDU)
// with one octet more, which tells a reply longer than its header says.
inline constexpr int MBTCP_BUF_LEN = MBTCP_MBAP_LEN + MBPDU_MAX;
static_assert(MBTCP_BUF_LEN >= MBPDU_REPLY_MAX + 1);

inline constexpr uint32_t MBTCP_TIMEOUT_MIN_MS = 300;
inline constexpr uint32_t MBTCP_KEEPALIVE_MAX_MS = 600000;
inline constexpr uint32_t MBTCP_KEEPALIVE_PROBE_S = 15;

// Which list of its client a task is on.
enum class mbtcp_list : uint8_t { none = 0, free = 1, queued = 2, waiting = 3 };

struct mbtcp_task_t {
  mbmaster_task_t head;
  list_link_t link;
  mbtcp_client_t *client = nullptr;
  uint32_t timeout_ms = 0;
  uint16_t tid = 0;
  uint16_t frame_len = 0;  // MBAP header and PDU
  uint16_t data_len = 0;   // reply data, moved to the start of buf
  mbtcp_list on = mbtcp_list::none;
  uint8_t buf[MBTCP_BUF_LEN] = {};
};

// What the connection does.
enum class mbtcp_phase : uint8_t {
  closed = 0,
  waiting = 1,     // for the reconnect interval to pass
  connecting = 2,
  header = 3,      // the head task's request sent, its MBAP header awaited
  body = 4,        // the rest of the reply awaited
  idle = 5,        // connected, nothing queued: the keepalive wait
};

struct mbtcp_client_t {
  tcpconn_t *conn = nullptr;
  list_link_t queued, waiting, free;
  uint32_t keepalive_ms = 0;
  uint32_t exchanges = 0;         // completed on the current connection
  uint64_t last_attempt_ms = 0;   // of the last connect
  uint64_t last_send_ms = 0;
  uint32_t connect_timeout_ms = 0;
  uint32_t reconnect_ms = 0;
  uint8_t hdr[6] = {};            // the reply's MBAP header but the unit
  uint16_t tid = 0;               // the next transaction identifier
  mbtcp_phase phase = mbtcp_phase::closed;
  uint8_t attempted = 0;          // last_attempt_ms holds a time
  uint8_t in_cb = 0;              // callbacks of its tasks run
  uint8_t dying = 0;              // destroyed meanwhile: freed afterwards
  tw_timer_t timer;               // the reconnect wait, or a failure to report
  int pending = 0;                // the failure the timer reports (0: none)
  int told[2] = {};               // per reads, writes: the bad reply last logged since a good one (0: none)
};
