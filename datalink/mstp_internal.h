// The MS/TP port record shared by its three source files (configuration and
// lifecycle, sending, reports). Everything below the head is guarded by the
// port mutex unless noted.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "app/slave_proxy_port.h"
#include "datalink/mstp.h"
#include "datalink/mstp_frame.h"
#include "platform/el.h"
#include "platform/list.h"
#include "platform/tw.h"

struct usb_serial_t;

inline constexpr int MSTP_PRIOS = 4;
inline constexpr int MSTP_SERIALS = 256;
inline constexpr int MSTP_RX_BUF = 1040;
inline constexpr int MSTP_TX_ALLOWANCE = 512;
inline constexpr int MSTP_MAX_DELETES = 15;
inline constexpr uint32_t MSTP_TICKS_PER_MS = 200;

// Flags of a queued frame.
inline constexpr uint8_t MSTP_PKT_DELETED = 0x01;    // a delete command named it
inline constexpr uint8_t MSTP_PKT_BUILT = 0x02;      // message header built
inline constexpr uint8_t MSTP_PKT_IN_ADAPTER = 0x04; // handed to the adapter
inline constexpr uint8_t MSTP_PKT_EXTENDED = 0x08;
inline constexpr uint8_t MSTP_PKT_REPLY = 0x10;      // expects a reply from one station
inline constexpr uint8_t MSTP_PKT_PURGED = 0x20;     // left the queue list (budget)
inline constexpr uint8_t MSTP_PKT_DEAD = 0x40;       // released; freed once its writes completed

// One frame queued for sending. The adapter message (11-octet header, NPDU,
// CRC-16) is built in place in `msg`; an extended frame's message lives in `ext`.
struct mstp_packet_t {
  list_link_t link;       // port's list of queued frames, oldest first
  list_link_t write_link; // port's list of frames with writes in flight
  uint8_t flags;
  uint8_t type_code;      // 0..4, see mstp_type_of_code
  uint8_t prio;
  uint8_t sn;
  uint16_t deadline;      // prio << 14 | (queued ms + life) / 4, 14 bits
  uint16_t msg_len;       // header + data + CRC
  uint16_t npdu_len;
  uint8_t dst, src;
  mstp_packet_t *fifo_next;  // while waiting in its priority FIFO
  int16_t sn_prev, sn_next;  // while in the adapter: its priority's chain
  uint16_t overhead;         // extended: encoded length - NPDU length - 2
  uint16_t writes;           // USB writes of it in flight
  uint32_t seq;              // queuing order
  uint8_t *ext;              // extended: the whole encoded message
  uint8_t msg[];             // header, NPDU, CRC-16
  uint8_t *message() noexcept { return ext != nullptr ? ext : msg; }
};

// One received NPDU on its way to the default loop.
struct datalink_mstp_t;
struct mstp_rx_t {
  datalink_mstp_t *port;
  uint8_t src, dst, port_id;
  bool proxy;
  el_task_t task;
  list_link_t link;  // port's pending deliveries
  uint16_t room;
  dl_packet_t pkt;   // its buffer's storage follows
};

// Token and poll observation (statistics only).
struct mstp_token_obs_t {
  int16_t holder, successor;
  uint32_t rotation_seen[4];  // stations seen holding the token in this rotation
  uint32_t polled[4];
  uint32_t exist[4][4];
  uint32_t duplicate[4][4];
  uint8_t window;             // current window
  uint8_t rounds;
  uint32_t rotations[4];      // rotations counted in each window
  uint64_t window_start;      // line ticks at which observation began
  uint64_t window_begin[4];   // line ticks at which each window began
  uint8_t windows_used;       // windows begun after the first
  uint64_t last_rotation;     // line ticks at which the last rotation ended
  bool any_token;
};

struct mstp_counters_t {
  uint32_t preamble_err, header_err, data_err, decode_err, token_retry, token_pass_fail,
      token_duplicate, no_answer, lost_token, no_turnaround;
};

// Receive states.
enum class mstp_rx_state_t : uint8_t { quiet = 0, baud = 1, error = 2, long_frame = 3, complete = 4, after = 5, sending = 6 };
enum class mstp_await_t : uint8_t { none, test_response, data_reply };

