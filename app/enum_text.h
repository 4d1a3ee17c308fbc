// Names of BACnet enumeration values for log lines and MIB texts. A known
// value gives a constant text; any other a "reserved(%u)", "proprietary(%u)"
// or "unknown(%u)" text in the transient text ring, valid until 8 KB more of
// transient texts have been handed out: use it at once, never keep it.
#pragma once

#include <cstdint>

[[nodiscard]] const char *enum_text_confirmed_service(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_unconfirmed_service(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_object_type(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_property(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_error_class(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_error_code(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_reject_reason(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_abort_reason(uint32_t v) noexcept;
[[nodiscard]] const char *enum_text_vendor(uint32_t v) noexcept;

// The value printed with a one-%u format into 32 octets of the text ring
// (at most 31 characters and a NUL).
[[nodiscard]] const char *enum_text_format(const char *format, uint32_t v) noexcept;
