// The entry pool and the hard-link table of mirrored listings.
#include "librdir/mstat.h"

#include <cstring>
#include <memory>
#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/basic/pl_map.h"
#include "libpal/basic/vec.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_alloc_mgr.h"

namespace {

constexpr uint64_t kFirstCapacity = 16;

void pool_free(mstat* h) {
  mem_pool_mgr_exit(h->strs);
  vec_elem_free(h->items);
  std::unique_ptr<mstat> owner(h);
}

// A pool copy of a non-empty text; NULL for an empty one (ok stays true) or a failed copy.
char* pool_text(mstat* h, const char* text, bool* ok) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  char* copy = mem_pool_mgr_strdup(h->strs, text);
  if (copy == nullptr) *ok = false;
  return copy;
}

}  // namespace

mstat* mstat_new(const mstat_param* p) {
  std::unique_ptr<mstat> h(new (std::nothrow) mstat());
  if (!h) return nullptr;
  h->entry_size = static_cast<int32_t>(sizeof(mstat_entry));
  h->strs = mem_pool_mgr_init(p != nullptr ? p->kind : 0, p != nullptr ? p->reserved : nullptr);
  if (h->strs == nullptr) return nullptr;
  h->items = vec_elem_new(kFirstCapacity, sizeof(mstat_entry));
  if (h->items == nullptr) {
    mem_pool_mgr_exit(h->strs);
    return nullptr;
  }
  return h.release();
}

void mstat_ref_add(mstat* h) {
  PL_ASSERT_T("rdir", h != nullptr, "h!=NULL");
  h->ref.fetch_add(1, std::memory_order_relaxed);
}

int mstat_release(mstat* h) {
  if (h == nullptr) return -1;
  // One read-modify-write decides who frees: only the holder that took the count from 0 (or
  // below) is the last one. A separate test before the decrement lets two holders both see the
  // last count and both free.
  const int32_t prev = h->ref.fetch_sub(1, std::memory_order_acq_rel);
  if (prev <= 0) pool_free(h);
  return 0;
}

mstat_entry* mstat_cp_alloc(mstat* h, const mstat_entry* e) {
  PL_ASSERT_T("rdir", h != nullptr, "h!=NULL");
  if (e->flags & MSTAT_F_HARDLINK) ++h->hardlinks;
  mstat_entry copy = *e;
  bool ok = true;
  copy.name = pool_text(h, e->name, &ok);
  copy.link = pool_text(h, e->link, &ok);
  copy.hash = pool_text(h, e->hash, &ok);
  auto* slot = ok ? static_cast<mstat_entry*>(vec_elem_push_slot(h->items)) : nullptr;
  if (slot == nullptr) {
    ++h->failures;
    return nullptr;
  }
  *slot = copy;
  ++h->count;
  return slot;
}

void mstat_clear(mstat* h) {
  PL_ASSERT_T("rdir", h != nullptr, "h!=NULL");
  h->count = 0;
  h->failures = 0;
  mem_pool_mgr_clear(h->strs);
  vec_elem_clear(h->items);
}

mstat_entry* mstat_get_item(mstat* h, uint64_t* count) {
  PL_ASSERT_T("rdir", h != nullptr, "h!=NULL");
  if (count != nullptr) *count = h->items->count;
  return reinterpret_cast<mstat_entry*>(h->items->data);
}

pl_map* mstat_split_hardlinks(mstat* h) {
  PL_ASSERT_T("rdir", h != nullptr, "h!=NULL");
  pl_map* links = pl_map_new_kind(0);
  if (links == nullptr) return nullptr;
  vec_elem* rest = vec_elem_new(kFirstCapacity, sizeof(mstat_entry));
  if (rest == nullptr) {
    pl_map_free(links);
    return nullptr;
  }
  for (uint64_t i = 0; i < h->items->count; ++i) {
    const auto* e = static_cast<const mstat_entry*>(vec_elem_get(h->items, i));
    const bool ok = (e->flags & MSTAT_F_HARDLINK) ? pl_map_set(links, e->name, e->link) == 0
                                                  : vec_elem_push(rest, e) != nullptr;
    if (!ok) {
      vec_elem_free(rest);
      pl_map_free(links);
      return nullptr;
    }
  }
  vec_elem_free(h->items);
  h->items = rest;
  h->count = h->count >= h->hardlinks ? h->count - h->hardlinks : 0;
  return links;
}

uint32_t mstat_hl_bucket(const mstat_hl_key* key) {
  const auto mix = static_cast<uint32_t>((key->c << 16) ^ key->a ^ key->b);
  return mix % MSTAT_HL_BUCKETS;
}

mstat_hl* mstat_hl_new() {
  return static_cast<mstat_hl*>(os_calloc(1, sizeof(mstat_hl)));
}

void mstat_hl_free(mstat_hl* t) {
  if (t == nullptr) return;
  for (mstat_hl_node* n : t->buckets) {
    while (n != nullptr) {
      mstat_hl_node* next = n->next;
      os_free(n->name);
      os_free(n);
      n = next;
    }
  }
  os_free(t);
}

const char* mstat_hl_find(const mstat_hl* t, const mstat_hl_key* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  for (const mstat_hl_node* n = t->buckets[mstat_hl_bucket(key)]; n != nullptr; n = n->next) {
    if (n->key.a == key->a && n->key.b == key->b && n->key.c == key->c && n->key.d == key->d)
      return n->name;
  }
  return nullptr;
}

mstat_hl_node* mstat_hl_add(mstat_hl* t, const mstat_hl_key* key, const char* name) {
  if (t == nullptr || key == nullptr) return nullptr;
  auto* n = static_cast<mstat_hl_node*>(os_calloc(1, sizeof(mstat_hl_node)));
  if (n == nullptr) return nullptr;
  n->name = os_strdup(name != nullptr ? name : "");
  if (n->name == nullptr) {
    os_free(n);
    return nullptr;
  }
  n->key = *key;
  mstat_hl_node*& head = t->buckets[mstat_hl_bucket(key)];
  n->next = head;
  head = n;
  return n;
}
