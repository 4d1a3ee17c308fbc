// Transaction state machine: the confirmed requests that hosted devices
// initiate (confirmed COV notifications, maximum-APDU probes, the slave
// proxy's probes). A client gets a delegate at once; later, on the default
// loop, the destination's route is checked, an invoke id is taken from the
// peer's pool, the request is sent through apdu_send, re-sent identically
// after each timeout, and the reply or the failure reaches the callback.
// Invoke ids of sent requests stay reserved for a grace period after their
// last send, so a late reply is never taken for the answer to a newer one.
//
// Rules:
// - Every callback comes from the default loop, never from inside
//   tsm_address_request, and always with the state machine's mutex released.
// - Status -1 WITH a buffer: encode the request into it now (first send, and
//   each re-send when no copy is kept); the transaction goes on. Status -1
//   WITHOUT a buffer: the destination network is invalid. Test the buffer.
// - Every other status ends the transaction. The client still owns the
//   delegate and frees it with tsm_delegate_destroy, also from inside any
//   callback (then it is freed after the callback returns; a destroy inside
//   an encode call ends the transaction with nothing sent on its behalf).
// - Lock order: a client's own mutex, then this one, then the route table.
#pragma once

#include <cstdint>

#include "app/svc.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"

struct app_layer_t;
struct json_item_t;
struct tsm_delegate_t;

// status: TSM_ENCODE (-1), a reply PDU type (TSM_SIMPLE_ACK .. TSM_ABORT,
// the buffer positioned after the service choice for ACKs and Error, at the
// reason octet for Reject and Abort), or a negative errno with no buffer:
// -EBUSY (copy budget, route busy, no invoke id), -ENETUNREACH (route still
// unknown after 10 re-checks), -EBADMSG (a bad encoding), -EPROTO (a reply
// for another service), -ETIMEDOUT, -EMSGSIZE (an encoding longer than the
// largest APDU of the router's ports), or what apdu_send or the timer gave.
using tsm_callback_t = void (*)(tsm_delegate_t *delegate, buf_t *buf, int status) noexcept;

inline constexpr int TSM_ENCODE = -1;
inline constexpr int TSM_SIMPLE_ACK = int(pdu_type::simple_ack);
inline constexpr int TSM_COMPLEX_ACK = int(pdu_type::complex_ack);
inline constexpr int TSM_ERROR = int(pdu_type::error);
inline constexpr int TSM_REJECT = int(pdu_type::reject);
inline constexpr int TSM_ABORT = int(pdu_type::abort);

// Room of the buffer handed to an encode call.
inline constexpr uint32_t TSM_ENCODE_ROOM = 1476;

// Reads "apdu_timeout", "apdu_retries", "tsm_max_peer", "tsm_max_invoker"
// and "tsm_max_buf_size" (removing them), creates the mutex and empties the
// tables. 0, -EINVAL (null or not an object), -1 (a key of the wrong type,
// the mutex). A second call does nothing.
[[nodiscard]] int tsm_init(json_item_t *conf) noexcept;
// Cancels and frees every invoker and peer, ends the transactions still
// running (their delegates stay the clients'), destroys the mutex.
void tsm_exit() noexcept;

// A transaction to one unicast address from `layer`'s device. With
// `request`, a whole unsegmented confirmed-request PDU (copied; octets 1 and
// 2 are filled in); without, the callback encodes on demand. priority 0..3.
// NULL (logged, no callback) for null arguments, a bad priority, a broadcast
// destination, network 0 from the router's device with two or more ports, a
// bad request, or no memory.
[[nodiscard]] tsm_delegate_t *tsm_address_request(app_layer_t *layer, const bacnet_address_t *dst,
                                                  const buf_t *request, uint8_t priority,
                                                  tsm_callback_t callback, void *user) noexcept;
// Releases what the transaction holds and frees the delegate (after the
// callback returns when called inside it).
void tsm_delegate_destroy(tsm_delegate_t *delegate) noexcept;
[[nodiscard]] void *tsm_delegate_getData(const tsm_delegate_t *delegate) noexcept;
// 0, or -EINVAL for a null delegate.
int tsm_delegate_setData(tsm_delegate_t *delegate, void *data) noexcept;
// While set, failed sends are not logged and the network layer's log level
// is held at 0 around each send of this transaction.
void tsm_delegate_setNetworkSilent(tsm_delegate_t *delegate, bool silent) noexcept;

// A reply PDU (SimpleACK, ComplexACK, Error, Reject, Abort) to the layer
// with this index, as apdu_handler received it.
void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept;

// The Device object's APDU_Timeout and Number_Of_APDU_Retries.
[[nodiscard]] uint32_t tsm_get_apdu_timeout() noexcept;
[[nodiscard]] uint32_t tsm_get_apdu_retries() noexcept;
// Clamped to 2000..60000 ms; the grace period follows and is handed to the network layer.
void tsm_set_apdu_timeout(uint32_t ms) noexcept;
// Above 10 taken as 10.
void tsm_set_apdu_retries(uint32_t n) noexcept;
// {"apdu_timeout": n, "apdu_retries": n}, reported as "tsm" by the router's device.
[[nodiscard]] json_item_t *tsm_get_cfg() noexcept;
// How long an invoke id stays reserved after its last send (ms).
[[nodiscard]] uint32_t tsm_get_grace_ms() noexcept;

// Counts for tests and the management view.
struct tsm_stats_t {
  uint32_t peers;
  uint32_t invokers;   // in use or reserved
  uint32_t buf_bytes;  // copied request octets held
  uint32_t delegates;  // not yet destroyed
};
void tsm_get_stats(tsm_stats_t *out) noexcept;
