// Address binding cache on a driven wheel behind a two-port router whose
// test ports record the Who-Is requests the cache sends: learning, the
// override and conflict rules, look-ups with their back-off and expiry,
// least-recently-used dropping, and the dense pool behind
// Device_Address_Binding across several pages.
#include "app/address.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/object.h"
#include "datalink/vbus.h"
#include "network/routing_fixture.h"
#include "platform/fail_alloc_test_util.h"
#include "platform/json.h"

namespace {

using namespace rt_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

bacnet_address_t at(uint16_t net, std::initializer_list<uint8_t> mac) {
  bacnet_address_t a{net, static_cast<uint8_t>(mac.size()), {}};
  size_t i = 0;
  for (uint8_t b : mac) a.mac[i++] = b;
  return a;
}

struct binding_t {
  uint32_t instance;
  uint16_t net;
  bytes mac;
  bool operator==(const binding_t &) const = default;
};

// Device_Address_Binding read whole and decoded.
std::vector<binding_t> bindings() {
  std::vector<uint8_t> room(20000);
  property_access_t a{};
  a.object_id = object_id(OBJECT_DEVICE, 1);
  a.property = PROP_DEVICE_ADDRESS_BINDING;
  a.data = room.data();
  a.room = static_cast<uint32_t>(room.size());
  const int n = read_address_binding(&a, nullptr);
  EXPECT_GE(n, 0);
  std::vector<binding_t> out;
  std::span<const uint8_t> in(room.data(), n > 0 ? static_cast<size_t>(n) : 0);
  while (!in.empty()) {
    uint32_t id = 0, net = 0;
    octetstring_t mac{};
    int k = decode_application_object_id(in, &id);
    if (k < 0) break;
    in = in.subspan(static_cast<size_t>(k));
    if ((k = decode_application_unsigned(in, &net)) < 0) break;
    in = in.subspan(static_cast<size_t>(k));
    if ((k = decode_application_octet_string(in, &mac)) < 0) break;
    in = in.subspan(static_cast<size_t>(k));
    EXPECT_EQ(object_id_type(id), OBJECT_DEVICE);
    out.push_back({object_id_instance(id), static_cast<uint16_t>(net), bytes(mac.bytes, mac.bytes + mac.length)});
  }
  EXPECT_TRUE(in.empty()) << "the list decodes to its end";
  return out;
}

class AddressTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    start_quiet({{1}, {2}});
    init("{}");
  }
  void TearDown() override {
    address_exit();
    RoutingTest::TearDown();
  }
  void init(const char *conf) {
    json_item_t *cfg = json_parse(conf);
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(address_init(cfg), 0);
    json_delete(cfg);
  }
  // The instance's binding as a pure look-up sees it: {result, address}.
  static int peek(uint32_t instance, bacnet_address_t *addr = nullptr, uint16_t *max = nullptr) {
    return query_address_from_device(ADDRESS_CALLER_PEEK, instance, max, addr);
  }
  // The APDUs sent since the last call, each with its NPCI, and the ports.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const sent_t &s : take()) out.push_back(std::to_string(s.port) + ": " + to_hex(s.npdu));
    return out;
  }
};

