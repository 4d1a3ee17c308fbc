#include "datalink/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "datalink/datalink.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A bare port that can capture; its ring is released at the end of the test.
struct capture_port_t : testing::Test {
  datalink_t port{};
  capture_ring_t *r = &port.capture;
  void SetUp() override { datalink_port_init(&port); }
  void TearDown() override {
    capture_ring_release(r);
    EXPECT_EQ(datalink_capture_total(), 0u);
  }
  void push(uint64_t delta, uint32_t extra, int32_t adjust, const std::vector<uint8_t> &head,
            const std::vector<uint8_t> &data) {
    datalink_capture_push(r, delta, extra, adjust, head.data(), uint32_t(head.size()),
                          data.data(), uint32_t(data.size()));
  }
};

TEST_F(capture_port_t, StartClampsSize) {
  constexpr struct { uint32_t asked, mapped; } k_sizes[] = {
      {100000, 65536}, {70000, 65536}, {200000, 131072}, {9000000, 8388608},
      {0, 65536},      {65536, 65536}, {0xffffffffu, 8388608},
  };
  for (const auto &s : k_sizes) {
    SCOPED_TRACE(s.asked);
    ASSERT_EQ(datalink_capture_setup(&port, 1, s.asked), 0);
    EXPECT_EQ(r->size, s.mapped);
    EXPECT_NE(r->ring, nullptr);
    EXPECT_EQ(r->started, 1);
    EXPECT_EQ(datalink_capture_total(), s.mapped);
  }
}

TEST_F(capture_port_t, TotalLimit) {
  datalink_t other{};
  datalink_port_init(&other);
  ASSERT_EQ(datalink_capture_setup(&port, 1, 8388608), 0);
  EXPECT_EQ(datalink_capture_setup(&other, 1, 8388608), -ENOMEM);
  EXPECT_EQ(other.capture.ring, nullptr);
  EXPECT_EQ(other.capture.size, 0u);
  EXPECT_EQ(other.capture.started, 0);
  // Exactly 12 MiB together is allowed; a restart does not count its own ring twice.
  ASSERT_EQ(datalink_capture_setup(&other, 1, 4194304), 0);
  EXPECT_EQ(datalink_capture_total(), 12582912u);
  EXPECT_EQ(datalink_capture_setup(&port, 1, 8388608), 0);
  // Growing past the limit leaves the port without ring.
  EXPECT_EQ(datalink_capture_setup(&other, 1, 8388608), -ENOMEM);
  EXPECT_EQ(other.capture.ring, nullptr);
  EXPECT_EQ(datalink_capture_total(), 8388608u);
  capture_ring_release(&other.capture);
}

TEST_F(capture_port_t, StopKeepsOrFreesAndStartEmpties) {
  r->decode_capture = nullptr;
  EXPECT_EQ(datalink_capture_setup(&port, 1, 65536), -1);
  EXPECT_EQ(r->ring, nullptr);
  r->decode_capture = dl_default_decode_capture;

  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  push(5, 0, 0, {1, 2}, {3});
  ASSERT_NE(capture_milestone_mark(r, capture_type_t::raw, 0), nullptr);
  ASSERT_EQ(datalink_capture_setup(&port, 0, 1), 0);
  EXPECT_EQ(r->started, 0);
  EXPECT_EQ(r->next_sn, 1u);
  EXPECT_EQ(r->write_pos, 6u);
  EXPECT_EQ(r->milestone_count, 1);
  push(5, 0, 0, {1}, {});  // not recording
  EXPECT_EQ(r->next_sn, 1u);

  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  EXPECT_EQ(r->next_sn, 0u);
  EXPECT_EQ(r->write_pos, 0u);
  EXPECT_EQ(r->milestone_count, 0);
  EXPECT_TRUE(list_empty(&r->create_list));

  ASSERT_EQ(datalink_capture_setup(&port, 0, 0), 0);
  EXPECT_EQ(r->ring, nullptr);
  EXPECT_EQ(r->size, 0u);
}

