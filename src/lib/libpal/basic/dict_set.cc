// The hash counted set: add, count down, remove and walk over the shared open-addressing table.
#include "libpal/basic/dict_set.h"

#include "libpal/basic/dict_table.h"

using dict_impl::is_live;
using dict_impl::kDeleted;

namespace {

constexpr int32_t kKeyRelease = PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_FREE;

dict_set_entry* find_live(const dict_set* s, const void* key) {
  if (!s || !key) return nullptr;
  dict_set_entry* ep = dict_impl::lookup(s, key, dict_impl::key_hash(s, key));
  return ep && is_live(ep->key) ? ep : nullptr;
}

// The add step of dict_set_add and dict_set_add_get: the entry of the key after the addition
// (found again after a growth rebuild), or NULL on failure. *rc is 0, or -1 when the key could
// not be stored or the growth rebuild failed (the key then stays stored).
dict_set_entry* add(dict_set* s, const void* key, int* rc) {
  *rc = -1;
  if (!s || !key) return nullptr;
  const uint64_t h = dict_impl::key_hash(s, key);
  dict_set_entry* ep = dict_impl::lookup(s, key, h);
  if (!ep) {
    if (dict_set_resize(s) != 0) return nullptr;
    ep = dict_impl::lookup(s, key, h);
    if (!ep) return nullptr;
  }
  if (is_live(ep->key)) {
    ep->count++;
    *rc = 0;
    return ep;
  }
  const void* stored = key;
  if (s->flags & PL_MAP_F_KEY_COPY) {
    stored = os_strdup(static_cast<const char*>(key));
    if (!stored) return nullptr;
  }
  ep->hash = h;
  ep->key = stored;
  ep->count = 1;
  s->used++;
  s->fill++;
  if (3 * s->fill >= 2 * s->size) {
    if (dict_set_resize(s) != 0) return nullptr;
    ep = dict_impl::lookup(s, stored, h);
  }
  *rc = 0;
  return ep;
}

void remove_entry(dict_set* s, dict_set_entry* ep) {
  if (s->flags & kKeyRelease) s->key_free(s->key_free_ctx, const_cast<void*>(ep->key));
  ep->key = kDeleted;
  ep->count = 0;
  s->used--;
}

}  // namespace

dict_set* dict_set_new(const pl_map_param* p) {
  return dict_impl::table_new<dict_set>(p);
}

void dict2_exit(dict_set* d) {
  PL_ASSERT_T("pal", d != nullptr, "d!=NULL");
  if (d->flags & kKeyRelease) {
    for (uint64_t i = 0; i < d->size; i++)
      if (is_live(d->table[i].key))
        d->key_free(d->key_free_ctx, const_cast<void*>(d->table[i].key));
  }
  os_free(d->table);
  os_free(d);
}

int dict_set_add(dict_set* s, const void* key) {
  int rc;
  add(s, key, &rc);
  return rc;
}

const void* dict_set_add_get(dict_set* s, const void* key) {
  int rc;
  dict_set_entry* ep = add(s, key, &rc);
  return ep ? ep->key : nullptr;
}

int dict_set_contains(const dict_set* s, const void* key) {
  return find_live(s, key) ? 1 : 0;
}

const void* dict_set_get(const dict_set* s, const void* key) {
  const dict_set_entry* ep = find_live(s, key);
  return ep ? ep->key : nullptr;
}

int dict_set_remove(dict_set* s, const void* key) {
  dict_set_entry* ep = find_live(s, key);
  if (!ep) return -1;
  remove_entry(s, ep);
  return 0;
}

int dict_set_del(dict_set* s, const void* key) {
  dict_set_entry* ep = find_live(s, key);
  if (!ep) return -1;
  if (ep->count > 1)
    ep->count--;
  else
    remove_entry(s, ep);
  return 0;
}

uint64_t dict_set_count(const dict_set* s) {
  return s ? s->used : 0;
}

int64_t dict_set_next(const dict_set* s, int64_t pos, const void** key, uint64_t* count) {
  if (key) *key = nullptr;
  if (count) *count = 0;
  if (!s || !key || pos < 0) return -1;
  const int64_t i = dict_impl::next_live(s, pos);
  if (i < 0) return -1;
  *key = s->table[i].key;
  if (count) *count = s->table[i].count;
  return i + 1;
}

int dict_set_resize(dict_set* s) {
  return s ? dict_impl::resize(s) : -1;
}