struct mstp_baud_row_t {
  int baud;
  uint16_t char_ticks, turnaround, turnaround_pad;
  uint16_t window;
  uint32_t longest_error;
  uint32_t budget;
};
extern const mstp_baud_row_t mstp_baud_rows[6];

struct datalink_mstp_t : datalink_t {
  list_link_t port_link;  // process-wide list of MS/TP ports
  usb_serial_t *usb;
  pthread_mutex_t mutex;
  bool mutex_ready;

  // settings
  uint8_t baud_index;
  uint8_t station;
  uint8_t max_master;       // single bytes read by the transmit pass
  uint8_t max_info_frames;
  uint16_t usage_timeout, reply_timeout;
  uint8_t auto_baudrate;    // 0, 1, 255
  uint8_t polarity_cfg;     // 255 automatic, 0 normal, 1 inverted
  bool fair_frames;
  uint16_t fast_reply_mst, fast_reply_slv, fast_poll;
  uint16_t packet_life;
  uint8_t fast_nodes[32];
  uint8_t given_mif, given_mm;  // last given to the adapter
  mstp_baud_row_t row;
  uint8_t polarity;
  bool baud_sure;

  slave_proxy_port_t proxy;
  std::atomic<uint32_t> bound[8];  // stations bound by the slave proxy

  // lifecycle
  bool started, failed;
  uint32_t restarts;  // restarts after a failure
  uint8_t reads_queued;
  uint8_t ctl_step;  // start sequence: the completion awaited (1 disable .. 4 enable), 0 none
  uint8_t rx_bufs[2][MSTP_RX_BUF];
  uint8_t param0[18], param1[32];
  el_task_t restart_task;  // default loop: restarts a port that failed
  uint8_t usb_index, usb_iface;  // the adapter's position and interface, for its return
  tw_timer_t adapter_watch;      // default loop: looks for a gone adapter's return
  uint32_t watch_ms;             // the next look's delay

  // transmit state
  list_link_t queue;        // all queued frames, oldest first
  list_link_t writing;      // frames with writes in flight
  list_link_t graveyard;    // released frames waiting for their writes
  mstp_packet_t *fifo_head[MSTP_PRIOS], *fifo_tail[MSTP_PRIOS];
  uint32_t handed[MSTP_PRIOS], deleted[MSTP_PRIOS];
  int16_t chain_first[MSTP_PRIOS], chain_last[MSTP_PRIOS];
  uint8_t free_sn[MSTP_SERIALS];
  uint16_t free_head, free_count;
  mstp_packet_t *by_sn[MSTP_SERIALS];
  uint32_t queued_frames, queued_bytes;
  uint32_t next_seq;
  mstp_packet_t *partial;   // frame being written in parts
  uint16_t partial_done;
  bool tx_idle;
  uint8_t deletes_pending;
  uint32_t in_adapter;
  mstp_packet_t *last_sent;
  uint32_t last_sent_left;
  uint8_t cmd_mif[2], cmd_mm[2], cmd_del[2 + 2 * MSTP_MAX_DELETES];

  // receive state
  mstp_rx_state_t rx_state;
  uint8_t f_type, f_dst, f_src;
  uint16_t f_len, f_max;
  mstp_rx_t *f_rx;           // collecting buffer
  uint16_t f_count;
  bool f_deliver, f_proxy, f_pad;
  bool f_over;               // data beyond any NPDU of its type
  uint8_t f_lenq;            // data length / 8 as reported
  uint16_t f_got;            // data octets reported so far
  uint8_t f_extra;           // capture head bits 0-1 / error kind
  uint8_t test_req[MSTP_PLAIN_MAX];
  uint16_t test_req_len;
  uint8_t test_req_src;
  bool have_test_req;
  uint64_t line_clock;       // ticks
  uint64_t quiet, frame_time;
  uint64_t frame_start;
  mstp_await_t await;
  uint8_t await_from, await_to;
  bool prev_pad, after_frame, after_baud;
  uint64_t cap_last_end;     // line ticks of the last captured record's start
  bool cap_have_base;
  uint8_t local_kind;        // local send in progress
  uint8_t local_para;
  list_link_t pending_rx;    // deliveries queued on the default loop

