// Service records shared by the APDU layer and the service handlers: the
// header of a received confirmed request, the BACnet outcome enumerations, and
// the encoders of the short answer PDUs (SimpleACK, Error, Reject, Abort).
#pragma once

#include <cstdint>
#include <span>

#include "app/tag.h"

// APDU types (high nibble of octet 0).
enum class pdu_type : uint8_t {
  confirmed_request = 0,
  unconfirmed_request = 1,
  simple_ack = 2,
  complex_ack = 3,
  segment_ack = 4,
  error = 5,
  reject = 6,
  abort = 7,
};

// Confirmed service choices.
enum class confirmed_service : uint8_t {
  acknowledge_alarm = 0,
  cov_notification = 1,
  event_notification = 2,
  get_alarm_summary = 3,
  get_enrollment_summary = 4,
  subscribe_cov = 5,
  atomic_read_file = 6,
  atomic_write_file = 7,
  add_list_element = 8,
  remove_list_element = 9,
  create_object = 10,
  delete_object = 11,
  read_property = 12,
  read_prop_conditional = 13,
  read_prop_multiple = 14,
  write_property = 15,
  write_prop_multiple = 16,
  device_communication_control = 17,
  private_transfer = 18,
  text_message = 19,
  reinitialize_device = 20,
  vt_open = 21,
  vt_close = 22,
  vt_data = 23,
  authenticate = 24,
  request_key = 25,
  read_range = 26,
  life_safety_operation = 27,
  subscribe_cov_property = 28,
  get_event_information = 29,
  subscribe_cov_property_multiple = 30,
  cov_notification_multiple = 31,
  audit_notification = 32,
  audit_log_query = 33,
};
inline constexpr unsigned CONFIRMED_SERVICE_COUNT = 34;

// Unconfirmed service choices.
enum class unconfirmed_service : uint8_t {
  i_am = 0,
  i_have = 1,
  cov_notification = 2,
  event_notification = 3,
  private_transfer = 4,
  text_message = 5,
  time_synchronization = 6,
  who_has = 7,
  who_is = 8,
  utc_time_synchronization = 9,
  write_group = 10,
  cov_notification_multiple = 11,
  audit_notification = 12,
  who_am_i = 13,
  you_are = 14,
};
inline constexpr unsigned UNCONFIRMED_SERVICE_COUNT = 15;

// Service decoders return this on success, otherwise a reject_reason value.
inline constexpr int SVC_DECODE_OK = 0x7FFFFFFF;

enum class reject_reason : uint8_t {
  other = 0,
  buffer_overflow = 1,
  inconsistent_parameters = 2,
  invalid_parameter_data_type = 3,
  invalid_tag = 4,
  missing_required_parameter = 5,
  parameter_out_of_range = 6,
  too_many_arguments = 7,
  undefined_enumeration = 8,
  unrecognized_service = 9,
};

enum class abort_reason : uint8_t {
  other = 0,
  buffer_overflow = 1,
  invalid_apdu_in_this_state = 2,
  preempted_by_higher_priority_task = 3,
  segmentation_not_supported = 4,
  security_error = 5,
  insufficient_security = 6,
  window_size_out_of_range = 7,
  application_exceeded_reply_time = 8,
  out_of_resources = 9,
  tsm_timeout = 10,
  apdu_too_long = 11,
};

enum class error_class : uint16_t {
  device = 0,
  object = 1,
  property = 2,
  resources = 3,
  security = 4,
  services = 5,
  vt = 6,
  communication = 7,
};

// The error codes the system answers with; the texts of all of them are in enum_text.h.
enum class error_code : uint16_t {
  other = 0,
  configuration_in_progress = 2,
  device_busy = 3,
  dynamic_creation_not_supported = 4,
  file_access_denied = 5,
  inconsistent_parameters = 7,
  inconsistent_selection_criterion = 8,
  invalid_data_type = 9,
  invalid_file_access_method = 10,
  invalid_file_start_position = 11,
  invalid_parameter_data_type = 13,
  invalid_time_stamp = 14,
  missing_required_parameter = 16,
  no_space_for_object = 18,
  no_space_to_add_list_element = 19,
  no_space_to_write_property = 20,
  property_is_not_a_list = 22,
  object_deletion_not_permitted = 23,
  object_identifier_already_exists = 24,
  operational_problem = 25,
  password_failure = 26,
  read_access_denied = 27,
  service_request_denied = 29,
  timeout = 30,
  unknown_object = 31,
  unknown_property = 32,
  unsupported_object_type = 36,
  value_out_of_range = 37,
  write_access_denied = 40,
  character_set_not_supported = 41,
  invalid_array_index = 42,
  cov_subscription_failed = 43,
  not_cov_property = 44,
  optional_functionality_not_supported = 45,
  invalid_configuration_data = 46,
  datatype_not_supported = 47,
  duplicate_name = 48,
  duplicate_object_id = 49,
  property_is_not_an_array = 50,
  abort_buffer_overflow = 51,
  abort_segmentation_not_supported = 54,
  abort_other = 56,
  invalid_tag = 57,
  network_down = 58,
  reject_other = 69,
  unknown_device = 70,
  unknown_route = 71,
  value_not_initialized = 72,
  invalid_event_state = 73,
  no_alarm_configured = 74,
  unknown_subscription = 79,
  parameter_out_of_range = 80,
  list_element_not_found = 81,
  busy = 82,
  communication_disabled = 83,
  success = 84,
  not_configured = 132,
  out_of_memory = 133,
  value_too_long = 134,
  abort_insufficient_security = 135,
  abort_security_error = 136,
};

