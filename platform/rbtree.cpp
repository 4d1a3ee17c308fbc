// Red-black tree balancing and walks: the classic insertion and deletion
// fix-ups, with the colour kept in bit 0 of the parent word.
#include "platform/rbtree.h"

namespace {

void _no_rotate(rb_node_t *, rb_node_t *) noexcept {}
void _no_propagate(rb_node_t *, rb_node_t *) noexcept {}
void _no_copy(rb_node_t *, rb_node_t *) noexcept {}
constexpr rb_augment_t k_plain = {_no_propagate, _no_copy, _no_rotate};

// A red node's parent word is its parent's address.
rb_node_t *_red_parent(const rb_node_t *n) noexcept { return reinterpret_cast<rb_node_t *>(n->parent_color); }

void _set_black(rb_node_t *n) noexcept { n->parent_color |= RB_BLACK; }

void _change_child(rb_node_t *old_node, rb_node_t *new_node, rb_node_t *parent, rb_root_t *root) noexcept {
  if (!parent) root->node = new_node;
  else if (parent->left == old_node) parent->left = new_node;
  else parent->right = new_node;
}

// The red nodes are `node` and its parent, the `A` child of the grandparent
// (B is the other side). Returns false when the colours moved up and the
// grandparent must be looked at next, true when the tree is sound.
template <rb_node_t *rb_node_t::*A, rb_node_t *rb_node_t::*B>
bool _insert_fix(rb_node_t *node, rb_node_t *parent, rb_node_t *gparent, rb_root_t *root,
                 rb_rotate_fn rotate) noexcept {
  rb_node_t *uncle = gparent->*B;
  if (uncle && rb_is_red(uncle)) {
    // Red uncle: recolour and go on from the grandparent.
    rb_set_parent_color(uncle, gparent, RB_BLACK);
    rb_set_parent_color(parent, gparent, RB_BLACK);
    rb_set_parent_color(gparent, rb_parent(gparent), RB_RED);
    return false;
  }
  rb_node_t *tmp = parent->*B;
  if (node == tmp) {  // inner grandchild: rotate at the parent first
    tmp = node->*A;
    parent->*B = tmp;
    node->*A = parent;
    if (tmp) rb_set_parent_color(tmp, parent, RB_BLACK);
    rb_set_parent_color(parent, node, RB_RED);
    rotate(parent, node);
    parent = node;
    tmp = node->*B;
  }
  // Outer grandchild: rotate at the grandparent.
  gparent->*A = tmp;
  parent->*B = gparent;
  if (tmp) rb_set_parent_color(tmp, gparent, RB_BLACK);
  rb_rotate_set_parents(gparent, parent, root, RB_RED);
  rotate(gparent, parent);
  return true;
}

void _insert(rb_node_t *node, rb_root_t *root, rb_rotate_fn rotate) noexcept {
  rb_node_t *parent = _red_parent(node);
  for (;;) {
    if (!parent) {  // the root is black
      rb_set_parent_color(node, nullptr, RB_BLACK);
      return;
    }
    if (rb_is_black(parent)) return;
    rb_node_t *gparent = _red_parent(parent);  // a red parent is never the root
    const bool done = parent == gparent->left
                          ? _insert_fix<&rb_node_t::left, &rb_node_t::right>(node, parent, gparent, root, rotate)
                          : _insert_fix<&rb_node_t::right, &rb_node_t::left>(node, parent, gparent, root, rotate);
    if (done) return;
    node = gparent;
    parent = rb_parent(node);
  }
}

// Unlinks node; returns the parent from which the colours must be repaired
// (a black node left its place empty), or nullptr.
rb_node_t *_unlink(rb_node_t *node, rb_root_t *root, const rb_augment_t *aug) noexcept {
  rb_node_t *child = node->right;
  rb_node_t *tmp = node->left;
  rb_node_t *rebalance;
  if (!tmp) {
    // No left child: the right child, if any, is a red leaf and takes node's
    // place and colour.
    const uintptr_t pc = node->parent_color;
    rb_node_t *parent = rb_parent(node);
    _change_child(node, child, parent, root);
    if (child) {
      child->parent_color = pc;
      rebalance = nullptr;
    } else {
      rebalance = (pc & RB_BLACK) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child: a red leaf, the same way.
    const uintptr_t pc = node->parent_color;
    rb_node_t *parent = rb_parent(node);
    tmp->parent_color = pc;
    _change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    // Two children: the in-order successor takes node's place and colour;
    // its own place (parent, child2) is the one removed.
    rb_node_t *successor = child, *parent, *child2;
    tmp = child->left;
    if (!tmp) {
      parent = successor;
      child2 = successor->right;
      aug->copy(node, successor);
    } else {
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->left;
      } while (tmp);
      child2 = successor->right;
      parent->left = child2;
      successor->right = child;
      rb_set_parent(child, successor);
      aug->copy(node, successor);
      aug->propagate(parent, successor);
    }
    tmp = node->left;
    successor->left = tmp;
    rb_set_parent(tmp, successor);
    const uintptr_t pc = node->parent_color;
    _change_child(node, successor, rb_parent(node), root);
    if (child2) {
      rb_set_parent_color(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      rebalance = rb_is_black(successor) ? parent : nullptr;
    }
    successor->parent_color = pc;
    tmp = successor;
  }
  aug->propagate(tmp, nullptr);
  return rebalance;
}

// One step of the erase repair: the `A` child of parent (possibly empty) is
// one black short, its sibling is the `B` child. Returns the node that is now
// one black short (move up), or nullptr when the tree is sound.
template <rb_node_t *rb_node_t::*A, rb_node_t *rb_node_t::*B>
rb_node_t *_erase_fix(rb_node_t *parent, rb_root_t *root, rb_rotate_fn rotate) noexcept {
  rb_node_t *sibling = parent->*B;
  if (rb_is_red(sibling)) {
    // Red sibling: rotate at parent so the sibling becomes black.
    rb_node_t *tmp1 = sibling->*A;
    parent->*B = tmp1;
    sibling->*A = parent;
    rb_set_parent_color(tmp1, parent, RB_BLACK);
    rb_rotate_set_parents(parent, sibling, root, RB_RED);
    rotate(parent, sibling);
    sibling = tmp1;
  }
  rb_node_t *tmp1 = sibling->*B;
  if (!tmp1 || rb_is_black(tmp1)) {
    rb_node_t *tmp2 = sibling->*A;
    if (!tmp2 || rb_is_black(tmp2)) {
      // Black sibling with black children: recolour it; a black parent is
      // then short itself.
      rb_set_parent_color(sibling, parent, RB_RED);
      if (rb_is_black(parent)) return parent;
      _set_black(parent);
      return nullptr;
    }
    // Red near child: rotate at the sibling.
    tmp1 = tmp2->*B;
    sibling->*A = tmp1;
    tmp2->*B = sibling;
    parent->*B = tmp2;
    if (tmp1) rb_set_parent_color(tmp1, sibling, RB_BLACK);
    rotate(sibling, tmp2);
    tmp1 = sibling;
    sibling = tmp2;
  }
  // Red far child: rotate at parent and recolour.
  rb_node_t *tmp2 = sibling->*A;
  parent->*B = tmp2;
  sibling->*A = parent;
  rb_set_parent_color(tmp1, sibling, RB_BLACK);
  if (tmp2) rb_set_parent(tmp2, parent);
  rb_rotate_set_parents(parent, sibling, root, RB_BLACK);
  rotate(parent, sibling);
  return nullptr;
}

void _erase_color(rb_node_t *parent, rb_root_t *root, rb_rotate_fn rotate) noexcept {
  // `node` is one black short; nullptr at the first step (the removed place).
  rb_node_t *node = nullptr;
  for (;;) {
    node = node != parent->right ? _erase_fix<&rb_node_t::left, &rb_node_t::right>(parent, root, rotate)
                                 : _erase_fix<&rb_node_t::right, &rb_node_t::left>(parent, root, rotate);
    if (!node || !(parent = rb_parent(node))) return;
  }
}

bool _erase(rb_node_t *node, rb_root_t *root, const rb_augment_t *aug) noexcept {
  if (!node || !root || !rb_linked(node)) return false;
  rb_node_t *rebalance = _unlink(node, root, aug);
  if (rebalance) _erase_color(rebalance, root, aug->rotate);
  // Stale links would let a later erase or walk wander into the tree.
  rb_clear_node(node);
  node->left = node->right = nullptr;
  return true;
}

// The last node going down side A from n.
template <rb_node_t *rb_node_t::*A>
rb_node_t *_outermost(rb_node_t *n) noexcept {
  while (n->*A) n = n->*A;
  return n;
}

// In-order neighbour on side A (right: successor, left: predecessor).
template <rb_node_t *rb_node_t::*A, rb_node_t *rb_node_t::*B>
rb_node_t *_step(const rb_node_t *node) noexcept {
  if (node->*A) return _outermost<B>(node->*A);
  rb_node_t *parent;
  while ((parent = rb_parent(node)) && node == parent->*A) node = parent;
  return parent;
}

rb_node_t *_left_deepest(const rb_node_t *node) noexcept {
  for (;;) {
    if (node->left) node = node->left;
    else if (node->right) node = node->right;
    else return const_cast<rb_node_t *>(node);
  }
}

}  // namespace

void rb_rotate_set_parents(rb_node_t *old_node, rb_node_t *new_node, rb_root_t *root,
                           uintptr_t color) noexcept {
  rb_node_t *parent = rb_parent(old_node);
  new_node->parent_color = old_node->parent_color;
  rb_set_parent_color(old_node, new_node, color);
  _change_child(old_node, new_node, parent, root);
}

void rb_insert_color(rb_node_t *node, rb_root_t *root) noexcept { _insert(node, root, _no_rotate); }

void rb_insert_augmented(rb_node_t *node, rb_root_t *root, rb_rotate_fn rotate) noexcept {
  _insert(node, root, rotate ? rotate : _no_rotate);
}

bool rb_erase(rb_node_t *node, rb_root_t *root) noexcept { return _erase(node, root, &k_plain); }

bool rb_erase_augmented(rb_node_t *node, rb_root_t *root, const rb_augment_t *aug) noexcept {
  if (!aug) return _erase(node, root, &k_plain);
  const rb_augment_t a = {aug->propagate ? aug->propagate : _no_propagate, aug->copy ? aug->copy : _no_copy,
                          aug->rotate ? aug->rotate : _no_rotate};
  return _erase(node, root, &a);
}

void rb_erase_color(rb_node_t *parent, rb_root_t *root, rb_rotate_fn rotate) noexcept {
  if (!parent || !root) return;
  _erase_color(parent, root, rotate ? rotate : _no_rotate);
}

rb_node_t *rb_first(const rb_root_t *root) noexcept {
  return root && root->node ? _outermost<&rb_node_t::left>(root->node) : nullptr;
}

rb_node_t *rb_last(const rb_root_t *root) noexcept {
  return root && root->node ? _outermost<&rb_node_t::right>(root->node) : nullptr;
}

rb_node_t *rb_next(const rb_node_t *node) noexcept {
  return node && rb_linked(node) ? _step<&rb_node_t::right, &rb_node_t::left>(node) : nullptr;
}

rb_node_t *rb_prev(const rb_node_t *node) noexcept {
  return node && rb_linked(node) ? _step<&rb_node_t::left, &rb_node_t::right>(node) : nullptr;
}

rb_node_t *rb_first_postorder(const rb_root_t *root) noexcept {
  if (!root || !root->node) return nullptr;
  return _left_deepest(root->node);
}

rb_node_t *rb_next_postorder(const rb_node_t *node) noexcept {
  if (!node || !rb_linked(node)) return nullptr;
  rb_node_t *parent = rb_parent(node);
  if (parent && node == parent->left && parent->right) return _left_deepest(parent->right);
  return parent;
}
