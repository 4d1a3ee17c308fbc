// Read services through their handlers: {request, reply} tables, the
// ReadPropertyMultiple reply in every room (exact-size blocks under ASan), the
// work-area limit with a 1497-octet request, ReadRange by position, and the
// client codecs (encoders never past their room, decoders on every prefix).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/svc.h"
#include "app_fixture.h"
#include "svc_fixture.h"
#include "platform/buf.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

class ReadServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = l_.add_device(260, "dev");
    ASSERT_NE(dev_, nullptr);
    for (uint32_t i = 0; i < 19; ++i) ASSERT_NE(l_.add(test_class(0), i, "ai" + std::to_string(i)), nullptr);
  }
  TestLayer l_;
  device_t *dev_ = nullptr;
};

TEST_F(ReadServices, RequestsAndReplies) {
  const svc_case_t cases[] = {
      {"RP wildcard device name", handler_read_property, 12, "0C023FFFFF 194D", "30010C 0C02000104 194D 3E 7400646576 3F"},
      {"RP index on a plain property", handler_read_property, 12, "0C02000104 194D 2901", "50010C 9102 9132"},
      {"RP index 0xFFFFFFFF", handler_read_property, 12, "0C02000104 194D 2CFFFFFFFF", "600106"},
      {"RP six octets", handler_read_property, 12, "0C02000104 19", "600105"},
      {"RP octet left over", handler_read_property, 12, "0C02000104 194D 00", "600107"},
      {"RP bad first tag", handler_read_property, 12, "1C02000104 194D", "600104"},
      {"RP unknown object", handler_read_property, 12, "0C00000099 194D", "50010C 9101 911F"},
      {"RP Object_List count", handler_read_property, 12, "0C02000104 194C 2900", "30010C 0C02000104 194C 2900 3E 2114 3F"},
      {"RPM ALL of an unknown object", handler_read_property_multiple, 14, "0C00000099 1E 0908 1F",
       "30010E 0C00000099 1E 2908 5E 9101 911F 5F 1F"},
      {"RPM value and inline error", handler_read_property_multiple, 14, "0C02000104 1E 094D 0955 1F",
       "30010E 0C02000104 1E 294D 4E 7400646576 4F 2955 5E 9102 9120 5F 1F"},
      {"RPM selector with index", handler_read_property_multiple, 14, "0C02000104 1E 0908 1901 1F",
       "30010E 0C02000104 1E 2908 3901 5E 9102 9132 5F 1F"},
      {"RPM wildcard and two objects", handler_read_property_multiple, 14, "0C023FFFFF 1E 0970 1F 0C00000003 1E 094F 1F",
       "30010E 0C02000104 1E 2970 4E 9100 4F 1F 0C00000003 1E 294F 4E 9100 4F 1F"},
      {"RPM empty", handler_read_property_multiple, 14, "", "600105"},
      {"RPM unclosed", handler_read_property_multiple, 14, "0C02000104 1E 094D", "600104"},
      {"RPM index 0xFFFFFFFF", handler_read_property_multiple, 14, "0C02000104 1E 094D 1CFFFFFFFF 1F", "600106"},
      {"RR count 0", handler_read_range, 26, "0C02000104 194C 3E 2101 3100 3F", "600106"},
      {"RR on a plain property", handler_read_range, 26, "0C02000104 194D", "50011A 9105 9116"},
      {"RR by sequence on an array", handler_read_range, 26, "0C02000104 194C 6E 2101 3101 6F", "50011A 9102 9109"},
      {"RR reference past the end", handler_read_range, 26, "0C02000104 194C 3E 2119 3105 3F",
       "30011A 0C02000104 194C 3A0500 4900 5E 5F"},
      {"RR backwards from 5 by 10", handler_read_range, 26, "0C02000104 194C 3E 2105 31F6 3F",
       "30011A 0C02000104 194C 3A0580 4905 5E C400000000 C400000001 C400000002 C400000003 C400000004 5F"},
      {"RR unknown range tag", handler_read_range, 26, "0C02000104 194C 4E 2101 3101 4F", "600104"},
      {"RR truncated", handler_read_range, 26, "0C02000104 194C 3E 2101", "600105"},
  };
  expect_replies(l_.get(), cases);
}

