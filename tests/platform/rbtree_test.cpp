#include "platform/rbtree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "platform/list.h"

namespace {

struct item_t {
  int key = 0;
  rb_node_t node;
  uint32_t size = 1;  // nodes in the subtree under this one (augmented tests)
};

item_t *owner(rb_node_t *n) { return container_of(n, &item_t::node); }
uint32_t size_of(rb_node_t *n) { return n ? owner(n)->size : 0; }

// Subtree size kept by the augment callbacks.
void aug_rotate(rb_node_t *old_node, rb_node_t *new_node) noexcept {
  owner(new_node)->size = owner(old_node)->size;
  owner(old_node)->size = size_of(old_node->left) + size_of(old_node->right) + 1;
}
void aug_copy(rb_node_t *old_node, rb_node_t *new_node) noexcept { owner(new_node)->size = owner(old_node)->size; }
void aug_propagate(rb_node_t *n, rb_node_t *stop) noexcept {
  for (; n != stop; n = rb_parent(n)) owner(n)->size = size_of(n->left) + size_of(n->right) + 1;
}
constexpr rb_augment_t k_aug = {aug_propagate, aug_copy, aug_rotate};

void insert_node(rb_root_t *root, item_t *it, bool augmented) {
  rb_node_t **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    if (augmented) owner(parent)->size++;
    link = it->key < owner(parent)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&it->node, parent, link);
  if (augmented) {
    it->size = 1;
    rb_insert_augmented(&it->node, root, aug_rotate);
  } else {
    rb_insert_color(&it->node, root);
  }
}

// Checks parent links, ordering, no red-red, equal black heights and (when
// augmented) subtree sizes. Returns the black height; counts nodes and depth.
int check(rb_node_t *n, rb_node_t *parent, const int *lo, const int *hi, bool augmented, size_t *count,
          int depth, int *max_depth) {
  if (!n) {
    *max_depth = std::max(*max_depth, depth);
    return 1;
  }
  ++*count;
  EXPECT_EQ(rb_parent(n), parent);
  EXPECT_TRUE(rb_linked(n));
  const int k = owner(n)->key;
  EXPECT_TRUE(!lo || k >= *lo);
  EXPECT_TRUE(!hi || k <= *hi);
  if (rb_is_red(n)) {  // no red-red
    EXPECT_TRUE(!n->left || rb_is_black(n->left));
    EXPECT_TRUE(!n->right || rb_is_black(n->right));
  }
  EXPECT_TRUE(!augmented || owner(n)->size == size_of(n->left) + size_of(n->right) + 1);
  const int bl = check(n->left, n, lo, &k, augmented, count, depth + 1, max_depth);
  const int br = check(n->right, n, &k, hi, augmented, count, depth + 1, max_depth);
  EXPECT_EQ(bl, br);
  return bl + (rb_is_black(n) ? 1 : 0);
}

void check_tree(rb_root_t *root, const std::multiset<int> &model, bool augmented) {
  EXPECT_TRUE(!root->node || rb_is_black(root->node));
  size_t count = 0;
  int max_depth = 0;
  check(root->node, nullptr, nullptr, nullptr, augmented, &count, 0, &max_depth);
  EXPECT_EQ(count, model.size());
  EXPECT_LE(max_depth, 2 * std::log2(static_cast<double>(model.size()) + 1) + 1e-9);
  // Forward and backward walks give the model's order.
  auto it = model.begin();
  for (rb_node_t *n = rb_first(root); n; n = rb_next(n), ++it) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(owner(n)->key, *it);
  }
  EXPECT_EQ(it, model.end());
  auto rit = model.rbegin();
  for (rb_node_t *n = rb_last(root); n; n = rb_prev(n), ++rit) {
    ASSERT_NE(rit, model.rend());
    EXPECT_EQ(owner(n)->key, *rit);
  }
  EXPECT_EQ(rit, model.rend());
}