TEST_F(AddressTest, LearnsOverridesAndRefuses) {
  const bacnet_address_t A = at(1, {5}), B = at(2, {0x0A, 0, 0, 1, 0xBA, 0xC0});
  bacnet_address_t got{};
  uint16_t max = 0;
  ASSERT_EQ(address_add(100, 1476, &A), 0);
  EXPECT_EQ(peek(100, &got, &max), 600);
  EXPECT_TRUE(bacnet_address_equal(&got, &A));
  EXPECT_EQ(max, 1476);

  // Another instance at A takes the address over.
  CaptureStdout();
  ASSERT_EQ(address_add(101, 480, &A), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]address_add: binding instance(100) : net(1) mac(0x:05) override by instance(101) : net(1) "
            "mac(0x:05)\r\n");
  EXPECT_EQ(peek(100), 0);
  EXPECT_EQ(peek(101, nullptr, &max), 600);
  EXPECT_EQ(max, 480);

  // 101 moves to B, where 102 was bound: 102 goes, 101 stays only at B.
  ASSERT_EQ(address_add(102, 206, &B), 0);
  CaptureStdout();
  ASSERT_EQ(address_add(101, 2000, &B), 0);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("binding instance(101) : net(1) mac(0x:05) override by instance(101) : net(2) "
                     "mac(0x:0a000001bac0)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("binding instance(102) : net(2) mac(0x:0a000001bac0) override by instance(101)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("too large max apdu(2000) reported by device(101), truncate it to 1476"), std::string::npos);
  EXPECT_EQ(peek(102), 0);
  EXPECT_EQ(peek(101, &got, &max), 600);
  EXPECT_TRUE(bacnet_address_equal(&got, &B));
  EXPECT_EQ(max, 1476);
  EXPECT_EQ(bindings(), (std::vector<binding_t>{{101, 2, {0x0A, 0, 0, 1, 0xBA, 0xC0}}}));

  // Refusals change nothing.
  const bacnet_address_t bcast = at(1, {}), global = at(65535, {5});
  struct refusal_t {
    uint32_t instance, max;
    const bacnet_address_t *addr;
    int rc;
  } const refusals[] = {
      {103, 40, &A, -EINVAL},         {103, 1476, &bcast, -EINVAL}, {103, 1476, &global, -EINVAL},
      {4194304, 1476, &A, -EINVAL},   {103, 1476, nullptr, -EINVAL},
      {4194303, 1476, &A, 0},  // the unset instance is ignored
  };
  for (const refusal_t &r : refusals) {
    SCOPED_TRACE(r.instance);
    EXPECT_EQ(address_add(r.instance, r.max, r.addr), r.rc);
  }
  address_stats_t st{};
  address_get_stats(&st);
  EXPECT_EQ(st.records, 1u);
  EXPECT_EQ(st.bindings, 1u);
  EXPECT_TRUE(sent().empty()) << "learning sends nothing";
}

TEST_F(AddressTest, LocalDevicesConflictUnlessHeardOnTheBus) {
  const bacnet_address_t A = at(1, {5});
  ASSERT_EQ(address_add(7, 1476, &A), 0);
  CaptureStdout();
  ASSERT_EQ(address_local_add(0, 7), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]address_local_add: binding instance(7) : net(1) mac(0x:05) override by local vbus_mac(0)\r\n");
  EXPECT_EQ(address_local_add(3, 7), -1);
  EXPECT_EQ(address_local_add(3, 4194303), -EINVAL);
  CaptureStdout();
  EXPECT_EQ(address_add(7, 1476, &A), -1);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]address_add: binding conflict to local device instance(7) from net(1) mac(0x:05)\r\n");

  // The router's own device as a virtual device hears it: the bus's network.
  datalink_t *bus = vbus_port_create(nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  bus->net_num = 9;
  const bacnet_address_t on_bus = at(9, {0});
  EXPECT_EQ(address_add(7, 1476, &on_bus), 0);

  bacnet_address_t got{};
  uint16_t max = 0;
  ASSERT_EQ(address_local_add(4, 70), 0);
  EXPECT_EQ(query_address_from_device(0, 70, &max, &got), ADDRESS_LOCAL_DEVICE);
  EXPECT_EQ(got.net, 9);
  EXPECT_EQ(got.mac[0], 4);
  EXPECT_EQ(query_address_from_device(5, 70, &max, &got), ADDRESS_LOCAL_DEVICE);
  EXPECT_EQ(got.net, 0) << "a virtual device sees its neighbours on network 0";
  EXPECT_EQ(query_address_from_device(4, 70, &max, &got), 0) << "queried by self";
  // A binding on the bus's network is stale: the look-up drops it and searches.
  ASSERT_EQ(address_add(71, 1476, &on_bus), 0);
  EXPECT_EQ(query_address_from_device(0, 71, &max, &got), 0);
  EXPECT_EQ(sent().size(), 2u) << "a global Who-Is on both ports";
  EXPECT_EQ(address_local_del(70), 0);
  EXPECT_EQ(address_local_del(70), -1);
  EXPECT_EQ(address_local_del(71), -1) << "pending, not local";
  EXPECT_EQ(address_local_del(7), 0);
  vbus_get_port()->ops.destroy(vbus_get_port());
}

