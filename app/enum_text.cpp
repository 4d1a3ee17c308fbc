// Names of BACnet enumeration values: constexpr tables indexed by value.
#include "app/enum_text.h"

#include <cstdio>
#include <iterator>

#include "platform/util.h"

namespace {

#include "app/enum_text_std.inc"
#include "app/enum_text_vendor.inc"

constexpr const char *confirmed_names[] = {
    "acknowledge_alarm", "cov_notification", "event_notification", "get_alarm_summary",
    "get_enrollment_summary", "subscribe_cov", "atomic_read_file", "atomic_write_file",
    "add_list_element", "remove_list_element", "create_object", "delete_object",
    "read_property", "read_prop_conditional", "read_prop_multiple", "write_property",
    "write_prop_multiple", "device_communication_control", "private_transfer", "text_message",
    "reinitialize_device", "vt_open", "vt_close", "vt_data",
    "authenticate", "request_key", "read_range", "life_safety_operation",
    "subscribe_cov_property", "get_event_information", "subscribe_cov_property_multiple",
    "cov_notification_multiple", "audit_notification", "audit_log_query",
};
static_assert(std::size(confirmed_names) == 34);

constexpr const char *unconfirmed_names[] = {
    "i_am", "i_have", "cov_notification", "event_notification", "private_transfer",
    "text_message", "time_synchronization", "who_has", "who_is", "utc_time_synchronization",
    "write_group", "cov_notification_multiple", "audit_notification", "who_am_i", "you_are",
};
static_assert(std::size(unconfirmed_names) == 15);

constexpr const char *object_type_names[] = {
    "analog_input", "analog_output", "analog_value", "binary_input", "binary_output",
    "binary_value", "calendar", "command", "device", "event_enrollment",
    "file", "group", "loop", "multi_state_input", "multi_state_output",
    "notification_class", "program", "schedule", "averaging", "multi_state_value",
    "trendlog", "life_safety_point", "life_safety_zone", "accumulator", "pulse_converter",
    "event_log", "global_group", "trend_log_multiple", "load_control", "structured_view",
    "access_door", "timer", "access_credential", "access_point", "access_rights",
    "access_user", "access_zone", "credential_data_input", "network_security", "bitstring_value",
    "characterstring_value", "date_pattern_value", "date_value", "datetime_pattern_value",
    "datetime_value", "integer_value", "large_analog_value", "octetstring_value",
    "positive_integer_value", "time_pattern_value", "time_value", "notification_forwarder",
    "alert_enrollment", "channel", "lighting_output", "binary_lighting_output", "network_port",
    "elevator_group", "escalator", "lift", "staging", "audit_log", "audit_reporter",
};
static_assert(std::size(object_type_names) == 63);

constexpr const char *error_class_names[] = {
    "device", "object", "property", "resources", "security", "services", "vt", "communication",
};
static_assert(std::size(error_class_names) == 8);

constexpr const char *reject_names[] = {
    "other", "buffer_overflow", "inconsistent_parameters", "invalid_parameter_data_type",
    "invalid_tag", "missing_required_parameter", "parameter_out_of_range", "too_many_arguments",
    "undefined_enumeration", "unrecognized_service",
};
static_assert(std::size(reject_names) == 10);

constexpr const char *abort_names[] = {
    "other", "buffer_overflow", "invalid_apdu_in_this_state", "preempted_by_higher_priority_task",
    "segmentation_not_supported", "security_error", "insufficient_security",
    "window_size_out_of_range", "application_exceeded_reply_time", "out_of_resources",
    "tsm_timeout", "apdu_too_long",
};
static_assert(std::size(abort_names) == 12);

static_assert(std::size(property_names) == 393);
static_assert(std::size(error_code_names) == 137);
static_assert(std::size(vendor_names) == 1441);

// The table's text, or the value formatted as reserved below `proprietary`
// and as proprietary from it.
template <size_t N>
const char *_name(const char *const (&table)[N], uint32_t v, uint32_t proprietary) noexcept {
  if (v < N && table[v]) return table[v];
  return enum_text_format(v < proprietary ? "reserved(%u)" : "proprietary(%u)", v);
}

template <size_t N>
const char *_name_or_unknown(const char *const (&table)[N], uint32_t v) noexcept {
  if (v < N && table[v]) return table[v];
  return enum_text_format("unknown(%u)", v);
}

}  // namespace

const char *enum_text_confirmed_service(uint32_t v) noexcept { return _name_or_unknown(confirmed_names, v); }
const char *enum_text_unconfirmed_service(uint32_t v) noexcept { return _name_or_unknown(unconfirmed_names, v); }
const char *enum_text_object_type(uint32_t v) noexcept { return _name(object_type_names, v, 128); }
const char *enum_text_error_class(uint32_t v) noexcept { return _name(error_class_names, v, 64); }
const char *enum_text_error_code(uint32_t v) noexcept { return _name(error_code_names, v, 256); }
const char *enum_text_reject_reason(uint32_t v) noexcept { return _name(reject_names, v, 64); }
const char *enum_text_abort_reason(uint32_t v) noexcept { return _name(abort_names, v, 64); }
const char *enum_text_vendor(uint32_t v) noexcept { return _name_or_unknown(vendor_names, v); }

const char *enum_text_property(uint32_t v) noexcept {
  if (v < std::size(property_names) && property_names[v]) return property_names[v];
  return enum_text_format(v >= 512 && v <= 4194303 ? "proprietary(%u)" : "reserved(%u)", v);
}

const char *enum_text_format(const char *format, uint32_t v) noexcept {
  constexpr size_t size = 32;
  char *text = text_ring_alloc(size);
  if (!text) return "";
  std::snprintf(text, size, format, v);
  return text;
}