TEST_F(ReadServices, RejectsLogWhatFailed) {
  const svc_case_t cases[] = {
      // An object identifier that claims more octets than the request has.
      {"RP object cut short", handler_read_property, 12, "0D08 02000104 194D", "600105",
       "[WARN]rp_decode_service_request: missing argument\r\n"},
      {"RP bad object tag", handler_read_property, 12, "1C02000104 194D", "600104",
       "[WARN]rp_decode_service_request: invalid object_id\r\n"},
      {"RP property cut short", handler_read_property, 12, "0C02000104 1D08 4D", "600105",
       "[WARN]rp_decode_service_request: missing argument\r\n"},
  };
  expect_replies(l_.get(), cases);
}

TEST_F(ReadServices, MultipleReplyInEveryRoomIsWholeOrAborted) {
  for (uint32_t sel : {PROP_ALL, PROP_REQUIRED, PROP_OPTIONAL}) {
    SCOPED_TRACE(sel);
    const bytes rq = hex("0C02000104 1E 09" + std::string(sel == PROP_ALL ? "08" : sel == PROP_REQUIRED ? "69" : "50") +
                         " 1F 0C00000002 1E 0908 1F");
    const bytes full = call(handler_read_property_multiple, l_.get(), 14, rq);
    ASSERT_GT(full.size(), 3u);
    ASSERT_EQ(full[0], 0x30);
    for (size_t room = 0; room < full.size(); ++room) {
      const bytes r = call(handler_read_property_multiple, l_.get(), 14, rq, room);
      if (room < 3)
        EXPECT_TRUE(r.empty()) << room;
      else
        EXPECT_EQ(r, hex("710104")) << room;
    }
    EXPECT_EQ(call(handler_read_property_multiple, l_.get(), 14, rq, full.size()), full);
  }
  // Vendor_Name alone in a small room: the reader's abort is the reply.
  EXPECT_EQ(call(handler_read_property_multiple, l_.get(), 14, hex("0C02000104 1E 0979 1F"), 30), hex("710104"));
}

TEST_F(ReadServices, TooManyEntriesForTheWorkAreaAreRejected) {
  // One object and as many two-octet references as 1497 octets carry: 746 entries.
  auto request = [](size_t refs) {
    bytes rq = hex("0C02000104 1E");
    for (size_t i = 0; i < refs; ++i) {
      rq.push_back(0x09);
      rq.push_back(0x4D);
    }
    rq.push_back(0x1F);
    return rq;
  };
  const bytes big = request(745);
  ASSERT_EQ(big.size(), 1497u);
  EXPECT_EQ(call(handler_read_property_multiple, l_.get(), 14, big, 1497), hex("600101"));
  // The most the work area holds is served (here too big for one reply).
  EXPECT_EQ(call(handler_read_property_multiple, l_.get(), 14, request(RPM_ENTRIES_MAX - 1), 1497), hex("710104"));
  EXPECT_EQ(call(handler_read_property_multiple, l_.get(), 14, request(RPM_ENTRIES_MAX), 1497), hex("600101"));
}

TEST_F(ReadServices, ReadRangeFirstItemThatDoesNotFitAborts) {
  const bytes rq = hex("0C02000104 194C 3E 2101 3105 3F");
  const bytes full = call(handler_read_range, l_.get(), 26, rq);
  ASSERT_EQ(full[0], 0x30);
  for (size_t room = 0; room < full.size(); ++room) {
    const bytes r = call(handler_read_range, l_.get(), 26, rq, room);
    ASSERT_FALSE(r.empty() && room >= 3) << room;
    if (r.empty()) continue;
    if (r[0] == 0x71) continue;
    // A shorter answer says there is more.
    ASSERT_EQ(r[0], 0x30) << room;
    EXPECT_EQ(r[12] & 0x20, 0x20) << room;  // resultFlags: moreItems
  }
}