// A configured size waiting for start-up is not a ring.
TEST_F(capture_port_t, ConfiguredSizeIsNoRing) {
  r->size = 65536;
  EXPECT_EQ(capture_take_configured_size(r), 65536u);
  EXPECT_EQ(r->size, 0u);
  r->size = 65536;  // never taken
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  EXPECT_NE(r->ring, nullptr);
  EXPECT_EQ(capture_take_configured_size(r), 0u);
  EXPECT_EQ(r->size, 65536u);
}

TEST_F(capture_port_t, HeaderSizesAndAdjustment) {
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  const uint64_t a0 = r->a_newest;
  struct {
    uint64_t delta;
    uint32_t extra;
    int32_t request;
    uint32_t header;
    int64_t adjust;
  } const k_cases[] = {
      {0, 0, 0, 2, 0},          {70000, 300, 0, 10, 0},   {2000, 100, 1, 5, 0},
      {2000, 100, 3, 5, 3},     {2000, 100, -3, 5, -3},   {2000, 100, -2, 5, 0},
      {255, 0, 99, 3, 0},       {256, 70000, 1000, 7, 69},
      {uint64_t{1} << 50, CAPTURE_EXTRA_MAX + 5, 0, 11, 0},
  };
  uint64_t a = a0, b = 0;
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.delta);
    const uint32_t at = r->write_pos;
    push(c.delta, c.extra, c.request, {0xab}, {0xcd, 0xef});
    EXPECT_EQ(r->write_pos - at, c.header + 3);
    uint64_t d;
    uint32_t e, len;
    int64_t adj;
    EXPECT_EQ(capture_decode_record(r, at, &d, &e, &len, &adj), at + c.header);
    const uint64_t dd = std::min(c.delta, CAPTURE_DELTA_MAX);
    const uint32_t ee = std::min(c.extra, CAPTURE_EXTRA_MAX);
    EXPECT_EQ(d, dd);
    EXPECT_EQ(e, ee);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(adj, c.adjust);
    a += dd + ee + c.adjust;
    b += dd;
    EXPECT_EQ(r->a_newest, a);
    EXPECT_EQ(r->b_newest, b);
  }
}

TEST_F(capture_port_t, RefusedRecords) {
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  std::vector<uint8_t> big(2040);
  CaptureStdout();
  push(1, 0, 0, std::vector<uint8_t>(8), big);  // 2048 octets: the length field has 11 bits
  datalink_capture_push(r, 1, 0, 0, nullptr, 3, big.data(), 4);
  datalink_capture_push(r, 1, 0, 0, big.data(), 3, nullptr, 4);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]datalink_capture_push: too many data\r\n"
            "[ERROR]datalink_capture_push: null head\r\n"
            "[ERROR]datalink_capture_push: null data\r\n");
  EXPECT_EQ(r->write_pos, 0u);
  EXPECT_EQ(r->next_sn, 0u);
  push(1, 0, 0, std::vector<uint8_t>(7), big);  // 2047 fits
  EXPECT_EQ(r->next_sn, 1u);
}

