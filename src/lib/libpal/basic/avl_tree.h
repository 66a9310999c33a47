// The ordered storage shared by the AVL map and the AVL counted set: a balanced search tree of the
// standard library ordered by the caller's compare function, and the walk state that the public
// iterators carry in the caller's memory. Private to the two tree modules.
#pragma once

#include <bit>
#include <iterator>
#include <new>
#include <set>
#include <type_traits>

#include "libpal/basic/cmp.h"
#include "libpal/basic/pl_map_param.h"

namespace avl_impl {

// Orders nodes (and bare keys, for lookups) by the compare function's sign.
template <class Node>
struct node_less {
  cmp_proc fn;
  using is_transparent = void;
  bool operator()(const Node& a, const Node& b) const { return fn(a.key, b.key) < 0; }
  bool operator()(const void* k, const Node& b) const { return fn(k, b.key) < 0; }
  bool operator()(const Node& a, const void* k) const { return fn(a.key, k) < 0; }
};

template <class Node>
using tree_t = std::set<Node, node_less<Node>>;

// Nodes are modified in place only in fields that do not move them in the order (the value, the
// count, or the key replaced by an equal one).
template <class Node>
Node& mut(const Node& n) {
  return const_cast<Node&>(n);
}

// A tree position is kept in the iterator's pos word.
template <class Node>
using pos_t = typename tree_t<Node>::const_iterator;

template <class Node>
void* pos_save(pos_t<Node> it) {
  static_assert(sizeof(pos_t<Node>) == sizeof(void*) && std::is_trivially_copyable_v<pos_t<Node>>);
  return std::bit_cast<void*>(it);
}

template <class Node>
pos_t<Node> pos_load(void* w) {
  return std::bit_cast<pos_t<Node>>(w);
}

// The first position of a walk in the direction (end() when the tree is empty).
template <class Node>
pos_t<Node> walk_first(const tree_t<Node>& tree, int direction) {
  if (tree.empty()) return tree.end();
  return direction == 1 ? std::prev(tree.end()) : tree.begin();
}

// The position after it in the direction (end() after the last).
template <class Node>
pos_t<Node> walk_next(const tree_t<Node>& tree, pos_t<Node> it, int direction) {
  if (it == tree.end()) return it;
  if (direction == 1) return it == tree.begin() ? tree.end() : std::prev(it);
  return std::next(it);
}

// 1 when the in-order walk meets strictly ascending keys and the walk's length equals count.
template <class Node>
int check(const tree_t<Node>& tree, cmp_proc cmp, int64_t count) {
  int64_t n = 0;
  const Node* prev = nullptr;
  for (const Node& node : tree) {
    if (prev && cmp(prev->key, node.key) >= 0) return 0;
    prev = &node;
    n++;
  }
  return n == count ? 1 : 0;
}

// Keys that are texts: a NULL key cannot be ordered and is refused.
inline bool key_refused(int32_t flags, const void* key) {
  return key == nullptr && (flags & (PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_STR));
}

}  // namespace avl_impl
