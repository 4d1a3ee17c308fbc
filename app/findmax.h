// Maximum-APDU discovery: how large an APDU travels to one device. Uses
// what the route table knows of the destination network's length classes
// first; otherwise reads the device's Max_APDU_Length_Accepted and sends
// ConfirmedPrivateTransfer probes of exact lengths, learning from which are
// answered, refused as too long or lost. Requests to one network are served
// one at a time, oldest first.
//
// Rules: the callback is called exactly once per request, from the default
// loop with the discovery's mutex released, also when no transaction could
// be started; the requester calls findmax_destroy once, inside its callback
// or afterwards. Lock order: this mutex, then the transaction state
// machine's, the route table, the address cache.
#pragma once

#include <cstdint>

#include "app/tsm.h"
#include "network/bacnet_address.h"
#include "network/route.h"

struct json_item_t;
struct findmax_req_t;

// The size found (the smaller of wanted and the path's), status 0; or 0 and a negative status.
using findmax_cb_t = void (*)(findmax_req_t *req, uint32_t max_apdu, int status) noexcept;

// Sets up the mutex, the groups and the dispatch task; reads no key. 0 or -1.
[[nodiscard]] int findmax_init(json_item_t *conf) noexcept;
// Cancels every request (no callbacks) and destroys the mutex.
void findmax_exit() noexcept;

// A discovery of the path to dst (never a broadcast) for device `instance`
// (4194303: whichever answers) for up to `wanted` octets (clamped to
// 50..1476). NULL (logged) for null arguments, a bad instance, a broadcast,
// network 0 on a router with two or more ports, no memory.
[[nodiscard]] findmax_req_t *findmax_create(const bacnet_address_t *dst, uint32_t instance, uint32_t wanted,
                                            findmax_cb_t callback, void *user) noexcept;
// Cancels a request still queued or running; frees it (after its callback
// returns when called inside it).
void findmax_destroy(findmax_req_t *req) noexcept;
[[nodiscard]] void *findmax_get_data(const findmax_req_t *req) noexcept;

// The application layer's probe of the path back to a requester that
// accepts larger APDUs than the path is known to carry: a discovery toward
// src for `wanted` octets (what it finds goes to the address cache), unless
// one runs or the last one ended less than FINDMAX_PROBE_INTERVAL_S ago.
inline constexpr uint32_t FINDMAX_PROBE_INTERVAL_S = 5;
void findmax_probe(const bacnet_address_t *src, uint16_t wanted) noexcept;
// For tests: whether that probe runs, and the timer-wheel second the last
// one ended (0: none yet). findmax_exit frees a running one and clears both.
[[nodiscard]] bool findmax_probe_running() noexcept;
[[nodiscard]] uint32_t findmax_probe_end_time() noexcept;

// A probe of exactly `len` octets appended to b: the ConfirmedPrivateTransfer
// header (vendor 0, service 0), [2] holding one octet string of zeros. 0,
// -EOVERFLOW (no room, or a length the octet string's forms cannot reach),
// -EINVAL (too short, or no form fits).
[[nodiscard]] int encode_pt_apdu(buf_t *b, uint32_t len) noexcept;

// What discovery uses of the transaction state machine, the route table and
// the address cache; tests put fakes in. None: the real ones.
struct findmax_ops_t {
  tsm_delegate_t *(*request)(app_layer_t *layer, const bacnet_address_t *dst, const buf_t *request,
                             uint8_t priority, tsm_callback_t callback, void *user) noexcept;
  void (*destroy)(tsm_delegate_t *delegate) noexcept;
  void (*set_silent)(tsm_delegate_t *delegate, bool silent) noexcept;
  void *(*get_data)(const tsm_delegate_t *delegate) noexcept;
  network_summary_t (*summary)(int net) noexcept;
  int (*apply_reply_len)(int net) noexcept;
  int (*address_add)(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *addr) noexcept;
};
void findmax_set_ops(const findmax_ops_t *ops) noexcept;
