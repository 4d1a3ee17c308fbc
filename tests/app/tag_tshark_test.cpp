// Cross-check with an independent dissector: values written by the tag
// encoders go out as the Present_Value of ReadProperty-ACKs in BACnet/IP
// packets (text2pcap), and tshark must read the same values without any
// malformed-packet or error report.
#include "app/tag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tshark_capture.h"

namespace {

using tshark_test::bytes;
using tshark_test::capture;
using tshark_test::run;

struct shown {
  const char *field;     // tshark field holding the value
  std::string expected;  // as tshark prints it
  std::function<int(std::span<uint8_t>)> enc;
};

// BVLC + NPDU + ReadProperty-ACK of analog-value `instance`, Present_Value, with `value` inside [3].
bytes rp_ack(uint32_t instance, const bytes &value) {
  uint8_t head[32] = {0x30, 0x01, 0x0C};
  size_t n = 3;
  n += size_t(encode_context_object_id({head + n, 32 - n}, 0, object_id(2, instance)));
  n += size_t(encode_context_enumerated({head + n, 32 - n}, 1, 85));
  n += size_t(encode_opening_tag({head + n, 32 - n}, 3));
  bytes apdu(head, head + n);
  apdu.insert(apdu.end(), value.begin(), value.end());
  uint8_t close[2];
  apdu.insert(apdu.end(), close, close + encode_closing_tag(close, 3));
  bytes pkt = {0x81, 0x0A, 0, 0, 0x01, 0x00};
  // Appended one by one: GCC 12 finds a false bounds fault in the range insert.
  std::copy(apdu.begin(), apdu.end(), std::back_inserter(pkt));
  pkt[2] = uint8_t(pkt.size() >> 8);
  pkt[3] = uint8_t(pkt.size());
  return pkt;
}

// BVLC Original-Broadcast + NPDU around an APDU.
bytes broadcast(const bytes &apdu) {
  bytes pkt = {0x81, 0x0B, 0, uint8_t(apdu.size() + 6), 0x01, 0x00};
  pkt.insert(pkt.end(), apdu.begin(), apdu.end());
  return pkt;
}

TEST(TagTshark, EncodedValuesDecodeAlike) {
  const std::string text(300, 'k');
  const uint8_t flags = 0x50;  // in-alarm, overridden
  const std::vector<shown> table = {
      {"bacapp.present_value.real", "72.5", [](auto o) { return encode_application_real(o, 72.5f); }},
      {"bacapp.present_value.double", "-0.125", [](auto o) { return encode_application_double(o, -0.125); }},
      {"bacapp.present_value.uint", "0", [](auto o) { return encode_application_unsigned(o, 0); }},
      {"bacapp.present_value.uint", "256", [](auto o) { return encode_application_unsigned(o, 256); }},
      {"bacapp.present_value.uint", "4294967295", [](auto o) { return encode_application_unsigned(o, 0xFFFFFFFF); }},
      {"bacapp.present_value.int", "-129", [](auto o) { return encode_application_signed(o, -129); }},
      {"bacapp.present_value.int", "-2147483648", [](auto o) { return encode_application_signed(o, INT32_MIN); }},
      {"bacapp.present_value.enum_index", "3", [](auto o) { return encode_application_enumerated(o, 3); }},
      {"bacapp.present_value.boolean", "1", [](auto o) { return encode_application_boolean(o, true); }},
      {"bacapp.present_value.char_string", text, [&](auto o) { return encode_application_text(o, text); }},
      {"bacapp.present_value.char_string", "", [](auto o) { return encode_application_text(o, ""); }},
      // tshark shows the octet string field with its tag header.
      {"bacapp.present_value.octet_string", "65050102030405",
       [](auto o) {
         const uint8_t b[] = {1, 2, 3, 4, 5};
         return encode_application_octet_string(o, b);
       }},
      {"bacapp.present_value.bit_string", "FTFT", [&](auto o) { return encode_application_bits(o, &flags, 4); }},
      {"bacapp.present_value.null", "NULL", [](auto o) { return encode_application_null(o); }},
  };

  std::vector<bytes> pkts;
  for (const auto &c : table) {
    uint8_t value[400];
    const int n = c.enc(value);
    ASSERT_GT(n, 0) << c.field;
    pkts.push_back(rp_ack(uint32_t(1000 + pkts.size()), bytes(value, value + n)));
  }
  capture cap(pkts);
  const std::string &pcap = cap.pcap;

  // No packet is malformed or carries an error-level note.
  EXPECT_EQ(run("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null"), "");
  // One run for every frame: the instance, then each value field.
  std::vector<std::string> fields;
  std::string cmd = "tshark -r " + pcap + " -T fields -E separator=';' -e bacapp.instance_number";
  for (const auto &c : table)
    if (std::find(fields.begin(), fields.end(), c.field) == fields.end()) {
      fields.push_back(c.field);
      cmd += std::string(" -e ") + c.field;
    }
  const std::string out = run(cmd + " 2>/dev/null");
  size_t pos = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].field);
    const size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> cols;
    for (size_t a = pos, b; a <= end; a = b + 1) {
      b = out.find(';', a);
      if (b == std::string::npos || b > end) b = end;
      cols.push_back(out.substr(a, b - a));
    }
    pos = end + 1;
    ASSERT_EQ(cols.size(), fields.size() + 1);
    EXPECT_EQ(cols[0], std::to_string(1000 + i));
    const size_t col = size_t(std::find(fields.begin(), fields.end(), table[i].field) - fields.begin()) + 1;
    std::string value = cols[col];
    std::erase(value, ',');  // long strings are shown in pieces
    EXPECT_EQ(value, table[i].expected);
  }
}

TEST(TagTshark, IAmAndTimeSynchronization) {
  uint8_t b[64];
  size_t n = 0;
  b[n++] = 0x10;
  b[n++] = 0x00;  // I-Am
  n += size_t(encode_application_object_id({b + n, sizeof b - n}, object_id(8, 4194302)));
  n += size_t(encode_application_unsigned({b + n, sizeof b - n}, 1476));
  n += size_t(encode_application_enumerated({b + n, sizeof b - n}, 3));
  n += size_t(encode_application_unsigned({b + n, sizeof b - n}, 1441));
  const bytes iam(b, b + n);
  n = 0;
  b[n++] = 0x10;
  b[n++] = 0x06;  // TimeSynchronization
  const bacnet_date_t date{2026, 12, 19, 6};
  const bacnet_time_t time{23, 59, 58, 99};
  n += size_t(encode_application_date({b + n, sizeof b - n}, &date));
  n += size_t(encode_application_time({b + n, sizeof b - n}, &time));
  const bytes sync(b, b + n);
  capture cap({broadcast(iam), broadcast(sync)});

  EXPECT_EQ(run("tshark -r " + cap.pcap + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null"), "");
  EXPECT_EQ(run("tshark -r " + cap.pcap + " -Y 'frame.number == 1' -T fields -E separator=';' "
                "-e bacapp.instance_number -e bacapp.vendor_identifier 2>/dev/null"),
            "4194302;1441\n");
  const std::string text = run("tshark -r " + cap.pcap + " -Y 'frame.number == 2' -V 2>/dev/null");
  EXPECT_NE(text.find("Date: December 19, 2026, (Day of Week = Saturday)"), std::string::npos) << text;
  EXPECT_NE(text.find("= 23:59:58.99"), std::string::npos) << text;
}

}  // namespace