TEST(RbTree, AscendingInsertsStayBalanced) {
  std::vector<item_t> items(1000);
  rb_root_t root;
  std::multiset<int> model;
  for (int i = 0; i < 1000; ++i) {
    items[i].key = i + 1;
    insert_node(&root, &items[i], false);
    model.insert(i + 1);
  }
  check_tree(&root, model, false);
  EXPECT_EQ(rb_first(nullptr), nullptr);
  rb_root_t empty;
  EXPECT_EQ(rb_first(&empty), nullptr);
  EXPECT_EQ(rb_first_postorder(&empty), nullptr);
}

// Random inserts (with duplicate keys) and erases against a multiset, with
// and without the augment callbacks.
TEST(RbTree, RandomInsertsAndErasesMatchModel) {
  for (bool augmented : {false, true}) {
    SCOPED_TRACE(augmented ? "augmented" : "plain");
    std::mt19937 rng(12345);
    std::vector<item_t> items(600);
    std::vector<item_t *> in_tree;
    rb_root_t root;
    std::multiset<int> model;
    for (int step = 0; step < 4000; ++step) {
      const bool do_insert = in_tree.empty() || (in_tree.size() < items.size() && rng() % 3 != 0);
      if (do_insert) {
        item_t *it = nullptr;
        for (auto &c : items)
          if (!rb_linked(&c.node)) {
            it = &c;
            break;
          }
        it->key = static_cast<int>(rng() % 500);
        insert_node(&root, it, augmented);
        in_tree.push_back(it);
        model.insert(it->key);
      } else {
        size_t idx = rng() % in_tree.size();
        item_t *it = in_tree[idx];
        in_tree.erase(in_tree.begin() + static_cast<ptrdiff_t>(idx));
        EXPECT_TRUE(augmented ? rb_erase_augmented(&it->node, &root, &k_aug) : rb_erase(&it->node, &root));
        model.erase(model.find(it->key));
      }
      if (step % 97 == 0) check_tree(&root, model, augmented);
    }
    check_tree(&root, model, augmented);
    while (!in_tree.empty()) {
      EXPECT_TRUE(rb_erase(&in_tree.back()->node, &root));
      in_tree.pop_back();
    }
    EXPECT_EQ(root.node, nullptr);
  }
}

TEST(RbTree, ErasedNodeIsOutOfTheTree) {
  item_t items[3];
  rb_root_t root;
  EXPECT_FALSE(rb_linked(&items[0].node));  // a fresh node is in no tree
  EXPECT_FALSE(rb_erase(&items[0].node, &root));
  for (int i = 0; i < 3; ++i) {
    items[i].key = i;
    insert_node(&root, &items[i], false);
  }
  EXPECT_TRUE(rb_erase(&items[1].node, &root));
  EXPECT_FALSE(rb_linked(&items[1].node));
  EXPECT_EQ(rb_next(&items[1].node), nullptr);
  EXPECT_EQ(rb_prev(&items[1].node), nullptr);
  EXPECT_EQ(rb_next_postorder(&items[1].node), nullptr);
  // A second erase is refused and leaves the tree as it was.
  EXPECT_FALSE(rb_erase(&items[1].node, &root));
  check_tree(&root, {0, 2}, false);
  // The erased node can be inserted again.
  insert_node(&root, &items[1], false);
  check_tree(&root, {0, 1, 2}, false);
}

TEST(RbTree, PostorderVisitsChildrenFirstAndAllowsFreeing) {
  rb_root_t root;
  std::mt19937 rng(7);
  std::set<int> keys;
  while (keys.size() < 300) keys.insert(static_cast<int>(rng() % 100000));
  for (int k : keys) {
    auto *it = new item_t{};
    it->key = k;
    insert_node(&root, it, false);
  }
  std::set<const rb_node_t *> seen;
  for (rb_node_t *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
    EXPECT_TRUE(!n->left || seen.count(n->left));
    EXPECT_TRUE(!n->right || seen.count(n->right));
    EXPECT_TRUE(seen.insert(n).second);
  }
  EXPECT_EQ(seen.size(), keys.size());
  // Free during the walk, taking the next node first (ASan checks the reads).
  for (rb_node_t *n = rb_first_postorder(&root), *next; n; n = next) {
    next = rb_next_postorder(n);
    delete owner(n);
  }
  root.node = nullptr;
}

}  // namespace
