// Enumeration texts at each table's thresholds, and the reject, abort and
// error-class names against tshark's value strings.
#include "app/enum_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using lookup = const char *(*)(uint32_t) noexcept;

TEST(EnumText, NamesAndThresholds) {
  struct {
    lookup f;
    uint32_t v;
    const char *text;
  } const table[] = {
      {enum_text_confirmed_service, 0, "acknowledge_alarm"},
      {enum_text_confirmed_service, 12, "read_property"},
      {enum_text_confirmed_service, 33, "audit_log_query"},
      {enum_text_confirmed_service, 34, "unknown(34)"},
      {enum_text_unconfirmed_service, 8, "who_is"},
      {enum_text_unconfirmed_service, 14, "you_are"},
      {enum_text_unconfirmed_service, 15, "unknown(15)"},
      {enum_text_object_type, 8, "device"},
      {enum_text_object_type, 20, "trendlog"},
      {enum_text_object_type, 62, "audit_reporter"},
      {enum_text_object_type, 63, "reserved(63)"},
      {enum_text_object_type, 127, "reserved(127)"},
      {enum_text_object_type, 128, "proprietary(128)"},
      {enum_text_object_type, 1023, "proprietary(1023)"},
      {enum_text_property, 0, "acked_transitions"},
      {enum_text_property, 18, "blank_1"},
      {enum_text_property, 85, "present_value"},
      {enum_text_property, 73, "number_of_apdu_retries"},
      {enum_text_property, 193, "align_intervals"},
      {enum_text_property, 194, "reserved(194)"},
      {enum_text_property, 201, "reserved(201)"},
      {enum_text_property, 207, "node_subtype"},
      {enum_text_property, 217, "reserved(217)"},
      {enum_text_property, 243, "reserved(243)"},
      {enum_text_property, 325, "reserved(325)"},
      {enum_text_property, 371, "property_list"},
      {enum_text_property, 392, "time_of_strike_count_reset"},
      {enum_text_property, 393, "reserved(393)"},
      {enum_text_property, 511, "reserved(511)"},
      {enum_text_property, 512, "proprietary(512)"},
      {enum_text_property, 4194303, "proprietary(4194303)"},
      {enum_text_property, 4194304, "reserved(4194304)"},
      {enum_text_property, 0xFFFFFFFF, "reserved(4294967295)"},  // a negative value
      {enum_text_error_class, 7, "communication"},
      {enum_text_error_class, 8, "reserved(8)"},
      {enum_text_error_class, 64, "proprietary(64)"},
      {enum_text_error_code, 0, "other"},
      {enum_text_error_code, 26, "password_failure"},
      {enum_text_error_code, 31, "unknown_object"},
      {enum_text_error_code, 32, "unknown_property"},
      {enum_text_error_code, 33, "reserved1"},
      {enum_text_error_code, 50, "property_is_not_an_array"},
      {enum_text_error_code, 51, "abort_buffer_overflow"},
      {enum_text_error_code, 56, "abort_other"},
      {enum_text_error_code, 59, "reject_buffer_overflow"},
      {enum_text_error_code, 69, "reject_other"},
      {enum_text_error_code, 79, "unknown_subscription"},
      {enum_text_error_code, 123, "abort_apdu_too_long"},
      {enum_text_error_code, 127, "abort_window_size_out_of_range"},
      {enum_text_error_code, 135, "abort_insufficient_security"},
      {enum_text_error_code, 136, "abort_security_error"},
      {enum_text_error_code, 137, "reserved(137)"},
      {enum_text_error_code, 256, "proprietary(256)"},
      {enum_text_reject_reason, 9, "unrecognized_service"},
      {enum_text_reject_reason, 10, "reserved(10)"},
      {enum_text_reject_reason, 64, "proprietary(64)"},
      {enum_text_abort_reason, 11, "apdu_too_long"},
      {enum_text_abort_reason, 12, "reserved(12)"},
      {enum_text_abort_reason, 63, "reserved(63)"},
      {enum_text_abort_reason, 64, "proprietary(64)"},
      {enum_text_vendor, 0, "ASHRAE"},
      {enum_text_vendor, 1, "NIST"},
      {enum_text_vendor, 1369, "CleanAir.ai Corporation"},
      {enum_text_vendor, 1394, "Iion Systems ApS"},
      {enum_text_vendor, 1395, "unknown(1395)"},
      {enum_text_vendor, 1400, "unknown(1400)"},
      {enum_text_vendor, 1440, "Aelsys"},
      {enum_text_vendor, 1441, "unknown(1441)"},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(c.f(c.v), c.text);
  }
}

TEST(EnumText, FormattedTextsAreTruncatedAndConstantsStayPut) {
  EXPECT_STREQ(enum_text_format("%u and a long tail of text that does not fit", 7),
               "7 and a long tail of text that ");
  const char *name = enum_text_confirmed_service(12);
  for (uint32_t i = 0; i < 1000; ++i) (void)enum_text_object_type(200 + i);
  EXPECT_STREQ(name, "read_property");
}

// tshark's value strings of one field: number -> text in our spelling.
std::map<uint32_t, std::string> tshark_values(const char *field) {
  std::map<uint32_t, std::string> out;
  FILE *p = popen("tshark -G values 2>/dev/null", "r");
  if (!p) return out;
  char line[512];
  const std::string prefix = std::string("V\t") + field + "\t";
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind(prefix, 0) != 0) continue;
    s = s.substr(prefix.size());
    const size_t tab = s.find('\t');
    std::string text = s.substr(tab + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char &c : text)
      if (c == '-') c = '_';
    out[uint32_t(std::stoul(s.substr(0, tab)))] = text;
  }
  pclose(p);
  return out;
}

TEST(EnumText, ReasonsAndClassesMatchTshark) {
  struct {
    const char *field;
    lookup f;
    size_t count;
  } const table[] = {
      {"bacapp.reject_reason", enum_text_reject_reason, 10},
      {"bacapp.abort_reason", enum_text_abort_reason, 12},
      {"bacapp.error_class", enum_text_error_class, 8},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.field);
    const auto values = tshark_values(t.field);
    ASSERT_EQ(values.size(), t.count);
    for (const auto &[v, text] : values) EXPECT_EQ(t.f(v), text) << v;
  }
}

}  // namespace