TEST(ReadClient, EncodersStopAtTheirRoom) {
  const bytes want = hex("00 0000 0C 0C02000104 194D 2903");
  for (size_t room = 0; room <= want.size(); ++room) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[room ? room : 1]);
    const int n = rp_encode_apdu({b.get(), room}, object_id(OBJECT_DEVICE, 260), PROP_OBJECT_NAME, 3);
    if (room < want.size()) {
      EXPECT_EQ(n, -EMSGSIZE) << room;
    } else {
      ASSERT_EQ(n, static_cast<int>(want.size()));
      b[1] = b[2] = 0;
      EXPECT_EQ(bytes(b.get(), b.get() + n), want);
    }
  }
  EXPECT_EQ(rp_encode_apdu({}, 1, 2, 3), -EINVAL);

  // ReadPropertyMultiple: a step that does not fit writes nothing past the limit.
  const bytes rpm = hex("00 0000 0E 0C02000104 1E 094D 0955 1903 1F");
  for (size_t room = 0; room <= rpm.size(); ++room) {
    std::unique_ptr<uint8_t[]> mem(new uint8_t[room ? room : 1]);
    buf_t b{mem.get(), mem.get() + room, 0};
    bool ok = rpm_req_encode_init(&b) && rpm_req_encode_object(&b, object_id(OBJECT_DEVICE, 260)) &&
              rpm_req_encode_property(&b, PROP_OBJECT_NAME, ARRAY_INDEX_NONE) &&
              rpm_req_encode_property(&b, 0x55, 3);
    ok = ok && rpm_req_encode_object_end(&b);
    EXPECT_LE(b.length, room);
    EXPECT_EQ(ok, room == rpm.size()) << room;
    if (ok) EXPECT_EQ(bytes(mem.get(), mem.get() + b.length), rpm);
  }
}