// A bus without a network number yet (0) is no reason to take directly
// attached devices (network 0 too) for virtual ones.
TEST_F(AddressTest, BusWithoutNetworkNumber) {
  datalink_t *bus = vbus_port_create(nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const bacnet_address_t local = at(0, {5});
  ASSERT_EQ(address_add(7, 1476, &local), 0);
  EXPECT_GT(query_address_from_device(0, 7, nullptr, nullptr), 0) << "kept, not dropped as stale";
  ASSERT_EQ(address_local_add(0, 8), 0);
  EXPECT_EQ(address_add(8, 1476, &local), -1) << "still a conflict";
  EXPECT_EQ(address_local_del(8), 0);
  bus->ops.destroy(bus);
}

TEST_F(AddressTest, UnknownDeviceIsSearchedWithBackOff) {
  EXPECT_EQ(peek(100), 0);
  EXPECT_TRUE(sent().empty()) << "a pure look-up sends nothing";
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"0: 01 20 FF FF 00 FF 10 08 09 64 19 64",
                                              "1: 01 20 FF FF 00 FF 10 08 09 64 19 64"}));
  advance(5);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), 0);
  EXPECT_TRUE(sent().empty()) << "within 6 s nothing more";
  advance(1);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), 0);
  EXPECT_EQ(sent().size(), 2u);
  // The I-Am ends the search.
  const bacnet_address_t A = at(2, {9});
  ASSERT_EQ(address_add(100, 480, &A), 0);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), 600);
  EXPECT_TRUE(sent().empty());
  address_stats_t st{};
  address_get_stats(&st);
  EXPECT_EQ(st.records, 1u);
}

TEST_F(AddressTest, ExpiredBindingIsVerifiedThenSearchedAgain) {
  address_exit();
  init(R"({"address_cache_ttl": 120})");
  const bacnet_address_t A = at(1, {5});
  ASSERT_EQ(address_add(100, 1476, &A), 0);
  advance(119);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), 1);
  advance(1);
  bacnet_address_t got{};
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, &got), -120);
  EXPECT_TRUE(bacnet_address_equal(&got, &A)) << "the expired binding is still returned";
  EXPECT_EQ(sent(), (std::vector<std::string>{"0: 01 00 10 08"})) << "a directed Who-Is without limits";
  advance(5);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), -125);
  EXPECT_TRUE(sent().empty());
  advance(1);
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), -126);
  EXPECT_EQ(sent().size(), 1u);
  advance(6);
  CaptureStdout();
  EXPECT_EQ(query_address_from_device(0, 100, nullptr, nullptr), -132);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]query_address_from_device: instance(100) binding timeout\r\n");
  EXPECT_EQ(sent().size(), 2u) << "a global Who-Is";
  EXPECT_EQ(peek(100), 0) << "pending again";
  EXPECT_TRUE(bindings().empty());
}

