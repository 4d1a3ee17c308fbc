// Names of BACnet enumeration values: constexpr tables indexed by value.
#include "app/enum_text.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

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

// A table's names packed at compile time into one block of text with an
// offset per value: no pointer per name, which in a position-independent
// program is initialised data and a relocation each. The pointer tables are
// only read by the compiler.
template <size_t N>
constexpr size_t _text_size(const char *const (&table)[N]) {
  size_t n = 0;
  for (const char *s : table)
    if (s) n += std::char_traits<char>::length(s) + 1;
  return n;
}

template <size_t N, size_t Size>
struct packed_names {
  using offset_t = std::conditional_t<(Size < UINT16_MAX), uint16_t, uint32_t>;
  static constexpr offset_t k_none = std::numeric_limits<offset_t>::max();
  char text[Size];
  offset_t at[N];

  const char *get(uint32_t v) const noexcept { return v < N && at[v] != k_none ? text + at[v] : nullptr; }
};

template <size_t Size, size_t N>
constexpr packed_names<N, Size> _pack(const char *const (&table)[N]) {
  packed_names<N, Size> p{};
  size_t pos = 0;
  for (size_t i = 0; i < N; i++) {
    if (!table[i]) {
      p.at[i] = p.k_none;
      continue;
    }
    p.at[i] = static_cast<typename packed_names<N, Size>::offset_t>(pos);
    for (const char *c = table[i]; *c; c++) p.text[pos++] = *c;
    p.text[pos++] = '\0';
  }
  return p;
}

constexpr auto k_confirmed = _pack<_text_size(confirmed_names)>(confirmed_names);
constexpr auto k_unconfirmed = _pack<_text_size(unconfirmed_names)>(unconfirmed_names);
constexpr auto k_object_type = _pack<_text_size(object_type_names)>(object_type_names);
constexpr auto k_error_class = _pack<_text_size(error_class_names)>(error_class_names);
constexpr auto k_error_code = _pack<_text_size(error_code_names)>(error_code_names);
constexpr auto k_reject = _pack<_text_size(reject_names)>(reject_names);
constexpr auto k_abort = _pack<_text_size(abort_names)>(abort_names);
constexpr auto k_property = _pack<_text_size(property_names)>(property_names);
constexpr auto k_vendor = _pack<_text_size(vendor_names)>(vendor_names);

// The table's text, or the value formatted as reserved below `proprietary`
// and as proprietary from it.
template <class Table>
const char *_name(const Table &table, uint32_t v, uint32_t proprietary) noexcept {
  if (const char *name = table.get(v)) return name;
  return enum_text_format(v < proprietary ? "reserved(%u)" : "proprietary(%u)", v);
}

template <class Table>
const char *_name_or_unknown(const Table &table, uint32_t v) noexcept {
  if (const char *name = table.get(v)) return name;
  return enum_text_format("unknown(%u)", v);
}

}  // namespace

const char *enum_text_confirmed_service(uint32_t v) noexcept { return _name_or_unknown(k_confirmed, v); }
const char *enum_text_unconfirmed_service(uint32_t v) noexcept { return _name_or_unknown(k_unconfirmed, v); }
const char *enum_text_object_type(uint32_t v) noexcept { return _name(k_object_type, v, 128); }
const char *enum_text_error_class(uint32_t v) noexcept { return _name(k_error_class, v, 64); }
const char *enum_text_error_code(uint32_t v) noexcept { return _name(k_error_code, v, 256); }
const char *enum_text_reject_reason(uint32_t v) noexcept { return _name(k_reject, v, 64); }
const char *enum_text_abort_reason(uint32_t v) noexcept { return _name(k_abort, v, 64); }
const char *enum_text_vendor(uint32_t v) noexcept { return _name_or_unknown(k_vendor, v); }

const char *enum_text_property(uint32_t v) noexcept {
  if (const char *name = k_property.get(v)) return name;
  return enum_text_format(v >= 512 && v <= 4194303 ? "proprietary(%u)" : "reserved(%u)", v);
}

const char *enum_text_format(const char *format, uint32_t v) noexcept {
  constexpr size_t size = 32;
  char *text = text_ring_alloc(size);
  if (!text) return "";
  std::snprintf(text, size, format, v);
  return text;
}
