// Intrusive red-black tree. The node is embedded in its owner (reach the owner
// with container_of from platform/list.h); the user finds the insertion point
// and compares keys, links the node as a red leaf (rb_link_node) and asks the
// tree to rebalance. An augmented variant keeps a per-subtree value through a
// rotation callback. No lock: each user guards its own tree.
#pragma once

#include <cstdint>

inline constexpr uintptr_t RB_RED = 0;
inline constexpr uintptr_t RB_BLACK = 1;

struct rb_node_t {
  // Parent address with the colour in bit 0; pointing at the node itself means
  // "in no tree", which is how a node starts and what rb_erase leaves behind.
  uintptr_t parent_color;
  rb_node_t *right;
  rb_node_t *left;

  rb_node_t() noexcept : parent_color(reinterpret_cast<uintptr_t>(this)), right(nullptr), left(nullptr) {}
  rb_node_t(const rb_node_t &) = delete;
  rb_node_t &operator=(const rb_node_t &) = delete;
};
static_assert(alignof(rb_node_t) >= 2, "bit 0 of a node address holds the colour");

struct rb_root_t {
  rb_node_t *node = nullptr;  // top node, nullptr for an empty tree
};

// Called whenever new_node takes the place of old_node in a rotation.
using rb_rotate_fn = void (*)(rb_node_t *old_node, rb_node_t *new_node) noexcept;

// The user's steps of an augmented erase: propagate recomputes the value from
// node up to (not including) stop; copy gives new_node the value of old_node;
// rotate as above.
struct rb_augment_t {
  void (*propagate)(rb_node_t *node, rb_node_t *stop) noexcept;
  void (*copy)(rb_node_t *old_node, rb_node_t *new_node) noexcept;
  rb_rotate_fn rotate;
};

inline rb_node_t *rb_parent(const rb_node_t *n) noexcept {
  return reinterpret_cast<rb_node_t *>(n->parent_color & ~RB_BLACK);
}
inline bool rb_is_black(const rb_node_t *n) noexcept { return n->parent_color & RB_BLACK; }
inline bool rb_is_red(const rb_node_t *n) noexcept { return !rb_is_black(n); }
// False for a node in no tree (never linked, or erased).
inline bool rb_linked(const rb_node_t *n) noexcept {
  return n->parent_color != reinterpret_cast<uintptr_t>(n);
}
inline void rb_set_parent_color(rb_node_t *n, rb_node_t *parent, uintptr_t color) noexcept {
  n->parent_color = reinterpret_cast<uintptr_t>(parent) | color;
}
inline void rb_set_parent(rb_node_t *n, rb_node_t *parent) noexcept {
  n->parent_color = reinterpret_cast<uintptr_t>(parent) | (n->parent_color & RB_BLACK);
}
// Marks a node as in no tree.
inline void rb_clear_node(rb_node_t *n) noexcept { n->parent_color = reinterpret_cast<uintptr_t>(n); }

// Links node as a red leaf under parent (nullptr for the root) at *link, the
// empty child pointer the user's key search ended on; then rb_insert_color.
inline void rb_link_node(rb_node_t *node, rb_node_t *parent, rb_node_t **link) noexcept {
  node->parent_color = reinterpret_cast<uintptr_t>(parent);
  node->left = node->right = nullptr;
  *link = node;
}

// Restores the invariants after rb_link_node.
void rb_insert_color(rb_node_t *node, rb_root_t *root) noexcept;
// The same, calling rotate on every rotation.
void rb_insert_augmented(rb_node_t *node, rb_root_t *root, rb_rotate_fn rotate) noexcept;

// Unlinks node (one with two children is replaced by its in-order successor),
// restores the invariants and marks node as in no tree. A node already in no
// tree is refused: false and nothing touched.
bool rb_erase(rb_node_t *node, rb_root_t *root) noexcept;
// The same for an augmented tree, with the user's propagate, copy and rotate.
bool rb_erase_augmented(rb_node_t *node, rb_root_t *root, const rb_augment_t *aug) noexcept;
// The rebalancing half of an erase, for callers that unlinked a black node
// themselves; parent is the parent of the removed position. rotate may be nullptr.
void rb_erase_color(rb_node_t *parent, rb_root_t *root, rb_rotate_fn rotate) noexcept;

// The common step of a rotation: new_node takes old_node's parent word,
// old_node gets new_node as parent with `color`, and the parent's child
// pointer (or the root) is redirected to new_node.
void rb_rotate_set_parents(rb_node_t *old_node, rb_node_t *new_node, rb_root_t *root,
                           uintptr_t color) noexcept;

// Leftmost / rightmost node, nullptr for an empty tree.
rb_node_t *rb_first(const rb_root_t *root) noexcept;
rb_node_t *rb_last(const rb_root_t *root) noexcept;
// In-order successor / predecessor; nullptr at the ends and for a node in no tree.
rb_node_t *rb_next(const rb_node_t *node) noexcept;
rb_node_t *rb_prev(const rb_node_t *node) noexcept;
// Post-order walk (children before their parent): take the next node before
// freeing the current one to free a whole tree; then reset the root.
rb_node_t *rb_first_postorder(const rb_root_t *root) noexcept;
rb_node_t *rb_next_postorder(const rb_node_t *node) noexcept;
