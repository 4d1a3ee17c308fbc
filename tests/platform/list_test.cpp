#include "platform/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct item_t {
  int value;
  list_link_t link;
  hlist_node_t hnode;
};

std::vector<int> values(list_link_t *head) {
  std::vector<int> out;
  for (item_t *it : list_range<&item_t::link>(head)) out.push_back(it->value);
  return out;
}

TEST(List, PushMoveRemoveKeepOrderAndSelfLinks) {
  list_link_t head;
  item_t a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  EXPECT_TRUE(list_empty(&head));
  list_push_tail(&head, &a.link);
  list_push_tail(&head, &b.link);
  list_push_head(&head, &c.link);
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
  list_move_tail(&head, &c.link);
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3}));
  list_remove(&b.link);
  EXPECT_FALSE(list_linked(&b.link));
  list_remove(&b.link);  // harmless twice
  EXPECT_EQ(list_count(&head), 2u);
  // The walk survives removal of the record it stands on.
  for (item_t *it : list_range<&item_t::link>(&head)) list_remove(&it->link);
  EXPECT_TRUE(list_empty(&head));
}

TEST(List, SpliceMovesEverything) {
  list_link_t h1, h2;
  item_t a{1, {}, {}}, b{2, {}, {}};
  list_push_tail(&h1, &a.link);
  list_push_tail(&h2, &b.link);
  list_splice_tail(&h2, &h1);
  EXPECT_TRUE(list_empty(&h1));
  EXPECT_EQ(values(&h2), (std::vector<int>{2, 1}));
  list_remove(&a.link);
  list_remove(&b.link);
}

TEST(HashChain, BackPointersAllowRemovalWithoutHead) {
  hlist_head_t h;
  item_t a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  hlist_add_head(&h, &a.hnode);
  hlist_add_head(&h, &b.hnode);
  hlist_add_head(&h, &c.hnode);
  EXPECT_EQ(c.hnode.pprev, &h.first);
  EXPECT_EQ(b.hnode.pprev, &c.hnode.next);
  hlist_remove(&b.hnode);
  std::vector<int> seen;
  for (item_t *it : hlist_range<&item_t::hnode>(&h)) {
    seen.push_back(it->value);
    hlist_remove(&it->hnode);
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 1}));
  EXPECT_EQ(h.first, nullptr);
}

// A record that moves (its replacement takes its links) keeps its neighbours'
// order and back-pointers, at the head, in the middle and at the tail.
TEST(List, ReplaceTakesThePlaceInListAndChain) {
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    list_link_t head;
    hlist_head_t h;
    item_t it[3] = {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    item_t n{9, {}, {}};
    for (item_t &x : it) {
      list_push_tail(&head, &x.link);
      hlist_add_head(&h, &x.hnode);
    }
    list_replace(&it[at].link, &n.link);
    hlist_replace(&it[at].hnode, &n.hnode);
    EXPECT_FALSE(list_linked(&it[at].link));
    EXPECT_FALSE(hlist_linked(&it[at].hnode));
    std::vector<int> want{1, 2, 3};
    want[at] = 9;
    EXPECT_EQ(values(&head), want);
    std::vector<int> chain;
    for (item_t *x : hlist_range<&item_t::hnode>(&h)) chain.push_back(x->value);
    EXPECT_EQ(chain, (std::vector<int>{want[2], want[1], want[0]}));
    for (item_t *x : hlist_range<&item_t::hnode>(&h)) hlist_remove(&x->hnode);
    for (item_t *x : list_range<&item_t::link>(&head)) list_remove(&x->link);
  }
}

}  // namespace