TEST_F(capture_port_t, DefaultDecodeCopiesAcrossTheEnd) {
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  r->write_pos = r->oldest_pos = 65536 - 4;
  push(0, 0, 0, {1, 2, 3}, {4, 5, 6, 7});
  uint8_t out[CAPTURE_PACKET_MAX];
  EXPECT_EQ(r->decode_capture(r, out, 65536 - 2, 7), 7u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Drops take the milestone of their record with them and keep the count right,
// so a fifth read still reuses the least recently used milestone.
TEST_F(capture_port_t, MilestonesFollowDrops) {
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  std::vector<uint8_t> data(1000);
  push(1, 0, 0, {}, data);
  capture_milestone_t *m1 = capture_milestone_mark(r, capture_type_t::rendered_a, 0);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->head_sn, 1u);
  EXPECT_EQ(m1->position, r->write_pos);
  // A second read of another type that ends at the same place shares it.
  EXPECT_EQ(capture_milestone_mark(r, capture_type_t::raw, 0), m1);
  EXPECT_EQ(m1->cap_type_bits, 0b101);
  EXPECT_EQ(r->milestone_count, 1);
  push(1, 0, 0, {}, data);  // record 1
  const uint32_t pos1 = m1->position;
  EXPECT_TRUE(capture_position_valid(r, pos1));
  // Fill until record 1 is dropped.
  while (r->oldest_sn <= 1) push(1, 0, 0, {}, data);
  EXPECT_EQ(capture_milestone_find(r, 1), nullptr);
  EXPECT_EQ(r->milestone_count, 0);
  EXPECT_FALSE(capture_position_valid(r, pos1));
  EXPECT_TRUE(capture_position_valid(r, r->oldest_pos));
  EXPECT_TRUE(capture_position_valid(r, r->write_pos));

  capture_milestone_t *ms[4];
  for (auto &m : ms) {
    push(1, 0, 0, {}, {1});
    m = capture_milestone_mark(r, capture_type_t::rendered_b, 7);
    ASSERT_NE(m, nullptr);
  }
  EXPECT_EQ(r->milestone_count, 4);
  capture_milestone_touch(r, ms[0]);  // ms[1] is now the least recently used
  push(1, 0, 0, {}, {1});
  capture_milestone_t *fifth = capture_milestone_mark(r, capture_type_t::rendered_a, 9);
  EXPECT_EQ(fifth, ms[1]);
  EXPECT_EQ(fifth->head_sn, r->next_sn);
  EXPECT_EQ(fifth->tail_sn, 9u);
  EXPECT_EQ(fifth->cap_type_bits, 1);
  EXPECT_EQ(r->milestone_count, 4);
  EXPECT_EQ(list_count(&r->create_list), 4u);
  // Creation order now ends with the reused one.
  EXPECT_EQ(list_owner<&capture_milestone_t::create_link>(r->create_list.prev), fifth);
}

// ---- push, wrap and drop against a plain model ---------------------------------

struct model_rec_t {
  uint32_t sn;
  uint32_t pos;  // where its header starts
  uint32_t bytes;
  uint64_t delta;
  uint32_t extra;
  int64_t adjust;
  std::vector<uint8_t> content;
};

struct rng_t {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

uint32_t header_len(uint64_t delta, uint32_t extra) {
  const uint32_t d = delta == 0 ? 0 : delta <= 0xff ? 1 : delta <= 0xffff ? 2 : 6;
  const uint32_t e = extra == 0 ? 0 : extra <= 0xff ? 1 : extra <= 0xffff ? 2 : 3;
  return 2 + d + e;
}

TEST_F(capture_port_t, MatchesModelThroughWrapAndCounterOverflow) {
  ASSERT_EQ(datalink_capture_setup(&port, 1, 65536), 0);
  // Free-running positions and numbers cross their 32-bit wrap during the run.
  r->write_pos = r->oldest_pos = 0xffff0000u;
  r->next_sn = r->oldest_sn = 0xfffff000u;
  std::deque<model_rec_t> model;
  uint64_t a_old = r->a_oldest, a_new = r->a_newest, b_old = 0, b_new = 0;
  uint32_t pos = r->write_pos, sn = r->next_sn;
  std::vector<std::pair<uint32_t, uint32_t>> marks;  // (head_sn, position)
  rng_t rng{0x9e3779b97f4a7c15ull};

  for (int i = 0; i < 20000; ++i) {
    const uint64_t dkind = rng.below(4);
    const uint64_t delta = dkind == 0 ? 0 : dkind == 1 ? rng.below(256) : dkind == 2 ? rng.below(70000)
                                                                                     : rng.next() >> 14;
    const uint32_t ekind = uint32_t(rng.below(4));
    const uint32_t extra = ekind == 0 ? 0 : ekind == 1 ? uint32_t(rng.below(256))
                           : ekind == 2                ? uint32_t(rng.below(70000))
                                                       : uint32_t(rng.below(1u << 23));
    const int32_t request = int32_t(rng.below(2001)) - 1000;
    const uint32_t n = rng.below(10) == 0 ? uint32_t(rng.below(2048)) : uint32_t(rng.below(64));
    const uint32_t head_len = uint32_t(rng.below(n + 1));
    std::vector<uint8_t> content(n);
    for (uint8_t &c : content) c = uint8_t(rng.next());
    datalink_capture_push(r, delta, extra, request, content.data(), head_len,
                          content.data() + head_len, n - head_len);

    const uint64_t d = std::min(delta, CAPTURE_DELTA_MAX);
    const uint32_t e = std::min(extra, CAPTURE_EXTRA_MAX);
    int64_t adj = 0;
    if (e != 0) {
      const int64_t q = int64_t((d + e + 1023) / 1024);
      adj = request >= q ? q : request <= -q ? -q : 0;
    }
    const uint32_t bytes = header_len(d, e) + n;
    uint32_t used = pos - (model.empty() ? pos : model.front().pos);
    while (65536 - used < n + 11) {
      const model_rec_t &o = model.front();
      a_old += o.delta + o.extra + uint64_t(o.adjust);
      b_old += o.delta;
      used -= o.bytes;
      model.pop_front();
    }
    model.push_back({sn++, pos, bytes, d, e, adj, content});
    pos += bytes;
    a_new += d + e + uint64_t(adj);
    b_new += d;

    ASSERT_EQ(r->write_pos, pos);
    ASSERT_EQ(r->oldest_pos, model.front().pos);
    ASSERT_EQ(r->next_sn, sn);
    ASSERT_EQ(r->oldest_sn, model.front().sn);
    ASSERT_EQ(r->a_oldest, a_old);
    ASSERT_EQ(r->a_newest, a_new);
    ASSERT_EQ(r->b_oldest, b_old);
    ASSERT_EQ(r->b_newest, b_new);

    if (rng.below(50) == 0) {
      capture_milestone_t *m = capture_milestone_mark(r, capture_type_t(rng.below(3)), 0);
      ASSERT_NE(m, nullptr);
      marks.emplace_back(m->head_sn, m->position);
    }
    // A milestone exists exactly while its first record is stored (or unwritten).
    for (capture_milestone_t *m :
         list_range<&capture_milestone_t::create_link>(&r->create_list)) {
      ASSERT_LE(m->head_sn - model.front().sn, sn - model.front().sn);
      ASSERT_TRUE(capture_position_valid(r, m->position));
    }
    ASSERT_LE(r->milestone_count, CAPTURE_MILESTONE_MAX);
    ASSERT_EQ(list_count(&r->create_list), r->milestone_count);
    ASSERT_EQ(list_count(&r->use_list), r->milestone_count);

    if (i % 997 == 0) {
      // Walk the ring from the oldest record to the write position.
      uint32_t at = r->oldest_pos;
      for (const model_rec_t &m : model) {
        ASSERT_EQ(at, m.pos);
        uint64_t dd;
        uint32_t ee, len;
        int64_t aa;
        const uint32_t body = capture_decode_record(r, at, &dd, &ee, &len, &aa);
        ASSERT_EQ(dd, m.delta);
        ASSERT_EQ(ee, m.extra);
        ASSERT_EQ(aa, m.adjust);
        ASSERT_EQ(len, m.content.size());
        std::vector<uint8_t> got(len);
        ASSERT_EQ(dl_default_decode_capture(r, got.data(), body, len), len);
        ASSERT_EQ(got, m.content);
        at = body + len;
      }
      ASSERT_EQ(at, r->write_pos);
    }
  }
  // Each surviving milestone stands where its record begins.
  for (const auto &[head_sn, position] : marks) {
    capture_milestone_t *m = capture_milestone_find(r, head_sn);
    if (m == nullptr) continue;
    EXPECT_EQ(m->position, position);
    for (const model_rec_t &rec : model) {
      if (rec.sn == head_sn) {
        EXPECT_EQ(rec.pos, position);
      }
    }
  }
}

}  // namespace