// Max APDU accepted (low nibble of octet 1): 50, 128, 206, 480, 1024, 1476; 6..15 as 1476.
[[nodiscard]] uint16_t apdu_decode_max_apdu(uint8_t code) noexcept;
// Max segments (bits 4-6 of octet 1): 0, 2, 4, 8, 16, 32, 64, and 65 for codes 7..15.
[[nodiscard]] uint8_t apdu_decode_max_segments(uint8_t code) noexcept;
// The code of the largest table size not above max_apdu (50 and less: 0).
[[nodiscard]] uint8_t apdu_encode_max_apdu(uint32_t max_apdu) noexcept;

// Header of a received confirmed request, valid during the handler call.
struct confirmed_request_t {
  uint8_t segmented_message;             // bit 3 of octet 0
  uint8_t more_follows;                  // bit 2
  uint8_t segmented_response_accepted;   // bit 1
  uint8_t max_segments;                  // 0, 2, 4, .. 64, 65 (more than 64)
  uint16_t max_apdu;                     // 50 .. 1476
  uint8_t invoke_id;
  uint8_t sequence_number;               // segmented requests only, else 0
  uint8_t proposed_window_size;          // segmented requests only, else 0
  uint8_t service_choice;
  uint16_t service_data_len;
  uint16_t header_len;                   // 4, or 6 segmented
  const uint8_t *service_data;           // first octet after the service choice
};

// Decodes the header of a confirmed request; 0, or -1 for an APDU shorter
// than its header (logged as too short) or one that is not a confirmed request.
[[nodiscard]] int apdu_decode_confirmed_service_request(std::span<const uint8_t> apdu,
                                                        confirmed_request_t *req) noexcept;

// Answer PDUs written at the front of `out`; the octets written or -EMSGSIZE.
// SimpleACK: 0x20, invoke id, service.
[[nodiscard]] int apdu_encode_simple_ack(std::span<uint8_t> out, uint8_t invoke_id, uint8_t service) noexcept;
// Complex-ACK header: 0x30, invoke id, service (the caller appends the data).
[[nodiscard]] int apdu_encode_complex_ack_header(std::span<uint8_t> out, uint8_t invoke_id,
                                                 uint8_t service) noexcept;
// Error: 0x50, invoke id, service, enumerated class and code.
[[nodiscard]] int apdu_encode_error(std::span<uint8_t> out, uint8_t invoke_id, uint8_t service,
                                    uint32_t err_class, uint32_t err_code) noexcept;
// Reject: 0x60, invoke id, reason.
[[nodiscard]] int apdu_encode_reject(std::span<uint8_t> out, uint8_t invoke_id, uint8_t reason) noexcept;
// Abort: 0x70 | server bit, invoke id, reason.
[[nodiscard]] int apdu_encode_abort(std::span<uint8_t> out, uint8_t invoke_id, uint8_t reason,
                                    bool server) noexcept;

// Turns a tag decoder's failure into the reject reason to answer with: input
// ending early is a missing parameter, anything else an invalid tag.
[[nodiscard]] constexpr reject_reason svc_reject_from_tag(int rc) noexcept {
  return rc == TAG_SHORT ? reject_reason::missing_required_parameter : reject_reason::invalid_tag;
}

// ---- read services: ReadProperty, ReadPropertyMultiple, ReadRange ------------------

struct app_layer_t;
struct buf_t;
struct bacnet_address_t;

// Server side (confirmed handlers).
void handler_read_property(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                           const bacnet_address_t *src) noexcept;
void handler_read_property_multiple(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                    const bacnet_address_t *src) noexcept;
void handler_read_range(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                        const bacnet_address_t *src) noexcept;