TEST(ReadClient, AckDecodersOnEveryPrefix) {
  const bytes rp = hex("0C02000104 194D 3E 7400646576 3F");
  rp_ack_t ack{};
  ASSERT_EQ(rp_ack_decode(rp, &ack), static_cast<int>(rp.size()));
  EXPECT_EQ(ack.object_id, object_id(OBJECT_DEVICE, 260));
  EXPECT_EQ(ack.property, PROP_OBJECT_NAME);
  EXPECT_EQ(bytes(ack.value, ack.value + ack.value_len), hex("7400646576"));

  const bytes rpm = hex("0C02000104 1E 294D 4E 7400646576 4F 2955 3902 5E 9102 9120 5F 1F 0C00000003 1E 294F 4E 9100 4F 1F");
  rpm_ack_decoder_t d{};
  ASSERT_EQ(rpm_ack_decode_init(&d, rpm.data(), static_cast<uint32_t>(rpm.size())), 0);
  uint32_t obj = 0;
  rpm_ack_result_t r{};
  ASSERT_EQ(rpm_ack_decode_object(&d, &obj), 1);
  EXPECT_EQ(obj, object_id(OBJECT_DEVICE, 260));
  ASSERT_EQ(rpm_ack_decode_property(&d, &r), 1);
  EXPECT_EQ(r.property, PROP_OBJECT_NAME);
  EXPECT_EQ(bytes(r.value, r.value + r.value_len), hex("7400646576"));
  ASSERT_EQ(rpm_ack_decode_property(&d, &r), 1);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.array_index, 2u);
  EXPECT_EQ(r.err_code, 32u);
  EXPECT_EQ(rpm_ack_decode_property(&d, &r), 0);
  ASSERT_EQ(rpm_ack_decode_object(&d, &obj), 1);
  EXPECT_EQ(obj, object_id(0, 3));
  // The rest of an object is skipped when the next one is asked for.
  EXPECT_EQ(rpm_ack_decode_object(&d, &obj), 0);

  // Every strict prefix ends in an error, in an exact-size block (but the
  // one that ends with the first object, a whole answer itself).
  for (size_t n = 1; n < rpm.size(); ++n) {
    if (n == 26) continue;
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    std::copy(rpm.begin(), rpm.begin() + static_cast<long>(n), p.get());
    rpm_ack_decoder_t e{};
    ASSERT_EQ(rpm_ack_decode_init(&e, p.get(), static_cast<uint32_t>(n)), 0);
    int rc = 0;
    for (int steps = 0; steps < 16; ++steps) {
      rc = rpm_ack_decode_object(&e, &obj);
      if (rc <= 0) break;
    }
    EXPECT_LT(rc, 0) << n;
  }
  for (size_t n = 1; n < rp.size(); ++n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    std::copy(rp.begin(), rp.begin() + static_cast<long>(n), p.get());
    EXPECT_EQ(rp_ack_decode({p.get(), n}, &ack), -1) << n;
  }
  // An object without results and an index of 0xFFFFFFFF.
  const bytes empty = hex("0C00000003 1E 1F");
  ASSERT_EQ(rpm_ack_decode_init(&d, empty.data(), static_cast<uint32_t>(empty.size())), 0);
  ASSERT_EQ(rpm_ack_decode_object(&d, &obj), 1);
  EXPECT_EQ(rpm_ack_decode_property(&d, &r), RPM_ACK_SHORT);
  const bytes bad_index = hex("0C00000003 1E 294F 3CFFFFFFFF 4E 9100 4F 1F");
  ASSERT_EQ(rpm_ack_decode_init(&d, bad_index.data(), static_cast<uint32_t>(bad_index.size())), 0);
  ASSERT_EQ(rpm_ack_decode_object(&d, &obj), 1);
  EXPECT_EQ(rpm_ack_decode_property(&d, &r), RPM_ACK_BAD_INDEX);
}

}  // namespace

namespace {

// Items of varying size: item i is an application unsigned i * 100 (2 or 3 octets).
int item_enc(std::span<uint8_t> out, uint32_t i, void *) noexcept { return encode_application_unsigned(out, i * 100); }

// The items of a by-position result as numbers, its flags and count.
struct rr_out_t {
  int rc;
  uint8_t flags;
  uint32_t count;
  std::vector<uint32_t> items;
};
rr_out_t run_pos(uint32_t n, uint32_t ref, int32_t count, uint32_t room) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[room ? room : 1]);
  property_access_t a{};
  a.data = buf.get();
  a.room = room;
  read_range_t r{};
  r.kind = rr_kind_t::position;
  r.reference = ref;
  r.count = count;
  rr_out_t out{rr_pos_ack(&a, &r, n, item_enc, nullptr), 0, 0, {}};
  if (out.rc < 0) return out;
  std::span<const uint8_t> in{buf.get(), static_cast<size_t>(out.rc)};
  bitstring_t bits{};
  int k = decode_context_bitstring(in, 3, &bits);
  EXPECT_GT(k, 0);
  out.flags = bits.nbytes ? bits.bytes[0] : 0;
  in = in.subspan(static_cast<size_t>(k));
  k = decode_context_unsigned(in, 4, &out.count);
  EXPECT_GT(k, 0);
  in = in.subspan(static_cast<size_t>(k));
  k = decode_opening_tag(in, 5);
  EXPECT_GT(k, 0);
  in = in.subspan(static_cast<size_t>(k));
  while (!in.empty() && !decode_is_closing_tag(in, 5)) {
    uint32_t v = 0;
    k = decode_application_unsigned(in, &v);
    EXPECT_GT(k, 0);
    if (k <= 0) break;
    out.items.push_back(v / 100);
    in = in.subspan(static_cast<size_t>(k));
  }
  EXPECT_EQ(in.size(), 1u);  // the closing tag ends the result exactly
  EXPECT_EQ(out.count, out.items.size());
  EXPECT_EQ(r.count, static_cast<int32_t>(out.count));
  return out;
}

