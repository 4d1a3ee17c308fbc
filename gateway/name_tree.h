// Red-black trees of records keyed by the last segment of their name chain
// (the member `name`), linked through the node member Node: the masters and
// slaves of the Modbus master, the buses and devices of the free client.
#pragma once

#include <cstring>

#include "platform/list.h"
#include "platform/namechain.h"
#include "platform/rbtree.h"

template <class T, rb_node_t T::*Node>
T *name_tree_find(const rb_root_t *root, const char *key) noexcept {
  const rb_node_t *n = root->node;
  while (n) {
    const T *t = container_of(n, Node);
    const int c = strcmp(key, t->name->name);
    if (c == 0) return const_cast<T *>(t);
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

// False, and nothing linked, when the name is already in the tree.
template <class T, rb_node_t T::*Node>
bool name_tree_insert(rb_root_t *root, T *t) noexcept {
  rb_node_t **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    const int c = strcmp(t->name->name, container_of(parent, Node)->name->name);
    if (c == 0) return false;
    link = c < 0 ? &parent->left : &parent->right;
  }
  rb_link_node(&(t->*Node), parent, link);
  rb_insert_color(&(t->*Node), root);
  return true;
}