TEST_F(AddressTest, LeastRecentlyUsedGoesAndPeeksDoNotCount) {
  address_exit();
  init(R"({"address_cache_size": 256})");
  for (uint32_t i = 0; i < 256; ++i) {
    const bacnet_address_t a = at(1, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    ASSERT_EQ(address_add(1000 + i, 1476, &a), 0);
  }
  EXPECT_GT(peek(1000), 0);  // the oldest, seen without counting as a use
  EXPECT_GT(query_address_from_device(0, 1001, nullptr, nullptr), 0);  // a use
  const bacnet_address_t a = at(2, {1}), b = at(2, {2});
  ASSERT_EQ(address_add(2000, 1476, &a), 0);
  EXPECT_EQ(peek(1000), 0) << "the 257th device drops the least recently used";
  ASSERT_EQ(address_add(2001, 1476, &a), 0);  // takes 2000's address: nothing dropped
  EXPECT_GT(peek(1002), 0);
  ASSERT_EQ(address_add(2002, 1476, &b), 0);
  EXPECT_EQ(peek(1002), 0);
  EXPECT_GT(peek(1001), 0) << "used, so kept";
  address_stats_t st{};
  address_get_stats(&st);
  EXPECT_EQ(st.records, 256u);
}

// Bindings stay dense over several pages: a dropped one's place is taken by
// the last, whose links follow it, also when the one that moves is the very
// binding being changed.
TEST_F(AddressTest, DensePoolAcrossPages) {
  auto addr_of = [](uint32_t i) { return at(1, {0xAA, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}); };
  std::vector<binding_t> want;
  for (uint32_t i = 0; i < 300; ++i) {
    const bacnet_address_t a = addr_of(i);
    ASSERT_EQ(address_add(1000 + i, 1476, &a), 0);
    want.push_back({1000 + i, 1, {0xAA, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}});
  }
  address_stats_t st{};
  address_get_stats(&st);
  EXPECT_EQ(st.bindings, 300u);
  EXPECT_GE(st.pages, 3u);
  EXPECT_EQ(bindings(), want);

  // A hosted device takes instance 1050: its binding goes, the last (1299) fills the hole.
  ASSERT_EQ(address_local_add(5, 1050), 0);
  want[50] = want[299];
  want.pop_back();
  EXPECT_EQ(bindings(), want);

  // The last binding (1298) takes 1010's address: 1010 goes and 1298 moves into its place.
  const bacnet_address_t a10 = addr_of(10);
  ASSERT_EQ(address_add(1298, 1476, &a10), 0);
  want[10] = {1298, 1, {0xAA, 0, 10}};
  want.pop_back();
  EXPECT_EQ(bindings(), want);

  // Every moved binding is still found by instance and by address.
  for (const binding_t &b : want) {
    bacnet_address_t got{};
    ASSERT_GT(peek(b.instance, &got), 0) << b.instance;
    EXPECT_EQ(bytes(got.mac, got.mac + got.mac_len), b.mac) << b.instance;
    const bacnet_address_t again = got;
    ASSERT_EQ(address_add(b.instance, 1476, &again), 0);  // same address: a refresh
  }
  EXPECT_EQ(bindings(), want) << "refreshes keep the pool order";
  EXPECT_EQ(peek(1010), 0);
  address_flush();
  address_get_stats(&st);
  EXPECT_EQ(st.pages, 0u);
  EXPECT_EQ(address_local_del(1050), 0);
}

TEST_F(AddressTest, RangeReadsByPosition) {
  for (uint32_t i = 1; i <= 3; ++i) {
    const bacnet_address_t a = at(1, {static_cast<uint8_t>(i)});
    ASSERT_EQ(address_add(i, 1476, &a), 0);
  }
  uint8_t room[64];
  property_access_t pa{};
  pa.data = room;
  pa.room = sizeof room;
  read_range_t rr{};
  rr.kind = rr_kind_t::position;
  rr.reference = 2;
  rr.count = 5;
  const int n = read_address_binding(&pa, &rr);
  // [3] last item, [4] 2 items, [5] {2, net 1, 02} {3, net 1, 03}
  EXPECT_EQ(to_hex(bytes(room, room + (n > 0 ? n : 0))),
            "3A 05 40 49 02 5E C4 02 00 00 02 21 01 61 02 C4 02 00 00 03 21 01 61 03 5F");
  rr = {};
  rr.kind = rr_kind_t::sequence;
  rr.reference = 1;
  rr.count = 1;
  EXPECT_EQ(read_address_binding(&pa, &rr), PROP_ERROR);
  EXPECT_EQ(pa.err_code, static_cast<uint32_t>(error_code::invalid_data_type));
  rr = {};
  pa.room = 7;  // short of the result's framing
  CaptureStdout();
  EXPECT_EQ(read_address_binding(&pa, &rr), PROP_ABORT);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]read_address_binding_RR: rr_ack_prepare failed(-2)\r\n");
  pa.room = sizeof room;
  pa.array_index = 1;
  EXPECT_EQ(read_address_binding(&pa, nullptr), PROP_ERROR);
  EXPECT_EQ(pa.err_code, static_cast<uint32_t>(error_code::property_is_not_an_array));
  pa.array_index = ARRAY_INDEX_NONE;
  pa.room = 20;  // two bindings of 9 octets fit, three do not
  CaptureStdout();
  EXPECT_EQ(read_address_binding(&pa, nullptr), PROP_ABORT);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]read_address_binding: no spacing for encoding\r\n");
  EXPECT_EQ(pa.err_class, static_cast<uint32_t>(abort_reason::segmentation_not_supported));
}

