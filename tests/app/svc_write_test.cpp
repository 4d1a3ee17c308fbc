// Write services through their handlers: {request, reply} tables against a
// device's writable properties, WritePropertyMultiple's decode-then-write
// (nothing written on a malformed request, earlier writes kept on a late
// failure), its work-area limit, and the list services' first failed element.
#include <gtest/gtest.h>

#include "app/svc.h"
#include "app/tsm.h"
#include "app_fixture.h"
#include "svc_fixture.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

constexpr uint32_t k_list_prop = 512;

// A list writer that takes elements until the second one, which it refuses.
int _list_writer(object_t *, property_access_t *a, list_op_t *op) noexcept {
  if (!op) return PROP_ERROR;
  op->first_failed_element = 2;
  return prop_error(a, error_class::services, error_code::list_element_not_found);
}
int _list_reader(object_t *, property_access_t *a, read_range_t *range) noexcept {
  return prop_read_array(a, range, 0, 1, nullptr, nullptr);
}

object_cls_t *list_class() {
  static object_cls_t *cls = [] {
    object_cls_t *c = object_cls_create();
    c->type = 1000 & OBJECT_TYPE_MAX;
    property_handler_t *h = object_cls_property_extend(c, k_list_prop, prop_group_t::optional);
    h->key |= PROP_FLAG_LIST;
    h->reader = _list_reader;
    h->writer = _list_writer;
    return c;
  }();
  return cls;
}

class WriteServices : public ::testing::Test {
 protected:
  void SetUp() override {
    tsm_set_apdu_timeout(3000);
    tsm_set_apdu_retries(3);
    ASSERT_NE(l_.add_device(260, "dev"), nullptr);
    ASSERT_NE(l_.add(list_class(), 1, "list"), nullptr);
  }
  TestLayer l_;
};

TEST_F(WriteServices, RequestsAndReplies) {
  const svc_case_t cases[] = {
      {"WP APDU_Timeout", handler_write_property, 15, "0C02000104 190B 3E 221388 3F", "20010F"},
      {"WP with priority", handler_write_property, 15, "0C02000104 190B 3E 221388 3F 4908", "20010F"},
      {"WP priority 0", handler_write_property, 15, "0C02000104 190B 3E 221388 3F 4900", "600106"},
      {"WP priority 17", handler_write_property, 15, "0C02000104 190B 3E 221388 3F 4911", "600106"},
      {"WP unclosed value", handler_write_property, 15, "0C02000104 190B 3E 221388", "600104"},
      {"WP octet after priority", handler_write_property, 15, "0C02000104 190B 3E 221388 3F 4910 00", "600107"},
      {"WP nine octets", handler_write_property, 15, "0C02000104 190B 3E 21", "600105"},
      {"WP index 0xFFFFFFFF", handler_write_property, 15, "0C02000104 190B 2CFFFFFFFF 3E 2101 3F", "600106"},
      {"WP bad object tag", handler_write_property, 15, "1C02000104 190B 3E 2101 3F", "600104"},
      {"WP nothing for the value", handler_write_property, 15, "0C02000104 190B 29 01 0000", "600104"},
      // The wildcard instance is taken as it is: no such device.
      {"WP wildcard device", handler_write_property, 15, "0C023FFFFF 190B 3E 221388 3F", "50010F 9101 911F"},
      {"WP Property_List", handler_write_property, 15, "0C02000104 1A0173 3E 2101 3F", "50010F 9102 9128"},
      {"WP System_Status 2", handler_write_property, 15, "0C02000104 1970 3E 9102 3F", "50010F 9102 912D"},
      {"WP wrong value type", handler_write_property, 15, "0C02000104 190B 3E 9101 3F", "50010F 9102 9109"},
      {"WPM one write", handler_write_property_multiple, 16, "0C02000104 1E 090B 2E 221388 2F 1F", "200110"},
      {"WPM empty", handler_write_property_multiple, 16, "", "600105"},
      {"WPM priority 0", handler_write_property_multiple, 16, "0C02000104 1E 090B 2E 221388 2F 3900 1F", "600106"},
      {"WPM index 0xFFFFFFFF", handler_write_property_multiple, 16, "0C02000104 1E 090B 1CFFFFFFFF 2E 2101 2F 1F",
       "600106"},
      {"WPM value without a closing [1]", handler_write_property_multiple, 16, "0C02000104 1E 090B 2E 2101 2F",
       "600104"},
      {"WPM failure names the index", handler_write_property_multiple, 16, "0C02000104 1E 094C 1901 2E 2101 2F 1F",
       "500110 0E 9102 9128 0F 1E 0C02000104 194C 2901 1F"},
      {"AddListElement to a read-only list", handler_add_list_element, 8, "0C02000104 191E 3E C400000001 3F",
       "500108 0E 9102 9128 0F 1900"},
      {"RemoveListElement of a non-list", handler_del_list_element, 9, "0C02000104 190B 3E 2101 3F",
       "500109 0E 9105 9116 0F 1900"},
      {"AddListElement refused at element 2", handler_add_list_element, 8, "0CFA000001 1A0200 3E 2101 2102 3F",
       "500108 0E 9105 9151 0F 1902"},
      {"AddListElement octet left over", handler_add_list_element, 8, "0CFA000001 1A0200 3E 2101 3F 00", "600107"},
      {"AddListElement unclosed", handler_add_list_element, 8, "0CFA000001 1A0200 3E 2101 2102", "600104"},
      {"AddListElement short", handler_add_list_element, 8, "0CFA000001 1A0200", "600105"},
      {"AddListElement index 0xFFFFFFFF", handler_add_list_element, 8, "0CFA000001 1A0200 2CFFFFFFFF 3E 2101 3F",
       "600106"},
  };
  expect_replies(l_.get(), cases);
  EXPECT_EQ(tsm_get_apdu_timeout(), 5000u);
}

