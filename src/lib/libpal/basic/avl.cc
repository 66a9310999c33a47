// The AVL map: an ordered map over the shared tree storage with the platform's key copies and
// value release rules.
#include "libpal/basic/avl.h"

#include "libpal/basic/avl_tree.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"

struct avl {
  int32_t flags;
  cmp_proc compare;
  pl_release_proc value_free;
  void* value_free_ctx;
  avl_impl::tree_t<avl_node> tree;
};

namespace {

using node_pos = avl_impl::pos_t<avl_node>;

// Releases a dropped value by the first value bit set (0x10000, 0x20000, 0x40000).
void drop_value(const avl* t, void* value) {
  if (t->flags & PL_MAP_F_VAL_STR)
    os_free(value);
  else if (t->flags & PL_MAP_F_VAL_FREE)
    os_free(value);
  else if ((t->flags & PL_MAP_F_VAL_FREE_PROC) && t->value_free)
    t->value_free(t->value_free_ctx, value);
}

void drop_key(const avl* t, const void* key) {
  if (t->flags & PL_MAP_F_KEY_COPY) os_free(const_cast<void*>(key));
}

void iter_load(avl_iter* it, const avl* t, node_pos pos) {
  it->pos = avl_impl::pos_save<avl_node>(pos);
  if (pos == t->tree.end()) {
    it->key = nullptr;
    it->value = nullptr;
    it->node = nullptr;
    return;
  }
  it->node = &avl_impl::mut(*pos);
  it->key = pos->key;
  it->value = pos->value;
}

}  // namespace

avl* avl_new(const pl_map_param* p) {
  const pl_map_param none{};
  if (!p) p = &none;
  const cmp_proc cmp = cmp_key_get_proc(p->flags, p->compare);
  using tree_rec = ::avl;
  tree_rec* avl =
      new (std::nothrow) tree_rec{p->flags, cmp, p->value_free, p->value_free_ctx,
                                  avl_impl::tree_t<avl_node>(avl_impl::node_less<avl_node>{cmp})};
  PL_CHK_ASSERT("pal", avl != NULL, nullptr);
  return avl;
}

void avl_free(avl* t) {
  if (!t) return;
  for (const avl_node& n : t->tree) {
    drop_value(t, n.value);
    drop_key(t, n.key);
  }
  delete t;
}

int avl_insert(avl* t, const void* key, void* value) {
  if (!t || avl_impl::key_refused(t->flags, key)) return 0;
  // Copies first: a failed one leaves the tree unchanged.
  const void* stored_key = key;
  void* stored_value = value;
  if (t->flags & PL_MAP_F_KEY_COPY) {
    stored_key = os_strdup(static_cast<const char*>(key));
    if (!stored_key) return 0;
  }
  if ((t->flags & PL_MAP_F_VAL_STR) && value) {
    stored_value = os_strdup(static_cast<const char*>(value));
    if (!stored_value) {
      drop_key(t, stored_key);
      return 0;
    }
  }
  auto it = t->tree.find(key);
  if (it != t->tree.end()) {
    avl_node& n = avl_impl::mut(*it);
    drop_key(t, n.key);
    n.key = stored_key;
    drop_value(t, n.value);
    n.value = stored_value;
    return 0;
  }
  const avl_node* node = pl_border<const avl_node*>(
      nullptr, [&] { return &*t->tree.insert(avl_node{stored_key, stored_value}).first; });
  if (node == nullptr) {
    drop_key(t, stored_key);
    if (stored_value != value) os_free(stored_value);
  }
  PL_CHK_ASSERT("pal", node != NULL, 0);
  return 1;
}

int avl_delete(avl* t, const void* key) {
  if (!t || avl_impl::key_refused(t->flags, key)) return 0;
  auto it = t->tree.find(key);
  if (it == t->tree.end()) return 0;
  const avl_node n = *it;
  t->tree.erase(it);
  drop_key(t, n.key);
  drop_value(t, n.value);
  return 1;
}

avl_node* avl_find(const avl* t, const void* key) {
  if (!t || avl_impl::key_refused(t->flags, key)) return nullptr;
  auto it = t->tree.find(key);
  return it == t->tree.end() ? nullptr : &avl_impl::mut(*it);
}

void* avl_get(const avl* t, const void* key) {
  const avl_node* n = avl_find(t, key);
  return n ? n->value : nullptr;
}

int64_t avl_count(const avl* t) {
  return t ? static_cast<int64_t>(t->tree.size()) : 0;
}

void avl_iter_init(avl_iter* it, const avl* t, int direction) {
  *it = avl_iter{};
  it->tree = t;
  it->direction = direction == 1 ? 1 : 0;
  if (!t) return;
  iter_load(it, t, avl_impl::walk_first(t->tree, it->direction));
}

void avl_iter_next(avl_iter* it) {
  const auto* t = static_cast<const avl*>(it->tree);
  if (!t || !it->node) return;
  iter_load(it, t,
            avl_impl::walk_next(t->tree, avl_impl::pos_load<avl_node>(it->pos), it->direction));
}

int avl_check(const avl* t) {
  return t ? avl_impl::check(t->tree, t->compare, static_cast<int64_t>(t->tree.size())) : 0;
}