  mstp_token_obs_t obs;
  int16_t max_master_rt, max_station;
  uint32_t ever[4];
  mstp_counters_t cnt;
};

inline datalink_mstp_t *mstp_of(datalink_t *p) noexcept { return static_cast<datalink_mstp_t *>(p); }
inline bool mstp_listen_only(const datalink_mstp_t *p) noexcept { return p->station >= 128; }
inline uint8_t mstp_type_of_code(uint8_t code) noexcept {
  constexpr uint8_t k[5] = {MSTP_TEST_REQUEST, MSTP_DATA_EXPECTING_REPLY, MSTP_EXT_DATA_EXPECTING_REPLY,
                            MSTP_DATA_NOT_EXPECTING_REPLY, MSTP_EXT_DATA_NOT_EXPECTING_REPLY};
  return code < 5 ? k[code] : MSTP_DATA_NOT_EXPECTING_REPLY;
}

// ---- shared between the port's files (port mutex held unless noted) ----------

void mstp_set_baud(datalink_mstp_t *p, uint8_t index, uint8_t polarity) noexcept;
// Marks the port failed: nothing more is processed; the default loop logs it
// and restarts the port.
void mstp_mark_failed(datalink_mstp_t *p) noexcept;
// Resets send and receive state for a start (all serials free).
void mstp_tx_reset(datalink_mstp_t *p) noexcept;
void mstp_rx_reset(datalink_mstp_t *p) noexcept;
// Frees every queued frame (frames with writes in flight wait in the graveyard).
void mstp_tx_free_all(datalink_mstp_t *p) noexcept;
void mstp_graveyard_sweep(datalink_mstp_t *p, bool all) noexcept;
int mstp_send_pdu_op(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority,
                     uint8_t expecting_reply) noexcept;
// Whether a deadline (low 14 bits: ms / 4) has passed at now_ms.
bool mstp_deadline_passed(uint16_t deadline, uint32_t now_ms) noexcept;
// Transmit pass.
void mstp_send_cached(datalink_mstp_t *p, uint32_t now_ms) noexcept;
// A serial number given back by the adapter / reported sent. false: unknown.
bool mstp_tx_returned(datalink_mstp_t *p, uint8_t sn) noexcept;
mstp_packet_t *mstp_tx_sent(datalink_mstp_t *p, uint8_t sn) noexcept;
void mstp_packet_release(datalink_mstp_t *p, mstp_packet_t *pkt) noexcept;
// A write completion of buf (none: a closing packet).
void mstp_tx_write_done(datalink_mstp_t *p, const uint8_t *buf) noexcept;
// The report stream of one receive buffer; false when the port failed.
bool mstp_reports(datalink_mstp_t *p, const uint8_t *buf, int len) noexcept;
// Hands a collected NPDU to the default loop.
void mstp_rx_queue(datalink_mstp_t *p, mstp_rx_t *rx) noexcept;
mstp_rx_t *mstp_rx_alloc(uint16_t room) noexcept;
void mstp_rx_free(mstp_rx_t *rx) noexcept;
// Token statistics.
void mstp_observe_token(datalink_mstp_t *p, uint8_t holder, int successor) noexcept;
void mstp_observe_pfm(datalink_mstp_t *p, uint8_t holder, uint8_t polled) noexcept;
void mstp_obs_reset(datalink_mstp_t *p) noexcept;
uint32_t mstp_token_pass_rate(const datalink_mstp_t *p) noexcept;
void mstp_exist_nodes(const datalink_mstp_t *p, uint32_t out[4]) noexcept;
void mstp_duplicated_nodes(const datalink_mstp_t *p, uint32_t out[4]) noexcept;
// A record with its defaults and mutex, no adapter (also for reading report
// streams without one); none without memory.
datalink_mstp_t *mstp_record_new() noexcept;
void mstp_record_init(datalink_mstp_t *p) noexcept;
// Frees the record and what it holds, except the USB serial.
void mstp_record_delete(datalink_mstp_t *p) noexcept;
