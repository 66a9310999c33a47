// The AVL counted set: distinct keys in order over the shared tree storage, each with the number
// of times it was added.
#include "libpal/basic/avl_set.h"

#include "libpal/basic/avl_tree.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

struct avl_set {
  int32_t flags;
  cmp_proc compare;
  int64_t add_count;
  avl_impl::tree_t<avl_set_node> tree;
};

namespace {

using node_pos = avl_impl::pos_t<avl_set_node>;

void drop_key(const avl_set* s, const void* key) {
  if (s->flags & PL_MAP_F_KEY_COPY) os_free(const_cast<void*>(key));
}

// Finds or inserts the key and counts the addition; the node, or NULL on failure.
avl_set_node* add(avl_set* s, const void* key) {
  if (!s || !key) return nullptr;
  auto it = s->tree.find(key);
  if (it == s->tree.end()) {
    const void* stored = key;
    if (s->flags & PL_MAP_F_KEY_COPY) {
      stored = os_strdup(static_cast<const char*>(key));
      if (!stored) return nullptr;
    }
    const avl_set_node* node = nullptr;
    try {
      it = s->tree.insert(avl_set_node{stored, 0}).first;
      node = &*it;
    } catch (const std::bad_alloc&) {
      drop_key(s, stored);
    }
    PL_CHK_ASSERT("pal", node != NULL, nullptr);
  }
  avl_set_node& n = avl_impl::mut(*it);
  n.count++;
  s->add_count++;
  return &n;
}

void iter_load(avl_set_iter* it, const avl_set* s, node_pos pos) {
  it->pos = avl_impl::pos_save<avl_set_node>(pos);
  if (pos == s->tree.end()) {
    it->key = nullptr;
    it->node = nullptr;
    return;
  }
  it->node = &avl_impl::mut(*pos);
  it->key = pos->key;
}

}  // namespace

avl_set* avl_set_new(const pl_map_param* p) {
  const pl_map_param none{};
  if (!p) p = &none;
  const cmp_proc cmp = cmp_key_get_proc(p->flags, p->compare);
  // The check's text names the tree the same way for the map and the set.
  avl_set* avl = new (std::nothrow) avl_set{
      p->flags, cmp, 0, avl_impl::tree_t<avl_set_node>(avl_impl::node_less<avl_set_node>{cmp})};
  PL_CHK_ASSERT("pal", avl != NULL, nullptr);
  return avl;
}

void avl_set_free(avl_set* s) {
  if (!s) return;
  for (const avl_set_node& n : s->tree) drop_key(s, n.key);
  delete s;
}

int avl_set_add(avl_set* s, const void* key) {
  return add(s, key) ? 1 : 0;
}

const void* avl_set_add_get(avl_set* s, const void* key) {
  const avl_set_node* n = add(s, key);
  return n ? n->key : nullptr;
}

int avl_set_remove(avl_set* s, const void* key) {
  if (!s || !key) return 0;
  auto it = s->tree.find(key);
  if (it == s->tree.end()) return 0;
  const void* stored = it->key;
  s->tree.erase(it);
  drop_key(s, stored);
  return 1;
}

int avl_set_del(avl_set* s, const void* key) {
  if (!s || !key) return 0;
  auto it = s->tree.find(key);
  if (it == s->tree.end()) return 0;
  if (it->count > 1) {
    avl_impl::mut(*it).count--;
    return 1;
  }
  const void* stored = it->key;
  s->tree.erase(it);
  drop_key(s, stored);
  return 1;
}

avl_set_node* avl_set_find(const avl_set* s, const void* key) {
  if (!s || !key) return nullptr;
  auto it = s->tree.find(key);
  return it == s->tree.end() ? nullptr : &avl_impl::mut(*it);
}

const void* avl_set_get(const avl_set* s, const void* key) {
  const avl_set_node* n = avl_set_find(s, key);
  return n ? n->key : nullptr;
}

int64_t avl_set_count(const avl_set* s) {
  return s ? static_cast<int64_t>(s->tree.size()) : 0;
}

int64_t avl_set_add_count(const avl_set* s) {
  return s ? s->add_count : 0;
}

void avl_set_iter_init(avl_set_iter* it, const avl_set* s, int direction) {
  *it = avl_set_iter{};
  it->tree = s;
  it->direction = direction == 1 ? 1 : 0;
  if (!s) return;
  iter_load(it, s, avl_impl::walk_first(s->tree, it->direction));
}

void avl_set_iter_next(avl_set_iter* it) {
  const auto* s = static_cast<const avl_set*>(it->tree);
  if (!s || !it->node) return;
  iter_load(it, s,
            avl_impl::walk_next(s->tree, avl_impl::pos_load<avl_set_node>(it->pos), it->direction));
}

int avl_set_check(const avl_set* s) {
  return s ? avl_impl::check(s->tree, s->compare, static_cast<int64_t>(s->tree.size())) : 0;
}
