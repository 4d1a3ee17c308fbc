// Status flags, event state and reliability of point objects, and
// change-of-value reporting: per-object SubscribeCOV subscriptions with
// lifetimes, the device's dense subscription index, and one process-wide
// notifier that paces every notification through a token bucket.
// Default event loop thread, process-wide lock held; no lock of its own.
#pragma once

#include <cstdint>
#include <span>

#include "app/object.h"
#include "network/bacnet_address.h"
#include "platform/buf.h"
#include "platform/json.h"
#include "platform/list.h"
#include "platform/rbtree.h"
#include "platform/tw.h"

struct app_layer_t;
struct tsm_delegate_t;

inline constexpr uint32_t PROP_EVENT_STATE = 36;
inline constexpr uint32_t PROP_OUT_OF_SERVICE = 81;
inline constexpr uint32_t PROP_PRESENT_VALUE = 85;
inline constexpr uint32_t PROP_RELIABILITY = 103;
inline constexpr uint32_t PROP_STATUS_FLAGS = 111;

// Status_Flags in the bit string's octet form (4 bits used).
inline constexpr uint8_t STATUS_IN_ALARM = 0x80;
inline constexpr uint8_t STATUS_FAULT = 0x40;
inline constexpr uint8_t STATUS_OVERRIDDEN = 0x20;
inline constexpr uint8_t STATUS_OUT_OF_SERVICE = 0x10;

inline constexpr uint16_t RELIABILITY_NO_FAULT = 0;
inline constexpr uint16_t RELIABILITY_PROCESS_ERROR = 8;
inline constexpr uint16_t RELIABILITY_COMMUNICATION_FAILURE = 12;

// `state` bits of a COV object.
inline constexpr uint8_t COV_STATE_EVENT_MASK = 0x0F;
inline constexpr uint8_t COV_STATE_OUT_OF_SERVICE = 0x10;
inline constexpr uint8_t COV_STATE_OVERRIDDEN = 0x20;

// Subscriptions of one device (layer).
inline constexpr uint32_t COV_SUBSCRIPTIONS_MAX = 2048;

// A class's COV operations, in this order.
struct cov_ops_t {
  // Writes the class's COV values (BACnetPropertyValue of Present_Value with
  // the last reported value) into out: the length, or negative when it does
  // not fit.
  int (*encode)(object_t *obj, std::span<uint8_t> out) noexcept;
  // Copies the present value into the last reported value.
  void (*snapshot)(object_t *obj) noexcept;
};

// Head of every record of the COV base class (value classes derive from it).
struct cov_object_t : object_t {
  uint16_t reliability = 0;
  uint8_t state = 0;            // COV_STATE_*
  uint8_t reported_flags = 0;   // Status_Flags as last snapshotted
  rb_root_t subs;               // by (process identifier, recipient)
  list_link_t idle;             // subscriptions with nothing to send
  list_link_t pending;          // subscriptions with a notification due
  list_link_t queue;            // in the notifier's queue; unlinked when not
};

struct cov_subscription_t {
  bacnet_address_t recipient{};
  uint16_t index = 0;                 // slot in the device's index
  uint32_t process_id = 0;
  cov_object_t *object = nullptr;
  uint8_t confirmed = 0;
  uint8_t resend = 0;                 // a change came while a confirmed one was in flight
  tsm_delegate_t *in_flight = nullptr;
  tw_timer_t lifetime{};              // armed unless indefinite
  rb_node_t node;
  list_link_t link;                   // in the object's idle or pending list
};

// The SubscribeCOV request as the handler decoded it.
struct cov_subscribe_req_t {
  uint32_t process_id = 0;
  uint32_t object_id = 0;
  uint8_t cancellation = 0;  // neither issue-confirmed nor lifetime present
  uint8_t confirmed = 0;
  uint32_t lifetime = 0;     // seconds; 0 indefinite
  uint32_t err_class = 0;
  uint32_t err_code = 0;
};

// ---- status flags -------------------------------------------------------------

// Current Status_Flags (computed from the state and Reliability).
[[nodiscard]] uint8_t object_status_flags(const object_t *obj) noexcept;
[[nodiscard]] bool object_out_of_service(const object_t *obj) noexcept;
[[nodiscard]] uint16_t object_reliability(const object_t *obj) noexcept;
// Stores the flag; on a change clears Reliability when cleared, calls
// value_hook, and for COV classes snapshots and notifies.
void object_out_of_service_set(object_t *obj, bool flag) noexcept;
// Stores the value; when the fault state changed on a COV class, snapshots
// and notifies.
void object_reliability_set(object_t *obj, uint16_t value) noexcept;

// The base class with Status_Flags, then Event_State and Out_Of_Service when
// asked, then Reliability in `reliability` group. NULL on failure (logged).
object_cls_t *object_cls_create_seor(bool event_state, bool out_of_service, prop_group_t reliability) noexcept;
// The COV base class: records of cov_object_t (or derived); the value class
// sets cls->cov, place and unplace.
object_cls_t *object_cls_create_cov() noexcept;

// ---- change of value ------------------------------------------------------------

// The object's value (or Status_Flags) changed: every idle subscription
// becomes pending and the object is queued for the notifier. Value classes
// snapshot first.
void object_cov_notify(object_t *obj) noexcept;
// Snapshots Status_Flags and the COV values, then notifies.
void object_cov_changed(object_t *obj) noexcept;
// The SubscribeCOV core: 0, or -1 with the error class and code in req.
int object_cov_subscribe(app_layer_t *layer, const bacnet_address_t *recipient, cov_subscribe_req_t *req) noexcept;
// Active_COV_Subscriptions of a Device object.
int object_read_active_cov_subscriptions_RR(object_t *obj, property_access_t *a, read_range_t *range) noexcept;
// Time remaining of a subscription in seconds (0 indefinite, else at least 1).
[[nodiscard]] uint32_t cov_subscription_remaining(const cov_subscription_t *sub) noexcept;

// Reads "cov_notify_max_average" and "cov_notify_max_burst" (deleting them)
// and installs the notifier. 0 or -EINVAL.
[[nodiscard]] int cov_notify_init(json_item_t *conf) noexcept;
void cov_notify_exit() noexcept;
// The notifier's handler (deferred task or timer expiry).
void cov_notify_run(tw_timer_t *timer) noexcept;

// The COV client registry (the receiving side keeps no state today).
[[nodiscard]] int cov_client_init() noexcept;
void cov_client_exit() noexcept;

// Notifier figures for tests: bucket level, drain per tick, capacity, work cap.
struct cov_notify_stats_t {
  uint64_t level;
  uint32_t drain;
  uint32_t capacity;
  uint32_t work_cap;
  uint32_t queued;  // objects in the queue
};
void cov_notify_get_stats(cov_notify_stats_t *out) noexcept;

// SubscribeCOV service handler (confirmed choice 5) and its decoder:
// SVC_DECODE_OK or the reject reason.
[[nodiscard]] int subscribe_cov_decode_service_request(std::span<const uint8_t> data, cov_subscribe_req_t *req) noexcept;
void handler_subscribeCOV(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                           const bacnet_address_t *src) noexcept;
