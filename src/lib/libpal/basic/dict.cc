// The hash map: store, look up, remove and walk over the shared open-addressing table.
#include "libpal/basic/dict.h"

#include "libpal/basic/dict_table.h"

using dict_impl::is_live;
using dict_impl::kDeleted;

namespace {

constexpr int32_t kKeyRelease = PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_FREE;
constexpr int32_t kValueRelease = PL_MAP_F_VAL_STR | PL_MAP_F_VAL_FREE;

// Releases a dropped value as the flags say (only non-NULL values).
void drop_value(dict* d, void* value) {
  if (value && (d->flags & kValueRelease)) d->value_free(d->value_free_ctx, value);
}

dict_entry* find_live(const dict* d, const void* key) {
  if (!d || !key) return nullptr;
  dict_entry* ep = dict_impl::lookup(d, key, dict_impl::key_hash(d, key));
  return ep && is_live(ep->key) ? ep : nullptr;
}

}  // namespace

dict* dict_new(const pl_map_param* p) {
  dict* d = dict_impl::table_new<dict>(p);
  if (!d) return nullptr;
  d->value_free = p->value_free ? p->value_free : dict_impl::heap_release;
  d->value_free_ctx = p->value_free_ctx;
  return d;
}

dict* dict_new_flags(int32_t flags) {
  pl_map_param p{};
  p.flags = flags;
  return dict_new(&p);
}

void dict_exit(dict* d) {
  PL_ASSERT_T("pal", d != nullptr, "d!=NULL");
  for (uint64_t i = 0; i < d->size; i++) {
    dict_entry* ep = &d->table[i];
    if (!is_live(ep->key)) continue;
    if (d->flags & kKeyRelease) d->key_free(d->key_free_ctx, const_cast<void*>(ep->key));
    drop_value(d, ep->value);
  }
  os_free(d->table);
  os_free(d);
}

int dict_put(dict* d, const void* key, void* value) {
  if (!d || !key) return -1;
  const uint64_t h = dict_impl::key_hash(d, key);
  dict_entry* ep = dict_impl::lookup(d, key, h);
  if (!ep) {
    if (dict_resize(d) != 0) return -1;
    ep = dict_impl::lookup(d, key, h);
    if (!ep) return -1;
  }
  const bool is_new = !is_live(ep->key);
  // Copies first, so that a failed one leaves the table as it was.
  char* key_copy = nullptr;
  char* value_copy = nullptr;
  if (is_new && (d->flags & PL_MAP_F_KEY_COPY)) {
    key_copy = os_strdup(static_cast<const char*>(key));
    if (!key_copy) return -1;
  }
  if ((d->flags & PL_MAP_F_VAL_STR) && value) {
    value_copy = os_strdup(static_cast<const char*>(value));
    if (!value_copy) {
      os_free(key_copy);
      return -1;
    }
  }
  if (is_new) {
    ep->hash = h;
    ep->key = key_copy ? key_copy : key;
    ep->value = nullptr;
  }
  if (d->flags & PL_MAP_F_VAL_STR)
    os_free(ep->value);
  else if (d->flags & PL_MAP_F_VAL_FREE)
    d->value_free(d->value_free_ctx, ep->value);
  ep->value = value_copy ? value_copy : value;
  if (!is_new) return 0;
  d->used++;
  d->fill++;
  if (3 * d->fill >= 2 * d->size && dict_resize(d) != 0) return -1;
  return 0;
}

void* dict_value(const dict* d, const void* key, void* def) {
  const dict_entry* ep = find_live(d, key);
  return ep ? ep->value : def;
}

int dict_del(dict* d, const void* key) {
  dict_entry* ep = find_live(d, key);
  if (!ep) return -1;
  if (d->flags & kKeyRelease) d->key_free(d->key_free_ctx, const_cast<void*>(ep->key));
  ep->key = kDeleted;
  drop_value(d, ep->value);
  ep->value = nullptr;
  d->used--;
  return 0;
}

uint64_t dict_count(const dict* d) {
  return d ? d->used : 0;
}

int64_t dict_next(const dict* d, int64_t pos, const void** key, void** value) {
  if (key) *key = nullptr;
  if (value) *value = nullptr;
  if (!d || !key || !value || pos < 0) return -1;
  const int64_t i = dict_impl::next_live(d, pos);
  if (i < 0) return -1;
  *key = d->table[i].key;
  *value = d->table[i].value;
  return i + 1;
}

int dict_get_key_list(const dict* d, dict_key_cell** list) {
  PL_ASSERT_T("pal", d != nullptr, "d!=NULL");
  *list = nullptr;
  dict_key_cell** tail = list;
  for (int64_t i = dict_impl::next_live(d, 0); i >= 0; i = dict_impl::next_live(d, i + 1)) {
    auto* cell = static_cast<dict_key_cell*>(os_calloc(1, sizeof(dict_key_cell)));
    if (!cell) break;
    cell->key = os_strdup(static_cast<const char*>(d->table[i].key));
    if (!cell->key) {
      os_free(cell);
      break;
    }
    *tail = cell;
    tail = &cell->next;
  }
  return -1;
}

int dict_resize(dict* d) {
  return d ? dict_impl::resize(d) : -1;
}