TEST(ReadRangeFraming, VaryingItemsByPosition) {
  constexpr uint8_t F = RR_FIRST_ITEM, L = RR_LAST_ITEM, M = RR_MORE_ITEMS;
  struct case_t {
    const char *name;
    uint32_t n, ref;
    int32_t count;
    uint32_t room;
    uint8_t flags;
    std::vector<uint32_t> items;  // item numbers from 0
  } const cases[] = {
      {"all forwards", 5, 1, 10, 200, F | L, {0, 1, 2, 3, 4}},
      {"middle forwards", 5, 2, 2, 200, 0, {1, 2}},
      {"to the end", 5, 4, 5, 200, L, {3, 4}},
      {"backwards from the end", 5, 5, -2, 200, L, {3, 4}},
      {"backwards past the start", 5, 3, -10, 200, F, {0, 1, 2}},
      {"reference past the end", 5, 6, 3, 200, 0, {}},
      {"reference 0", 5, 0, 3, 200, 0, {}},
      // Room for the framing (8) and two items of 2 and 3 octets: the third does not fit.
      {"forwards cut by the room", 5, 2, 5, 8 + 2 + 3, M, {1, 2}},
      {"backwards cut by the room", 5, 5, -5, 8 + 3 + 3, L | M, {3, 4}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const rr_out_t r = run_pos(c.n, c.ref, c.count, c.room);
    ASSERT_GT(r.rc, 0);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.items, c.items);
  }
  // A first item that does not fit is an Abort; so is a room without the framing.
  EXPECT_EQ(run_pos(5, 2, 5, 8).rc, PROP_ABORT);
  for (uint32_t room = 0; room < 8; ++room) EXPECT_EQ(run_pos(5, 1, 1, room).rc, PROP_ABORT) << room;
  // At most 255 items in one result.
  const rr_out_t big = run_pos(400, 1, 32767, 1476);
  ASSERT_GT(big.rc, 0);
  EXPECT_EQ(big.items.size(), 255u);
  EXPECT_EQ(big.flags, F | M);
}

TEST(ReadRangeFraming, PrepareFixesTheRangeAndNeverWraps) {
  struct case_t {
    uint32_t n, ref;
    int32_t count;
    uint32_t room, size;
    int rc_sign;  // 1 length, -1 abort
    uint32_t first;
    int32_t got;
    uint8_t flags;
  } const cases[] = {
      {20, 5, -10, 200, 5, 1, 1, 5, RR_FIRST_ITEM},
      {20, 25, 3, 200, 5, 1, 1, 0, 0},
      {20, 1, 100, 8 + 10, 5, 1, 1, 2, RR_FIRST_ITEM | RR_MORE_ITEMS},
      {20, 19, 100, 200, 5, 1, 19, 2, RR_LAST_ITEM},
      {20, 1, 1, 7, 5, -1, 0, 0, 0},      // (room - 8) would wrap: Abort
      {20, 1, 1, 8 + 4, 5, -1, 0, 0, 0},  // not one item: Abort
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.room);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.room]);
    property_access_t a{};
    a.data = buf.get();
    a.room = c.room;
    read_range_t r{};
    r.kind = rr_kind_t::position;
    r.reference = c.ref;
    r.count = c.count;
    const int rc = rr_ack_prepare(&a, &r, c.n, c.size);
    if (c.rc_sign < 0) {
      EXPECT_EQ(rc, PROP_ABORT);
      continue;
    }
    ASSERT_GT(rc, 0);
    EXPECT_LE(static_cast<uint32_t>(rc) + 2 + static_cast<uint32_t>(r.count) * c.size, c.room);
    EXPECT_EQ(r.reference, c.first);
    EXPECT_EQ(r.count, c.got);
    EXPECT_EQ(r.flags, c.flags);
  }
}

}  // namespace
