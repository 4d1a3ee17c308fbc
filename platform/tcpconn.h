// TCP client exchanges: a connection to one IPv4 server that performs one
// request/response exchange at a time (send a buffer, receive at least a
// minimum into another) and reports its outcome once through a callback,
// with a timeout. The socket is opened by the first exchange and kept for
// the next ones until the user resets it, except after a timeout: then it is
// reset at once, so a late answer is never taken for the next exchange's.
//
// All socket work, timeouts and callbacks run on the default loop with the
// process-wide lock held. The operations may be called from any thread; they
// take the lock when the caller does not hold it. The accessors read the
// record without it: call them with the lock held (as in the callback).
// The buffers of an exchange are the user's and must stay valid until it ends.
#pragma once

#include <cstdint>

// Results handed to the callback.
inline constexpr int TCPCONN_DONE = 0;
inline constexpr int TCPCONN_TIMEOUT = -1;
inline constexpr int TCPCONN_CLOSED = -2;      // the peer closed or receiving failed
inline constexpr int TCPCONN_SEND_ERROR = -3;
inline constexpr int TCPCONN_CONNECT_ERROR = -4;
// Results of a connect (tcpconn_connect) alone.
inline constexpr int TCPCONN_CONNECTED = 1;
inline constexpr int TCPCONN_CONNECT_TIMEOUT = -5;  // the socket is reset

// Keep-alive idle time and probe interval are clamped to this range (seconds).
inline constexpr uint32_t TCPCONN_KEEPALIVE_MIN = 3;
inline constexpr uint32_t TCPCONN_KEEPALIVE_MAX = 32767;

struct tcpconn_t;
using tcpconn_cb_t = void (*)(void *arg, int result) noexcept;

// A closed connection to addr (network order) : port (host order); keepalive
// 0 is off, else clamped to 3..32767 s. None for port 0 or without memory.
[[nodiscard]] tcpconn_t *tcpconn_create(uint32_t addr, uint16_t port, uint32_t keepalive) noexcept;
// Cancels the exchange (no callback), closes the socket and frees the record:
// at once on the default loop's thread; from inside the record's own callback
// after the callback returns; from any other thread on the default loop.
void tcpconn_destroy(tcpconn_t *conn) noexcept;
void tcpconn_setcb(tcpconn_t *conn, tcpconn_cb_t cb, void *arg) noexcept;
// Queues an exchange: sends snd_len bytes of snd, then receives into rcv
// (rcv_size bytes of room) until at least rcv_min bytes have arrived; the
// callback gets the result, or -1 after timeout_ms (0: unless the first I/O
// pass finishes it). 0; -22 for a missing buffer; -16 when one is queued;
// -errno when the socket cannot be set up (the connection stays closed).
[[nodiscard]] int tcpconn_sndrcv(tcpconn_t *conn, const void *snd, uint32_t snd_len, void *rcv,
                                 uint32_t rcv_min, uint32_t rcv_size, uint32_t timeout_ms) noexcept;
// Queues a connect alone: opens the socket when it is closed and calls back
// with TCPCONN_CONNECTED once the connection stands (through the loop, also
// when it stood already), TCPCONN_CONNECT_ERROR when it fails, or
// TCPCONN_CONNECT_TIMEOUT when it has not completed within timeout_ms (0:
// unless the first pass finds it done). Returns as tcpconn_sndrcv does.
[[nodiscard]] int tcpconn_connect(tcpconn_t *conn, uint32_t timeout_ms) noexcept;
// Runs the I/O of the queued exchange again with a new timeout.
void tcpconn_continue(tcpconn_t *conn, uint32_t timeout_ms) noexcept;
// Closes the socket and clears the exchange; no callback.
void tcpconn_reset(tcpconn_t *conn) noexcept;
// Ends the queued exchange without callback, keeping the socket.
void tcpconn_abort(tcpconn_t *conn) noexcept;

// Accessors; 0 / false for no connection.
[[nodiscard]] uint32_t tcpconn_get_rx_size(const tcpconn_t *conn) noexcept;
[[nodiscard]] uint32_t tcpconn_get_rx_done(const tcpconn_t *conn) noexcept;
[[nodiscard]] uint32_t tcpconn_get_rx_min(const tcpconn_t *conn) noexcept;
[[nodiscard]] uint32_t tcpconn_get_tx_len(const tcpconn_t *conn) noexcept;
[[nodiscard]] uint32_t tcpconn_get_tx_done(const tcpconn_t *conn) noexcept;
// The exchange began while a connect was in progress.
[[nodiscard]] bool tcpconn_is_new_connect(const tcpconn_t *conn) noexcept;
[[nodiscard]] bool tcpconn_is_busy(const tcpconn_t *conn) noexcept;
[[nodiscard]] bool tcpconn_is_closed(const tcpconn_t *conn) noexcept;
[[nodiscard]] bool tcpconn_is_connecting(const tcpconn_t *conn) noexcept;
[[nodiscard]] bool tcpconn_is_connected(const tcpconn_t *conn) noexcept;
// The keep-alive seconds in use (after clamping).
[[nodiscard]] uint32_t tcpconn_get_keepalive(const tcpconn_t *conn) noexcept;
