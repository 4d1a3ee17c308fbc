#include "platform/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

int g_destroyed = 0;

// 72 octets on every target: 56 to a page, 64 octets of the page left over.
struct rec_t {
  uint32_t id = 0;
  uint8_t body[68]{};
  ~rec_t() { ++g_destroyed; }
};
static_assert(sizeof(rec_t) == 72);
static_assert(page_pool_per_page<rec_t> == 56);

struct rec48_t {
  uint8_t b[48];
};
static_assert(page_pool_per_page<rec48_t> == 85);

using pool_t = page_pool_t<rec_t, 200>;

std::vector<rec_t *> fill(pool_t *p, uint32_t n) {
  std::vector<rec_t *> out;
  for (uint32_t i = 0; i < n; ++i) {
    rec_t *r = nullptr;
    EXPECT_EQ(page_pool_alloc(p, &r), static_cast<int>(i));
    r->id = i;
    memset(r->body, 0xA5, sizeof r->body);  // the whole record, to its last octet
    out.push_back(r);
  }
  return out;
}

TEST(PagePool, GrowsPageByPageAndKeepsEveryRecordInsideItsPage) {
  pool_t p;
  const auto recs = fill(&p, 2 * 56 + 1);
  EXPECT_EQ(page_pool_pages(&p), 3u);
  for (uint32_t i = 0; i < recs.size(); ++i) {
    const auto *page = reinterpret_cast<const uint8_t *>(p.pages[i / 56]);
    const auto *at = reinterpret_cast<const uint8_t *>(recs[i]);
    ASSERT_GE(at, page);
    ASSERT_LE(at + sizeof(rec_t), page + PAGE_POOL_PAGE_SIZE) << "slot " << i;
    EXPECT_EQ(page_pool_get(&p, i), recs[i]);
    EXPECT_EQ(page_pool_slot_of(&p, recs[i]), static_cast<int>(i));
    EXPECT_EQ(recs[i]->id, i);
  }
  EXPECT_EQ(p.pages[3], nullptr);
  rec_t outside;
  EXPECT_EQ(page_pool_slot_of(&p, &outside), -1);
  page_pool_clear(&p);
}

TEST(PagePool, ReusesTheLowestFreeSlotAndNeverMovesARecord) {
  pool_t p;
  const auto recs = fill(&p, 10);
  page_pool_free(&p, 7);
  page_pool_free(&p, 3);
  page_pool_free(&p, 5);
  EXPECT_EQ(page_pool_count(&p), 7u);
  EXPECT_EQ(page_pool_get(&p, 3), nullptr);
  EXPECT_EQ(page_pool_get(&p, 4), recs[4]);
  rec_t *r = nullptr;
  EXPECT_EQ(page_pool_alloc(&p, &r), 3);
  EXPECT_EQ(r, recs[3]);
  EXPECT_EQ(r->id, 0u) << "a reused slot is value-initialised";
  EXPECT_EQ(page_pool_alloc(&p, &r), 5);
  EXPECT_EQ(page_pool_alloc(&p, &r), 7);
  EXPECT_EQ(page_pool_alloc(&p, &r), 10);
  for (uint32_t i : {0u, 1u, 2u, 4u, 6u, 8u, 9u}) EXPECT_EQ(page_pool_get(&p, i)->id, i);
  page_pool_clear(&p);
}

TEST(PagePool, RangeShrinksFromTheTopAndPagesGoBack) {
  pool_t p;
  fill(&p, 56 + 3);  // two pages
  page_pool_free(&p, 57);
  EXPECT_EQ(p.used, 59u) << "a free slot below a live one stays in the range";
  page_pool_free(&p, 56);
  EXPECT_EQ(p.used, 59u);
  page_pool_free(&p, 58);  // the top: 58, 57, 56 leave and the second page goes
  EXPECT_EQ(p.used, 56u);
  EXPECT_EQ(p.free_count, 0u);
  EXPECT_EQ(p.pages[1], nullptr);
  EXPECT_EQ(page_pool_pages(&p), 1u);
  for (uint32_t i = 56; i-- > 0;) page_pool_free(&p, i);
  EXPECT_EQ(p.used, 0u);
  EXPECT_EQ(p.pages[0], nullptr);
}

TEST(PagePool, RefusesPastItsCapAndClearEndsEveryLiveRecord) {
  page_pool_t<rec_t, 3> p;
  rec_t *r = nullptr;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(page_pool_alloc(&p, &r), i);
  r = nullptr;
  EXPECT_EQ(page_pool_alloc(&p, &r), -ENOSPC);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(page_pool_count(&p), 3u);
  page_pool_free(&p, 1);
  g_destroyed = 0;
  page_pool_clear(&p);
  EXPECT_EQ(g_destroyed, 2) << "the two live records, not the freed one";
  EXPECT_EQ(p.used, 0u);
  EXPECT_EQ(p.pages[0], nullptr);
  EXPECT_EQ(page_pool_alloc(&p, &r), 0) << "usable again after clear";
  page_pool_clear(&p);
}

}  // namespace