// Every room from 0 up, in exact-size heap blocks: a length or an Abort,
// never a write past the room.
TEST_F(AddressTest, EveryRoomSize) {
  for (uint32_t i = 1; i <= 3; ++i) {
    const bacnet_address_t a = at(1, {static_cast<uint8_t>(i), 0, 0, 0, 0xBA, 0xC0});
    ASSERT_EQ(address_add(i, 1476, &a), 0);
  }
  constexpr int k_whole = 3 * 15;  // identifier 5, network 2, a 6-octet MAC 8
  for (uint32_t room = 0; room <= k_whole + 16; ++room) {
    SCOPED_TRACE(room);
    for (bool ranged : {false, true}) {
      std::unique_ptr<uint8_t[]> mem(new uint8_t[room ? room : 1]);
      property_access_t pa{};
      pa.data = mem.get();
      pa.room = room;
      read_range_t rr{};
      rr.kind = rr_kind_t::position;
      rr.reference = 1;
      rr.count = 3;
      CaptureStdout();
      const int n = read_address_binding(&pa, ranged ? &rr : nullptr);
      (void)GetCapturedStdout();
      if (!ranged) EXPECT_EQ(n, room >= k_whole ? k_whole : PROP_ABORT);
      EXPECT_TRUE(n == PROP_ABORT || (n >= 0 && static_cast<uint32_t>(n) <= room)) << n;
    }
  }
}

// Out of memory the cache stays as it was: no pending query and no Who-Is,
// no local record and the binding kept.
TEST_F(AddressTest, AllocationFailureChangesNothing) {
  const bacnet_address_t A = at(1, {5});
  ASSERT_EQ(address_add(7, 1476, &A), 0);
  g_fail_nothrow_new = true;
  const int looked = query_address_from_device(0, 8, nullptr, nullptr);
  const int local = address_local_add(0, 7);
  g_fail_nothrow_new = false;
  EXPECT_EQ(looked, 0);
  EXPECT_EQ(local, -ENOMEM);
  EXPECT_TRUE(sent().empty());
  EXPECT_GT(peek(7), 0);
  address_stats_t st{};
  address_get_stats(&st);
  EXPECT_EQ(st.records, 1u);
}

TEST(AddressConfig, KeysClampAndRefuse) {
  struct case_t {
    const char *conf;
    int rc;
    const char *line;
  } const cases[] = {
      {R"({"address_cache_ttl": 50})", 0, "[WARN]address_init: too small address_cache_ttl(50), use 120\r\n"},
      {R"({"address_cache_size": 99999})", 0,
       "[WARN]address_init: too large address_cache_size(99999), use 16384\r\n"},
      {R"({"address_cache_ttl": "x"})", -1, "[ERROR]address_init: invalid address_cache_ttl item\r\n"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.conf);
    json_item_t *cfg = json_parse(c.conf);
    CaptureStdout();
    EXPECT_EQ(address_init(cfg), c.rc);
    EXPECT_NE(GetCapturedStdout().find(c.line), std::string::npos);
    if (c.rc == 0) EXPECT_EQ(json_child_count(cfg), 0u) << "the keys are taken out";
    json_delete(cfg);
    address_exit();
  }
  EXPECT_EQ(address_init(nullptr), -EINVAL);
}

}  // namespace

// The longest address text fits the 40-octet buffers of the log lines.
TEST(AddressText, LongestTextFitsAndIsCutSafely) {
  char t[40];
  const bacnet_address_t example{5, 6, {0x0A, 0x00, 0x00, 0x01, 0xBA, 0xC0}};
  EXPECT_EQ(bacapp_print_address(t, sizeof t, &example), 27);
  EXPECT_STREQ(t, "net(5) mac(0x:0a000001bac0)");
  const bacnet_address_t longest{65535, 7, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  EXPECT_EQ(bacapp_print_address(t, sizeof t, &longest), 33);
  EXPECT_STREQ(t, "net(65535) mac(0x:ffffffffffffff)");
  // A length above 7 prints the 7 octets held; a short buffer cuts the text.
  const bacnet_address_t bad{1, 200, {1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(bacapp_print_address(t, sizeof t, &bad), 29);
  char small[8];
  EXPECT_EQ(bacapp_print_address(small, sizeof small, &longest), 7);
  EXPECT_STREQ(small, "net(655");
}