// A decoded ReadProperty request.
struct rp_request_t {
  uint32_t object_id;
  uint32_t property;
  uint32_t array_index;  // 0xFFFFFFFF: none
};
// SVC_DECODE_OK, or the reject reason (logged).
[[nodiscard]] int rp_decode_service_request(std::span<const uint8_t> data, rp_request_t *rq) noexcept;

// One entry of a decoded ReadPropertyMultiple request: an object, or one of
// the object's property references.
struct rpm_entry_t {
  uint8_t is_object;
  uint32_t id;           // object identifier or property identifier
  uint32_t array_index;  // 0xFFFFFFFF: none
};
// Entries one request can carry: one per object and per reference; the
// largest request 1472 octets of service data hold has 733.
inline constexpr uint32_t RPM_ENTRIES_MAX = 733;
// Decodes the whole request into entries; the count is left in *n.
// SVC_DECODE_OK, or the reject reason (buffer_overflow for more entries than fit).
[[nodiscard]] int rpm_decode_service_request(std::span<const uint8_t> data, std::span<rpm_entry_t> entries,
                                             uint32_t *n) noexcept;

struct read_range_t;
// A decoded ReadRange request (its range in rr; kind none without one).
struct rr_request_t {
  uint32_t object_id;
  uint32_t property;
  uint32_t array_index;
};
[[nodiscard]] int rr_decode_service_request(std::span<const uint8_t> data, rr_request_t *rq,
                                            read_range_t *range) noexcept;

// Client side. Request encoders leave octets 1 and 2 (max APDU, invoke id)
// to the transaction state machine; each checks its room before it writes.
// ReadProperty request: the length, -EINVAL for no room pointer, -EMSGSIZE.
[[nodiscard]] int rp_encode_apdu(std::span<uint8_t> out, uint32_t object_id, uint32_t property,
                                 uint32_t array_index) noexcept;
// A ReadProperty ComplexACK's service data.
struct rp_ack_t {
  uint32_t object_id;
  uint32_t property;
  uint32_t array_index;
  const uint8_t *value;  // the octets inside [3]
  uint32_t value_len;
};
// The length, or -1 (logged).
[[nodiscard]] int rp_ack_decode(std::span<const uint8_t> data, rp_ack_t *ack) noexcept;

// ReadPropertyMultiple request into a buffer the caller sized; each step
// appends and tells whether the data still lies within the limit (below it
// for the first two, at most at it for the last). A step that does not fit
// writes nothing and returns false.
[[nodiscard]] bool rpm_req_encode_init(buf_t *b) noexcept;
[[nodiscard]] bool rpm_req_encode_object(buf_t *b, uint32_t object_id) noexcept;
[[nodiscard]] bool rpm_req_encode_property(buf_t *b, uint32_t property, uint32_t array_index) noexcept;
[[nodiscard]] bool rpm_req_encode_object_end(buf_t *b) noexcept;

// ReadPropertyMultiple ComplexACK decoder.
struct rpm_ack_decoder_t {
  uint32_t state;  // 0 not started, 1 between objects, 2 first result, 3 further result
  const uint8_t *data;
  uint32_t remaining;
};
struct rpm_ack_result_t {
  uint32_t property;
  uint32_t array_index;  // 0xFFFFFFFF: none
  const uint8_t *value;  // the octets inside [4]; NULL for an error result
  uint32_t value_len;
  uint32_t err_class;
  uint32_t err_code;
};
inline constexpr int RPM_ACK_BAD = -5;      // a tag or value that does not decode
inline constexpr int RPM_ACK_SHORT = -6;    // data ends too early (also an object without results)
inline constexpr int RPM_ACK_BAD_INDEX = -7;
[[nodiscard]] int rpm_ack_decode_init(rpm_ack_decoder_t *d, const uint8_t *data, uint32_t length) noexcept;
// 1 an object decoded, 0 no more, negative error.
[[nodiscard]] int rpm_ack_decode_object(rpm_ack_decoder_t *d, uint32_t *object_id) noexcept;
// 1 a result decoded, 0 no more for this object, negative error.
[[nodiscard]] int rpm_ack_decode_property(rpm_ack_decoder_t *d, rpm_ack_result_t *r) noexcept;

// ---- write services: WriteProperty, WritePropertyMultiple, list elements ----------

struct property_access_t;
struct list_op_t;

void handler_write_property(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                            const bacnet_address_t *src) noexcept;
void handler_write_property_multiple(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                     const bacnet_address_t *src) noexcept;
void handler_add_list_element(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                              const bacnet_address_t *src) noexcept;
void handler_del_list_element(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                              const bacnet_address_t *src) noexcept;