TEST_F(WriteServices, PriorityFailuresLogTheirLine) {
  const svc_case_t cases[] = {
      {"WPM priority cut short", handler_write_property_multiple, 16, "0C02000104 1E 090B 2E 221388 2F 39", "600104",
       "[WARN]wpm_decode_service_request: invalid priority\r\n"},
      {"WP priority cut short", handler_write_property, 15, "0C02000104 190B 3E 221388 3F 49", "600105",
       "[WARN]wp_decode_service_request: missing required parameter\r\n"},
  };
  expect_replies(l_.get(), cases);
}

TEST_F(WriteServices, MultipleWritesInOrderAndKeepsEarlierOnes) {
  // A malformed third specification: nothing is written.
  EXPECT_EQ(call(handler_write_property_multiple, l_.get(), 16,
                 hex("0C02000104 1E 090B 2E 221388 2F 0949 2E 2105 2F 0970 2E 9100 1F")),
            hex("600104"));
  EXPECT_EQ(tsm_get_apdu_timeout(), 3000u);
  EXPECT_EQ(tsm_get_apdu_retries(), 3u);
  // A writer failure at the third: the first two stay written, the error names the third.
  EXPECT_EQ(to_hex(call(handler_write_property_multiple, l_.get(), 16,
                        hex("0C02000104 1E 090B 2E 221388 2F 0949 2E 2105 2F 0970 2E 9102 2F 1F"))),
            to_hex(hex("500110 0E 9102 912D 0F 1E 0C02000104 1970 1F")));
  EXPECT_EQ(tsm_get_apdu_timeout(), 5000u);
  EXPECT_EQ(tsm_get_apdu_retries(), 5u);
  // Two objects: the failure in the second names its object.
  EXPECT_EQ(to_hex(call(handler_write_property_multiple, l_.get(), 16,
                        hex("0C02000104 1E 0949 2E 2107 2F 1F 0C00000009 1E 0955 2E 4400000000 2F 1F"))),
            to_hex(hex("500110 0E 9101 911F 0F 1E 0C00000009 1955 1F")));
  EXPECT_EQ(tsm_get_apdu_retries(), 7u);
}

TEST_F(WriteServices, WorkAreaBoundForTheLargestRequests) {
  // One object (to a missing one, so the first write fails) with n
  // four-octet specifications: 1472 octets of service data carry 366.
  auto request = [](size_t n) {
    bytes rq = hex("0C00000009 1E");
    for (size_t i = 0; i < n; ++i)
      for (uint8_t b : {0x09, 0x55, 0x2E, 0x2F}) rq.push_back(b);
    rq.push_back(0x1F);
    return rq;
  };
  const bytes fits = request(366);
  ASSERT_LE(fits.size(), 1472u);
  EXPECT_EQ(to_hex(call(handler_write_property_multiple, l_.get(), 16, fits)),
            to_hex(hex("500110 0E 9101 911F 0F 1E 0C00000009 1955 1F")));
  // An APDU of 1497 octets: 1493 of service data, more than the work area holds.
  const bytes big = request(371);
  ASSERT_LE(big.size(), 1493u);
  EXPECT_EQ(call(handler_write_property_multiple, l_.get(), 16, big), hex("600101"));
}

TEST_F(WriteServices, RepliesNeverPastTheirRoom) {
  const bytes rq = hex("0C02000104 1E 094C 1901 2E 2101 2F 1F");
  const bytes full = call(handler_write_property_multiple, l_.get(), 16, rq);
  for (size_t room = 0; room < full.size(); ++room)
    EXPECT_TRUE(call(handler_write_property_multiple, l_.get(), 16, rq, room).empty()) << room;
}

}  // namespace
