// Framed serial channel on a USB adapter interface of protocol 0: the adapter
// sends request frames on its RS-485 line with the line settings the host
// gives and reports, as a stream of 16-bit messages, how long the line was
// quiet, how long its own transmissions lasted, the bytes it received with
// their timing, and receive errors. cmpak encodes the frames, runs the start
// sequence and decodes the report stream into one user callback.
//
// Threads and locks
// -----------------
// - usb_cmpak_send, usb_cmpak_flash, usb_cmpak_start and usb_cmpak_stop may be
//   called from any thread, also from inside the user callback; everything
//   else runs on the loop given at creation (the fast loop).
// - The channel's recursive mutex guards its state; the user callback runs
//   with it released. Lock order: the channel mutex before the USB serial's.
// - usb_cmpak_destroy: not from inside the callback and not while holding a
//   lock that the callback takes (the USB teardown waits for the loop).
//
// A broken report stream (a message that does not decode) is logged, the
// user sees one CMPAK_KIND_RESTART report, and the channel is stopped and
// started again, so one bad buffer never silences the line for good.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <span>

#include "platform/el.h"

struct usb_serial_t;

// The line spec: the same layout as parameter 0 (16 octets, little-endian).
struct cmpak_spec_t {
  uint32_t brr = 0;        // bit-rate reciprocal, round(8192000000 / baud)
  uint16_t t1 = 0;         // inter-character limit, ticks of 5 us
  uint16_t t2 = 0;         // end-of-burst gap, ticks, at most 16000
  uint8_t seven_bit = 0;   // 1: 7 data bits
  uint8_t two_stop = 0;    // 1: two stop bits
  uint8_t parity = 0;      // 0 none, 1 even, 2 odd
  uint8_t option = 0;      // reserved; the option byte in parameter 0
  uint32_t mode = 0;       // travels with each request frame
};
static_assert(sizeof(cmpak_spec_t) == 16, "the layout of parameter 0");

inline constexpr uint32_t CMPAK_BRR_MIN = 71111;     // 115200 baud
inline constexpr uint32_t CMPAK_BRR_MAX = 10922667;  // 750 baud
inline constexpr uint16_t CMPAK_T2_MAX = 16000;
inline constexpr int CMPAK_DATA_MAX = 2048;
inline constexpr int CMPAK_FRAME_HEAD_MAX = 14;  // header, mode value, line block
inline constexpr int CMPAK_RX_SIZE = 2048;
inline constexpr int CMPAK_PARAM_LEN = 16;
// A time value of this size continues in the next message.
inline constexpr uint32_t CMPAK_TIME_MORE = 8191;

// Report kinds handed to the user.
inline constexpr int CMPAK_KIND_QUIET = 0;     // quiet line; last: the quiet period ended
inline constexpr int CMPAK_KIND_RECV = 1;      // bytes received; last: the burst ended
inline constexpr int CMPAK_KIND_SEND = 2;      // own transmission; last: it ended
inline constexpr int CMPAK_KIND_BYTE_ERR = 3;  // byte with parity or framing error
inline constexpr int CMPAK_KIND_BREAK = 4;     // break between two bytes
inline constexpr int CMPAK_KIND_RESTART = 5;   // the stream broke; the channel restarts

using cmpak_cb_t = void (*)(void *user, int kind, uint32_t value, int last, const uint8_t *data,
                            int len) noexcept;

// ---- pure codec ---------------------------------------------------------------

// Parameter 0 block from a spec, byte by byte.
void cmpak_spec_pack(const cmpak_spec_t &spec, uint8_t out[CMPAK_PARAM_LEN]) noexcept;
void cmpak_spec_unpack(const uint8_t in[CMPAK_PARAM_LEN], cmpak_spec_t *spec) noexcept;

// Checks the reciprocal, raises t1 and t2 to the character time, caps t2 and
// keeps t1 <= t2. Returns the character time in ticks, or -EINVAL.
[[nodiscard]] int usb_cmpak_mode_adjust_tk(cmpak_spec_t *spec) noexcept;

// One request frame for the adapter whose current spec is `cur`, carrying
// `next`'s mode value and line settings where they differ. `out` has room for
// CMPAK_FRAME_HEAD_MAX + len octets; returns the frame's length.
[[nodiscard]] int cmpak_frame_encode(const cmpak_spec_t &cur, const cmpak_spec_t &next, uint8_t seq,
                                     std::span<const uint8_t> data, uint8_t *out) noexcept;