// A WriteProperty request into the access record (data points at the value's
// octets inside [3]). SVC_DECODE_OK, or the reject reason (logged).
[[nodiscard]] int wp_decode_service_request(std::span<const uint8_t> data, property_access_t *a) noexcept;

// The decoded specifications of one WritePropertyMultiple request: 8 octets
// per object (identifier, property count) and 12 per property (identifier,
// index, value position, length and priority), in 4404 octets. The largest
// request that 1472 octets of service data carry fits.
inline constexpr size_t WPM_WORK_OCTETS = 4404;
struct wpm_work_t {
  uint32_t words[WPM_WORK_OCTETS / 4];
  uint32_t used;  // words taken
};
// SVC_DECODE_OK, or the reject reason (logged): buffer_overflow when the
// specifications do not fit the work area.
[[nodiscard]] int wpm_decode_service_request(std::span<const uint8_t> data, wpm_work_t *w) noexcept;
// Walks a decoded work area: each call fills the next property's access
// record (object, property, index, value, length, priority); false at the end.
struct wpm_cursor_t {
  uint32_t at;
  uint32_t left;  // properties left of the current object
  uint32_t object_id;
};
[[nodiscard]] bool wpm_next(const wpm_work_t *w, std::span<const uint8_t> data, wpm_cursor_t *c,
                            property_access_t *a) noexcept;

// Both list services' request: the access record's data is the list's
// contents. SVC_DECODE_OK, or the reject reason (0 for a null pointer).
[[nodiscard]] int mle_decode_service_request(const uint8_t *data, uint32_t length, property_access_t *a) noexcept;
// The list services' Error form: class, code and [1] the first failed element.
[[nodiscard]] int list_element_error_encode(std::span<uint8_t> out, uint8_t invoke_id, const property_access_t *a,
                                            const list_op_t *op) noexcept;

// ---- COV notifications: encoders for the notifier, received ones -----------------

struct object_t;
// Head of a COV notification into b from its data: confirmed 0x00, octets 1
// and 2 left to the transaction state machine, octet 3 = 1; unconfirmed
// 0x10 0x02. Then [0] process, [1] the device's identifier, [2] the object,
// [3] time remaining and opening [4]; b's length is set. False when it does
// not fit b's limit (or for a null argument, logged).
[[nodiscard]] bool cov_notify_encode_init(const object_t *device, buf_t *b, bool confirmed, uint32_t process_id,
                                          uint32_t time_remaining, uint32_t monitored_id) noexcept;
// Appends closing [4]; whether the PDU still lies within b's limit.
[[nodiscard]] bool cov_notify_encode_end(buf_t *b) noexcept;

// A received notification's values: their positions in the service data.
inline constexpr uint32_t COV_NOTIFY_VALUES_MAX = 364;
struct cov_notify_value_t {
  uint32_t property;
  uint16_t offset;  // of the value's octets inside [2]
  uint16_t length;
  uint32_t array_index;  // 0xFFFFFFFF: none
};
struct cov_notify_data_t {
  uint32_t process_id;
  uint32_t device_instance;
  uint32_t monitored_id;
  uint32_t time_remaining;
  const uint8_t *data;
  uint16_t count;
  cov_notify_value_t values[COV_NOTIFY_VALUES_MAX];
};
// SVC_DECODE_OK, else the reject reason (logged); buffer_overflow for more
// values than the record holds.
[[nodiscard]] int cov_notify_decode_service_request(std::span<const uint8_t> data, cov_notify_data_t *n) noexcept;
// Unconfirmed (choice 2): checked, nothing answered; confirmed (choice 1):
// a refusal gets a Reject, a good one the Error unknown-subscription.
void handler_ucov_notification(app_layer_t *layer, std::span<const uint8_t> data, buf_t *reply,
                               const bacnet_address_t *src) noexcept;
void handler_ccov_notification(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                               const bacnet_address_t *src) noexcept;

// ---- shared client codecs -------------------------------------------------------------

// Class and code of an Error PDU's data (after the service choice): two
// application enumerations over the whole length. Octets consumed, or -1 (logged).
[[nodiscard]] int bacerror_decode_class_code(const uint8_t *data, uint32_t len, uint32_t *err_class,
                                             uint32_t *err_code) noexcept;
// ConfirmedPrivateTransfer request header: 0x00, octets 1 and 2 left to the
// transaction state machine, choice 18, [0] vendor identifier, [1] service
// number; the caller appends [2]. bytes must hold 4 + 2 * 5 octets. The
// length, or -EINVAL for no bytes.
[[nodiscard]] int pt_encode_apdu(uint8_t *bytes, uint32_t vendor_id, uint32_t service) noexcept;
