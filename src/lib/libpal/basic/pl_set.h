// The locked counted-set front end: each pl_set wraps the hash counted set of
// "libpal/basic/dict_set.h" (kinds 0 and 1) or the AVL counted set of "libpal/basic/avl_set.h"
// (kind 2), optionally guarded by its own mutex, with the same locking rules as pl_map. Sets use
// the pl_map iterator.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map.h"

// impl is set at creation; the set it points to is under mutex, by the rules of pl_map.
struct pl_set {
  int32_t kind;                      // PL_MAP_KIND_HASH or PL_MAP_KIND_AVL
  void* impl PT_GUARDED_BY(*mutex);  // dict_set* or avl_set*
  std::unique_ptr<qv::mutex> mutex;  // NULL when the record asked for no lock
};

// New set from the record; NULL for an invalid kind or a failed creation.
pl_set* pl_set_new(const pl_map_param* p);
pl_set* pl_set_new_kind(int32_t kind);
// Destroys the implementation, the mutex and the record; NULL is ignored.
void pl_set_free(pl_set* s);
void pl_set_lock(pl_set* s) ACQUIRE(*s->mutex);
void pl_set_unlock(pl_set* s) RELEASE(*s->mutex);
// 0 when the key was added or counted once more; -1 on failure (and for a NULL key).
[[nodiscard]] int pl_set_add(pl_set* s, const void* key);
// The key as stored (a copy under flag 0x1), or NULL on failure.
const void* pl_set_add_get(pl_set* s, const void* key);
// Removes the key whatever its count: 0, or -1 when absent.
int pl_set_del(pl_set* s, const void* key);
// Lowers the key's count by one, removing it at 1: 0, or -1 when absent.
int pl_set_dec(pl_set* s, const void* key);
// The stored key, or NULL.
const void* pl_set_get(pl_set* s, const void* key);
// 1 when present, else 0.
int pl_set_contains(pl_set* s, const void* key);
// Number of distinct keys (no lock); -1 for an invalid set.
int64_t pl_set_count(const pl_set* s);
// Iteration over keys and their counts (key, count of the iterator), as for maps.
pl_map_iter* pl_set_iter_first(pl_set* s, pl_map_iter* it, int direction);
pl_map_iter* pl_set_iter_next(pl_set* s, pl_map_iter* it);