// The report decoder, one message at a time.
enum class cmpak_dec_state : uint8_t { idle = 0, error = 1, send = 2, recv = 3, broken = 4 };

struct cmpak_decoder_t {
  cmpak_dec_state state = cmpak_dec_state::idle;
  uint8_t error_kind = 0;  // CMPAK_KIND_BYTE_ERR or CMPAK_KIND_BREAK of the error in progress
  bool seven_bit = false;  // data octets are masked with 0x7F
  uint32_t quiet = 0;      // quiet ticks gathered in this buffer
  uint32_t send = 0;       // transmission ticks gathered
};

struct cmpak_report_t {
  uint8_t kind = 0;
  uint8_t last = 0;
  uint32_t value = 0;
  const uint8_t *data = nullptr;
  int len = 0;
};

// Side effects of one message on the channel.
inline constexpr uint8_t CMPAK_FX_SEQ_RESET = 1;  // the sequence number returns to 0
inline constexpr uint8_t CMPAK_FX_TX_BEGIN = 2;   // between the reports: not busy, next spec current
inline constexpr uint8_t CMPAK_FX_RX_BEGIN = 4;   // the first report announces; then not busy, seq + 1

struct cmpak_step_t {
  cmpak_report_t rep[2];
  uint8_t n = 0;   // reports in rep
  uint8_t fx = 0;  // CMPAK_FX_*
};

// Decodes the message at buf[*pos] of a buffer of len octets (even, 2..2046,
// checked by the caller), moving *pos behind it; data octets are masked in
// place for seven-bit lines. Returns 0, or -1 when the message is broken
// (logged; the decoder then stays Broken).
[[nodiscard]] int cmpak_decode_step(cmpak_decoder_t *d, std::span<uint8_t> buf, int *pos,
                                    cmpak_step_t *out) noexcept;
// True when a report buffer's length may be decoded at all.
[[nodiscard]] constexpr bool cmpak_rx_len_ok(int len) noexcept {
  return len >= 2 && len <= CMPAK_RX_SIZE - 2 && len % 2 == 0;
}

// ---- channel ------------------------------------------------------------------

struct cmpak_t {
  usb_serial_t *serial = nullptr;
  cmpak_cb_t cb = nullptr;
  void *user = nullptr;
  el_t *loop = nullptr;
  pthread_mutex_t mutex;  // recursive
  cmpak_spec_t cur;       // what the adapter uses
  cmpak_spec_t next;      // sent with the frame in flight
  uint8_t rx[2][CMPAK_RX_SIZE];
  uint8_t tx[CMPAK_FRAME_HEAD_MAX + CMPAK_DATA_MAX];
  uint8_t flash[8][3];
  uint8_t flash_next = 0;
  uint8_t option = 0;
  uint8_t started = 0;
  uint8_t ready = 0;
  uint8_t busy = 0;
  uint8_t announcing = 0;
  uint8_t seq = 0;
  uint8_t start_step = 0;  // control completion the start sequence waits for
  uint32_t gen = 0;        // raised at every start: a callback of an older run stops decoding
  uint32_t restarts = 0;
  cmpak_decoder_t dec;
};

// A stopped channel on interface `iface` of adapter `index`; `spec` is
// copied and adjusted. Null with an error line.
[[nodiscard]] cmpak_t *usb_cmpak_create(uint8_t index, uint8_t iface, const cmpak_spec_t *spec,
                                        uint8_t option, el_t *loop, cmpak_cb_t cb,
                                        void *user) noexcept;
// Begins the start sequence (disable, parameter 0, enable, reads); 0 or negative.
[[nodiscard]] int usb_cmpak_start(cmpak_t *c) noexcept;
void usb_cmpak_stop(cmpak_t *c) noexcept;
void usb_cmpak_destroy(cmpak_t *c) noexcept;
// One request frame with `spec`'s settings (none: the current ones).
// 0, -1 (not ready, busy, or the write failed) or -EINVAL.
[[nodiscard]] int usb_cmpak_send(cmpak_t *c, const uint8_t *data, int len,
                                 const cmpak_spec_t *spec) noexcept;
void usb_cmpak_flash(cmpak_t *c, uint16_t value) noexcept;
